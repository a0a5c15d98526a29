"""A new server kind is one record in deploy/servers.json and one template:
in a fresh copy of the tree given both (lighttpd's, under another name),
the build makes and installs the new kind's configuration and names it in
its facts, the tests' packages include its needs, and its own server test
exists and passes, as do the .deb's test and its lifecycle test with the
new kind's file in the package. Usage: new_server_kind_test.py --source SOURCE"""

import argparse
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import support
from package_support import fresh_copy, source_date_epoch

KIND = "second-lighttpd"
TEMPLATE = f"{KIND}.conf"
INSTALLED = f"@doc@/examples/{KIND}.conf"
# A need that no other record gives.
NEED = "true:coreutils"
PACKAGE_TESTS = ("package_deb", "package_lifecycle_deb")


def add_kind(tree):
    """Adds the kind: lighttpd's record and template under its own names."""
    records = tree / "deploy" / "servers.json"
    kinds = json.loads(records.read_text())
    lighttpd = next(r for r in kinds if r["kind"] == "lighttpd")
    record = dict(lighttpd, kind=KIND, template=TEMPLATE, debian={"installed": INSTALLED},
                  needs=[*lighttpd["needs"], NEED])
    del record["fedora"]
    records.write_text(json.dumps([*kinds, record], indent=2) + "\n")
    shutil.copy(tree / "deploy" / "lighttpd.conf.in", tree / "deploy" / f"{TEMPLATE}.in")


def run(tree, *argv, env=None):
    return subprocess.run(argv, cwd=tree, capture_output=True, text=True, env=env)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    args = parser.parse_args()
    failures = support.Failures()
    with tempfile.TemporaryDirectory(prefix="workbook-kind-") as work:
        tree = fresh_copy(args.source, Path(work) / "tree")
        add_kind(tree)
        for step in (["cmake", "--preset", "release", "-DWORKBOOK_TEST=ON",
                      "-DWORKBOOK_WERROR=OFF"],
                     ["cmake", "--build", "build", "-j", "2", "--target", "workbook",
                      "workbook_changelog"]):
            done = run(tree, *step)
            if done.returncode != 0:
                raise support.NotSetUp(f"{' '.join(step)}:\n{done.stdout}{done.stderr}")
        build = tree / "build"
        server = json.loads((build / "facts.json").read_text())["servers"].get(KIND, {})
        configured = Path(server.get("configured", build / "none"))
        failures.check(configured.is_file() and configured.name == TEMPLATE,
                       f"the build made no {TEMPLATE} for the new kind: its facts say {server}")
        root = Path(work) / "root"
        install = subprocess.run(["cmake", "--install", "build"], cwd=tree, capture_output=True,
                                 text=True, env=dict(os.environ, DESTDIR=str(root)))
        installed = root / server.get("installed", "none").lstrip("/")
        failures.check(install.returncode == 0 and installed.is_file(),
                       f"cmake --install put no {installed}: {install.stdout}{install.stderr}")
        needs = run(tree, "bash", "-c", '. scripts/lib/packages.sh && printf "%s\\n" '
                    '"${server_needs[@]}"').stdout.splitlines()
        failures.check(
            NEED in needs, f"the tests' packages lack the new kind's need {NEED}: {needs}")
        # Its own server test, and the package's tests with the new kind's
        # file in it: the .deb's files and maintainer scripts, and an
        # administrator's life with it on Debian's stock servers.
        tests = (f"server_{KIND}", *PACKAGE_TESTS)
        epoch = source_date_epoch(args.source)
        test = run(tree, "ctest", "--test-dir", "build", "-R", f"^({'|'.join(tests)})$",
                   "--output-on-failure",
                   env=dict(os.environ, **({"SOURCE_DATE_EPOCH": epoch} if epoch else {})))
        for name in tests:
            # Passed, not skipped: a skip would check nothing of the new kind.
            passed = re.search(rf"Test +#\d+: {name} \.+ +Passed", test.stdout)
            failures.check(passed is not None, f"{name} did not pass with the new kind:\n"
                           f"{test.stdout[-4000:]}")
        if not failures:
            print(f"ok: {KIND}, one record and one template: configured, installed, "
                  f"its needs listed, {', '.join(tests)} pass")
    return failures.report()


if __name__ == "__main__":
    support.run(main)
