"""What a .deb or an .rpm file is, as dpkg-deb and rpm read it: its name,
version, architecture and build time, the file name a repository keeps it
under, and its identity apart from a signature."""

import hashlib
import subprocess
from pathlib import Path
from typing import NamedTuple


# The first bytes of every .rpm.
RPM_LEAD = b"\xed\xab\xee\xdb"


class NotAPackage(Exception):
    """A file that dpkg-deb or rpm cannot read as a package."""


class Package(NamedTuple):
    path: Path
    kind: str
    name: str
    # A .deb's Version; an .rpm's VERSION-RELEASE, behind EPOCH: if it has one.
    version: str
    architecture: str
    built: int
    # A .deb's bytes, by digest; an .rpm's header, which signing leaves as
    # it is: the same package, signed or not, renamed or not.
    identity: str

    @property
    def file_name(self):
        if self.kind == "deb":
            return f"{self.name}_{self.version.split(':')[-1]}_{self.architecture}.deb"
        return f"{self.name}-{self.version.split(':')[-1]}.{self.architecture}.rpm"

    def __str__(self):
        return f"{self.name} {self.version} ({self.architecture} .{self.kind})"


def _query(argv, path, what):
    result = subprocess.run([*argv, str(path)], capture_output=True, text=True)
    if result.returncode != 0:
        said = [line for line in (result.stdout + result.stderr).splitlines()
                if line.strip() and line.strip() != f"{path}:"]
        said = said[-1] if said else f"{argv[0]} exited with status {result.returncode}"
        raise NotAPackage(f"{path} is not {what}: {said}")
    return result.stdout.split("\n")


def _deb(path):
    name, version, architecture = _query(
        ["dpkg-deb", "--show", "--showformat", "${Package}\n${Version}\n${Architecture}\n"],
        path, "a .deb that dpkg-deb reads")[:3]
    data = path.read_bytes()
    # The ar header of the first member holds its time: the build's
    # SOURCE_DATE_EPOCH.
    built = int(data[8 + 16:8 + 28])
    return Package(path, "deb", name, version, architecture, built,
                   hashlib.sha256(data).hexdigest())


def _rpm(path):
    # rpm -qp reads any other file as a list of packages to query.
    with open(path, "rb") as file:
        if file.read(4) != RPM_LEAD:
            raise NotAPackage(f"{path} is not an .rpm: it starts with no RPM lead")
    name, epoch, version, release, architecture, built, header = _query(
        ["rpm", "-qp", "--nosignature", "--queryformat",
         "%{NAME}\n%{EPOCHNUM}\n%{VERSION}\n%{RELEASE}\n%{ARCH}\n%{BUILDTIME}\n"
         "%{SHA256HEADER}\n"], path, "an .rpm that rpm reads")[:7]
    full = f"{version}-{release}" if epoch == "0" else f"{epoch}:{version}-{release}"
    return Package(path, "rpm", name, full, architecture, int(built), header)


def read(path):
    """The package at path; NotAPackage where it is none."""
    path = Path(path)
    if not path.is_file():
        raise NotAPackage(f"{path} is no file")
    readers = {".deb": _deb, ".rpm": _rpm}
    if path.suffix not in readers:
        raise NotAPackage(f"{path} is no .deb or .rpm")
    try:
        return readers[path.suffix](path)
    except OSError as error:
        raise NotAPackage(f"{path} cannot be read: {error.strerror}") from None
