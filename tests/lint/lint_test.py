"""The tree's own lint, one kind per run: shellcheck on every shell script
(with the committed .shellcheckrc), clang-format on every C++ file (with the
committed .clang-format), flake8's undefined names and syntax errors on every
Python file, no test script importing another, scripts/mutate --extra
reading its file without running it, --markdown printing a row for each
entry it lists, every entry of its table applying (--check),
every script answering --help with its usage, the one version of
CMakeLists.txt in the changelogs, the manifests, the README and its pages, the
apt-cache policy of docs/containers.md naming the image's packages, every package of
the tests' npm lock files admitting the oldest Node.js they support; or the
build's tests, each of which must have a TIMEOUT.
Usage: lint_test.py shellcheck|clang-format|flake8|test-imports|mutate-extra|
                    mutate-markdown|help|version|image-packages|node-engines SOURCE
       lint_test.py mutants SOURCE BUILD
       lint_test.py timeouts BUILD"""

import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import node_engines
import project
import support
from image_packages import packages as image_packages_of

# Folders of the tree that hold no source of its own: builds and what npm
# or Python put there.
NOT_SOURCES = re.compile(r"^(build.*|node_modules|__pycache__|\.git|Testing)$")
SHELL = re.compile(rb"^#!\s*(/bin/sh|/bin/bash|/usr/bin/env (ba)?sh)\b")
PYTHON = re.compile(rb"^#!\s*/usr/bin/env python3\b")
# The maintainer scripts are shell scripts before CMake fills them in.
SHELL_TEMPLATES = ("packaging/debian/prerm.in", "packaging/debian/postrm.in")


def sources(root):
    """Every file of the tree, builds (whatever their folders' names) and
    installed modules left out."""
    for path in sorted(root.iterdir()):
        if NOT_SOURCES.match(path.name) or (path / "CMakeCache.txt").is_file():
            continue
        if path.is_dir() and not path.is_symlink():
            yield from sources(path)
        elif path.is_file():
            yield path


def first_line(path):
    with open(path, "rb") as file:
        return file.readline()


def shell_scripts(root):
    return [p for p in sources(root)
            if p.suffix == ".sh" or SHELL.match(first_line(p))
            or p.relative_to(root).as_posix() in SHELL_TEMPLATES]


def python_files(root):
    return [p for p in sources(root) if p.suffix == ".py" or PYTHON.match(first_line(p))]


def cpp_files(root):
    return [p for p in sources(root) if p.suffix in (".cpp", ".h")]


COMMANDS = {
    "shellcheck": (shell_scripts, ["shellcheck"]),
    "clang-format": (cpp_files, ["clang-format", "--dry-run", "--Werror"]),
    "flake8": (python_files, ["flake8", "--select=F,E9"]),
}


def lint(kind, root):
    files, command = COMMANDS[kind]
    found = files(root)
    if not found:
        print(f"FAIL: no file for {kind} under {root}")
        return 1
    try:
        result = subprocess.run([*command, *map(str, found)], cwd=root,
                                capture_output=True, text=True)
    except FileNotFoundError:
        return support.skip_or_fail(support.install_hint(command[0]))
    if result.returncode != 0:
        print(f"FAIL: {kind} finds faults:\n{result.stdout}{result.stderr}")
        return 1
    print(f"ok: {kind}, {len(found)} files")
    return 0


def timeouts(build):
    """Each test of the build has a TIMEOUT of its own: CTest's default
    (1500 s, or none) would let a hang hold a whole run."""
    listing = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    unbuilt = [test["name"] for test in tests if test["name"].endswith("_NOT_BUILT")]
    if unbuilt:
        raise support.NotSetUp(f"test programs not built, so their tests are unknown: "
                               f"{', '.join(unbuilt)}")
    without = [test["name"] for test in tests
               if not any(p["name"] == "TIMEOUT" and p["value"] > 0
                          for p in test.get("properties", []))]
    if without:
        print(f"FAIL: tests without a TIMEOUT: {', '.join(without)}")
        return 1
    print(f"ok: {len(tests)} tests, each with a TIMEOUT")
    return 0


