"""A test that installs packages and runs servers as an administrator does,
run again in a mount namespace of its own: the system's folders it writes
are copy-on-write overlays (dpkg's database among them) or empty tmpfs,
which vanish with it. The machine's own files, packages and servers stay
as they were, and two such tests can run side by side."""

import os
import subprocess
import sys
from pathlib import Path

# What dpkg, the maintainer scripts and the servers write.
OVERLAID = ("/usr", "/etc", "/var/lib/dpkg", "/var/lib/apache2", "/var/www")
# apt's package lists and their cache, which a test may have emptied: apt
# then reads no lists, and each of its runs takes a tenth of a second, not
# six. It still installs local packages and ones already installed.
APT_LISTS = ("/var/lib/apt/lists", "/var/cache/apt")
MARK = "WORKBOOK_PRIVATE_SYSTEM"


def inside():
    """The work folder of the private system this process runs in, or None."""
    folder = os.environ.get(MARK)
    return Path(folder) if folder else None


def run_privately(work, emptied=()):
    """Runs this test again in a private system, its overlays' upper layers
    in a tmpfs below work, and each folder of emptied an empty tmpfs (apt's
    lists overlaid unless emptied); gives its exit status."""
    overlay = Path(work) / "overlay"
    overlay.mkdir()
    mounts = [f"mount -t tmpfs tmpfs {overlay}"]
    overlaid = [*OVERLAID, *(place for place in APT_LISTS if place not in emptied)]
    for number, place in enumerate(overlaid):
        if Path(place).is_dir():
            upper, scratch = overlay / str(number), overlay / f"{number}-work"
            mounts.append(f"mkdir {upper} {scratch} && mount -t overlay overlay -o "
                          f"lowerdir={place},upperdir={upper},workdir={scratch} {place}")
    mounts += [f"mkdir -p {place} && mount -t tmpfs -o mode=755 tmpfs {place}"
               for place in emptied]
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         " && ".join(mounts) + ' && exec "$@"', "sh", sys.executable, *sys.argv],
        env=dict(os.environ, **{MARK: str(work)})).returncode
