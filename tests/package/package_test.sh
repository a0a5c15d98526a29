#!/bin/sh
# Installs the build into a folder and packages it as a .deb; checks where the
# files land and that the packaged program writes the golden bytes.
# Usage: package_test.sh BUILD_DIR GOLDEN
set -eu
build=$1
golden=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in lib/cgi-bin/workbook.cgi share/doc/workbook-cgi/lighttpd.conf \
  share/doc/workbook-cgi/apache2.conf share/doc/workbook-cgi/nginx.conf \
  share/doc/workbook-cgi/busybox-httpd.conf; do
  [ -f "$work/prefix/$file" ] || fail "cmake --install: no $file"
done
[ -x "$work/prefix/lib/cgi-bin/workbook.cgi" ] || fail "installed program is not executable"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb)
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$work/contents"
cat >"$work/want" <<'LIST'
/usr/lib/cgi-bin/workbook.cgi
/usr/share/doc/workbook-cgi/apache2.conf
/usr/share/doc/workbook-cgi/busybox-httpd.conf
/usr/share/doc/workbook-cgi/lighttpd.conf
/usr/share/doc/workbook-cgi/nginx.conf
LIST
diff -u "$work/want" "$work/contents" || fail "package contents differ"
dpkg-deb -c "$deb" | grep -q '^-rwxr-xr-x .* \./usr/lib/cgi-bin/workbook.cgi$' ||
  fail "packaged program is not mode 0755"

dpkg-deb -x "$deb" "$work/extracted"
"$work/extracted/usr/lib/cgi-bin/workbook.cgi" </dev/null >"$work/response" ||
  fail "packaged program exited with status $?"
cmp "$golden" "$work/response" || fail "packaged program's bytes differ from $golden"
echo "ok: $(basename "$deb")"
