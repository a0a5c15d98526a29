"""Starts a web server from a deploy/ file, serving workbook.cgi on 127.0.0.1.

Each server gets its own state folder holding the configuration the build
made from its deploy/ template (the build's facts name it), moved to the
state folder's copy of the program, a minimal main configuration around it,
and its logs.
"""

import ipaddress
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import facts
import processes
import project

# Each server kind's record: its deploy/ template, what it needs, where the
# packages install its configuration, how a test starts it around that
# configuration, and what it does with the program (deploy/CMakeLists.txt,
# scripts/lib/packages.sh and the server tests read it too).
ROOT = Path(__file__).resolve().parents[2]
KINDS = {record["kind"]: record for record in json.loads(
    (ROOT / "deploy" / "servers.json").read_text())}
SERVERS = tuple(KINDS)
# The cells of a kind's row in the README's tables, each a command: a
# layout's record names its row (readme_row) and holds them, which the build
# writes into the configuration's header and the package's description,
# and scripts/readme-rows into the README.
ROW_FIELDS = ("enable", "start", "reload", "disable", "enable_again")


def release():
    """What a row's @PROJECT_VERSION@ and @WORKBOOK_PACKAGE_REVISION@ stand
    for, as CMakeLists.txt sets them."""
    release = project.read(ROOT)
    return {"@PROJECT_VERSION@": release["version"],
            "@WORKBOOK_PACKAGE_REVISION@": release["revision"]}


def readme_commands(kind, layout):
    """The commands of kind's row in layout's README tables, by field, with
    the release filled in: {} for a kind that has no row there.
    readme_commands("lighttpd", "debian")["reload"] is
    "sudo service lighttpd force-reload"."""
    where = KINDS[kind].get(layout, {})
    commands = {field: where[field] for field in ROW_FIELDS if field in where}
    for placeholder, value in release().items():
        commands = {field: text.replace(placeholder, value) for field, text in commands.items()}
    return commands


def search_path():
    """PATH with the sbin folders, where Debian puts the servers."""
    return os.environ.get("PATH", "") + ":/usr/sbin:/sbin"


def missing_commands(server):
    """The commands of server's needs that this machine lacks."""
    commands = [need.split(":")[0] for need in KINDS[server]["needs"]]
    return [Path(c).name for c in commands if shutil.which(c, path=search_path()) is None]


def free_port():
    """A TCP port no one listens on at 127.0.0.1 now, for a server this
    process starts. This process becomes the reaper of what its children
    leave behind, so that a server that puts itself in the background (a
    daemon, a container's monitor) stays among its descendants, where
    port_accepts looks for the port's listener."""
    processes.adopt_orphans()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def url_host(address):
    """An address as a URL's host: an IPv6 one in brackets."""
    return f"[{address}]" if ":" in address else address


def _family(address):
    return socket.AF_INET6 if ipaddress.ip_address(address).version == 6 else socket.AF_INET


def bind_error(address, port):
    """Why address and port cannot be listened on, or None if they can."""
    with socket.socket(_family(address)) as s:
        try:
            s.bind((address, port))
        except OSError as error:
            return error
    return None


def configured(kind, program, replacements=None):
    """The build's configuration for server kind, as made for the installed
    program, moved to serve the program at the path program instead."""
    build = facts.load()
    text = Path(build["servers"][kind]["configured"]).read_text()
    for old, new in {build["program"]: str(program), **(replacements or {})}.items():
        if old not in text:
            raise RuntimeError(f"the {kind} configuration names no {old}")
        text = text.replace(old, new)
    # Apache keys the program's limits to its folder.
    return text.replace(f'"{build["program_folder"]}"', f'"{Path(program).parent}"')


