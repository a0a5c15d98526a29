"""What the tests of scripts/mutate share: a committed copy of the tree
holding fake tests of their own, and scripts/mutate run there on a table
of their own."""

import os
import subprocess
import sys
from pathlib import Path

from package_support import fresh_copy


def fake_tree(source, tree, scripts, cmake_text=""):
    """A committed copy of source with a CTest test for each of scripts,
    {name: (its shell text, its arguments)}, each in tests/NAME.sh, after
    cmake_text in tests/CMakeLists.txt."""
    fresh_copy(source, tree)
    with open(tree / "tests" / "CMakeLists.txt", "a") as cmake:
        cmake.write(cmake_text)
        for name, (text, arguments) in scripts.items():
            (tree / "tests" / f"{name}.sh").write_text(text)
            cmake.write(f"add_test(NAME {name} COMMAND sh "
                        f"${{CMAKE_CURRENT_SOURCE_DIR}}/{name}.sh {arguments})\n"
                        f"set_tests_properties({name} PROPERTIES TIMEOUT 60)\n")
    git = ["git", "-C", str(tree), "-c", "user.name=test", "-c", "user.email=test@localhost"]
    for step in (["init", "-q"], ["add", "-A"], ["commit", "-qm", "copy"]):
        subprocess.run(git + step, check=True, capture_output=True)
    return tree


def mutate(tree, table, names, jobs):
    """scripts/mutate of tree started on the mutants of the table text
    whose names hold names; its output comes down a pipe, buffered, as
    scripts/test's tee takes it."""
    (tree.parent / "table.toml").write_text(table)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    return subprocess.Popen([sys.executable, str(Path(tree) / "scripts" / "mutate"),
                             "--jobs", str(jobs), "--extra", str(tree.parent / "table.toml"),
                             "--only", *names], cwd=tree, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
