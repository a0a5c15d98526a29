#!/usr/bin/env bash
# The musl build of workbook.cgi takes nothing from glibc or the C++ library:
# its sources, preprocessed with the program's own flags, include musl's
# headers only; its link map holds musl's libc.a and static libgcc only; and
# it loads nothing at run time. It is compiled without FORTIFY, which musl's
# headers do not implement.
# Run (under EMULATOR for a foreign target), it writes the golden bytes.
# Usage: musl_build_test.sh PROGRAM MUSL_INCLUDEDIR MUSL_LIBDIR CXX FLAG... --
#          SOURCE... -- GOLDEN [EMULATOR...]
set -euo pipefail
program=$1 include=$2 libdir=$3 cxx=$4
shift 4
flags=()
while [ "$1" != -- ]; do
  case $1 in
    -D) ;; # no definitions at all
    -D_FORTIFY_SOURCE*) fortify=$1 ;;
    *) flags+=("$1") ;;
  esac
  shift
done
shift
sources=()
while [ "$1" != -- ]; do
  sources+=("$1")
  shift
done
shift
golden=$1
shift
. "$(dirname "$0")/../support/support.sh"
# musl's headers have no FORTIFY checks: the definition would only pretend.
[ -z "${fortify:-}" ] || fail "the musl build is compiled with $fortify"

# -H names each header read, one a line, whatever its path holds.
headers=$(for source in "${sources[@]}"; do
  "$cxx" "${flags[@]}" -E -H -o /dev/null "$source" 2>&1 >/dev/null
done | sed -n 's/^\.\+ //p' | sort -u)
[ -n "$headers" ] || fail "no header in the dependency listing"
foreign=$(echo "$headers" | grep -v "^$include/" | grep -v '/src/response\.h$' || true)
[ -z "$foreign" ] || fail "headers from outside musl: $foreign"

map=$program.map
[ -f "$map" ] || fail "no link map $map"
archives=$(sed -n '/^Archive member included/,/^Discarded input sections/p' "$map" |
  grep -o '^/[^(]*' | sort -u)
echo "$archives" | grep -qx "$libdir/libc.a" || fail "musl's libc.a not linked: $archives"
others=$(echo "$archives" | grep -vx "$libdir/libc.a" | grep -v '/libgcc\.a$' || true)
[ -z "$others" ] || fail "archives other than musl's libc.a and libgcc.a: $others"
! grep -Eq 'libstdc\+\+|libgcc_s|libc\.so|libc_nonshared' "$map" ||
  fail "link map names the C++ library or a shared library: $(grep -Eo '[^ ]*(libstdc\+\+|libgcc_s|libc\.so|libc_nonshared)[^ ]*' "$map" | sort -u)"

if readelf -lW "$program" | grep -q INTERP; then fail "program asks for an interpreter"; fi
if readelf -dW "$program" | grep -q NEEDED; then fail "program needs a shared library"; fi
readelf -hW "$program" | grep -q 'DYN (' || fail "program is not position-independent"
"$@" "$program" </dev/null | cmp -s - "$golden" || fail "program (run as: $* $program) does not write $golden"
echo "ok: $(echo "$headers" | wc -l) musl headers; archives: $(echo "$archives" | tr '\n' ' ')"
