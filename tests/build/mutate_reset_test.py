"""Nothing of one mutant reaches the next on the same worker: in a copy of
the tree that holds a fake test, scripts/mutate runs two mutants of it one
after the other on one worker. The first changes the program's source and
the test itself, which leaves a file in the build folder; the second
changes nothing the test sees, so it must survive: its test passes only
if the worker was set back (the program rebuilt to its golden bytes, the
test's own text and the build folder as they were). Usage:
mutate_reset_test.py --source SOURCE"""

import argparse
import re
import sys
import tempfile
from pathlib import Path

from mutate_support import fake_tree, mutate

CHECK = '''[ ! -e "$1/leaked" ] || { echo "FAIL: $1/leaked, an earlier test's, is there"; exit 1; }
"$2" | cmp -s - "$3" || { echo "FAIL: the program does not write the golden bytes"; exit 1; }
touch "$1/made"
'''
FIRST, SECOND = "reset check: the first leaves its marks", "reset check: the second sees none"
TABLE = f'''
[[mutant]]
name = "{FIRST}"
tests = ["leak_check"]
[[mutant.edit]]
file = "src/response.cpp"
old = "text.size, out"
new = "text.size - 1, out"
[[mutant.edit]]
file = "tests/leak_check.sh"
old = '[ ! -e "$1/leaked" ]'
new = 'touch "$1/leaked"; [ ! -e "$1/leaked" ]'

[[mutant]]
name = "{SECOND}"
tests = ["leak_check"]
[[mutant.edit]]
file = "tests/leak_check.sh"
old = 'touch "$1/made"'
new = 'touch "$1/made" # the second'
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="workbook-reset-") as work:
        tree = fake_tree(args.source, Path(work) / "tree", {"leak_check": (
            CHECK, "${PROJECT_BINARY_DIR} $<TARGET_FILE:workbook> ${WORKBOOK_GOLDEN}")})
        run = mutate(tree, TABLE, ["reset check: "], 1)
        said = run.communicate()[0]
        verdicts = {name: verdict for verdict, name in
                    re.findall(r"^([a-z ]+): (reset check: [^(]*?) \(", said, re.M)}
        workers = {name: re.findall(r"^in (\S+)$", (tree / "build" / "mutants" / (
            re.sub(r"\W+", "-", name).strip("-") + ".log")).read_text(), re.M)
            for name in (FIRST, SECOND)}
        want = {FIRST: "caught", SECOND: "survived"}
        if "tests pass unchanged" not in said or verdicts != want:
            print(f"FAIL: want the control passing, {FIRST!r} caught and {SECOND!r} "
                  f"survived, got {verdicts}:\n{said}")
            return 1
        if workers[FIRST] != workers[SECOND] or len(workers[FIRST]) != 1:
            print(f"FAIL: the two mutants did not run on one worker: {workers}")
            return 1
        print(f"ok: after {FIRST!r} (caught) on {workers[FIRST][0]}, {SECOND!r} survived")
    return 0


if __name__ == "__main__":
    sys.exit(main())
