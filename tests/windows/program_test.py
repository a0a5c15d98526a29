#!/usr/bin/env python3
"""The Windows program under wine, run as a CGI host runs it: whatever its
arguments, environment and standard input, its standard output, to a file
and to a pipe, is the golden response byte for byte, and it exits 0.

Usage: program_test.py --golden FILE --invocations FILE -- RUNNER... PROGRAM
"""

import argparse
import fcntl
import os
import struct
import subprocess
import sys
import tempfile
import termios

# Windows caps a whole command line at 32,767 characters, so a longer
# argument cannot reach a program there: the host takes the longest that
# fits beside the program's path and the other arguments.
ARGUMENT_LIMIT = 30000


def read_invocations(path):
    """The invocation table every platform's host test reads (its format
    heads the file): (name, arguments, environment entries, input kind,
    input size) for each case."""
    cases = []
    for line in open(path).read().splitlines():
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        if word == "case":
            cases.append([rest, [], [], "dev_null", 0])
            continue
        case = cases[-1]
        if word == "arg":
            case[1].append(rest)
        elif word == "arg-repeat":
            char, count = rest.split()
            case[1].append(char * min(int(count), ARGUMENT_LIMIT))
        elif word == "env":
            case[2].append(rest)
        elif word == "like":
            case[2] = list(next(c for c in cases if c[0] == rest)[2])
        elif word == "input":
            kind, _, size = rest.partition(" ")
            case[3], case[4] = kind, int(size or 0)
        else:
            raise ValueError(f"{path}: {line}")
    return [tuple(case) for case in cases]


def environment(entries, base):
    """entries as a mapping over base. An entry without '=' has no place in
    a Windows environment block, which wine builds of NAME=VALUE pairs."""
    env = dict(base)
    for entry in entries:
        if "=" in entry:
            name, _, value = entry.partition("=")
            env[name] = value
    return env


def open_input(kind, size, folder):
    """The child's standard input (None: closed), and what to check
    afterwards."""
    if kind == "dev_null":
        return os.open(os.devnull, os.O_RDONLY), None
    if kind == "closed":
        return None, None
    if kind == "big_file":
        path = os.path.join(folder, "body")
        with open(path, "wb") as f:
            f.write(b"x" * size)
        fd = os.open(path, os.O_RDONLY)
        return fd, lambda: os.lseek(fd, 0, os.SEEK_CUR) == 0
    reader, writer = os.pipe()
    os.write(writer, b"b" * size)

    def untouched():
        pending = struct.unpack("i", fcntl.ioctl(
            reader, termios.FIONREAD, b"\0" * 4))[0]
        os.close(writer)
        return pending == size
    return reader, untouched


def run(command, env, stdin, output, folder):
    """Runs command with its output on a pipe or a file, and its standard
    input closed where stdin is None; returns status, out, err."""
    err_path = os.path.join(folder, "stderr")
    closed = {"stdin": subprocess.DEVNULL, "preexec_fn": lambda: os.close(0)}
    given = closed if stdin is None else {"stdin": stdin}
    with open(err_path, "wb") as err:
        if output == "pipe":
            done = subprocess.run(command, env=env, stdout=subprocess.PIPE,
                                  stderr=err, timeout=60, **given)
            out = done.stdout
        else:
            out_path = os.path.join(folder, "stdout")
            with open(out_path, "wb") as f:
                done = subprocess.run(command, env=env, stdout=f, stderr=err,
                                      timeout=60, **given)
            with open(out_path, "rb") as f:
                out = f.read()
    with open(err_path, "rb") as f:
        return done.returncode, out, f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--golden", required=True)
    parser.add_argument("--invocations", required=True)
    parser.add_argument("command", nargs="+", help="runner and program")
    args = parser.parse_args()
    golden = open(args.golden, "rb").read()
    base = {k: os.environ[k] for k in ("PATH", "HOME") if k in os.environ}
    cases = read_invocations(args.invocations)

    failures = []
    for name, arguments, entries, input_kind, input_size in cases:
        for output in ("file", "pipe"):
            where = f"{name}, output to a {output}"
            with tempfile.TemporaryDirectory() as folder:
                stdin, untouched = open_input(input_kind, input_size, folder)
                try:
                    status, out, err = run(args.command + arguments,
                                           environment(entries, base), stdin,
                                           output, folder)
                    if untouched and not untouched():
                        failures.append(f"{where}: read its standard input")
                finally:
                    if stdin is not None:
                        os.close(stdin)
            if status != 0:
                failures.append(f"{where}: exit status {status}")
            if b"\r\r\n" in out:
                failures.append(f"{where}: CR CR LF in the output: standard "
                                "output is in text mode")
            if out != golden:
                failures.append(f"{where}: {len(out)} bytes {out[:60]!r}..., "
                                f"want the {len(golden)} golden bytes")
            if err:
                failures.append(f"{where}: wrote to standard error: {err[:200]!r}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(cases) * 2 - len(failures)} of {len(cases) * 2} runs right"
          if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
