"""The tree from a checkout path holding a space: scripts/test --quick
builds the release preset there and its unit and cgi tests pass (the musl
build's header and link checks among them), with the check of the mutants'
table, the build's facts name the
spaced path as it is, every server kind's test and every package state and
lifecycle test passes there, and cpack makes the .deb and the .rpm. Usage: spaced_path_test.py --source SOURCE"""

import argparse
import json
import re
import subprocess
import tempfile
from pathlib import Path

import support
from package_support import fresh_copy


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="workbook-spaced-") as work:
        tree = fresh_copy(args.source, Path(work) / "a checkout with spaces")
        quick = subprocess.run([str(tree / "scripts" / "test"), "--quick"], cwd=tree,
                               capture_output=True, text=True)
        last = quick.stdout.strip().splitlines()[-1:] or ["nothing"]
        if quick.returncode != 0:
            print(f"FAIL: scripts/test --quick from {tree} ended {quick.returncode}: "
                  f"{last[0]}\n{quick.stdout[-4000:]}{quick.stderr[-4000:]}")
            return 1
        # The developer's loop checks the mutants' table too, so that a
        # stale entry shows in seconds.
        if not re.search(r"Test +#\d+: lint_mutants \.+ +Passed", quick.stdout):
            print(f"FAIL: scripts/test --quick ran no lint_mutants:\n{quick.stdout[-4000:]}")
            return 1
        configured = json.loads((tree / "build" / "facts.json").read_text())
        lighttpd = configured["servers"]["lighttpd"]["configured"]
        if not lighttpd.startswith(str(tree / "build")) or not Path(lighttpd).is_file():
            print(f"FAIL: the facts name {lighttpd!r}, not a file below {tree / 'build'}")
            return 1
        print(f"ok: scripts/test --quick from {tree!s}: {last[0]}")
        build = tree / "build"
        pattern = "^(server_|package_states_|package_lifecycle_)"
        tests = ctest_names(build, pattern)
        served = subprocess.run(["ctest", "--test-dir", str(build), "-R", pattern, "-j", "4",
                                 "--output-on-failure"], capture_output=True, text=True)
        passed = set(re.findall(r"Test +#\d+: (\S+) \.+ +Passed", served.stdout))
        if not tests or passed != tests:
            print(f"FAIL: from {tree}, of {sorted(tests)} only {sorted(passed)} passed:\n"
                  f"{served.stdout[-6000:]}")
            return 1
        print(f"ok: {', '.join(sorted(tests))} pass from {tree}")
        # rpmbuild works in no path with a space: the README gives cpack a
        # folder without one.
        for generator, packages in (("DEB", build / "packages"), ("RPM", Path(work) / "rpm")):
            made = subprocess.run(["cpack", "-G", generator, "-B", str(packages)],
                                  cwd=build, capture_output=True, text=True)
            found = list(packages.glob(f"*.{generator.lower()}"))
            if made.returncode != 0 or not found:
                print(f"FAIL: cpack -G {generator} in {build} made nothing:\n"
                      f"{made.stdout[-3000:]}{made.stderr[-3000:]}")
                return 1
            print(f"ok: cpack -G {generator} from {tree}: {found[0].name}")
    return 0


def ctest_names(build, pattern):
    """The names of the build's tests that match pattern."""
    listed = subprocess.run(["ctest", "--test-dir", str(build), "-N", "-R", pattern],
                            capture_output=True, text=True).stdout
    return set(re.findall(r"Test +#\d+: (\S+)$", listed, re.M))


if __name__ == "__main__":
    support.run(main)
