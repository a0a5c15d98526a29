"""A repository folder's published states. Each whole state is a folder
releases/N; the link current names the live one, and the folder's own
entries (apt, rpm, the keys and the files an administrator adds) are links
through current. A new state is made beside the live one and switched in by
one rename of current, so that a client reads one state, old or new, at
every moment; a publish that fails or is killed before that rename leaves
what clients read as it was. A lock on releases/ refuses a second publisher
meanwhile."""

import ctypes
import fcntl
import os
import shutil
import tempfile
from pathlib import Path

RELEASES, CURRENT = "releases", "current"
# The file of a state's dnf repository that names the state's own folder.
MIRRORS = "mirrorlist"
# A state being made; one a killed publish left is removed by the next.
STAGING = ".new-"
# renameat2's flag of <linux/fs.h>, and its "the other directory" for a
# path that is not relative to one.
RENAME_EXCHANGE, AT_FDCWD = 2, -100


class Busy(Exception):
    """Another publish holds the folder's lock."""


def _exchange(one, other):
    """Swaps two paths in one step (renameat2's RENAME_EXCHANGE)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(one), AT_FDCWD, os.fsencode(other),
                      RENAME_EXCHANGE) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), str(one))


def retire(state):
    """A replaced state, but for its dnf repository's index and packages."""
    for path in state.iterdir():
        if path.name == "rpm":
            (path / MIRRORS).unlink(missing_ok=True)
        elif path.is_dir():
            shutil.rmtree(path)
        else:
            path.unlink()


class Folder:
    def __init__(self, path):
        self.path = Path(path)
        self.releases = self.path / RELEASES
        self._lock = None

    def __enter__(self):
        self.releases.mkdir(parents=True, exist_ok=True)
        self._lock = os.open(self.releases, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self._lock)
            raise Busy(f"another publish into {self.path} is running: "
                       "run this one again once it has ended") from None
        return self

    def __exit__(self, *exc):
        os.close(self._lock)

    def live(self):
        """The folder of the live state, or None before the first publish.
        A folder published before states were kept is its own."""
        current = self.path / CURRENT
        if current.is_symlink():
            return current.resolve()
        if (self.path / "apt").is_dir() or (self.path / "rpm").is_dir():
            return self.path
        return None

    def stage(self):
        """A new, empty state's folder, beside the live one."""
        for stale in self.releases.glob(f"{STAGING}*"):
            shutil.rmtree(stale)
        staged = Path(tempfile.mkdtemp(prefix=STAGING, dir=self.releases))
        staged.chmod(0o755)
        return staged

    def switch(self, staged, name):
        """staged made the live state releases/name: its entries linked from
        the folder, then current renamed onto it. Of the state it replaces,
        only the dnf repository is kept, for a client that read its mirror
        list before the switch; the rest, read through current, goes, so
        that a web server that watches the folders it found a file in (as
        lighttpd's stat cache does) looks again. The states before it are
        removed. False where the live state is releases/name already:
        staged is removed, and nothing changes."""
        state, live = self.releases / name, self.live()
        if state == live:
            shutil.rmtree(staged)
            return False
        if state.exists():
            shutil.rmtree(state)
        staged.rename(state)
        self._link(CURRENT, f"{RELEASES}/{name}")
        for entry in sorted(p.name for p in state.iterdir() if not p.name.startswith(".")):
            self._link(entry, f"{CURRENT}/{entry}", exchange=live == self.path)
        for old in self.releases.iterdir():
            if old not in (state, live) and not old.name.startswith("."):
                shutil.rmtree(old)
        if live is not None and live.parent == self.releases:
            retire(live)
        return True

    def _link(self, name, target, exchange=False):
        """name in the folder made a link to target, in one step: a rename
        over a file or a link; an exchange with a folder, then removed."""
        path = self.path / name
        if path.is_symlink() and os.readlink(path) == target:
            return
        new = self.path / f".{name}{STAGING}link"
        new.unlink(missing_ok=True)
        new.symlink_to(target)
        if exchange and path.is_dir() and not path.is_symlink():
            _exchange(new, path)
            shutil.rmtree(new)
            return
        new.rename(path)