def test_imports(root):
    """No test script imports another: what tests share lives in
    tests/support/, where the next one finds it."""
    tests = {p.stem for p in python_files(root / "tests") if p.stem.endswith("_test")}
    found = [f"{p.relative_to(root)} imports {name}" for p in python_files(root)
             for name in re.findall(r"^\s*(?:from|import) (\w+)", p.read_text(), re.M)
             if name in tests]
    if found:
        print("FAIL: a test script imports another:\n  " + "\n  ".join(found))
        return 1
    print(f"ok: {len(tests)} test scripts, none imported by another")
    return 0


# An --extra file with an entry of each kind, and each key --markdown shows
# in a row (preset, crash_catches, expect, why).
EXTRA = '''[[mutant]]
name = "serve: the port of an extra file"
tests = ["serve_script"]
[[mutant.edit]]
file = "scripts/serve"
old = "\\nport=8080\\n"
new = "\\nport=8082\\n"

[[mutant]]
name = "serve: the port in another build"
tests = ["serve_script"]
preset = "glibc"
[[mutant.edit]]
file = "scripts/serve"
old = "\\nport=8080\\n"
new = "\\nport=8083\\n"

[[mutant]]
name = "serve: the port where a crash counts"
tests = ["serve_script"]
crash_catches = true
[[mutant.edit]]
file = "scripts/serve"
old = "\\nport=8080\\n"
new = "\\nport=8084\\n"

[[self_check]]
name = "serve: the port as a self-check"
tests = ["serve_script"]
expect = "timed out"
[[self_check.edit]]
file = "scripts/serve"
old = "\\nport=8080\\n"
new = "\\nport=8085\\n"

[[equivalent]]
name = "serve: the port as an equivalent"
tests = ["serve_script"]
why = "an extra file's reason"
[[equivalent.edit]]
file = "scripts/serve"
old = "\\nport=8080\\n"
new = "\\nport=8086\\n"
'''
# What --markdown prints for EXTRA's entries, each row exactly, and its
# tables' headers.
MARKDOWN_EXTRA_ROWS = ("| serve: the port of an extra file | `serve_script` |",
                       "| serve: the port in another build | `serve_script` (glibc) |",
                       "| serve: the port where a crash counts | `serve_script`; a crash counts |",
                       "| serve: the port as a self-check | `serve_script`; must be reported "
                       "timed out |",
                       "| serve: the port as an equivalent | an extra file's reason |")
MARKDOWN_HEADERS = ("| Mutant | Its tests |", "| Equivalent mutant | Why it changes nothing |")


def mutate_extra(root):
    """scripts/mutate --extra reads a file of the table's own form, and
    refuses one that is no such table."""
    mutate = [sys.executable, str(root / "scripts" / "mutate")]
    with tempfile.TemporaryDirectory() as folder:
        extra, code = Path(folder, "extra.toml"), Path(folder, "code.toml")
        extra.write_text(EXTRA)
        code.write_text('__import__("os").system("touch ran")\n')
        listed = subprocess.run([*mutate, "--extra", str(extra), "--list"],
                                capture_output=True, text=True, cwd=folder)
        refused = subprocess.run([*mutate, "--extra", str(code), "--list"],
                                 capture_output=True, text=True, cwd=folder)
        ran = Path(folder, "ran").exists()
    if "serve: the port of an extra file: serve_script\n" not in listed.stdout:
        print(f"FAIL: --extra's mutant not listed:\n{listed.stdout}{listed.stderr}")
        return 1
    if refused.returncode != 2 or ran:
        print(f"FAIL: --extra took a file that is no table ({refused.returncode}, ran: {ran}):"
              f"\n{refused.stderr}")
        return 1
    print("ok: --extra lists a mutant of the table's form and refuses what is not one")
    return 0


