"""The names deleted or moved away in a folder, seen by Linux's inotify as
they go: a name that is gone for a microsecond and back is seen all the
same, where a look at the folder before and after sees nothing."""

import ctypes
import os
import struct

import support

IN_MOVED_FROM, IN_DELETE = 0x40, 0x200
# struct inotify_event: wd, mask, cookie, len, then len bytes of name.
EVENT = struct.Struct("iIII")


class FolderWatch:
    """folder watched from now on; gone() gives what went since it last
    asked."""

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(folder),
                                                 IN_MOVED_FROM | IN_DELETE) < 0:
            raise support.NotSetUp(f"inotify cannot watch {folder}: "
                                   f"{os.strerror(ctypes.get_errno())}")

    def gone(self):
        """The names deleted or moved away since the last call."""
        names = set()
        while True:
            try:
                events = os.read(self.fd, 65536)
            except BlockingIOError:
                return names
            offset = 0
            while offset < len(events):
                length = EVENT.unpack_from(events, offset)[3]
                start = offset + EVENT.size
                names.add(os.fsdecode(events[start:start + length].rstrip(b"\0")))
                offset = start + length

    def close(self):
        os.close(self.fd)
