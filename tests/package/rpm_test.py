#!/usr/bin/env python3
"""The .rpm as `cpack -G RPM` makes it, in Fedora's layout: its name,
rpmlint with the committed filters (0 errors, 0 warnings), two clean builds
alike byte for byte, its files with their modes and flags, and its program
writing the golden bytes. Installed into a scratch root with its own rpm
database, and removed, leaving no file. For the host's architecture, as
root: its Apache file and program, as installed, served by an Apache laid
out as Fedora's (ServerRoot, conf.modules.d loading the event MPM and
mod_cgid, conf.d, the /cgi-bin/ alias) and run by Debian's apache2, with
the server tests' tables and 2,000 POSTs of 100 B to 64 KiB, 16 at a time.
The files are where the build's facts put Fedora's layout, which
scripts/readme-rows gives the README."""

import argparse
import json
import os
import platform
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import servers
import support
from fedora_apache import FedoraApache
from server_checks import check_hostile, check_posts, check_server, counted_in_place

SOURCE = Path(__file__).resolve().parents[2]
RPMLINT = ["rpmlint", "-c", str(SOURCE / "packaging/rpm/rpmlint.toml"),
           "-r", str(SOURCE / "packaging/rpm/rpmlintrc")]
POSTS = 2000
def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def cpack(build, out, umask=0o022):
    """The .rpm of build, made into out under umask."""
    result = run(["cpack", "-G", "RPM", "-B", str(out)], cwd=build, umask=umask)
    if result.returncode != 0:
        raise RuntimeError(f"cpack -G RPM: {result.stdout}{result.stderr}")
    return next(Path(out).glob("*.rpm"))


def clean_build(folder, cross, out, umask=0o022):
    """A clean build of the sources in folder, and its .rpm, made under
    umask; cross: the options that cross-compile it, if any."""
    configure = ["cmake", "-S", str(SOURCE), "-B", str(folder), "-DWORKBOOK_TEST=OFF",
                 "-DCMAKE_BUILD_TYPE=Release", *cross]
    for argv in (configure, ["cmake", "--build", str(folder), "-j", "2"]):
        result = run(argv, umask=umask)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: {result.stdout}{result.stderr}")
    return cpack(folder, out, umask)


def expected_files(fedora):
    """Each file and folder of the package, with its mode, owner and rpm's
    flags: the configuration %config(noreplace), the examples %doc, the
    license %license."""
    examples = [fedora["servers"][kind]["installed"] for kind in ("lighttpd", "nginx")]
    license_file = fedora["license"]
    doc = str(Path(examples[0]).parent.parent)
    rows = {fedora["servers"]["apache2"]["installed"]: "-rw-r--r-- root/root cn",
            fedora["program"]: "-rwxr-xr-x root/root ",
            license_file: "-rw-r--r-- root/root l",
            doc: "drwxr-xr-x root/root ", f"{doc}/examples": "drwxr-xr-x root/root ",
            str(Path(license_file).parent): "drwxr-xr-x root/root "}
    rows.update({path: "-rw-r--r-- root/root d" for path in examples})
    return sorted(f"{flags} {path}" for path, flags in rows.items())


def package_files(rpm):
    result = run(["rpm", "-qp", "--queryformat",
                  "[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} "
                  "%{FILEFLAGS:fflags} %{FILENAMES}\n]", str(rpm)])
    return sorted(line for line in result.stdout.splitlines() if line)


def package_modes(rpm):
    """Each file of the package with its mode."""
    return run(["rpm", "-qp", "--queryformat", "[%{FILEMODES:perms} %{FILENAMES}\n]",
                str(rpm)]).stdout.splitlines()


def files_under(root, skip):
    """Every file and link below root, but those below the folders skip."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if not p.is_dir() and not any(p.is_relative_to(root / s) for s in skip))


def check_served(root, fedora, body, failures):
    """The installed program and Apache file under the Fedora-like Apache,
    with a stand-in in the program's place that counts its runs."""
    program = root / fedora["program"].lstrip("/")
    conf = root / fedora["servers"]["apache2"]["installed"].lstrip("/")
    installed = program.read_bytes()
    with tempfile.TemporaryDirectory(prefix="workbook-fedora-") as folder, \
            counted_in_place(program) as runs:
        state = Path(folder)
        state.chmod(0o755)
        port = servers.free_port()
        own = {installed, program.read_bytes(), conf.read_bytes()}
        paths = [f"/cgi-bin/../..{fedora['servers']['apache2']['installed']}",
                 "/cgi-bin/../../etc/httpd/conf/httpd.conf", "/cgi-bin/"]
        try:
            with FedoraApache(port, state / "server", root, program):
                check_server("apache2", port, body, failures)
                check_hostile("apache2", port, body, failures, runs, own, paths,
                              stored=[state], site=True)
                check_posts("Fedora-like httpd", port, body, failures, POSTS, 16)
        except RuntimeError as error:
            failures.append(f"Fedora-like httpd: {error}")


