#!/usr/bin/env python3
"""scripts/bench --smoke: the bench builds and runs every measure, and its
table holds each row that docs/measurements.md's headline quotes, every row with
a figure. Its figures are not judged here: a short run on a shared machine
says nothing of speed. Usage: bench_test.py --source SOURCE"""

import argparse
import re
import shutil
import subprocess
from pathlib import Path

import support

# What the bench needs beyond the build: valgrind, wrk, Google Benchmark.
NEEDED = ("valgrind", "wrk", "/usr/include/benchmark/benchmark.h")
# The rows the headline of docs/measurements.md is made of.
ROWS = (r"start-up instructions: workbook\.cgi", r"start-up instructions: no-libc floor",
        r"start-up wall time: workbook\.cgi", r"start-up wall time: no-libc floor",
        r"lighttpd, one process, requests/s: workbook\.cgi",
        r"lighttpd, \d+ workers, requests/s: workbook\.cgi",
        r"lighttpd, \d+ workers, requests/s: static file",
        *(rf"{server}, \d+ clients, requests/s: {variant}"
          for server in (r"lighttpd, one process", r"lighttpd, \d+ workers",
                         r"Apache \(event, mod_cgid\)", "Apache without the input filter",
                         r"nginx, fcgiwrap as Debian starts it \(1 process\)",
                         r"nginx, fcgiwrap with the README's \d+ processes", "busybox httpd")
          for variant in (r"workbook\.cgi", "no-libc floor", "static file")),
        r"busybox httpd, \d+ clients, peak memory serving workbook\.cgi",
        r"memory a run of workbook\.cgi makes resident, beyond the floor's",
        r"row writer, 10,000 fields: plain algorithm / row writer",
        r"heap allocations in fold and row writer")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    args = parser.parse_args()
    missing = [need for need in NEEDED
               if not (Path(need).exists() if need.startswith("/") else shutil.which(need))]
    if missing:
        return support.skip_or_fail(support.install_hint(*missing))
    bench = subprocess.run([str(args.source / "scripts" / "bench"), "--smoke"],
                           capture_output=True, text=True)
    if bench.returncode != 0:
        print(f"FAIL: scripts/bench --smoke ended {bench.returncode}:\n"
              f"{bench.stdout[-3000:]}{bench.stderr[-3000:]}")
        return 1
    rows = [[cell.strip() for cell in line.strip("|").split("|")]
            for line in bench.stdout.splitlines() if line.startswith("| ")]
    measures = [row[0] for row in rows[1:] if not set(row[0]) <= {"-"}]
    failures = [f"no row {pattern!r} in the table" for pattern in ROWS
                if not any(re.fullmatch(pattern, measure) for measure in measures)]
    failures += [f"the row {row[0]!r} has no figure: {row}" for row in rows[2:]
                 if not re.search(r"\d", " ".join(row[1:3]))]
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print(bench.stdout)
        return 1
    print(f"ok: scripts/bench --smoke printed {len(measures)} rows, each with a figure")
    return 0


if __name__ == "__main__":
    support.run(main)
