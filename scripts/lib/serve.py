"""Runs lighttpd in the foreground, serving workbook.cgi from deploy/lighttpd.conf.in."""

import argparse
import errno
import ipaddress
import os
import sys

import servers


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--program", required=True)
    parser.add_argument("--state", required=True)
    args = parser.parse_args()

    if not 0 < args.port < 65536:
        sys.exit(f"scripts/serve: port {args.port} is out of range")
    try:
        address = ipaddress.ip_address(args.bind)
    except ValueError:
        print(f"scripts/serve: --bind wants an IP address such as 127.0.0.1, "
              f"::1, 0.0.0.0 or ::, not '{args.bind}'", file=sys.stderr)
        sys.exit(2)
    bind = str(address)
    error = servers.bind_error(bind, args.port)
    if error is not None and error.errno == errno.EADDRINUSE:
        sys.exit(f"scripts/serve: port {args.port} on {bind} is already in use")
    if error is not None and error.errno == errno.EADDRNOTAVAIL:
        sys.exit(f"scripts/serve: this machine has no address {bind}")
    if error is not None:
        sys.exit(f"scripts/serve: cannot listen on {bind} port {args.port}: "
                 f"{error.strerror}")

    server = servers.Server("lighttpd", args.program, args.port, args.state,
                            bind=bind)
    ((argv, _),) = server.commands()
    base = f"http://{servers.url_host(bind)}:{args.port}"
    print(f"Serving workbook.cgi; open {base}/workbook.xls")
    print(f"  also at {base}/cgi-bin/workbook.cgi")
    if not address.is_loopback:
        where = "every interface" if address.is_unspecified else bind
        print(f"  listening on {where}: reachable from other machines")
    print(f"  log: {server.state / 'error.log'}; Ctrl-C stops the server")
    sys.stdout.flush()
    # lighttpd takes this process's place, so Ctrl-C and SIGTERM reach it
    # directly and nothing is left running when it stops.
    os.environ["PATH"] = servers.search_path()
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    main()
