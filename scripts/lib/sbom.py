#!/usr/bin/env python3
"""Writes the image's SBOM, a CycloneDX 1.5 JSON document: the program
(version, licence, the digest of its sources) and, for each architecture,
each Debian package the image holds (name, version, architecture, source
package, licence, package URL), read from the .deb files themselves. Its
bytes depend only on what it describes: no time, and a serial number made
from the contents.

Usage: sbom.py --version V --sources FILE --packages LIST --os-release FILE --out FILE
       ARCH=DEBS..."""

import argparse
import hashlib
import json
import subprocess
import uuid
from pathlib import Path

import image_packages

FIELDS = ("Package", "Version", "Architecture", "Source", "Maintainer", "Homepage")


def control(deb):
    """The fields of a .deb's control file that the SBOM names."""
    out = subprocess.run(["dpkg-deb", "-f", str(deb), *FIELDS], check=True,
                         capture_output=True, text=True).stdout
    fields = {}
    for line in out.splitlines():
        key, _, value = line.partition(": ")
        fields[key] = value
    return fields


def release(os_release):
    """The distribution and release the image's own os-release names, as
    package URLs give them: debian-12."""
    fields = dict(line.split("=", 1) for line in Path(os_release).read_text().splitlines()
                  if "=" in line)
    return "-".join(fields[key].strip('"') for key in ("ID", "VERSION_ID") if key in fields)


def component(deb, licence, distro):
    fields = control(deb)
    name, version, arch = fields["Package"], fields["Version"], fields["Architecture"]
    # A Source field may carry the source's own version in brackets.
    source = fields.get("Source", name).split(" ")[0]
    purl = f"pkg:deb/debian/{name}@{version}?arch={arch}&distro={distro}"
    if source != name:
        purl += f"&upstream={source}"
    entry = {
        "type": "library" if name.startswith("lib") else "application",
        "bom-ref": purl,
        "name": name,
        "version": version,
        "licenses": [{"expression": licence}],
        "purl": purl,
        "properties": [{"name": "debian:architecture", "value": arch},
                       {"name": "debian:source", "value": source}],
    }
    if "Maintainer" in fields:
        entry["publisher"] = fields["Maintainer"]
    if "Homepage" in fields:
        entry["externalReferences"] = [{"type": "website", "url": fields["Homepage"]}]
    return entry


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--sources", required=True, help="the program's .sources file")
    parser.add_argument("--packages", required=True, help="the image's package list")
    parser.add_argument("--os-release", required=True, help="the image's os-release")
    parser.add_argument("--out", required=True)
    parser.add_argument("debs", nargs="+", help="ARCH=FOLDER of that architecture's .debs")
    args = parser.parse_args()
    sources = hashlib.sha256(Path(args.sources).read_bytes()).hexdigest()
    program = {
        "type": "application",
        "bom-ref": f"workbook-cgi@{args.version}",
        "name": "workbook-cgi",
        "version": args.version,
        "licenses": [{"expression": "MIT"}],
        "properties": [{"name": "workbook-cgi:sources-sha256", "value": sources}],
    }
    distro = release(args.os_release)
    components = [program]
    for pair in args.debs:
        arch, folder = pair.split("=", 1)
        for name, licence in image_packages.packages(args.packages).items():
            deb, = Path(folder).glob(f"{name}_*_{arch}.deb")
            components.append(component(deb, licence, distro))
    body = {"components": components}
    serial = uuid.uuid5(uuid.NAMESPACE_URL, json.dumps(body, sort_keys=True))
    document = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{serial}",
        "version": 1,
        "metadata": {"component": {"type": "container", "bom-ref": "image",
                                   "name": "localhost/workbook-cgi",
                                   "version": args.version}},
        **body,
    }
    Path(args.out).write_text(json.dumps(document, indent=2) + "\n")


if __name__ == "__main__":
    main()
