#!/usr/bin/env python3
"""docs/testing.md's undo of what scripts/test does to a machine, run as
written in a private system (tests/support/private_system.py): a package
installed by hand, as a notice's are, and a package of each foreign
architecture of packaging/architectures.json, which the cross group adds;
then the block, with that package's name for PACKAGE..., sudo stood in by a
command that runs its own (root needs none) and each of apt's questions
answered yes (APT::Get::Assume-Yes). After it dpkg must know no foreign architecture and hold none
of the packages. Root only.
Usage: undo_test.py --source SOURCE"""

import argparse
import os
import subprocess
from pathlib import Path

import architectures
import private_system
import readme
import support

PAGE, HEADING = "docs/testing.md", "## What `scripts/test` does to the machine, and its undo"
PLACEHOLDER = "PACKAGE..."
PROBE = "workbook-undo-probe"
SUDO = '#!/bin/sh\nexec "$@"\n'
YES = 'APT::Get::Assume-Yes "true";\n'


def made(argv):
    result = subprocess.run(argv, capture_output=True, text=True, input="")
    if result.returncode != 0:
        raise support.NotSetUp(f"{' '.join(argv)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def probe_deb(work, name, architecture):
    """A package of nothing but its name, for architecture."""
    tree = work / f"{name}-{architecture}"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: 1\nArchitecture: {architecture}\n"
        "Maintainer: workbook-cgi's tests <tests@invalid>\n"
        "Description: stands for a package scripts/test installed\n")
    made(["dpkg-deb", "--build", "--root-owner-group", str(tree), str(tree) + ".deb"])
    return str(tree) + ".deb"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: the undo installs and purges packages")
    work = private_system.entered("workbook-undo-")
    failures = support.Failures()
    foreign = [arch["debian"] for arch in architectures.load()[1:]]
    block = readme.code_block((args.source / PAGE).read_text(), HEADING)
    if PLACEHOLDER not in block:
        raise support.NotSetUp(f"{PAGE}'s undo names no {PLACEHOLDER} to stand a package for")
    probes = {PROBE: probe_deb(work, PROBE, "all")}
    for architecture in foreign:
        made(["dpkg", "--add-architecture", architecture])
        probes[f"{PROBE}-{architecture}"] = probe_deb(work, f"{PROBE}-{architecture}",
                                                      architecture)
    made(["dpkg", "-i", *probes.values()])
    stand_in = work / "bin"
    stand_in.mkdir()
    (stand_in / "sudo").write_text(SUDO)
    (stand_in / "sudo").chmod(0o755)
    (work / "apt.conf").write_text(YES)
    script = "set -e\n" + block.replace(PLACEHOLDER, PROBE)
    ran = subprocess.run(["bash", "-c", script], capture_output=True, text=True, input="",
                         env=dict(os.environ, PATH=f"{stand_in}:{os.environ['PATH']}",
                                  APT_CONFIG=str(work / "apt.conf")))
    failures.check(ran.returncode == 0, f"{PAGE}'s undo failed ({ran.returncode}):\n"
                   f"{ran.stdout[-2000:]}{ran.stderr[-2000:]}")
    left = made(["dpkg", "--print-foreign-architectures"]).split()
    failures.check(not set(foreign) & set(left),
                   f"after {PAGE}'s undo dpkg still adds {' '.join(left)}, of "
                   f"packaging/architectures.json's {' '.join(foreign)}")
    installed = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status}\n",
                                *probes], capture_output=True, text=True).stdout
    kept = [line.split()[0] for line in installed.splitlines()
            if line.split()[1:] != ["not-installed"]]
    failures.check(not kept, f"after {PAGE}'s undo dpkg still holds {' '.join(kept)}")
    if not failures:
        print(f"{PAGE}'s undo: {PROBE} and the packages of {' '.join(foreign)} purged, "
              "dpkg adds no foreign architecture")
    return failures.report()


if __name__ == "__main__":
    support.run(main)