class Server:
    """One server of a kind of deploy/servers.json, started on
    127.0.0.1:port (or bind, an IPv6 address too), serving program.

    user is the account the server runs as, or None for the current one.
    workbook is the configuration it includes, or None for the one the
    build made, moved to the state folder's copy of the program. workers is
    the number of worker processes, for a kind whose record says how to
    set it (lighttpd's lines, nginx's fcgiwrap processes), or None for the
    record's default: its "default_workers", or the server's own.
    Use as a context manager: the server and its helpers are stopped by PID
    when the block ends, however it ends.
    """

    # Variables the server's processes get beside the test's own.
    environment = {}

    def __init__(self, kind, program, port, state, user=None, bind="127.0.0.1",
                 workbook=None, workers=None):
        self.kind = kind
        self.record = KINDS[kind]
        self.bind = bind
        self.port = port
        self.state = Path(state).resolve()
        self.user = user
        self.workbook = workbook
        if workers and not {"workers", "default_workers"} & self.record.keys():
            raise ValueError(f"{kind}'s record says nothing of workers")
        self.workers = workers or self.record.get("default_workers")
        self.processes = []
        self.state.mkdir(parents=True, exist_ok=True)
        self.state.chmod(0o755)
        # The program is installed into the state folder, so that any
        # account the server runs as can read and run it.
        self.program = self.state / "workbook.cgi"
        shutil.copy2(program, self.program)
        self.program.chmod(0o755)
        (self.state / "htdocs").mkdir(exist_ok=True)
        # A server started as root drops to www-data where it can; the state
        # folder belongs to whoever writes logs and sockets into it.
        self.drop_to = "www-data" if user is None and os.geteuid() == 0 else None
        self.worker = user or self.drop_to
        self._own(self.state)

    def _own(self, top):
        if self.worker:
            account = pwd.getpwnam(self.worker)
            for path in [top, *top.rglob("*")]:
                os.lchown(path, account.pw_uid, account.pw_gid)

    def _fill(self, text):
        """text with the record's @NAME@ words replaced."""
        for name, value in (("STATE", self.state), ("PORT", self.port),
                            ("BIND", url_host(self.bind)), ("PROGRAM", self.program),
                            ("WORKBOOK", self.workbook), ("USER", self.drop_to),
                            ("WORKERS", self.workers)):
            text = text.replace(f"@{name}@", str(value))
        return text

    def commands(self):
        """The processes to start, in order: each an argv list and the file
        it creates once it is ready for the next, or None. Writes the
        record's files first."""
        record = self.record
        if self.workbook is None:
            self.workbook = self.state / "workbook.conf"
            self.workbook.write_text(configured(self.kind, self.program, {
                old: self._fill(new) for old, new in record.get("replace", {}).items()}))
        for name, target in record.get("links", {}).items():
            link = self.state / name
            link.parent.mkdir(parents=True, exist_ok=True)
            if not link.is_symlink():
                link.symlink_to(self._fill(target))
        lists = {"@RUN_AS@": record.get("run_as", []) if self.drop_to else [],
                 "@WORKERS@": record.get("workers", []) if self.workers else []}
        for name, lines in record.get("files", {}).items():
            path = self.state / name
            path.parent.mkdir(parents=True, exist_ok=True)
            lines = [out for line in lines for out in lists.get(line, [line])]
            path.write_text("".join(self._fill(line) + "\n" for line in lines))
        self._own(self.state)
        started = []
        for command in record["commands"]:
            argv = [self._fill(word) for word in command["argv"]]
            drop = command.get("drop")
            if self.drop_to and drop == "setpriv":
                argv = _as_user(self.drop_to) + argv
            elif self.drop_to and drop:
                argv += [self._fill(word) for word in drop]
            ready = command.get("ready")
            started.append((argv, Path(self._fill(ready)) if ready else None))
        return started

    def config_test(self):
        """What the server's own test of the configuration it would start
        with says, where it fails (the record's "check"); None where it
        passes, or the kind has no such test."""
        check = self.record.get("check")
        if not check:
            return None
        self.commands()
        result = subprocess.run([self._fill(word) for word in check], capture_output=True,
                                text=True, env=dict(os.environ, PATH=search_path()))
        return None if result.returncode == 0 else result.stdout + result.stderr

    def __enter__(self):
        env = dict(os.environ, PATH=search_path(), **self.environment)
        log = open(self.state / "server.out", "ab")
        try:
            for argv, ready_file in self.commands():
                if self.user:
                    argv = _as_user(self.user) + argv
                # In /, as a service manager starts a server, whose account
                # may not enter the caller's folder: lighttpd goes back to
                # the folder it started in on a graceful restart.
                self.processes.append(subprocess.Popen(
                    argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                    stderr=log, start_new_session=True, cwd="/"))
                if ready_file:
                    _wait_for(ready_file.exists, self, ready_file.name)
            _wait_for(lambda: port_accepts(self.bind, self.port), self,
                      f"port {self.port}")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        finally:
            log.close()
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            processes.stop(process)
        self.processes.clear()

    def logs(self):
        parts = []
        for name in ("server.out", "error.log"):
            path = self.state / name
            if path.exists():
                parts.append(f"--- {name}\n{path.read_text(errors='replace')}")
        return "\n".join(parts)


