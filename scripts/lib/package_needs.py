"""The tools a Python script needs, by the lists of scripts/lib/packages.sh:
checked and installed by its require_packages, the one way every script
does it, in bash or in Python."""

import subprocess
import sys
from pathlib import Path

PACKAGES_SH = Path(__file__).resolve().with_name("packages.sh")
# Sources packages.sh (its path is $0), then hands require_packages the group
# ($1) and the needs of each list named after it.
REQUIRE = """. "$0" || exit
group=$1
shift
needs=()
for list; do
  if ! declare -p "${list}_needs" >/dev/null 2>&1; then
    echo "$group: $0 has no ${list}_needs" >&2
    exit 1
  fi
  all="${list}_needs[@]"
  needs+=("${!all}")
done
require_packages "$group" "${needs[@]}"
"""


def require(group, *lists):
    """Installs, as root, what the named lists (build for build_needs) find
    missing, once it has said what that does to the machine; elsewhere, or
    where that fails, exits with a line naming the packages and the command
    that installs them. require("bench", "build", "bench")"""
    argv = ["bash", "-c", REQUIRE, str(PACKAGES_SH), group, *lists]
    if subprocess.run(argv).returncode != 0:
        sys.exit(1)
