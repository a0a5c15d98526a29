"""The project's name, version and its packages' revision, as
CMakeLists.txt sets them, for the scripts and tests that read them without
a build (a build's facts.json gives them after)."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def read(root=ROOT):
    """{"name", "version", "revision"} of the tree at root."""
    lists = (Path(root) / "CMakeLists.txt").read_text()
    name, version = re.search(r"^project\((\S+) VERSION (\S+)", lists, re.M).groups()
    revision = re.search(r"^set\(WORKBOOK_PACKAGE_REVISION (\S+)\)", lists, re.M)[1]
    return {"name": name, "version": version, "revision": revision}