def mutate_markdown(root):
    """scripts/mutate --markdown, which docs/testing.md gives a reader to
    print the mutants, has a row for each entry --list names, in its order,
    an --extra file's among them, each of those as it must read (its preset,
    a crash counting, a self-check's verdict, an equivalent's why), under its
    two tables' headers."""
    mutate = [sys.executable, str(root / "scripts" / "mutate")]
    with tempfile.TemporaryDirectory() as folder:
        extra = Path(folder, "extra.toml")
        extra.write_text(EXTRA)
        answers = [subprocess.run([*mutate, "--extra", str(extra), asked], capture_output=True,
                                  text=True) for asked in ("--list", "--markdown")]
    failed = [answer for answer in answers if answer.returncode != 0]
    if failed:
        print(f"FAIL: {failed[0].args[-1]} exited {failed[0].returncode}:\n{failed[0].stderr}")
        return 1
    listed, printed = (answer.stdout.splitlines() for answer in answers)
    missing = [line for line in (*MARKDOWN_HEADERS, *MARKDOWN_EXTRA_ROWS) if line not in printed]
    names = [line[2:].split(" | ")[0] for line in printed
             if line.startswith("| ") and line not in MARKDOWN_HEADERS]
    unlisted = [f"{line!r} has no row" for line, name in zip(listed, names)
                if not line.startswith(f"{name}: ")]
    if missing or unlisted or len(names) != len(listed):
        print(f"FAIL: --markdown's {len(names)} rows for --list's {len(listed)} entries; "
              f"missing {missing}; {unlisted[:3]}")
        return 1
    print(f"ok: --markdown prints a row for each of the {len(listed)} entries --list names")
    return 0


def mutants(root, build):
    """Each entry of scripts/mutate's table can be applied: its name once,
    each edit's old text standing once in its file, each test in the CTest
    of build, the folder this test runs in; a folder with no tests is
    refused by its own name, so the check read that folder."""
    check = [sys.executable, str(root / "scripts" / "mutate"), "--check", "--build-dir"]
    checked = subprocess.run([*check, build], capture_output=True, text=True)
    if checked.returncode != 0:
        print(f"FAIL: scripts/mutate's table has stale entries:\n{checked.stdout}{checked.stderr}")
        return 1
    with tempfile.TemporaryDirectory() as empty:
        refused = subprocess.run([*check, empty], capture_output=True, text=True)
    if refused.returncode == 0 or f"no CTest tests in {empty}" not in refused.stdout:
        print(f"FAIL: --check --build-dir with a folder of no tests did not refuse it by name "
              f"({refused.returncode}):\n{refused.stdout}{refused.stderr}")
        return 1
    print(f"ok: {checked.stdout.strip()}, in {build}")
    return 0


