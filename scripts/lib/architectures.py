"""The architectures the program is built, packaged and imaged for, as
packaging/architectures.json gives them: each by its Debian name, with its
processor (uname -m), RPM name (none for 32-bit ARM, which Fedora does not
ship), OCI platform, CMake preset (CMakePresets.json gives its build
folder), target triple, readelf's name for its machine, the Platforms row of
the README, and for a cross target its compiler, qemu and musl; published:
the image and the package repositories carry it. The first is the build
machine's own.

python3 scripts/lib/architectures.py image: the image's architectures as
bash declarations, for scripts/image; needs: the cross targets' needs, one a
line, for scripts/lib/packages.sh; cross: the cross targets' presets, one a
line, for scripts/test."""

import json
import shlex
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TABLE = ROOT / "packaging" / "architectures.json"


def preset_folders():
    """Each configure preset's build folder, relative to the sources."""
    presets = json.loads((ROOT / "CMakePresets.json").read_text())["configurePresets"]
    return {preset["name"]: preset["binaryDir"].removeprefix("${sourceDir}/")
            for preset in presets}


def load():
    """The table, each architecture with its build folder."""
    folders = preset_folders()
    return [dict(arch, folder=folders[arch["preset"]]) for arch in json.loads(TABLE.read_text())]


def by_debian():
    return {arch["debian"]: arch for arch in load()}


def image():
    """The architectures the image and the repositories carry, the build
    machine's first."""
    return [arch for arch in load() if arch["published"]]


def declarations(arches):
    names = [arch["debian"] for arch in arches]
    lines = [f"arches=({' '.join(names)})"]
    fields = {"preset": "preset", "folder": "folder", "triple": "triple",
              "machine": "machine", "platform": "platform"}
    for variable, field in fields.items():
        pairs = " ".join(f"[{arch['debian']}]={shlex.quote(arch[field])}" for arch in arches)
        lines.append(f"declare -A {variable}=({pairs})")
    pairs = " ".join(f"[{arch['debian']}]={'cross_needs' if 'compiler' in arch else 'musl_needs'}"
                     for arch in arches)
    lines.append(f"declare -A needs=({pairs})")
    return "\n".join(lines)


def cross_needs():
    """What the cross builds need: each target's compiler, its qemu, and musl
    of its architecture (a package dpkg must be told of first)."""
    needs = []
    for arch in load():
        if "compiler" in arch:
            needs += [arch["compiler"], f"{arch['qemu']}:qemu-user",
                      f"{arch['musl']}:musl-dev:{arch['debian']}"]
    return needs


if __name__ == "__main__":
    if sys.argv[1:] == ["image"]:
        print(declarations(image()))
    elif sys.argv[1:] == ["needs"]:
        print("\n".join(cross_needs()))
    elif sys.argv[1:] == ["cross"]:
        print("\n".join(arch["preset"] for arch in load() if "compiler" in arch))
    else:
        sys.exit("usage: architectures.py image|needs|cross")
