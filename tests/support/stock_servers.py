"""Debian's stock servers (lighttpd, Apache and nginx: each kind whose
record says how its package runs it) as their packages installed them, run
by a test in a private system (private_system.py): each listens
on 127.0.0.1 only, on a port of its own, and serves another site beside
the workbook. invoke-rc.d, which maintainer scripts call, and systemctl in
the README's commands act on the test's own instances: a reload signals
the running server, and a reload of a server that is not running fails as
Debian's init scripts fail it. So a step that should reload and does not
is seen in what the running server still answers."""

import os
import re
import shlex
import shutil
import subprocess
import time
from pathlib import Path

import facts
import processes
import servers
from server_checks import request

# Each kind's record says how its package runs it (debian.stock, which
# docs/servers.md lists): its configuration test, the tools of its package
# that the tests run, its start in the foreground, the signal that makes it
# read its configuration again (lighttpd restarts gracefully on SIGUSR1,
# Apache on SIGUSR1, nginx reloads on SIGHUP; a restart is a stop and a
# start, as systemd's: Apache's mod_cgid, enabled since the start, serves
# nothing after a signal alone), the folders it writes and their owner, the
# edits of its stock configuration that make it listen on 127.0.0.1 and a
# port of the test's, and what the install, lifecycle and state tests
# expect of it.
STOCK = {kind: record["debian"]["stock"] for kind, record in servers.KINDS.items()
         if "stock" in record.get("debian", {})}
KINDS = tuple(STOCK)


def stock_field_by_kind(field):
    """field of each kind's stock record, by kind, for the kinds it has."""
    return {kind: stock[field] for kind, stock in STOCK.items() if field in stock}


CONFIG_TEST = stock_field_by_kind("check")
START = stock_field_by_kind("start")
RELOAD_SIGNAL = stock_field_by_kind("reload_signal")
# What the package's removal must ask invoke-rc.d, for a kind whose server
# it reloads once it has disabled the program there.
REMOVAL_ASKS = stock_field_by_kind("removal_asks")
# What a kind still serves once its Disable row ran, where not nothing (as
# answers takes it): Debian's own /cgi-bin/ alias of Apache runs every
# program in the CGI folder, this one too, once mod_cgid is on.
DISABLED = dict.fromkeys(KINDS, False) | stock_field_by_kind("disabled")
# Where a kind's tools note what they enabled (a purge must leave none of
# the package's notes there), what the removal must say of a site of the
# administrator's that still includes the package's file (the package may
# not edit it: the stock site, and one of the administrator's own that the
# test plants elsewhere), and the README's words that tell to run its Disable row
# before a removal.
NOTES = stock_field_by_kind("notes")
REMOVAL_WARNS = stock_field_by_kind("removal_warns")
BEFORE_REMOVAL = stock_field_by_kind("before_removal")

# What a test of them needs: each kind's own needs, and the tools of its
# package that the README's rows and the maintainer scripts run.
TOOLS = tuple(dict.fromkeys(
    [need.split(":")[0] for kind in KINDS for need in servers.KINDS[kind]["needs"]]
    + [tool for stock in STOCK.values() for tool in stock["tools"]]))
OTHER_SITE = "other-site.html"
OTHER_TEXT = b"another site of this server\n"
ADDRESSES = ("/workbook.xls", "/cgi-bin/workbook.cgi")
INVOKE_RC_D = Path("/usr/sbin/invoke-rc.d")
# The README's commands as root, with systemctl as invoke-rc.d.
PRELUDE = """sudo() { "$@"; }
systemctl() { invoke-rc.d "$2" "$1"; }
set -e
"""
# How long a reloaded server may take to answer as its new configuration says.
RELOAD_SECONDS = 10

STAND_IN = """#!/bin/sh
# invoke-rc.d NAME ACTION, for the test's own instances: noted; a reload
# signals NAME's running instance, and a restart stops it and starts it
# again. One that is not running fails both, as Debian's init scripts fail
# a reload; start and stop are the test's, which starts and stops each
# server itself.
echo "invoke-rc.d $*" >>"{asked}"
name=$1 action=$2
case $name in
{kinds}
  *) exit 0 ;;
esac
pidfile="{running}/$name.pid"
case $action in
  reload|force-reload|restart)
    if ! pid=$(cat "$pidfile" 2>/dev/null) || ! kill -0 "$pid" 2>/dev/null; then
      echo "invoke-rc.d: initscript $name, action \\"$action\\" failed." >&2
      exit 1
    fi
    if [ "$action" != restart ]; then
      kill -s "$signal" "$pid"
      exit 0
    fi
    # Gone, or a zombie the test has yet to reap.
    kill -s TERM -- "-$pid"
    tries=0
    while [ $tries -lt 100 ]; do
      state=$(sed 's/.*) //; s/ .*//' "/proc/$pid/stat" 2>/dev/null) || break
      [ "$state" != Z ] || break
      sleep 0.1
      tries=$((tries + 1))
    done
    kill -s KILL -- "-$pid" 2>/dev/null
    cd /
    setsid "$@" </dev/null >>"{running}/$name.out" 2>&1 &
    echo $! >"$pidfile" ;;
esac
exit 0
"""


