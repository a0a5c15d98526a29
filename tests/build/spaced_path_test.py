"""The tree from a checkout path holding a space: scripts/test --quick
builds the release preset there and its unit and cgi tests pass (the musl
build's header and link checks among them), and the build's facts name the
spaced path as it is. Usage: spaced_path_test.py --source SOURCE"""

import argparse
import json
import subprocess
import tempfile
from pathlib import Path

import support
from package_support import fresh_copy


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="workbook-spaced-") as work:
        tree = fresh_copy(args.source, Path(work) / "a checkout with spaces")
        quick = subprocess.run([str(tree / "scripts" / "test"), "--quick"], cwd=tree,
                               capture_output=True, text=True)
        last = quick.stdout.strip().splitlines()[-1:] or ["nothing"]
        if quick.returncode != 0:
            print(f"FAIL: scripts/test --quick from {tree} ended {quick.returncode}: "
                  f"{last[0]}\n{quick.stdout[-4000:]}{quick.stderr[-4000:]}")
            return 1
        configured = json.loads((tree / "build" / "facts.json").read_text())
        lighttpd = configured["servers"]["lighttpd"]["configured"]
        if not lighttpd.startswith(str(tree / "build")) or not Path(lighttpd).is_file():
            print(f"FAIL: the facts name {lighttpd!r}, not a file below {tree / 'build'}")
            return 1
        print(f"ok: scripts/test --quick from {tree!s}: {last[0]}")
    return 0


if __name__ == "__main__":
    support.run(main)
