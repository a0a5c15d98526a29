"""What hostile clients do to a server, and what the tests watch meanwhile:
huge request bodies, headers sent a byte a second, free disk space, and the
memory of the server's processes."""

import os
import socket
import threading
import time

import support
from processes import resident_bytes, session_processes


def stream_body(port, size, seconds):
    """POSTs a body of size bytes as fast as the server takes it, for at
    most seconds. Returns the status line (or "no answer") and bytes sent."""
    answer = [b""]
    sent = 0
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        def read():
            try:
                while chunk := s.recv(65536):
                    answer[0] += chunk
            except OSError:
                pass

        reader = threading.Thread(target=read)
        reader.start()
        deadline = time.monotonic() + seconds
        try:
            s.sendall(f"POST /workbook.xls HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Content-Type: application/octet-stream\r\n"
                      f"Content-Length: {size}\r\n\r\n".encode())
            block = bytes(1 << 20)
            while sent < size and time.monotonic() < deadline:
                part = block[:size - sent]
                s.sendall(part)
                sent += len(part)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        reader.join(timeout=max(1.0, deadline - time.monotonic()))
    status = answer[0].split(b"\r\n", 1)[0].decode("latin-1") or "no answer"
    return status, sent


def slow_headers(port, seconds):
    """Sends a request's headers a byte a second and gives up after
    seconds. Returns the number of bytes the server took."""
    request = b"GET /workbook.xls HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200
    sent = 0
    deadline = time.monotonic() + seconds
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            while sent < len(request) and time.monotonic() < deadline:
                s.sendall(request[sent:sent + 1])
                sent += 1
                time.sleep(1)
    except OSError:
        pass
    return sent


# Free space may fall this much while bodies stream, whatever the server
# does with them: other tests write meanwhile (a machine running the
# mutants builds a dozen trees and images at once).
DISK_SLACK = 100 << 20


def kept(fall, sent):
    """Whether free space falling by fall bytes while sent bytes of bodies
    streamed says the server kept them. A server keeps no more than it was
    sent, so a fall beyond that is another's, and bodies of DISK_SLACK in
    all cannot be told from the writes beside them; kept bodies larger
    than that show as a fall of half their size at least, as the other
    writes of a minute do not."""
    return sent > DISK_SLACK and fall > sent // 2


def _free(paths):
    """Free bytes on each distinct file system holding one of paths."""
    seen = {}
    for path in paths:
        if os.path.exists(path):
            stat = os.statvfs(path)
            seen[os.stat(path).st_dev] = stat.f_bavail * stat.f_frsize
    return seen


def left_running(leaders, seconds=5):
    """What is still running of the sessions led by leaders once the
    processes killed have had seconds to die."""
    deadline = time.monotonic() + seconds
    while (left := session_processes(leaders)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return left


# One watch at a time on this machine, whichever test or scratch copy it is
# in: a server that stores a body (a mutant's, under scripts/mutate) would
# show as a fall in every watch beside it.
WATCH_LOCK = "free-space-watch"
# How long a watch waits for another: longer, and it would run its test
# past its timeout, which says nothing of why.
WATCH_WAIT = 120


def _lock_watch():
    """The watch lock, held; NotSetUp where it stays taken WATCH_WAIT s."""
    return support.machine_lock(WATCH_LOCK, WATCH_WAIT, "another free-space watch")


class Watch:
    """Samples, until stopped, how far free space fell on the file systems
    of paths (a temporary file the server unlinks at once shows only there)
    and the largest resident memory of the sessions led by leaders. It
    starts once no other watch runs."""

    def __init__(self, paths, leaders=()):
        self.paths = list(paths)
        self.leaders = set(leaders)
        self.start = {}
        self.fall = 0
        self.peak_memory = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._done.is_set():
            for device, free in _free(self.paths).items():
                self.fall = max(self.fall, self.start.get(device, free) - free)
            if self.leaders:
                self.peak_memory = max(self.peak_memory, resident_bytes(
                    session_processes(self.leaders)))
            time.sleep(0.05)

    def __enter__(self):
        self._lock = _lock_watch()
        self.start = _free(self.paths)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        os.close(self._lock)
