"""What the Python tests share: the rule for a test that cannot run here,
the way a test reports its failed checks and ends, the golden response's body, and the client that makes
normal requests."""

import errno
import http.client
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import message
import servers

SKIP = 77
PACKAGES = Path(__file__).resolve().parents[2] / "scripts" / "lib" / "packages.sh"


def skip_or_fail(reason):
    """Says why the test cannot run and returns its exit status: CTest's
    skip code, or a failure under CI=true, where nothing may pass unrun."""
    if os.environ.get("CI") == "true":
        print(f"FAIL (CI=true, so no skip): {reason}", file=sys.stderr)
        return 1
    print(f"SKIP: {reason}")
    return SKIP


class NotSetUp(Exception):
    """What the test was to check could not be set up (a server that never
    started, a tool that failed before any check): not a failed check."""


# Set by scripts/mutate, which needs one failed check: the first ends the
# test, so that a caught mutant does not pay for every check after it.
STOP_AT_FAILURE = os.environ.get("WORKBOOK_STOP_AT_FAILURE") == "1"


class FirstFailure(BaseException):
    """A failed check under STOP_AT_FAILURE. Not an Exception, so that no
    test's own handler takes it for a fault of what it runs: it goes
    through every cleanup to run() below."""


class Failures(list):
    """The failed checks of a test, each printed as a line that starts
    "FAIL:" when it ends: the one way a Python test reports them."""

    def check(self, ok, message):
        if not ok:
            self.append(message)
        return ok

    def append(self, message):
        super().append(message)
        if STOP_AT_FAILURE:
            raise FirstFailure(message)

    def report(self):
        """Prints each failure; returns the test's exit status."""
        for failure in self:
            print("FAIL:", failure)
        return 1 if self else 0


def run(main):
    """Exits with main's status. A test's failed check prints a line that
    starts "FAIL:"; one that could not set up what it checks prints "NOT SET
    UP:" instead, so that no reader (scripts/mutate among them) takes it for
    a failed check."""
    try:
        status = main()
    except (NotSetUp, servers.NotStarted) as error:
        print(f"NOT SET UP: {error}")
        status = 1
    except FirstFailure as failure:
        print(f"FAIL: {failure}")
        status = 1
    sys.exit(status)


def machine_lock(name, wait, holder):
    """The lock called name, held (a descriptor, which closing frees): what
    the machine has once, outside every test's own folder, one test at a
    time. It is a socket's name in the abstract namespace, this account's
    own, which the kernel frees when its holder ends however it ends, and
    which leaves no file anywhere (nor sees a test's private /tmp);
    NotSetUp where holder keeps it wait s."""
    address = f"\0workbook-{os.geteuid()}-{name}"
    deadline = time.monotonic() + wait
    while True:
        lock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            lock.bind(address)
            return lock.detach()
        except OSError as error:
            lock.close()
            if error.errno != errno.EADDRINUSE:
                raise
            if time.monotonic() > deadline:
                raise NotSetUp(f"{holder} held the lock {name} for {wait} s")
            time.sleep(0.2)


def install_hint(*checks):
    """What is missing and the command that installs it, in one line, with
    the package names of scripts/lib/packages.sh: each check is a need's
    command or path, or a package's name."""
    result = subprocess.run(["bash", "-c", '. "$0" && install_hint "$@"',
                             str(PACKAGES), *checks], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip())
    return result.stdout.strip()


def golden_body(path):
    """The golden response after its header block and the empty line that
    ends it."""
    return message.split(Path(path).read_bytes())[1]


def normal_gets(port, count, body, tally, lock):
    """count GETs over one keep-alive connection, alternating between the
    two addresses; adds the answers that were exact, wrong, or errors."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    ok = wrong = errors = 0
    for i in range(count):
        path = "/workbook.xls" if i % 2 == 0 else "/cgi-bin/workbook.cgi"
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            got = response.read()
            if response.status == 200 and got == body:
                ok += 1
            else:
                wrong += 1
        except (OSError, http.client.HTTPException):
            errors += 1
            connection.close()
    connection.close()
    with lock:
        tally["ok"] += ok
        tally["wrong"] += wrong
        tally["errors"] += errors
