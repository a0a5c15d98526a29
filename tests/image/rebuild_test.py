#!/usr/bin/env python3
"""scripts/image run again: two builds on the same storage give the same
image IDs for amd64, arm64 and armhf and the same bytes of both archives
and of the SBOM;
a third, on that storage, from a copy of the sources whose default port
changed (in a folder whose path holds a space), gives the new image, not
the one built before. Everything lives in the test's own podman storage,
removed at the end."""

import hashlib
import re
import shutil
import tempfile
from pathlib import Path

import support
from image_support import ROOT, Podman, build, image_test_setup
from package_support import fresh_copy


def check_reused_storage(programs, storage, before, work, failures):
    """scripts/image on the storage it built in before, from sources changed
    since (the Containerfile's default port), in a folder whose path holds a
    space: it must give the image of the sources as they are now, not the
    one it built before."""
    tree = fresh_copy(ROOT, work / "changed sources")
    shutil.copytree(ROOT / "build" / "image" / "debs", tree / "build" / "image" / "debs")
    containerfile = tree / "deploy" / "image" / "Containerfile"
    text = containerfile.read_text()
    port = int(re.search(r"^ARG port=(\d+)$", text, re.M)[1]) - 1
    containerfile.write_text(re.sub(r"^ARG port=\d+$", f"ARG port={port}", text, flags=re.M))
    after, _, image, _ = build(programs, storage, tree)
    env = Podman(storage)("image", "inspect", "--format", "{{.Config.Env}}", f"{image}-amd64")
    print(f"reused storage, default port {port}: {after['amd64']}, {env}")
    failures.check(after["amd64"] != before["amd64"] and f"WORKBOOK_PORT={port}" in env,
                   f"scripts/image on reused storage, the default port changed to {port}: "
                   f"image {after['amd64']} (before: {before['amd64']}), {env}")


def main():
    _, programs = image_test_setup(__doc__, "podman's storage and runc", ("podman",))
    failures = support.Failures()
    work = Path(tempfile.mkdtemp(prefix="workbook-rebuild-"))
    storage = work / "storage"
    try:
        first, archive, _, _ = build(programs, storage)
        archives = [Path(archive), Path(archive.replace(".tar", "-docker.tar")),
                    Path(archive.replace(".tar", ".sbom.json"))]
        first_bytes = [hashlib.sha256(path.read_bytes()).hexdigest() for path in archives]
        second, _, _, _ = build(programs, storage)
        failures.check(first == second, f"two builds gave other image IDs: {first}, {second}")
        for path, digest in zip(archives, first_bytes):
            failures.check(hashlib.sha256(path.read_bytes()).hexdigest() == digest,
                           f"two builds gave other bytes of {path.name}")
        print(f"two builds alike: {first == second}")
        check_reused_storage(programs, storage, first, work, failures)
    except RuntimeError as error:
        failures.append(str(error))
    finally:
        Podman(storage)("system", "reset", "--force", check=False)
        shutil.rmtree(work, ignore_errors=True)
    return failures.report()


if __name__ == "__main__":
    support.run(main)
