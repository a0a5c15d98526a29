#!/usr/bin/env python3
"""The program a preset builds is for the machine the README's Platforms
table gives that preset: readelf's Machine of BUILD's workbook.cgi against
the row whose Build cell names the preset whose folder BUILD is. A build
in a folder of no preset has nothing to compare.
Usage: machine_test.py --source SOURCE --build BUILD --program PROGRAM"""

import argparse
import json
import re
import subprocess
from pathlib import Path

import architectures
import support

# readelf's name for the machine each Platforms row names (the end of it),
# by the row's first words.
MACHINES = {arch["readme_row"]: arch["machine"] for arch in architectures.load()}


def preset_of(source, build):
    """The name of the configure preset whose folder build is, or None."""
    presets = json.loads((source / "CMakePresets.json").read_text())["configurePresets"]
    for preset in presets:
        folder = Path(preset["binaryDir"].replace("${sourceDir}", str(source)))
        if folder.resolve() == build.resolve():
            return preset["name"]
    return None


def readme_machine(source, preset):
    """readelf's machine for the Platforms row whose Build cell names preset."""
    text = (source / "README.md").read_text()
    table = text[text.index("\n### Platforms\n"):]
    for line in table.splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if len(cells) < 2 or not re.search(rf"`(cmake --preset )?{re.escape(preset)}`", cells[1]):
            continue
        platform = next((name for name in MACHINES if cells[0].startswith(name)), None)
        if platform is None:
            raise support.NotSetUp(f"the README's Platforms row for {preset}, {cells[0]!r}, "
                                   "names no machine this test knows")
        return platform, MACHINES[platform]
    raise support.NotSetUp(f"the README's Platforms table has no row for the preset {preset}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--program", required=True, type=Path)
    args = parser.parse_args()
    preset = preset_of(args.source, args.build)
    if preset is None:
        print(f"ok: {args.build} is no preset's folder: nothing to compare")
        return 0
    platform, wanted = readme_machine(args.source, preset)
    header = subprocess.run(["readelf", "-hW", str(args.program)], capture_output=True,
                            text=True).stdout
    found = re.search(r"^\s*Machine:\s*(.*)$", header, re.M)
    machine = found[1].strip() if found else "(no ELF header)"
    if machine != wanted and not machine.endswith(f" {wanted}"):
        print(f"FAIL: the preset {preset} builds a program for {machine}; the README's "
              f"Platforms row for it is {platform} ({wanted})")
        return 1
    print(f"ok: the preset {preset} builds for {machine}, as the README's row {platform} says")
    return 0


if __name__ == "__main__":
    support.run(main)