def machine_names():
    """Every name rpmbuild may record for this machine: its host name, and
    the canonical name and aliases the resolver gives for it (rpm records
    the canonical one, which may be a fully qualified name)."""
    name = socket.gethostname()
    names = {name, socket.getfqdn(name)}
    try:
        canonical, aliases, _ = socket.gethostbyname_ex(name)
        names.update([canonical, *aliases])
    except OSError:
        pass
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--toolchain", default="")
    parser.add_argument("emulator", nargs="*", help="runs the target's program")
    args = parser.parse_args()
    build = json.loads((args.build / "facts.json").read_text())
    fedora = build["fedora"]
    if missing := [tool for tool in ("rpm", "rpmbuild") if shutil.which(tool) is None]:
        return support.skip_or_fail(support.install_hint(*missing))
    golden = Path(args.golden).read_bytes()
    body = support.golden_body(args.golden)
    failures = support.Failures()
    skips = []
    with tempfile.TemporaryDirectory(prefix="workbook-rpm-") as folder:
        work = Path(folder)
        # httpd's account reads the scratch root's configuration.
        work.chmod(0o755)
        rpm = cpack(args.build, work / "rpm")
        failures.check(rpm.name == fedora["rpm"], f"cpack made {rpm.name}, want {fedora['rpm']}")
        print(f"{rpm.name}: {rpm.stat().st_size:,} bytes")

        if shutil.which("rpmlint"):
            lint = run([*RPMLINT, str(rpm)])
            print(lint.stdout.strip().splitlines()[-1])
            failures.check(" 0 errors, 0 warnings" in lint.stdout,
                           f"rpmlint found errors or warnings:\n{lint.stdout}")
        else:
            skips.append(support.install_hint("rpmlint"))

        host = run(["rpm", "-qp", "--queryformat", "%{BUILDHOST}", str(rpm)]).stdout
        failures.check(host not in machine_names(), f"the package names the build "
                       f"machine, {host}: its bytes would differ on another")

        got, want = package_files(rpm), expected_files(fedora)
        failures.check(got == want, "the package's files differ:\n  got  "
                       + "\n  got  ".join(got) + "\n  want " + "\n  want ".join(want))

        root = work / "root"
        root.mkdir()
        foreign = [] if fedora["rpm"].endswith(f".{platform.machine()}.rpm") \
            else ["--ignorearch"]
        # The scratch root's own database, where Fedora keeps it (Debian's
        # rpm keeps one in the home folder).
        in_root = ["rpm", "--root", str(root), "--dbpath", "/var/lib/rpm"]
        requires = run(["rpm", "-qp", "--requires", str(rpm)]).stdout.splitlines()
        failures.check(fedora["requires"] in requires, f"the package requires "
                       f"{requires}, not {fedora['requires']}")
        install = run([*in_root, "--initdb"])
        if install.returncode == 0:
            # The scratch root holds no Fedora package to provide what it requires.
            install = run([*in_root, "-i", "--nodeps", *foreign, str(rpm)])
        if failures.check(install.returncode == 0, f"rpm --root -i: {install.stderr}"):
            program = root / fedora["program"].lstrip("/")
            out = subprocess.run([*args.emulator, str(program)], stdin=subprocess.DEVNULL,
                                 capture_output=True).stdout
            failures.check(out == golden, f"installed {program}: {len(out)} bytes, "
                           "not the golden ones")
            if foreign:
                print("a foreign architecture's package: not served here")
            elif os.geteuid() != 0:
                skips.append("not root: the Fedora-like httpd needs a mount namespace")
            elif missing := servers.missing_commands("apache2"):
                skips.append(support.install_hint(*missing))
            else:
                check_served(root, fedora, body, failures)
            remove = run([*in_root, "-e", build["package"]])
            failures.check(remove.returncode == 0, f"rpm --root -e: {remove.stderr}")
            left = files_under(root, ["var/lib/rpm"])
            failures.check(not left, f"rpm -e left {left}")
            print(f"installed into a scratch root and removed: {len(left)} files left")

        # Last, as the dearest: two clean builds alike, the second under a
        # cautious administrator's umask, which must not show in the package.
        cross = ["--toolchain", args.toolchain,
                 f"-DWORKBOOK_ARCH={build['debian_architecture']}"] if args.toolchain else []
        one = clean_build(work / "one", cross, work / "one-rpm")
        two = clean_build(work / "two", cross, work / "two-rpm", umask=0o077)
        failures.check(one.read_bytes() == two.read_bytes(),
                       "two clean builds (umask 022 and 077) give different .rpm files:\n"
                       + "\n".join(sorted(set(package_modes(one)) ^ set(package_modes(two)))))
        print(f"two clean builds alike: {one.read_bytes() == two.read_bytes()}")

    if failures:
        return failures.report()
    if skips:
        return support.skip_or_fail("; ".join(skips))
    return 0


if __name__ == "__main__":
    support.run(main)
