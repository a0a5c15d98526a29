"""A failed control says so at once: in a copy of the tree that holds a test
failing unchanged, scripts/mutate runs a mutant of that test beside its
control. The mutated test ends only once the control's failure has been
printed (this test tells it by a file), or gives up and says so: the
control's line must come first, while the mutant runs, and the run must
fail, counting the failed control once. Usage: mutate_control_test.py --source SOURCE"""

import argparse
import sys
import tempfile
from pathlib import Path

from mutate_support import fake_tree, mutate

NAME = "control check: the fake test waits for the control's word"
# How long the mutated test waits for the control's line, in tenths of a
# second, before it fails all the same: within its TIMEOUT.
PATIENCE = 300
TABLE = f'''
[[mutant]]
name = "{NAME}"
tests = ["control_fails"]
[[mutant.edit]]
file = "tests/control_fails.sh"
old = "echo"
new = """
n=0
while [ ! -e "$1" ] && [ $n -lt {PATIENCE} ]; do sleep 0.1; n=$((n + 1)); done
[ -e "$1" ] || touch "$1.late"
echo"""
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="workbook-control-") as work:
        tree, marker = Path(work) / "tree", Path(work) / "control-said"
        fake_tree(args.source, tree, {"control_fails": (
            'echo "FAIL: this check fails on the unchanged tree"; exit 1\n', str(marker))})
        run = mutate(tree, TABLE, [NAME], 2)
        lines = []
        for line in run.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("control (release): "):
                marker.touch()
        said = "\n".join(lines)
        control = next((n for n, line in enumerate(lines) if line.startswith("control (")), None)
        mutant = next((n for n, line in enumerate(lines) if line.endswith(")")
                       and NAME in line), None)
        if marker.with_name(marker.name + ".late").exists():
            print(f"FAIL: the control's failure was not said while the mutant ran:\n{said}")
            return 1
        if control is None or mutant is None or control > mutant:
            print(f"FAIL: the control's failure (line {control}) must come before the "
                  f"mutant's verdict (line {mutant}):\n{said}")
            return 1
        if not any("FAIL: this check fails" in line for line in lines[control + 1:control + 2]):
            print(f"FAIL: the control's line is not followed by what its test said:\n{said}")
            return 1
        if run.wait() == 0 or not lines[-1].startswith("1 of 1 controls failed"):
            print(f"FAIL: scripts/mutate ended {run.returncode}, last saying {lines[-1]!r}; "
                  f"want non-zero, counting the one failed control:\n{said}")
            return 1
        print(f"ok: the failed control said so first: {lines[control]}; then {lines[-1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
