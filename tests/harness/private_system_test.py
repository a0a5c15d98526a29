#!/usr/bin/env python3
"""A private system judges what it did alone: what it writes below its
overlays stays in it, a write beside them is refused there and then (a
FAIL line, where nothing catches it), and what another process writes on
the machine meanwhile is none of its business. Root only."""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import support

# Run in a private system: each (name, path, whether writing it succeeds).
INSIDE = """import private_system
private_system.entered("workbook-private-")
for name, path, allowed in {writes!r}:
    try:
        with open(path, "w") as written:
            written.write(name)
        wrote = True
    except OSError:
        wrote = False
    print(("ok: " if wrote == allowed else "FAIL: ") + name
          + (": written" if wrote else ": refused"))
"""
# Run in a private system: a write beside the overlays that nothing catches.
ESCAPE = """import private_system
private_system.entered("workbook-private-")
open({path!r}, "w")
"""


def escape_said(folder, path, failures):
    """A write that escapes, not caught, ends the test with the FAIL line
    that names it, so that it counts as the failed check it is."""
    script = Path(folder) / "escape.py"
    script.write_text(ESCAPE.format(path=path))
    ended = subprocess.run([sys.executable, str(script)], capture_output=True, text=True)
    want = f"FAIL: the test wrote {path}, the machine's own"
    said = any(line.startswith(want) for line in ended.stdout.splitlines())
    if failures.check(ended.returncode != 0 and said, f"an escaping write ended "
                      f"{ended.returncode} printing {ended.stdout!r}; want {want!r}"):
        print("ok: an escaping write is said as a FAIL line")


def main():
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: a private system mounts overlays")
    failures = support.Failures()
    mark = f"workbook-private-{os.getpid()}"
    writes = [("a file in an overlay", f"/etc/{mark}", True),
              ("a file beside the overlays", f"/opt/{mark}", False)]
    escape = f"/opt/{mark}-uncaught"
    with tempfile.TemporaryDirectory(prefix="workbook-private-") as folder:
        script = Path(folder) / "inside.py"
        script.write_text(INSIDE.format(writes=writes))
        other = Path(tempfile.mkdtemp(prefix="workbook-other-", dir="/etc"))
        try:
            inside = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                                      text=True)
            # Another process at work on the machine's own /etc all along.
            while inside.poll() is None:
                (other / "file").write_text("another's")
                (other / "file").unlink()
                time.sleep(0.01)
            output = inside.stdout.read()
            inside.stdout.close()
        finally:
            (other / "file").unlink(missing_ok=True)
            other.rmdir()
        print(output, end="")
        escape_said(folder, escape, failures)
    failures.check(inside.returncode == 0, f"the private system ended {inside.returncode} "
                   "beside another process that wrote the machine's own /etc")
    failures.check(output.count("ok: ") == len(writes), "a write of the private system's "
                   "went where it should not")
    for name, path, _ in [*writes, ("an uncaught write", escape, False)]:
        if Path(path).exists():
            Path(path).unlink()
            failures.append(f"{name}: {path} is on the machine after the private system")
    return failures.report()


if __name__ == "__main__":
    support.run(main)
