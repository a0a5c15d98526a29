"""The settings deploy/image/Containerfile gives the image: each ENV
variable, with a $NAME or ${NAME} of an ARG replaced by the ARG's default.
environment()["WORKBOOK_PORT"] is "8080"."""

import re
import shlex
from pathlib import Path

CONTAINERFILE = Path(__file__).resolve().parents[2] / "deploy" / "image" / "Containerfile"


def environment():
    """The image's environment, by name, as a build with no --build-arg
    sets it."""
    arguments = {}
    found = {}
    for line in CONTAINERFILE.read_text().splitlines():
        instruction, _, rest = line.partition(" ")
        if instruction not in ("ARG", "ENV"):
            continue
        for word in shlex.split(rest):
            name, _, value = word.partition("=")
            value = re.sub(r"\$\{?(\w+)\}?", lambda used: arguments[used[1]], value)
            (arguments if instruction == "ARG" else found)[name] = value
    return found
