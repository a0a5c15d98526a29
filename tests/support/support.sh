# shellcheck shell=sh
# Sourced by the shell tests: what they share.

# skip_or_fail REASON: the one rule for a test that cannot run here. Says
# why, and exits 77 (CTest's skip), or 1 under CI=true, where nothing may
# pass unrun.
skip_or_fail() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL (CI=true, so no skip): $1" >&2
    exit 1
  fi
  echo "SKIP: $1"
  exit 77
}

# fail MESSAGE: the one way a shell test reports a failed check; it ends
# the test.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The sourcing test stands in tests/SET/.
workbook_source=$(cd "$(dirname "$0")/../.." && pwd)

# install_hint CHECK...: what is missing and the command that installs it,
# with the package names of scripts/lib/packages.sh.
install_hint() {
  bash -c '. "$0" && install_hint "$@"' "$workbook_source/scripts/lib/packages.sh" "$@"
}

# golden_body GOLDEN: the golden response after its header block and the
# empty line that ends it.
golden_body() {
  PYTHONPATH="$workbook_source/scripts/lib" python3 -c 'import message, sys
sys.stdout.buffer.write(message.split(open(sys.argv[1], "rb").read())[1])' "$1"
}

. "$workbook_source/scripts/lib/facts.sh"
