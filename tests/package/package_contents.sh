#!/usr/bin/env bash
# The built package: lintian finds no error or warning, the dependencies come
# from the binaries, and it holds exactly the installed layout with Debian's
# modes and owners. Needs KIVO_DEB_DIR (the package.build test's output).
set -uo pipefail
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed"; exit 77; }
deb=$(ls "$KIVO_DEB_DIR/${KIVO_PACKAGE_NAME}"_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || { echo "FAIL: no package in $KIVO_DEB_DIR"; exit 1; }
status=0
fail() { echo "FAIL: $*"; status=1; }

echo "== lintian $deb"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports errors or warnings"

field() { dpkg-deb -f "$deb" "$1"; }
depends=$(field Depends)
echo "Depends: $depends"
echo "Recommends: $(field Recommends)"
# Found by dpkg-shlibdeps in the binaries, with versions.
for lib in libc6 libstdc++6 libssl3 libcurl4 libsystemd0 libqrencode4 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6dbus6; do
    grep -qE "(^|, )${lib//+/\\+} \(>= [0-9]" <<<"$depends" || fail "Depends lacks $lib (>= ...)"
done
grep -qE '(^|, )qt6-qpa-plugins($|,)' <<<"$depends" || fail "Depends lacks qt6-qpa-plugins"
# The window's icon is an SVG: without Qt's SVG plugins it has none.
grep -qE '(^|, )qt6-svg-plugins \| libqt6svg6($|,)' <<<"$depends" || fail "Depends lacks the SVG plugins"
grep -qE '(^|, )bluez($|,)' <<<"$(field Recommends)" || fail "bluez is not recommended"
[ "$(field Package)" = "$KIVO_PACKAGE_NAME" ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
# No maintainer scripts: Debian's file triggers refresh the caches.
for script in preinst postinst prerm postrm; do
    dpkg-deb --info "$deb" "$script" >/dev/null 2>&1 && fail "the package has a $script script"
done

# Mode, owner and path of every file; directories only as the parents of files.
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sed 's#^\(.*\) \./#\1 /#' | sort -k3)
expected=$(sort -k3 <<EOT
-rwxr-xr-x root/root /usr/bin/KivoNimboPair
-rwxr-xr-x root/root /usr/libexec/KivoNimboPair/kivoseltra-pair
-rw-r--r-- root/root /usr/share/applications/KivoNimboPair.desktop
-rw-r--r-- root/root /usr/share/doc/$KIVO_PACKAGE_NAME/changelog.Debian.gz
-rw-r--r-- root/root /usr/share/doc/$KIVO_PACKAGE_NAME/copyright
-rw-r--r-- root/root /usr/share/icons/hicolor/scalable/apps/KivoNimboPair.svg
-rw-r--r-- root/root /usr/share/lintian/overrides/$KIVO_PACKAGE_NAME
-rw-r--r-- root/root /usr/share/man/man1/KivoNimboPair.1.gz
-rw-r--r-- root/root /usr/share/man/man1/kivoseltra-pair.1.gz
-rw-r--r-- root/root /usr/share/metainfo/example.kivo.KivoNimboPair.metainfo.xml
EOT
)
if [ "$listing" != "$expected" ]; then
    fail "the package's files differ from the installed layout:"
    diff <(echo "$expected") <(echo "$listing")
fi

# The binaries are stripped and hardened (PIE, full RELRO).
dir=$(mktemp -d)
trap 'rm -rf "$dir" "$dir.appstream"' EXIT
dpkg-deb -x "$deb" "$dir"
for bin in usr/bin/KivoNimboPair usr/libexec/KivoNimboPair/kivoseltra-pair; do
    info=$(file -b "$dir/$bin")
    grep -q 'stripped' <<<"$info" && ! grep -q 'not stripped' <<<"$info" || fail "$bin is not stripped: $info"
    grep -q 'pie executable' <<<"$info" || fail "$bin is not a PIE: $info"
    readelf -d "$dir/$bin" | grep -q 'BIND_NOW' || fail "$bin is not linked with -z now"
done
# What a software centre reads: the metadata with the desktop entry it launches.
if command -v appstreamcli >/dev/null; then
    appstreamcli validate-tree --no-net --no-color "$dir" >"$dir.appstream" 2>&1 ||
        { cat "$dir.appstream"; fail "appstreamcli validate-tree fails on the package's files"; }
    rm -f "$dir.appstream"
fi
if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$dir/usr/share/applications/KivoNimboPair.desktop" 2>&1)
    [ $? -eq 0 ] && [ -z "$out" ] || fail "desktop-file-validate: $out"
fi
echo "Size: $(stat -c %s "$deb") bytes, Installed-Size: $(field Installed-Size) KiB"
[ $status -eq 0 ] && echo "OK: $deb"
exit $status
