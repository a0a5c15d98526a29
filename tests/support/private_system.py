"""A test that installs packages and runs servers as an administrator does,
run again in a mount namespace of its own: the system's folders it writes
are copy-on-write overlays (all of /var, so dpkg's and apt's databases,
debconf's and systemd's state among them) or empty tmpfs, which vanish
with it. Beneath them the machine's own root is read-only, but for the
folders the test writes as any test does, so a write that escapes the
overlays fails at once, in the step that made it, and whatever else runs on
the machine meanwhile is none of the test's business. The machine's own
files, packages and servers stay as they were, and two such tests can run
side by side."""

import errno
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# What dpkg, apt, debconf, the maintainer scripts and the servers write.
OVERLAID = ("/usr", "/etc", "/var")
# Folders of the machine's own that the test writes as it would outside:
# what a reboot empties, beside its work folder, the build's and the tree
# it tests (whose scripts build other presets beside its build folder).
WRITABLE = ("/tmp", "/run")
TREE = Path(__file__).resolve().parents[2]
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
        sys.excepthook = _report_escape
        return work
    work = Path(tempfile.mkdtemp(prefix=prefix, dir=folder))
    try:
        work.chmod(0o755)
        status = run_privately(work, emptied)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


def _report_escape(kind, error, trace):
    """A write the read-only root refused is reported as the failed check
    it is, before the traceback."""
    if isinstance(error, OSError) and error.errno == errno.EROFS:
        print(f"FAIL: the test wrote {error.filename or 'a file'}, the machine's own, "
              "outside its private system", flush=True)
    sys.__excepthook__(kind, error, trace)


def mounts(work, emptied=(), writable=()):
    """The commands that make the private system, in order, for a shell in
    a mount namespace of its own: the overlays' upper layers in a tmpfs
    below work, each folder of emptied an empty tmpfs, and the rest of the
    root read-only but for work, WRITABLE and writable."""
    overlay = Path(work) / "overlay"
    # Each folder left writable is a mount of its own, which the read-only
    # root leaves as it is; --rbind keeps what is mounted below it.
    left_writable = [f'mount --rbind "{place}" "{place}"'
                     for place in (*WRITABLE, work, *writable)]
    made = [f'mkdir "{overlay}" && mount -t tmpfs tmpfs "{overlay}"']
    for number, place in enumerate(OVERLAID):
        upper, scratch = overlay / str(number), overlay / f"{number}-work"
        made.append(f'mkdir "{upper}" "{scratch}" && mount -t overlay overlay -o '
                    f'lowerdir={place},upperdir={upper},workdir={scratch} {place}')
    made += [f'mkdir -p "{place}" && mount -t tmpfs -o mode=755 tmpfs "{place}"'
             for place in emptied]
    return [*left_writable, "mount -o remount,bind,ro /", *made]


def run_privately(work, emptied=()):
    """Runs this test again in a private system (see mounts; the tree and
    the build folder stay writable too); gives its exit status."""
    build = Path(os.environ["WORKBOOK_FACTS"]).parent
    script = " && ".join(mounts(work, emptied, (TREE, build))) + ' && exec "$@"'
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
         "sh", sys.executable, *sys.argv],
        env=dict(os.environ, **{MARK: str(work)})).returncode
