#!/usr/bin/env python3
"""Serves workbook.cgi from one deploy/ file under a real server and checks
what a client gets: GET, HEAD, a POST with a large body, concurrent load;
and what a hostile client gets: other paths, other methods, bodies over the
limit, a 2 GB body that must never reach the disk. As root the server
starts as root and drops to www-data; otherwise it runs as the current
user. --as-nobody runs it as nobody from the start, which needs root."""

import argparse
import os
import tempfile
from pathlib import Path

import servers
import support
from server_checks import check_hostile, check_posts, check_server, stand_in


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("server", choices=servers.SERVERS)
    parser.add_argument("--program", required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--as-nobody", action="store_true")
    args = parser.parse_args()

    if missing := servers.missing_commands(args.server):
        return support.skip_or_fail(support.install_hint(*missing))

    if args.as_nobody and os.geteuid() != 0:
        return support.skip_or_fail("not root: a server cannot start as nobody")
    body = support.golden_body(args.golden)
    user = "nobody" if args.as_nobody else None
    failures = support.Failures()
    # A state folder whose path holds spaces: every path the
    # configurations name is one.
    with tempfile.TemporaryDirectory(prefix=f"workbook {args.server} ") as folder:
        state = Path(folder)
        port = servers.free_port()
        who = user or ("root" if os.geteuid() == 0 else "current user")
        print(f"{args.server} as {who} on port {port}")
        program, runs = stand_in(state, args.program)
        server = servers.Server(args.server, program, port, state, user)
        problem = server.config_test()
        if not failures.check(problem is None, f"{args.server}: its configuration test "
                              f"fails on the configuration as made:\n{problem}"):
            return failures.report()
        with server:
            own_bytes = {Path(args.program).read_bytes(),
                         (state / "workbook.cgi").read_bytes()}
            check_server(args.server, port, body, failures)
            check_hostile(args.server, port, body, failures, runs, own_bytes,
                          stored=[state])
            check_posts(args.server, port, body, failures, 200, 1)
            check_posts(args.server, port, body, failures, 200, 16)
    return failures.report()


if __name__ == "__main__":
    support.run(main)
