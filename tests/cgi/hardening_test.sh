#!/usr/bin/env bash
# The program's hardening as its ELF headers show it: position independence
# (ASLR) where the build links a PIE, a stack that is not executable, no
# loader asked for; against glibc, full RELRO too (the relocated data made
# read-only, every symbol bound at start).
# Usage: hardening_test.sh PROGRAM musl|glibc PIE
set -euo pipefail
program=$1 libc=$2 pie=$3
. "$(dirname "$0")/../support/support.sh"
headers=$(readelf -hlW "$program")
dynamic=$(readelf -dW "$program")
if [ "$pie" = ON ]; then
  grep -q 'Type: *DYN (Position-Independent Executable' <<<"$headers" ||
    fail "$program is not position-independent: $(grep 'Type:' <<<"$headers")"
fi
grep -Eq 'GNU_STACK .* RW +0x' <<<"$headers" ||
  fail "$program's stack is executable: $(grep GNU_STACK <<<"$headers")"
! grep -q INTERP <<<"$headers" || fail "$program asks for a loader"
if [ "$libc" = glibc ]; then
  grep -q GNU_RELRO <<<"$headers" || fail "$program has no RELRO segment"
  grep -Eq '\(FLAGS\) .*BIND_NOW|\(FLAGS_1\) .*NOW' <<<"$dynamic" ||
    fail "$program is not bound at start (-z now): $(grep FLAGS <<<"$dynamic" || echo no flags)"
fi
echo "ok: $program ($libc): PIE $pie, stack not executable, no loader$([ "$libc" = glibc ] && echo ", full RELRO")"
