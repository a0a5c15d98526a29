"""podman and skopeo as root keep a blob cache in /var/lib/containers,
whatever storage they are given: the image tests run in a mount namespace
of their own, with a tmpfs there, so that they write nothing the machine
shares."""

import os
import sys

SHARED_CACHE = "/var/lib/containers"


def in_own_mount_namespace():
    """Runs this test again, as the same process, with a tmpfs of its own on
    SHARED_CACHE, unless it runs so already. Root only."""
    if os.environ.get("WORKBOOK_PRIVATE_CACHE") == SHARED_CACHE:
        return
    os.makedirs(SHARED_CACHE, mode=0o700, exist_ok=True)
    os.environ["WORKBOOK_PRIVATE_CACHE"] = SHARED_CACHE
    os.execvp("unshare", ["unshare", "--mount", "sh", "-c",
                          f'mount -t tmpfs tmpfs {SHARED_CACHE} && exec "$@"', "sh",
                          sys.executable, *sys.argv])
