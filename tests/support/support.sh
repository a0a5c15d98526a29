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

# golden_body GOLDEN: the golden response after its header block and the
# empty line that ends it.
golden_body() {
  python3 -c 'import sys
response = open(sys.argv[1], "rb").read()
sys.stdout.buffer.write(response[response.index(b"\r\n\r\n") + 4:])' "$1"
}
