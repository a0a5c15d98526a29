"""The Debian packages whose files the image holds, as
deploy/image/debian-packages.txt lists them: a name and its licence (an
SPDX expression) a line, after comments.

python3 scripts/lib/image_packages.py names: the names, one a line (for
scripts/image and `apt-cache policy`); label: the image's licences label,
the program's and musl's (both MIT) and each package's."""

import sys
from pathlib import Path

LIST = Path(__file__).resolve().parents[2] / "deploy" / "image" / "debian-packages.txt"


def packages(listing=LIST):
    """{name: SPDX licence} of each package of the list, in its order."""
    found = {}
    for line in Path(listing).read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, licence = line.split(" ", 1)
            found[name] = licence
    return found


def licence_label(listing=LIST):
    """The licences of everything in the image, joined as one expression."""
    return " AND ".join(["MIT", *(f"({licence})" if " OR " in licence else licence
                                  for licence in packages(listing).values())])


def main(argv):
    if argv == ["names"]:
        print("\n".join(packages()))
    elif argv == ["label"]:
        print(licence_label())
    else:
        print("usage: image_packages.py names | label", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
