"""The README's commands, read at run time so that the tests run them as
written: the shell blocks under a heading. (Its tables' rows and the facts
in its prose are written from records, which the tests read instead:
scripts/readme-rows.)"""

import re


def code_block(text, heading):
    """The lines of the first ```sh block after heading, comments dropped."""
    start = text.index(f"\n{heading}\n")
    block = re.search(r"```sh\n(.*?)```", text[start:], re.S).group(1)
    lines = [re.sub(r"\s+#.*$", "", line) for line in block.splitlines()]
    return "\n".join(line for line in lines if line and not line.startswith("#")) + "\n"

