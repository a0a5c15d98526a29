"""A test that installs packages and runs servers as an administrator does,
run again in a mount namespace of its own: the system's folders it writes
are copy-on-write overlays (all of /var, so dpkg's and apt's databases,
debconf's and systemd's state among them) or empty tmpfs, which vanish
with it. The machine's own files, packages and servers stay as they were,
which the run checks when it ends, and two such tests can run side by
side."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# What dpkg, apt, debconf, the maintainer scripts and the servers write.
OVERLAID = ("/usr", "/etc", "/var")
# What the machine must hold as before once the private system is gone.
KEPT = ("/etc", "/usr", "/var/www", "/var/lib/dpkg")
# apt's package lists and their cache, which a test may empty: apt then
# reads no lists, and each of its runs takes a tenth of a second, not six.
# It still installs local packages and ones already installed.
APT_LISTS = ("/var/lib/apt/lists", "/var/cache/apt")
MARK = "WORKBOOK_PRIVATE_SYSTEM"


def inside():
    """The work folder of the private system this process runs in, or None."""
    folder = os.environ.get(MARK)
    return Path(folder) if folder else None


def entered(prefix, emptied=(), folder=None):
    """The work folder, where this process runs in its private system.
    Elsewhere it runs this test again in one, in a work folder made with
    prefix (below folder, if given) and removed after, and exits with its
    status."""
    work = inside()
    if work is not None:
        return work
    work = Path(tempfile.mkdtemp(prefix=prefix, dir=folder))
    try:
        work.chmod(0o755)
        status = run_privately(work, emptied)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


def changed_since(stamp):
    """What of the machine's KEPT folders changed (made, written, removed
    from, or given another mode or owner) after the file stamp was made."""
    found = subprocess.run(["find", *KEPT, "-xdev", "-cnewer", str(stamp)],
                           capture_output=True, text=True)
    return found.stdout.split()


def run_privately(work, emptied=()):
    """Runs this test again in a private system, its overlays' upper layers
    in a tmpfs below work, and each folder of emptied an empty tmpfs; gives
    its exit status, a failure where the machine's own files changed."""
    overlay = Path(work) / "overlay"
    overlay.mkdir()
    stamp = Path(work) / "started"
    stamp.touch()
    mounts = [f"mount -t tmpfs tmpfs {overlay}"]
    for number, place in enumerate(OVERLAID):
        upper, scratch = overlay / str(number), overlay / f"{number}-work"
        mounts.append(f"mkdir {upper} {scratch} && mount -t overlay overlay -o "
                      f"lowerdir={place},upperdir={upper},workdir={scratch} {place}")
    mounts += [f"mkdir -p {place} && mount -t tmpfs -o mode=755 tmpfs {place}"
               for place in emptied]
    status = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         " && ".join(mounts) + ' && exec "$@"', "sh", sys.executable, *sys.argv],
        env=dict(os.environ, **{MARK: str(work)})).returncode
    changed = changed_since(stamp)
    if changed:
        print("FAIL: the private system changed the machine's own files: "
              + " ".join(changed[:20]))
        return 1
    return status
