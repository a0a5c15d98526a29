"""What deploy/kubernetes.yaml and compose.yaml set for the container, read
from the files themselves (PyYAML): the manifest's documents by kind, and
the seconds each gives a stop before lighttpd is killed."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def _documents(name):
    import yaml  # only where a manifest is read: a test that skips needs no PyYAML
    return list(yaml.safe_load_all((ROOT / name).read_text()))


def kube():
    """deploy/kubernetes.yaml's documents, by kind."""
    return {document["kind"]: document for document in _documents("deploy/kubernetes.yaml")}


def field(document, key):
    """The first value at key anywhere in a manifest document, depth first
    (the Deployment's container list, its replicas, a Service's ports)."""
    if isinstance(document, dict):
        if key in document:
            return document[key]
        document = list(document.values())
    if isinstance(document, list):
        for item in document:
            found = field(item, key)
            if found is not None:
                return found
    return None


def kube_grace():
    """The seconds a stop waits before the runtime kills lighttpd: the
    Deployment's terminationGracePeriodSeconds, which compose.yaml must
    give too."""
    return field(kube()["Deployment"], "terminationGracePeriodSeconds")


def compose_grace():
    """compose.yaml's stop_grace_period, in seconds: "1m30s" is 90."""
    service, = _documents("compose.yaml")[0]["services"].values()
    units = {"h": 3600, "m": 60, "s": 1}
    return sum(int(number) * units[unit] for number, unit in
               re.findall(r"(\d+)([hms])", service["stop_grace_period"]))
