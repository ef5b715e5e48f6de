#!/usr/bin/env bash
# Installs the built package as a user does (apt-get install ./….deb, as root),
# runs the installed helper's offline self-test, checks that the manual pages
# and the desktop database know the app, then removes the package and checks
# that nothing of it is left. Without root, or when the package is already
# installed on this machine (it is then left alone), the package is unpacked
# into a temporary root instead and run from there.
set -uo pipefail
deb=$(ls "$KIVO_DEB_DIR/${KIVO_PACKAGE_NAME}"_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || { echo "FAIL: no package in $KIVO_DEB_DIR"; exit 1; }
pkg=$KIVO_PACKAGE_NAME
status=0
fail() { echo "FAIL: $*"; status=1; }

work=$(mktemp -d)
chmod 700 "$work"
installed_by_us=false
apt_quiet=(-y -q -o DPkg::Lock::Timeout=300)
cleanup() {
    if $installed_by_us; then
        DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_quiet[@]}" "$pkg" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

is_installed() { dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; }

root=
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null && ! is_installed; then
    echo "== apt-get install $deb"
    installed_by_us=true
    DEBIAN_FRONTEND=noninteractive apt-get install "${apt_quiet[@]}" --no-install-recommends "$deb" \
        >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; echo "FAIL: apt-get install"; exit 1; }
    is_installed || { echo "FAIL: dpkg does not list $pkg as installed"; exit 1; }
else
    echo "== not root, or $pkg already installed here: unpacking into a temporary root"
    root=$work/root
    dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
fi
prefix=$root/usr
helper=$prefix/libexec/KivoNimboPair/kivoseltra-pair
app=$prefix/bin/KivoNimboPair

# Everything the binaries link is on the machine.
for bin in "$app" "$helper"; do
    [ -x "$bin" ] || { fail "$bin is missing"; continue; }
    missing=$(ldd "$bin" | grep 'not found')
    [ -z "$missing" ] || fail "$bin: $missing"
done

echo "== $helper --self-test-kivotazu-qr"
mkdir -m 700 "$work/tmp"
TMPDIR=$work/tmp "$helper" --self-test-kivotazu-qr >"$work/self-test.out" 2>"$work/self-test.err"
code=$?
[ $code -eq 0 ] || { fail "the self-test exited $code"; cat "$work/self-test.err"; }
# The payload holds synthetic credentials; it is checked, not printed.
payload=$(sed -n 's/^KIVOTAZU_QR_JSON=//p' "$work/self-test.out")
[ -n "$payload" ] || fail "the self-test printed no KIVOTAZU_QR_JSON= line"
if [ -n "$payload" ] && command -v python3 >/dev/null; then
    python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert isinstance(d, dict) and d' "$payload" 2>/dev/null ||
        fail "the payload is not a JSON object"
fi
leftover=$(ls -A "$work/tmp")
[ -z "$leftover" ] || fail "the self-test left files in TMPDIR: $leftover"

echo "== manual pages"
for page in kivoseltra-pair KivoNimboPair; do
    if [ -z "$root" ]; then
        where=$(man -w "$page" 2>/dev/null)
        [ "$where" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page gives '$where'"
    else
        where=$prefix/share/man/man1/$page.1.gz
    fi
    [ -f "$where" ] || continue
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$where" >"$work/page.txt" 2>"$work/page.err" ||
        fail "man -l $where failed"
    [ ! -s "$work/page.err" ] || { fail "man warns about $page:"; cat "$work/page.err"; }
    grep -q "$page" "$work/page.txt" || fail "the page of $page does not name it"
done

cache=/usr/share/applications/mimeinfo.cache
if [ -z "$root" ]; then
    # desktop-file-utils' trigger refreshed the desktop database.
    if command -v update-desktop-database >/dev/null; then
        for scheme in kivonimbo-pair kivotazu-pair; do
            grep -qE "^x-scheme-handler/$scheme=(.*;)?KivoNimboPair\.desktop;" "$cache" ||
                fail "$cache does not map x-scheme-handler/$scheme to the app"
        done
    fi

    echo "== apt-get purge $pkg"
    DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_quiet[@]}" "$pkg" >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log"; fail "apt-get purge"; }
    installed_by_us=false
    is_installed && fail "$pkg is still installed"
    for path in /usr/bin/KivoNimboPair /usr/libexec/KivoNimboPair /usr/share/applications/KivoNimboPair.desktop \
        /usr/share/man/man1/kivoseltra-pair.1.gz /usr/share/metainfo/example.kivo.KivoNimboPair.metainfo.xml \
        /usr/share/doc/"$pkg"; do
        [ ! -e "$path" ] || fail "$path is left after the removal"
    done
    if [ -f "$cache" ] && grep -q 'KivoNimboPair\.desktop' "$cache"; then
        fail "$cache still names the app after the removal"
    fi
fi
if [ $status -eq 0 ]; then
    if [ -z "$root" ]; then echo "OK: installed, ran and removed $deb"; else echo "OK: unpacked and ran $deb"; fi
fi
exit $status
