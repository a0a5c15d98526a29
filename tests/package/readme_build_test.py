#!/usr/bin/env python3
"""The README's hand build, as written, in a fresh copy of the sources on a
machine without GoogleTest: it needs only a compiler and CMake, says that
the tests are off, and its program writes the golden bytes. Then the
README's staged install, and an install to another folder
(-DWORKBOOK_CGI_DIR) whose configurations all name the program where it
went, served from there by lighttpd."""

import argparse
import json
import os
import re
import subprocess
import tempfile
import urllib.request
from pathlib import Path

import readme
import servers
import support
from package_support import PRELUDE, fresh_copy, run_shell

# A machine without GoogleTest, as CMake sees it: every configure the
# README's commands make is told the package cannot be found.
NO_GTEST = PRELUDE + """cmake() {
  case $1 in
    -S) command cmake "$@" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ;;
    *) command cmake "$@" ;;
  esac
}
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--golden", required=True)
    args = parser.parse_args()
    # Checked before anything runs, so that a skip never hides a failure.
    if missing := servers.missing_commands("lighttpd"):
        return support.skip_or_fail(support.install_hint(*missing))
    text = (args.source / "README.md").read_text()
    golden = Path(args.golden).read_bytes()
    failures = support.Failures()

    with tempfile.TemporaryDirectory(prefix="workbook-readme-") as folder:
        clone = fresh_copy(args.source.resolve(), Path(folder) / "clone")
        by_hand = readme.code_block(text, "## Run it by hand")
        print(f"--- the README's hand build, without GoogleTest:\n{by_hand}")
        program_run = by_hand.splitlines()[-1]
        status, output = run_shell(NO_GTEST + "\n".join(by_hand.splitlines()[:-1]),
                                   clone)
        if status != 0:
            print(f"FAIL: the hand build failed ({status}):\n{output}")
            return 1
        if "Tests off: GoogleTest not found" not in output:
            failures.append("the hand build did not say that the tests are off")
        out = subprocess.run(["bash", "-c", program_run], cwd=clone,
                             stdin=subprocess.DEVNULL, capture_output=True).stdout
        if out != golden:
            failures.append(f"{program_run}: {len(out)} bytes, not the golden ones")

        # The staged install, as the README gives it, without the line that
        # installs into the machine's own /usr and /etc.
        built = build_facts(clone / "build")
        staged = [line for line in readme.code_block(text, "### From source").splitlines()
                  if line.startswith("DESTDIR=")]
        for line in staged:
            stage = Path(re.match(r"DESTDIR=(\S+)", line).group(1))
            status, output = run_shell(PRELUDE + line, clone)
            installed = stage / built["program"].lstrip("/")
            if status != 0:
                failures.append(f"{line}: failed ({status}): {output}")
            elif not installed.is_file():
                failures.append(f"{line}: no {installed}")
            else:
                # The README's size of the stripped program is what it installs.
                kib = int(re.search(r"(\d+) KiB stripped", text)[1])
                size = installed.stat().st_size
                if round(size / 1024) != kib:
                    failures.append(f"{line}: the program is {size:,} bytes, where the "
                                    f"README says {kib} KiB stripped")
                else:
                    print(f"ok: {line}: the program is {size:,} bytes ({kib} KiB)")
            subprocess.run(["rm", "-rf", str(stage)], check=True)

        # Another install folder moves the program and every configuration.
        prefix = Path(folder) / "prefix"
        build = Path(folder) / "moved"
        for argv in (["cmake", "-S", str(clone), "-B", str(build), "-DWORKBOOK_TEST=OFF",
                      f"-DCMAKE_INSTALL_PREFIX={prefix}", "-DWORKBOOK_CGI_DIR=cgi"],
                     ["cmake", "--build", str(build)],
                     ["cmake", "--install", str(build)]):
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        moved = build_facts(build)
        program = prefix / "cgi" / "workbook.cgi"
        if moved["program"] != str(program):
            failures.append(f"the moved build installs its program as "
                            f"{moved['program']}, want {program}")
        configurations = {kind: Path(server["installed"])
                          for kind, server in moved["servers"].items()}
        for kind, path in configurations.items():
            conf = path.read_text() if path.exists() else ""
            if (not path.is_relative_to(prefix) or str(program) not in conf
                    or built["program_folder"] in conf):
                failures.append(f"{path} does not name {program} alone")
        # Apache keys its limits to the program's folder.
        apache2 = configurations["apache2"]
        if f'<Directory "{program.parent}">' not in apache2.read_text():
            failures.append(f"{apache2}: no <Directory> for {program.parent}")
        if os.geteuid() == 0:
            os.chmod(folder, 0o755)
        served = serve_installed(program, configurations["lighttpd"],
                                 Path(folder) / "state")
        if served != support.golden_body(args.golden):
            failures.append(f"lighttpd from {configurations['lighttpd']}: "
                            f"{len(served)} bytes, not the golden body")
        else:
            print(f"ok: lighttpd serves {program} by its installed configuration")

    return failures.report()


def build_facts(build):
    """The facts file of a build made by the README's commands."""
    return json.loads((build / "facts.json").read_text())


def serve_installed(program, conf, state):
    """lighttpd on the test servers' main configuration, around the
    installed configuration as it stands."""
    port = servers.free_port()
    with servers.Server("lighttpd", program, port, state, workbook=conf):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/workbook.xls",
                                    timeout=10) as response:
            return response.read()


if __name__ == "__main__":
    support.run(main)
