#!/usr/bin/env python3
"""The program a preset builds is for the machine packaging/architectures.json
gives that preset: readelf's Machine of BUILD's workbook.cgi against the
record whose preset has BUILD for its folder; a preset no record names
(glibc, asan) builds for the build machine, the first record's. A build in
a folder of no preset has nothing to compare.
Usage: machine_test.py --build BUILD --program PROGRAM"""

import argparse
import re
import subprocess
from pathlib import Path

import architectures
import support

TABLE = "packaging/architectures.json"


def record_of(build):
    """The preset whose folder build is, and the architecture it builds
    for; (None, None) for a folder of no preset."""
    records = architectures.load()
    for preset, folder in architectures.preset_folders().items():
        if (architectures.ROOT / folder).resolve() != build.resolve():
            continue
        return preset, next((arch for arch in records if arch["preset"] == preset), records[0])
    return None, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--program", required=True, type=Path)
    args = parser.parse_args()
    preset, record = record_of(args.build)
    if record is None:
        print(f"ok: {args.build} is no preset's folder: nothing to compare")
        return 0
    header = subprocess.run(["readelf", "-hW", str(args.program)], capture_output=True,
                            text=True).stdout
    found = re.search(r"^\s*Machine:\s*(.*)$", header, re.M)
    machine = found[1].strip() if found else "(no ELF header)"
    wanted = record["machine"]
    if machine != wanted and not machine.endswith(f" {wanted}"):
        print(f"FAIL: the preset {preset} builds a program for {machine}; {TABLE}'s "
              f"{record['debian']} record gives it {wanted}")
        return 1
    print(f"ok: the preset {preset} builds for {machine}, as {TABLE}'s {record['debian']} "
          "record says")
    return 0


if __name__ == "__main__":
    support.run(main)
