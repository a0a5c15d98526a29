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
        """staged made the live state releases/name: current renamed onto
        it, then the folder's entries linked through current. The state it
        replaces is kept, for a dnf client that read its mirror list before
        the switch; the states before it are removed. False where the live
        state is releases/name already: staged is removed, and only links a
        killed run left unmade are made."""
        state, live = self.releases / name, self.live()
        changed = state != live
        if changed:
            if state.exists():
                shutil.rmtree(state)
            staged.rename(state)
            self._link(CURRENT, f"{RELEASES}/{name}")
        else:
            shutil.rmtree(staged)
        for entry in sorted(p.name for p in state.iterdir() if not p.name.startswith(".")):
            self._link(entry, f"{CURRENT}/{entry}")
        if changed:
            # Nothing a client reads: what fails to go now, the next
            # publish removes.
            for old in self.releases.iterdir():
                if old not in (state, live) and not old.name.startswith("."):
                    shutil.rmtree(old, ignore_errors=True)
        return changed

    def _link(self, name, target):
        """name in the folder made a link to target, in one step: a rename
        over a file or a link; an exchange with a folder (as a folder
        published before states were kept has), then removed."""
        path = self.path / name
        if path.is_symlink() and os.readlink(path) == target:
            return
        new = self.path / f".{name}{STAGING}link"
        # A run killed midway through an exchange leaves a folder there.
        if new.is_dir() and not new.is_symlink():
            shutil.rmtree(new)
        new.unlink(missing_ok=True)
        new.symlink_to(target)
        if path.is_dir() and not path.is_symlink():
            _exchange(new, path)
            shutil.rmtree(new)
            return
        new.rename(path)
