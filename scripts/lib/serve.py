"""Runs lighttpd in the foreground, serving workbook.cgi from deploy/lighttpd.conf."""

import argparse
import os
import sys

import servers


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--state", required=True)
    args = parser.parse_args()

    if not 0 < args.port < 65536:
        sys.exit(f"scripts/serve: port {args.port} is out of range")
    if servers.port_in_use(args.port):
        sys.exit(f"scripts/serve: port {args.port} on 127.0.0.1 is already in use")

    server = servers.Server("lighttpd", args.program, args.port, args.state)
    ((argv, _),) = server.commands()
    print(f"Serving workbook.cgi; open http://127.0.0.1:{args.port}/workbook.xls")
    print(f"  also at http://127.0.0.1:{args.port}/cgi-bin/workbook.cgi")
    print(f"  log: {server.state / 'error.log'}; Ctrl-C stops the server")
    sys.stdout.flush()
    # lighttpd takes this process's place, so Ctrl-C and SIGTERM reach it
    # directly and nothing is left running when it stops.
    os.environ["PATH"] = servers.search_path()
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    main()
