#!/usr/bin/env bash
# Makes the Debian package from this build, unpacks it into a scratch root and checks what a
# user's system would get: the program, the menu entry, the icons at their sizes, the AppStream
# file, nothing else, and dependencies read from the linked libraries.
#   package_test.sh BUILD_DIR
set -uo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$tmp/cpack.log")"
deb=$(ls "$tmp"/out/dorvex_*_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no package made"
dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x failed"
root=$tmp/root/usr/share

[ -x "$tmp/root/usr/bin/dorvex" ] || fail "no /usr/bin/dorvex"
desktop=$root/applications/ru.dorvex.app.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
for line in "Name=Дорвекс" "Exec=dorvex" "Icon=ru.dorvex.app" "Categories=Utility;Accessibility;"; do
  grep -qxF "$line" "$desktop" || fail "the menu entry lacks $line"
done
grep -q "^Comment=Голосовой ввод" "$desktop" || fail "the menu entry lacks its Russian comment"
for size in 32 48 64 128 256; do
  png=$root/icons/hicolor/${size}x${size}/apps/ru.dorvex.app.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  got=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done
appstreamcli validate --no-net "$root/metainfo/ru.dorvex.app.metainfo.xml" >"$tmp/as.log" 2>&1 ||
  fail "appstreamcli validate: $(cat "$tmp/as.log")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1 libxtst6 libcurl4; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
extra=$(cd "$tmp/root" && find . ! -type d | grep -v -e '^./usr/bin/dorvex$' -e '^./usr/share/applications/' \
  -e '^./usr/share/icons/hicolor/' -e '^./usr/share/metainfo/')
[ -z "$extra" ] || fail "files that do not belong in an installation: $extra"
echo "ok: $(basename "$deb"): $(cd "$tmp/root" && find . -type f | wc -l) files, $(wc -w <<<"${depends//,/ }") dependency words"
