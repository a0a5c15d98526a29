#!/usr/bin/env python3
"""The Windows program under wine, run as a CGI host runs it: whatever its
arguments, environment and standard input, its standard output, to a file
and to a pipe, is the golden response byte for byte, and it exits 0.

Usage: program_test.py --golden FILE -- RUNNER... PROGRAM
"""

import argparse
import fcntl
import os
import struct
import subprocess
import sys
import tempfile
import termios

BIG_INPUT = 10 << 20
PIPE_BODY = 60000

CGI_GET = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1",
           "REQUEST_METHOD": "GET", "SCRIPT_NAME": "/workbook.xls",
           "QUERY_STRING": "a=1&b=%s%n%x", "REMOTE_ADDR": "127.0.0.1"}
CGI_POST = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST",
            "CONTENT_TYPE": "application/octet-stream",
            "CONTENT_LENGTH": str(BIG_INPUT), "SCRIPT_NAME": "/workbook.xls"}

CASES = [
    ("no arguments", [], {}, "null"),
    ("several arguments", ["--help", "-x", "%s%n", "a" * 10000], {}, "null"),
    ("CGI GET with a query string", [], CGI_GET, "null"),
    ("CGI POST, 10 MB body never read", [], CGI_POST, "big file"),
    ("body pending in a pipe", [], CGI_POST, "pipe"),
]


def open_input(kind, folder):
    """The child's standard input, and what to check afterwards."""
    if kind == "null":
        return os.open(os.devnull, os.O_RDONLY), None
    if kind == "big file":
        path = os.path.join(folder, "body")
        with open(path, "wb") as f:
            f.write(b"x" * BIG_INPUT)
        fd = os.open(path, os.O_RDONLY)
        return fd, lambda: os.lseek(fd, 0, os.SEEK_CUR) == 0
    reader, writer = os.pipe()
    os.write(writer, b"b" * PIPE_BODY)

    def untouched():
        pending = struct.unpack("i", fcntl.ioctl(
            reader, termios.FIONREAD, b"\0" * 4))[0]
        os.close(writer)
        return pending == PIPE_BODY
    return reader, untouched


def run(command, env, stdin, output, folder):
    """Runs command with its output on a pipe or a file; returns status, out,
    err."""
    err_path = os.path.join(folder, "stderr")
    with open(err_path, "wb") as err:
        if output == "pipe":
            done = subprocess.run(command, env=env, stdin=stdin,
                                  stdout=subprocess.PIPE, stderr=err,
                                  timeout=60)
            out = done.stdout
        else:
            out_path = os.path.join(folder, "stdout")
            with open(out_path, "wb") as f:
                done = subprocess.run(command, env=env, stdin=stdin, stdout=f,
                                      stderr=err, timeout=60)
            with open(out_path, "rb") as f:
                out = f.read()
    with open(err_path, "rb") as f:
        return done.returncode, out, f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--golden", required=True)
    parser.add_argument("command", nargs="+", help="runner and program")
    args = parser.parse_args()
    golden = open(args.golden, "rb").read()
    base = {k: os.environ[k] for k in ("PATH", "HOME") if k in os.environ}

    failures = []
    for name, arguments, cgi_env, input_kind in CASES:
        for output in ("file", "pipe"):
            where = f"{name}, output to a {output}"
            with tempfile.TemporaryDirectory() as folder:
                stdin, untouched = open_input(input_kind, folder)
                try:
                    status, out, err = run(args.command + arguments,
                                           dict(base, **cgi_env), stdin,
                                           output, folder)
                    if untouched and not untouched():
                        failures.append(f"{where}: read its standard input")
                finally:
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
    print(f"{len(CASES) * 2 - len(failures)} of {len(CASES) * 2} runs right"
          if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