def answered(argv, cwd=None):
    """argv's answer, run in cwd with nothing to read, or None if it runs
    on for 20 s."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=20,
                              stdin=subprocess.DEVNULL, cwd=cwd)
    except subprocess.TimeoutExpired:
        return None


def help_texts(root):
    """Every script of scripts/ answers -h and --help with its usage, exit
    status 0, at once and leaving the tree as it was: it does none of its
    work; and a script refuses an argument it cannot take before any work."""
    before = subprocess.run(["git", "-C", str(root), "status", "--porcelain"],
                            capture_output=True, text=True).stdout
    failures = support.Failures()
    for script in sorted((root / "scripts").iterdir()):
        if not script.is_file() or not script.stat().st_mode & 0o111:
            continue
        for asked in ("-h", "--help"):
            answer = answered([str(script), asked])
            if answer is None:
                failures.append(f"scripts/{script.name} {asked} ran on for 20 s")
                continue
            if answer.returncode != 0 or "usage" not in answer.stdout.lower():
                failures.append(f"scripts/{script.name} {asked}: exit {answer.returncode}, "
                                f"no usage:\n{answer.stdout}{answer.stderr}")
    # Arguments a script refuses before it does any work, each run from a
    # folder outside the checkout that holds a file the user names there.
    with tempfile.TemporaryDirectory(prefix="workbook-caller-") as caller:
        nowhere = Path(caller) / "registries.d"
        nowhere.mkdir()
        # Not an archive: a publish that took the arguments fails on it.
        (Path(caller) / "given.tar").write_text("")
        twice = ["localhost:5000/workbook-cgi", "localhost:5000/another"]
        refused = ((["publish", "localhost:5000/workbook-cgi:1.0.0"], 2,
                    "name the repository alone"),
                   (["publish", "--sign-by", "0" * 40, "--registries-d", str(nowhere),
                     "localhost:5000/workbook-cgi"], 2,
                    "says where the signatures of localhost:5000/workbook-cgi go"),
                   (["publish", "--archive", str(Path(caller) / "given.tar"), *twice], 2,
                    "one repository only"),
                   # The archive read against the caller's folder, not the
                   # checkout, where no given.tar is.
                   (["publish", "--archive", "given.tar", *twice], 2, "one repository only"),
                   (["publish", "--archive", "missing.tar", twice[0]], 2,
                    "no archive missing.tar"))
        for argv, status, said in refused:
            answer = answered([str(root / "scripts" / argv[0]), *argv[1:]], cwd=caller)
            if answer is None:
                failures.append(f"scripts/{' '.join(argv)} ran on for 20 s: it took the argument")
                continue
            if answer.returncode != status or said not in answer.stderr:
                failures.append(f"scripts/{' '.join(argv)}: exit {answer.returncode}, want "
                                f"{status} saying {said!r}:\n{answer.stdout}{answer.stderr}")
    after = subprocess.run(["git", "-C", str(root), "status", "--porcelain"],
                           capture_output=True, text=True).stdout
    if after != before:
        failures.append(f"--help changed the tree:\n{after}")
    if not failures:
        print("ok: every script answers --help with its usage")
    return failures.report()


# Where a file names the release: each pattern's group is the version it
# gives, and each file must give it at least once. The changelogs name the
# packages' version: the revision after it.
VERSIONS = {"packaging/debian/changelog": r"\A[\w-]+ \(([^)]+)\)",
            "packaging/rpm/changelog": r"\A\* .* - ([\d.]+-\d+)$",
            "compose.yaml": r"image: localhost/workbook-cgi:([\d.]+)-",
            "deploy/kubernetes.yaml": r"image: localhost/workbook-cgi:([\d.]+)$",
            "README.md": r"workbook-cgi[_:-](\d+\.\d+\.\d+)",
            "docs/containers.md": r"workbook-cgi[_:-](\d+\.\d+\.\d+)",
            "docs/publishing.md": r"(?:workbook-cgi:|REPOSITORY:|pushes :)(\d+\.\d+\.\d+)"}
CHANGELOGS = ("packaging/debian/changelog", "packaging/rpm/changelog")
# The page that checks the image's packages against Debian's.
CONTAINERS_PAGE = "docs/containers.md"


def version(root):
    """The version of CMakeLists.txt's project() is the one that each
    changelog's newest entry (with the packages' revision that
    CMakeLists.txt sets), the manifests' image and the README's names of
    the packages and the image give."""
    release = project.read(root)
    number, revision = release["version"], release["revision"]
    faults = []
    for name, pattern in VERSIONS.items():
        wanted = f"{number}-{revision}" if name in CHANGELOGS else number
        path = root / name
        found = re.findall(pattern, path.read_text(), re.M) if path.exists() else []
        if not found or set(found) != {wanted}:
            faults.append(f"{name} gives {sorted(set(found)) or 'no version'}, not {wanted}")
    if faults:
        print(f"FAIL: the version is {number}, its packages' revision {revision} "
              "(CMakeLists.txt), but " + "; ".join(faults))
        return 1
    print(f"ok: the changelogs give {number}-{revision}; compose.yaml, "
          f"deploy/kubernetes.yaml, the README and its pages {number}, as CMakeLists.txt does")
    return 0


def image_packages(root):
    """docs/containers.md's check of the image's packages against Debian's
    newest (`apt-cache policy $(...)`) names each package of the image's
    list."""
    text = " ".join((root / CONTAINERS_PAGE).read_text().split())
    found = re.search(r"`apt-cache policy \$\((.+?)\)`", text)
    if found is None:
        print(f"FAIL: {CONTAINERS_PAGE} gives no apt-cache policy for the image's packages")
        return 1
    named = subprocess.run(["bash", "-c", found[1]], cwd=root, capture_output=True,
                           text=True).stdout.split()
    listed = list(image_packages_of(root / "deploy" / "image" / "debian-packages.txt"))
    if named != listed:
        print(f"FAIL: {CONTAINERS_PAGE}'s {found[1]!r} names {named}; the image holds {listed}")
        return 1
    print(f"ok: {CONTAINERS_PAGE}'s apt-cache policy names the image's {len(listed)} packages")
    return 0


# Ranges as npm's lock files give them, and whether each admits 18.20.4: the
# engine check must read each form right before its word on the locks counts.
NODE_RANGES = [(">=18", True), (">=20", False), (">= 18.20.4", True), (">18.20.4", False),
               (">18.19", True), (">18", False), ("<18.20.5", True), ("<=18.20", True),
               ("<=18.19", False), ("^18.0.0", True), ("^16.14.0 || >=18.0.0", True),
               ("^14.17.0 || ^16.13.0", False), (">=16 || 14 >=14.17", True),
               ("14 >=14.17", False), ("18.x", True), ("18.20", True), ("18.19.x", False),
               ("~18.20.0", True), ("~18.19", False), ("^0.18.20", False), ("*", True),
               ("16 - 18", True), ("18.0.0 - 18.20.3", False), ("18.20.4", True),
               ("=18.20.3", False)]


def npm_engines(root):
    """Every package that the tests' npm lock files hold admits the oldest
    Node.js they run on, the engines.node of tests/e2e/package.json:
    Debian 12's. (On an older node, the .npmrc beside each package.json
    has npm refuse the package rather than warn.)"""
    misread = [f"{wanted!r} read as {'not ' if want else ''}admitting 18.20.4"
               for wanted, want in NODE_RANGES if node_engines.admits(wanted, (18, 20, 4)) != want]
    if misread:
        print("FAIL: the engine check misreads ranges: " + "; ".join(misread))
        return 1
    floor = node_engines.floor(root)
    shown = ".".join(map(str, floor))
    faults, count = [], 0
    for folder in node_engines.NPM_FOLDERS:
        lock = json.loads((root / folder / "package-lock.json").read_text())
        for name, package in lock["packages"].items():
            count += 1
            wanted = (package.get("engines") or {}).get("node")
            if isinstance(wanted, str) and not node_engines.admits(wanted, floor):
                faults.append(f"{folder}/package-lock.json: {name or 'the package itself'} "
                              f"{package.get('version', '')} wants node {wanted!r}")
    if faults:
        print(f"FAIL: the oldest Node.js of {node_engines.NPM_FOLDERS[0]}/package.json is "
              f"{shown}, but:\n  " + "\n  ".join(faults))
        return 1
    print(f"ok: the {count} packages of the tests' npm lock files admit node {shown}")
    return 0


KINDS = {"timeouts": timeouts, "test-imports": test_imports, "mutate-extra": mutate_extra,
         "mutate-markdown": mutate_markdown, "mutants": mutants, "help": help_texts,
         "version": version, "image-packages": image_packages, "node-engines": npm_engines}


def main():
    kind, folder, more = sys.argv[1], Path(sys.argv[2]), sys.argv[3:]
    return KINDS[kind](folder, *more) if kind in KINDS else lint(kind, folder)


if __name__ == "__main__":
    support.run(main)
