"""Nothing of one mutant reaches the next on the same worker: in a copy of
the tree that holds a fake test, scripts/mutate runs two mutants of it one
after the other on one worker. The first changes the program's source and
the test itself, which leaves a file in the build folder and removes the
golden file, one of the tree's own; the second
changes nothing the test sees, so it must survive: its test passes only
if the worker was set back (the program rebuilt to its golden bytes, the
test's own text, the golden file and the build folder as they were). The third changes an
option's default, which only a configure from scratch takes: it must be
caught. Usage:
mutate_reset_test.py --source SOURCE"""

import argparse
import re
import sys
import tempfile
from pathlib import Path

from mutate_support import fake_tree, mutate

CHECK = '''[ ! -e "$1/leaked" ] || { echo "FAIL: $1/leaked, an earlier test's, is there"; exit 1; }
[ -e "$3" ] || { echo "FAIL: the golden file $3, which an earlier test removed, is gone"; exit 1; }
"$2" | cmp -s - "$3" || { echo "FAIL: the program does not write the golden bytes"; exit 1; }
[ "$4" = OFF ] || { echo "FAIL: the fake option is $4"; exit 1; }
touch "$1/made"
'''
FIRST, SECOND = "reset check: the first leaves its marks", "reset check: the second sees none"
THIRD = "reset check: the third changes an option's default"
OPTION = 'option(WORKBOOK_FAKE "an option the fake test reads" OFF)\n'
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
new = 'touch "$1/leaked"; rm "$3"; [ ! -e "$1/leaked" ]'

[[mutant]]
name = "{SECOND}"
tests = ["leak_check"]
[[mutant.edit]]
file = "tests/leak_check.sh"
old = 'touch "$1/made"'
new = 'touch "$1/made" # the second'

[[mutant]]
name = "{THIRD}"
tests = ["leak_check"]
[[mutant.edit]]
file = "tests/CMakeLists.txt"
old = '{OPTION.strip()}'
new = '{OPTION.strip().replace(" OFF)", " ON)")}'
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="workbook-reset-") as work:
        tree = fake_tree(args.source, Path(work) / "tree", {"leak_check": (
            CHECK, "${PROJECT_BINARY_DIR} $<TARGET_FILE:workbook> ${WORKBOOK_GOLDEN} "
            "${WORKBOOK_FAKE}")}, OPTION)
        run = mutate(tree, TABLE, ["reset check: "], 1)
        said = run.communicate()[0]
        verdicts = {name: verdict for verdict, name in
                    re.findall(r"^([a-z ]+): (reset check: [^(]*?) \(", said, re.M)}
        workers = {name: re.findall(r"^in (\S+)$", (tree / "build" / "mutants" / (
            re.sub(r"\W+", "-", name).strip("-") + ".log")).read_text(), re.M)
            for name in (FIRST, SECOND, THIRD)}
        want = {FIRST: "caught", SECOND: "survived", THIRD: "caught"}
        if "tests pass unchanged" not in said or verdicts != want:
            print(f"FAIL: want the control passing and {want}, got {verdicts}:\n{said}")
            return 1
        if len({tuple(names) for names in workers.values()}) != 1 or len(workers[FIRST]) != 1:
            print(f"FAIL: the two mutants did not run on one worker: {workers}")
            return 1
        print(f"ok: on {workers[FIRST][0]}, {FIRST!r} caught, then {SECOND!r} survived, "
              f"then {THIRD!r} caught")
    return 0


if __name__ == "__main__":
    sys.exit(main())
