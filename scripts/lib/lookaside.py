"""Where skopeo writes the signatures of a repository: the lookaside-staging
(or a file: lookaside) that the registries.d files of FOLDER name for it,
the entry of the longest namespace of the repository winning, as
containers-registries.d(5) reads them. Prints it, or exits 1 saying that
none is named. Usage: lookaside.py REPOSITORY FOLDER"""

import sys
from pathlib import Path

import yaml


def staging(repository, folder):
    best, where = -1, None
    for path in sorted(Path(folder).glob("*.yaml")):
        document = yaml.safe_load(path.read_text()) or {}
        entries = dict(document.get("docker") or {})
        if document.get("default-docker"):
            entries.setdefault("", document["default-docker"])
        for scope, entry in entries.items():
            if scope and repository != scope and not repository.startswith(scope + "/"):
                continue
            written = entry.get("lookaside-staging") or entry.get("sigstore-staging")
            lookaside = entry.get("lookaside") or entry.get("sigstore") or ""
            if not written and lookaside.startswith("file://"):
                written = lookaside
            if len(scope) > best:
                best, where = len(scope), written
    return where


def main():
    repository, folder = sys.argv[1:3]
    where = staging(repository, folder)
    if not where:
        sys.exit(f"no registries.d file in {folder} says where the signatures of {repository} "
                 "go (a lookaside-staging, or a file: lookaside): pulls would find none")
    print(where)


if __name__ == "__main__":
    main()
