"""Runs lighttpd, serving workbook.cgi from deploy/lighttpd.conf.in, until
SIGINT, SIGTERM or SIGHUP; its state lives in a folder of its own, removed
when it stops."""

import argparse
import errno
import ipaddress
import os
import shutil
import signal
import sys
import tempfile
from pathlib import Path

import servers


class Stopped(Exception):
    """A signal asked the server to stop."""


def stop_on_signals():
    """Turns each stopping signal into Stopped, once: the server is then
    stopped and its folder removed, with no second signal cutting that
    short. A signal this process was started with ignored (SIGHUP under
    nohup, SIGINT in a shell's background job) stays ignored."""
    stopping = [number for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
                if signal.getsignal(number) is not signal.SIG_IGN]

    def stop(number, _frame):
        for each in stopping:
            signal.signal(each, signal.SIG_IGN)
        raise Stopped(number)

    for number in stopping:
        signal.signal(number, stop)


def state_folder():
    """A new folder for the server's configuration, program and logs. Root's
    server drops to www-data, which may not enter the checkout or root's
    temp folder, so root's goes under /run; anyone else's server runs as
    them."""
    where = "/run" if os.geteuid() == 0 and Path("/run").is_dir() else None
    return Path(tempfile.mkdtemp(prefix="workbook-serve-", dir=where))


def exit_status(returncode):
    """A child's status as a shell gives it: 128 + N for signal N."""
    return returncode if returncode >= 0 else 128 - returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--program", required=True)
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

    stop_on_signals()
    state = None
    try:
        state = state_folder()
        sys.exit(serve(state, args.program, args.port, bind, address))
    except Stopped:
        sys.exit(0)
    finally:
        if state is not None:
            shutil.rmtree(state, ignore_errors=True)


def serve(state, program, port, bind, address):
    """Serves program until the server exits or a signal stops it; the
    server's exit status."""
    server = servers.Server("lighttpd", program, port, state, bind=bind)
    try:
        with server:
            # Said once the server takes connections, not before.
            base = f"http://{servers.url_host(bind)}:{port}"
            print(f"Serving workbook.cgi; open {base}/workbook.xls")
            print(f"  also at {base}/cgi-bin/workbook.cgi")
            if not address.is_loopback:
                where = "every interface" if address.is_unspecified else bind
                print(f"  listening on {where}: reachable from other machines")
            print(f"  log: {server.state / 'error.log'} (removed when it stops); "
                  "Ctrl-C stops the server", flush=True)
            (lighttpd,) = server.processes
            try:
                lighttpd.wait()
            except Stopped:
                stopped = True
            else:
                stopped = False
        # The block's end has stopped lighttpd, by its PID, and reaped it
        # (or raised). A stop that was asked for has then succeeded,
        # whatever lighttpd's status: 1 when a CGI child was not yet reaped,
        # 137 when killed after the grace.
        if stopped:
            return 0
        print(f"scripts/serve: lighttpd exited with status {lighttpd.returncode}\n"
              f"{server.logs()}", file=sys.stderr)
        return exit_status(lighttpd.returncode) or 1
    except servers.NotStarted as error:
        print(f"scripts/serve: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    main()
