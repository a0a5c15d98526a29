#!/usr/bin/env python3
"""Serves workbook.cgi from one deploy/ file under a real server and checks
what a client gets: GET, HEAD, a POST with a large body, concurrent load;
and what a hostile client gets: other paths, other methods, bodies over the
limit, a 2 GB body that must never reach the disk."""

import argparse
import os
import tempfile
from pathlib import Path

import servers
import support
from server_checks import Failures, check_hostile, check_posts, check_server, stand_in


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("server", choices=servers.SERVERS)
    parser.add_argument("--program", required=True)
    parser.add_argument("--golden", required=True)
    args = parser.parse_args()

    if missing := servers.missing_commands(args.server):
        return support.skip_or_fail(support.install_hint(*missing))

    body = support.golden_body(args.golden)
    # As root the server starts as root and drops to www-data where it can;
    # it also runs as an unprivileged account from the start.
    users = [None, "nobody"] if os.geteuid() == 0 else [None]
    failures = Failures()
    for user in users:
        # A fault shows in the first run: the next account would only wait
        # out the same lost answers again.
        if failures:
            break
        with tempfile.TemporaryDirectory(prefix=f"workbook-{args.server}-") as folder:
            state = Path(folder)
            port = servers.free_port()
            who = user or ("root" if os.geteuid() == 0 else "current user")
            print(f"{args.server} as {who} on port {port}")
            program, runs = stand_in(state, args.program)
            with servers.Server(args.server, program, port, state, user):
                own_bytes = {Path(args.program).read_bytes(),
                             (state / "workbook.cgi").read_bytes()}
                check_server(args.server, port, body, failures)
                check_hostile(args.server, port, body, failures, runs, own_bytes,
                              stored=[state])
                check_posts(args.server, port, body, failures, 200, 1)
                check_posts(args.server, port, body, failures, 200, 16)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    if os.geteuid() != 0:
        return support.skip_or_fail("not root: the run as nobody, and as root dropping to www-data, need root")
    return 0


if __name__ == "__main__":
    support.run(main)