def enabling_links(installed):
    """The links that enable one of the package's files, each of installed
    (a conf-available/ file is enabled from conf-enabled/ beside it)."""
    return sorted(str(link) for path in installed
                  for link in Path(path).parent.with_name("conf-enabled").glob("*workbook*"))


def include_mask(kind):
    """How a site includes the package's file of kind: its path below the
    server's folder in /etc, as a mask that matches that file alone
    (snippets/workbook-cgi.con[f]), so that a site that still includes it
    once the purge took the file away keeps the server starting."""
    installed = Path(facts.load()["servers"][kind]["installed"])
    below = "/".join(installed.relative_to("/etc").parts[1:])
    return f"{below[:-1]}[{below[-1]}]"


def own_sites(ports):
    """Each kind's site of the administrator's own (removal_warns.own_site),
    planted beside its stock one: a server block of its own, on the kind's
    port, that includes the package's file as the README's row does. The
    package may not edit it, so its removal must name it."""
    for kind, warns in REMOVAL_WARNS.items():
        own = warns["own_site"]
        text = "\n".join(own["text"]) + "\n"
        Path(own["file"]).write_text(text.replace("@PORT@", str(ports[kind]))
                                     .replace("@INCLUDE@", include_mask(kind)))


def closed_folder(work):
    """Enters a folder of work that only root may enter, as a checkout in
    /root is, so that every server the test starts and every step it runs
    starts there: a server that goes back to the folder it started in as
    its own account (lighttpd on a graceful restart) exits unless it was
    started in /, as Debian's service manager starts it."""
    folder = work / "closed"
    folder.mkdir(mode=0o700)
    os.chdir(folder)


def listen_on(ports):
    """Each server's stock configuration, now listening on 127.0.0.1 only,
    on its own port."""
    for kind, stock in STOCK.items():
        for edit in stock["listen"]:
            path = Path(edit["file"])
            if "whole" in edit:
                path.write_text(edit["whole"].replace("@PORT@", str(ports[kind])))
                continue
            text, count = re.subn(edit["line"], edit["with"].replace("@PORT@", str(ports[kind])),
                                  path.read_text(), flags=re.M)
            if count == 0 and edit["with"]:
                raise RuntimeError(f"{path} has no line {edit['line']!r} to make {kind} "
                                   "listen on the test's port")
            path.write_text(text)


class Running:
    """The servers this test runs, by kind, each one's PID in
    state/running/KIND.pid while it runs: invoke-rc.d reads it, and a
    restart there starts a process of its own in the server's place. Each
    is stopped by its PID, with its process group."""

    def __init__(self, state, ports):
        self.state = state
        self.ports = ports
        self.folder = state / "running"
        self.folder.mkdir(exist_ok=True)
        self.children = {}
        # The kinds the test started and has not stopped: each must still
        # run after a step, whatever the step reloaded.
        self.started = set()

    def pid(self, kind):
        try:
            return int((self.folder / f"{kind}.pid").read_text())
        except (OSError, ValueError):
            return None

    def is_running(self, kind):
        pid = self.pid(kind)
        child = self.children.get(kind)
        if child is not None and child.pid == pid:
            return child.poll() is None
        return pid is not None and _alive(pid)

    def start(self, kind):
        """Starts kind; its output if it exits or does not listen in 15 s."""
        log = self.folder / f"{kind}.out"
        # In /, as Debian's service manager starts it: lighttpd goes back to
        # the folder it started in after each include_shell of its graceful
        # restart, as www-data, and exits where that account cannot enter it.
        with open(log, "ab") as out:
            process = subprocess.Popen(START[kind], stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=out, start_new_session=True, cwd="/")
        self.children[kind] = process
        (self.folder / f"{kind}.pid").write_text(str(process.pid))
        deadline = time.monotonic() + 15
        while not servers.port_accepts("127.0.0.1", self.ports[kind]):
            if process.poll() is not None or time.monotonic() > deadline:
                self.stop(kind)
                return log.read_text(errors="replace")[-2000:] or "no output"
            time.sleep(0.05)
        self.started.add(kind)
        # The machine's network is shared: the stock configuration, edited,
        # listens on 127.0.0.1 and the test's port alone.
        listening = servers.listening_sockets(processes.session_processes({process.pid}))
        if listening != {("127.0.0.1", self.ports[kind])}:
            self.stop(kind)
            return f"it listens on {sorted(listening)}, not on 127.0.0.1:{self.ports[kind]} alone"
        return None

    def stop(self, kind):
        self.started.discard(kind)
        pid = self.pid(kind)
        (self.folder / f"{kind}.pid").unlink(missing_ok=True)
        child = self.children.pop(kind, None)
        if child is not None:
            processes.stop(child)
        if pid is not None and (child is None or child.pid != pid):
            processes.stop(pid)

    def stop_all(self):
        for kind in KINDS:
            self.stop(kind)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def prepare_system(running, asked):
    """The private system's folders for the servers' logs and sockets, the
    other site's page, and invoke-rc.d acting on running's servers, noting
    in the file asked what it was asked."""
    Path("/var/log/apt").mkdir(parents=True, exist_ok=True)
    for stock in STOCK.values():
        for folder, owner in stock["folders"].items():
            Path(folder).mkdir(parents=True, exist_ok=True)
            shutil.chown(folder, owner, owner)
    Path("/run/lock").chmod(0o1777)
    (Path("/var/www/html") / OTHER_SITE).write_bytes(OTHER_TEXT)
    kinds = "\n".join(f"  {kind}) signal={RELOAD_SIGNAL[kind]}; set -- "
                      + " ".join(shlex.quote(word) for word in START[kind]) + " ;;"
                      for kind in KINDS)
    INVOKE_RC_D.write_text(STAND_IN.format(asked=asked, running=running.folder, kinds=kinds))
    INVOKE_RC_D.chmod(0o755)


