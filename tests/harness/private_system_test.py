#!/usr/bin/env python3
"""A private system judges what it did alone: what it writes below its
overlays stays in it, a write beside them is refused there and then, and
what another process writes on the machine meanwhile is none of its
business. Root only."""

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


def main():
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: a private system mounts overlays")
    failures = support.Failures()
    mark = f"workbook-private-{os.getpid()}"
    writes = [("a file in an overlay", f"/etc/{mark}", True),
              ("a file beside the overlays", f"/opt/{mark}", False)]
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
    failures.check(inside.returncode == 0, f"the private system ended {inside.returncode} "
                   "beside another process that wrote the machine's own /etc")
    failures.check(output.count("ok: ") == len(writes), "a write of the private system's "
                   "went where it should not")
    for name, path, _ in writes:
        if Path(path).exists():
            Path(path).unlink()
            failures.append(f"{name}: {path} is on the machine after the private system")
    return failures.report()


if __name__ == "__main__":
    support.run(main)
