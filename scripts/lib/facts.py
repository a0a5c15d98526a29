"""The build's facts, as CMake writes them into facts.json beside the
program: the installed paths of the program and of each server's
configuration, the configured files, the request body limit, and the
README's commands that enable each configuration. Tests and scripts read
them here and repeat none of them."""

import json
import os
from functools import cache
from pathlib import Path


@cache
def load():
    """The facts of the build named by WORKBOOK_FACTS (CTest and the scripts
    set it to the build's facts.json)."""
    path = os.environ.get("WORKBOOK_FACTS")
    if not path:
        raise RuntimeError("WORKBOOK_FACTS is not set: it names the build's "
                           "facts.json (CTest and the scripts set it)")
    return json.loads(Path(path).read_text())