def answers(port, enabled, body):
    """What is wrong with the server's answers on port, or None: the other
    site's page, and the workbook's addresses giving the golden bytes where
    enabled is True, at /cgi-bin/ only where it is "cgi-bin" (Apache's own
    /cgi-bin/ alias runs every program in the CGI folder), and not served
    where it is False."""
    try:
        status, _, page = request(port, "GET", f"/{OTHER_SITE}", timeout=10)
        if (status, page) != (200, OTHER_TEXT):
            return f"its other site answers {status}, not the page"
        for address in ADDRESSES:
            status, _, got = request(port, "GET", address, timeout=10)
            if enabled is True or (enabled == "cgi-bin" and "cgi-bin" in address):
                if (status, got) != (200, body):
                    return f"{address} gives {status}, not the workbook"
            elif status not in (403, 404) or body in got:
                return f"{address} is served ({status}) with the workbook disabled"
    except OSError as error:
        return f"no answer: {error}"
    return None


SAID = {True: "served", False: "not served", "cgi-bin": "at /cgi-bin/ only"}


def check_running(where, kind, enabled, running, body, failures):
    """The running instance of kind answers as enabled says within a
    reload's time: a step that should have reloaded it and did not fails
    here, before any restart."""
    deadline = time.monotonic() + RELOAD_SECONDS
    while (wrong := answers(running.ports[kind], enabled, body)) and time.monotonic() < deadline:
        time.sleep(0.2)
    return failures.check(wrong is None, f"{where}, still running, before any restart: {wrong}")


def check_restarted(where, kind, enabled, running, body, failures):
    """kind passes its configuration test, restarts, and answers as enabled
    says."""
    running.stop(kind)
    test = subprocess.run(CONFIG_TEST[kind], capture_output=True, text=True)
    if not failures.check(test.returncode == 0, f"{where}: {' '.join(CONFIG_TEST[kind])} "
                          f"fails, so {kind} no longer starts:\n{test.stdout}{test.stderr}"):
        return False
    output = running.start(kind)
    if not failures.check(output is None, f"{where}: {kind} does not start:\n{output}"):
        return False
    wrong = answers(running.ports[kind], enabled, body)
    if not failures.check(wrong is None, f"{where}, restarted: {wrong}"):
        return False
    print(f"{where}: configuration test passed, restarted, other site answers, "
          f"workbook {SAID[enabled]}")
    return True


def check_servers(wheres, enabled, running, body, failures):
    """Each server of wheres (kind: how a failure names it after the step):
    its running instance answers as enabled[kind] says without a restart
    (what the step reloaded), then it passes its configuration test,
    restarts, and answers so again. Whether every check passed."""
    ok = True
    for kind, where in wheres.items():
        if kind in running.started and not failures.check(
                running.is_running(kind), f"{where}: {kind} no longer runs, which the step "
                "should have reloaded, not stopped"):
            ok = False
        elif running.is_running(kind):
            ok = check_running(where, kind, enabled[kind], running, body, failures) and ok
        ok = check_restarted(where, kind, enabled[kind], running, body, failures) and ok
    return ok
