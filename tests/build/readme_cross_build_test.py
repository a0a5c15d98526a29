#!/usr/bin/env python3
"""The README's cross build, as written, in a fresh copy of the sources: the
Platforms block's three commands (configure, build and test by the preset)
pass, its tests ran, and the program they leave in the preset's folder is the target's:
readelf's Machine is the one packaging/architectures.json gives it.
Usage: readme_cross_build_test.py --source SOURCE"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import architectures
import readme
import support
from package_support import fresh_copy, source_date_epoch

HEADING = "### Platforms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, type=Path)
    args = parser.parse_args()
    commands = readme.code_block((args.source / "README.md").read_text(), HEADING)
    preset = commands.split()[2]
    arch = next((a for a in architectures.load() if a["preset"] == preset), None)
    if arch is None:
        print(f"FAIL: the README's {HEADING} block builds {preset!r}, no preset of "
              "packaging/architectures.json")
        return 1
    compiler, qemu = arch["compiler"].split(":")[0], arch["qemu"]
    if missing := [tool for tool in (compiler, qemu) if shutil.which(tool) is None]:
        return support.skip_or_fail(support.install_hint(*missing))
    with tempfile.TemporaryDirectory(prefix="workbook-cross-") as work:
        clone = fresh_copy(args.source.resolve(), Path(work))
        print(f"--- the README's {HEADING} block, in a fresh copy:\n{commands}")
        # A copy has no history to date its packages by, as a clone has.
        env = dict(os.environ)
        if epoch := source_date_epoch(args.source):
            env["SOURCE_DATE_EPOCH"] = epoch
        ran = subprocess.run(["bash", "-ec", commands], cwd=clone, env=env,
                             capture_output=True, text=True)
        if ran.returncode != 0:
            print(f"FAIL: the README's {HEADING} block failed ({ran.returncode}):\n"
                  f"{ran.stdout[-4000:]}{ran.stderr[-4000:]}")
            return 1
        program = clone / arch["folder"] / "workbook.cgi"
        header = subprocess.run(["readelf", "-h", str(program)], capture_output=True,
                                text=True).stdout
        if not re.search(rf"Machine:.* {re.escape(arch['machine'])}$", header, re.M):
            print(f"FAIL: the README's {HEADING} block made no {arch['debian']} program "
                  f"({arch['machine']}) in {arch['folder']}:\n{header}")
            return 1
        # ctest finds nothing to run in a folder it was not pointed at, and
        # says so with status 0.
        summary = re.search(r"^100% tests passed, 0 tests failed out of ([1-9]\d*)$",
                            ran.stdout, re.M)
        if summary is None:
            print(f"FAIL: the README's {HEADING} block ran no {preset} tests:\n"
                  f"{ran.stdout[-3000:]}")
            return 1
        print(f"ok: {preset} built and its {summary[1]} tests passed as the README says; "
              f"{arch['folder']}/workbook.cgi is {arch['machine']}")
    return 0


if __name__ == "__main__":
    support.run(main)
