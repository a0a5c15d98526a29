#!/usr/bin/env python3
"""The browser download test under Debian 12's own Node.js and npm, whatever
node the machine runs: their packages, from apt-get download, are unpacked
in FOLDER and laid over /usr in a mount namespace of the test's own. The
floor of tests/e2e/package.json admits that node; Debian's npm installs
the e2e lock (refusing, by its .npmrc, a package whose engines do not admit
that node); and Chromium, driven from it, downloads the workbook.
Usage: debian_node_test.py PROGRAM GOLDEN FOLDER"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import node_engines
import support

ROOT = Path(__file__).resolve().parents[2]
E2E = ROOT / "tests" / "e2e"
# What the download test needs of its folder: it finds scripts/ from it.
E2E_FILES = ("package.json", "package-lock.json", ".npmrc", "download_test.mjs")
TOOLS = ("apt-cache", "apt-get", "dpkg-deb", "dpkg-query", "unshare", "chromium")


def debian_version():
    """The newest nodejs of Debian's own archive that apt knows of (Debian
    repacks it as +dfsg; other archives' builds are not Debian's)."""
    listing = subprocess.run(["apt-cache", "madison", "nodejs"], capture_output=True,
                             text=True).stdout
    versions = [line.split("|")[1].strip() for line in listing.splitlines() if "+dfsg" in line]
    return versions[0] if versions else None


def unpacked(version, folder):
    """Debian's nodejs of version, and npm, with each package they need that
    the machine lacks, unpacked in a folder of their own: its usr/, and None;
    or None and what dpkg-deb said of the package it could not unpack, with
    nothing of the unpacking left in folder."""
    tree = folder / f"debian-node-{version}"
    if (tree / "usr" / "bin" / "npm").exists():
        return tree / "usr", None
    listing = subprocess.run(
        ["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
         "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances",
         f"nodejs={version}", "npm"], check=True, capture_output=True, text=True).stdout
    names = {line for line in listing.splitlines() if re.fullmatch(r"[a-z0-9][\w.+-]*", line)}
    status = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status}\n",
                             *sorted(names)], capture_output=True, text=True).stdout
    installed = {line.split()[0] for line in status.splitlines() if line.endswith(" installed")}
    debs = folder / "debian-node-debs"
    shutil.rmtree(debs, ignore_errors=True)
    debs.mkdir(parents=True)
    wanted = [f"nodejs={version}", *sorted(names - installed - {"nodejs"})]
    result = subprocess.run(["apt-get", "download", *wanted], cwd=debs, capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise support.NotSetUp(f"apt-get download of Debian's node: {result.stderr.strip()}")
    staging = Path(tempfile.mkdtemp(dir=folder))
    try:
        for deb in sorted(debs.glob("*.deb")):
            result = subprocess.run(["dpkg-deb", "-x", str(deb), str(staging)],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                return None, f"dpkg-deb -x {deb.name}: {result.stderr.strip()}"
        shutil.rmtree(tree, ignore_errors=True)
        staging.rename(tree)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
        shutil.rmtree(debs, ignore_errors=True)
    return tree / "usr", None


def under(usr, *command, **options):
    """command run with usr laid over the machine's /usr, in a mount
    namespace that no other process sees (a user namespace too, where the
    test is not root)."""
    own = ["--map-root-user"] if os.geteuid() != 0 else []
    script = 'mount -t overlay overlay -o "lowerdir=$0:/usr" /usr && exec "$@"'
    return subprocess.run(["unshare", "--mount", "--propagation", "private", *own,
                           "sh", "-c", script, str(usr), *command],
                          capture_output=True, text=True, **options)


def main():
    program, golden, folder = sys.argv[1], sys.argv[2], Path(sys.argv[3]).resolve()
    absent = [tool for tool in TOOLS if shutil.which(tool) is None]
    if absent:
        return support.skip_or_fail(f"{' '.join(absent)} not found: Debian's node is fetched "
                                    f"with apt and laid over /usr with unshare")
    version = debian_version()
    if version is None:
        return support.skip_or_fail("apt knows of no Debian nodejs (+dfsg): not Debian 12")
    folder.mkdir(parents=True, exist_ok=True)
    usr, refused = unpacked(version, folder)
    if refused:
        print(f"FAIL: Debian's node cannot be unpacked: {refused}")
        return 1
    upstream = version.split("+")[0]
    probe = under(usr, "node", "--version")
    if probe.returncode != 0:
        return support.skip_or_fail(f"cannot lay Debian's node over /usr: {probe.stderr.strip()}")
    if probe.stdout.strip() != f"v{upstream}":
        raise support.NotSetUp(f"node under the namespace says {probe.stdout.strip()}, "
                               f"not Debian's v{upstream}")
    floor = node_engines.floor(ROOT)
    shown = ".".join(map(str, floor))
    if floor > tuple(map(int, upstream.split("."))):
        print(f"FAIL: the floor of tests/e2e/package.json, node {shown}, is above Debian 12's "
              f"node {upstream}")
        return 1
    npm = under(usr, "npm", "--version").stdout.strip()
    print(f"Debian's nodejs {version} (node v{upstream}, npm {npm}); the floor is {shown}")
    with tempfile.TemporaryDirectory(dir=folder) as scratch:
        scratch = Path(scratch)
        e2e = scratch / "tests" / "e2e"
        e2e.mkdir(parents=True)
        for name in E2E_FILES:
            shutil.copy(E2E / name, e2e / name)
        (scratch / "scripts").symlink_to(ROOT / "scripts")
        install = under(usr, "npm", "ci", "--prefix", str(e2e), "--no-audit", "--no-fund")
        if install.returncode != 0:
            said = install.stdout + install.stderr
            if "EBADENGINE" in said:
                print(f"FAIL: Debian's npm {npm} refuses the e2e lock under node {upstream}:\n"
                      f"{said}")
                return 1
            raise support.NotSetUp(f"npm ci under Debian's npm {npm}:\n{said}")
        download = under(usr, "node", str(e2e / "download_test.mjs"), program, golden,
                         str(scratch / "workbook.xls"), timeout=240)
        print(download.stdout + download.stderr, end="")
        return download.returncode


if __name__ == "__main__":
    support.run(main)