def _as_user(user):
    group = "nogroup" if user == "nobody" else user
    return ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups",
            "--"]


def listening_sockets(pids=None):
    """The (address, TCP port) pairs this network namespace listens on, as
    the kernel lists them; those of the processes pids alone, where given."""
    inodes = None if pids is None else _socket_inodes(pids)
    return {(str(address), port) for inode, address, port in _listeners()
            if inodes is None or inode in inodes}


def _socket_inodes(pids):
    return {link.removeprefix("socket:[").rstrip("]") for pid in pids
            for link in _links(Path(f"/proc/{pid}/fd")) if link.startswith("socket:[")}


def _listeners():
    """(socket inode, address, TCP port) of each listening socket of this
    network namespace."""
    for table, size in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 16)):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, state = fields[1], fields[3]
            if state != "0A":
                continue
            address, _, hex_port = local.partition(":")
            # Each 32-bit word of the address is in the host's byte order.
            raw = bytes.fromhex(address)
            words = [raw[i:i + 4][::-1] if sys.byteorder == "little" else raw[i:i + 4]
                     for i in range(0, size, 4)]
            yield fields[9], ipaddress.ip_address(b"".join(words)), int(hex_port, 16)


def _links(folder):
    """Where each link in folder points, as far as it can be read."""
    try:
        entries = list(folder.iterdir())
    except OSError:
        return []
    found = []
    for entry in entries:
        try:
            found.append(os.readlink(entry))
        except OSError:
            pass
    return found


def listening_addresses(port):
    """The addresses this network namespace listens on at TCP port port."""
    return {address for address, listening in listening_sockets() if listening == port}


def port_accepts(bind, port):
    """Whether a server of this process's own takes connections at bind and
    port, asked on loopback when it listens on every interface: every socket
    that listens there is held by this process or one below it (see
    free_port). Where another's listens, however it answers, this gives
    False, so that no test talks to a server not its own."""
    address = ipaddress.ip_address(bind)
    if address.is_unspecified:
        address = ipaddress.ip_address("::1" if address.version == 6 else "127.0.0.1")
    there = {inode for inode, host, number in _listeners()
             if number == port and _reaches(host, address)}
    if not there or not there <= _socket_inodes(processes.descendants(os.getpid())):
        return False
    with socket.socket(_family(str(address))) as s:
        s.settimeout(0.5)
        return s.connect_ex((str(address), port)) == 0


def _reaches(host, address):
    """Whether a socket listening at host takes connections to address."""
    return host.is_unspecified or address in (host, getattr(host, "ipv4_mapped", None))


class NotStarted(RuntimeError):
    """A server that exited, or never listened: what was to be served
    could not be set up."""


def _wait_for(ready, server, what):
    deadline = time.monotonic() + 15
    while not ready():
        for process in server.processes:
            if process.poll() is not None:
                raise NotStarted(f"{server.kind} exited with status "
                                   f"{process.returncode} before {what} was "
                                   f"ready\n{server.logs()}")
        if time.monotonic() > deadline:
            raise NotStarted(f"{server.kind}: {what} not ready after 15 s\n"
                               f"{server.logs()}")
        time.sleep(0.05)
