#!/usr/bin/env bash
# Installs the built package as a user does (apt-get install ./….deb, as root),
# runs the installed helper's offline self-test and the app's first window
# (offscreen), checks that the manual pages and the desktop database know the
# app, then removes the package and checks that nothing of it is left. Without
# root, or when the package is already installed on this machine (it is then
# left alone), the package is unpacked into a temporary root instead and run
# from there.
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

echo "== $app: the first window, offscreen"
# The window comes up and serves its socket, a second launch hands over to it
# and exits 0, and SIGTERM ends it through its quit path (exit status 143, not
# death by the signal), which runs only once the window is up.
mkdir -m 700 "$work/runtime" "$work/home"
if ! command -v python3 >/dev/null; then
    fail "python3 is needed to start the app (scripts/setup.sh installs it)"
elif ! env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" QT_QPA_PLATFORM=offscreen \
    python3 - "$app" <<'EOT'
import os, signal, subprocess, sys, time

app = sys.argv[1]
socket = os.path.join(os.environ["XDG_RUNTIME_DIR"], f"kivonimbo-pair-{os.getuid()}.sock")
first = subprocess.Popen([app], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
end = time.monotonic() + 60  # a safety net for slow machines, never a timing check
while not os.path.exists(socket) and first.poll() is None and time.monotonic() < end:
    time.sleep(0.05)
if not os.path.exists(socket):
    first.kill()
    print(f"the app did not come up (status {first.wait()}):\n{first.stderr.read()}")
    sys.exit(1)
second = subprocess.run([app], capture_output=True, text=True, timeout=60)
first.send_signal(signal.SIGTERM)
status = first.wait(60)
errors = []
if second.returncode != 0:
    errors.append(f"a second launch exited {second.returncode}: {second.stderr}")
if status != 143:
    errors.append(f"SIGTERM ended the app with status {status}, not 143: {first.stderr.read()}")
print("\n".join(errors) or "the window came up, took a second launch and quit on SIGTERM")
sys.exit(1 if errors else 0)
EOT
then
    fail "the app's first window"
fi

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
