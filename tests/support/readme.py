"""The README's commands, read at run time so that the tests run them as
written: the shell blocks under a heading, and a table's cells. (The build
reads the tables into its facts too; a test that checks what the build made
of them reads them here, not there.)"""

import re


def code_block(text, heading):
    """The lines of the first ```sh block after heading, comments dropped."""
    start = text.index(f"\n{heading}\n")
    block = re.search(r"```sh\n(.*?)```", text[start:], re.S).group(1)
    lines = [re.sub(r"\s+#.*$", "", line) for line in block.splitlines()]
    return "\n".join(line for line in lines if line and not line.startswith("#")) + "\n"


def table_row(text, header, row):
    """The commands in row's cells of the table headed header."""
    below = text[text.index(f"\n{header}\n"):]
    line = re.search(rf"^\| {re.escape(row)} \|(.*)\|$", below, re.M)
    if line is None:
        raise ValueError(f"the README has no row {row!r} below {header!r}")
    return [cell.strip().strip("`") for cell in line.group(1).split("|")]


def unattended_upgrade(text):
    """The apt options the README gives an unattended upgrade."""
    found = re.search(r"an unattended upgrade \(`(-o [^`]+)`\)", " ".join(text.split()))
    if found is None:
        raise ValueError("the README gives no options for an unattended upgrade")
    return found.group(1)


def image_platforms(text):
    """The image's halves the README names ("One manifest list holds amd64,
    arm64 and armhf as linux/arm/v7"): by Debian's name, the platform's
    architecture and variant."""
    found = re.search(r"One manifest list holds ([\w/, ]+?) as (linux/[\w/]+) \(",
                      " ".join(text.split()))
    if found is None:
        raise ValueError("the README says no manifest list's halves")
    names = re.split(r", | and ", found[1])
    last = tuple((found[2].split("/", 1)[1] + "/").split("/")[:2])
    return {name: (name, "") for name in names[:-1]} | {names[-1]: last}
