#!/usr/bin/env bash
# xdg_open_test.sh BLE_SIM CLOUD_SIM: links from a browser reach the installed
# app. The built package is unpacked into a private prefix that is the only data
# directory of a fresh XDG environment, registered with update-desktop-database
# and xdg-mime, and opened with xdg-open under Xvfb, as a browser does:
#
#  1. a kivonimbo-pair:// link starts the installed app, which returns at once
#     (xdg-open with it: no process shows the secret a second later) and leaves
#     its window to a child, which starts the installed helper; the helper
#     advertises on kivo-ble-sim (the app's waiting stage), the simulated phone
#     pairs, and kivo-cloud-sim receives the submission;
#  2. a kivotazu-pair:// link is handed to the running app (the second launch
#     exits at once), whose new helper pairs again; the QR code on the screen
#     decodes to the credentials the phone provisioned.
#
# Every process it starts is ended by its PID; its files stay in one private
# folder that it removes. Exit 77 (skipped) when a tool is missing.
set -uo pipefail
ble_sim=$1
cloud_sim=$2
deb=$(ls "$KIVO_DEB_DIR/${KIVO_PACKAGE_NAME}"_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || { echo "FAIL: no package in $KIVO_DEB_DIR"; exit 1; }
for tool in Xvfb xdg-open xdg-mime update-desktop-database dbus-daemon xwd zbarimg; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-xdg-open.XXXXXX")
chmod 700 "$work"
pids=()
stop_pid() {  # PID: SIGTERM, a few seconds' grace, then SIGKILL
    local pid=$1
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}
app_pid=
cleanup() {
    local pid
    [ -n "$app_pid" ] && stop_pid "$app_pid"
    for pid in "${helpers[@]}"; do stop_pid "$pid"; done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
    rm -rf "$work"
}
helpers=()
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- ${log##*/}"; tail -n 40 "$log"; }
    done
    exit 1
}
# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local end=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $end ] || fail "timed out waiting for $what"
        sleep 0.2
    done
}

# PIDs of this user's processes running the executable PATH. Only processes
# of that name are looked at: a walk of all of /proc is slow under load.
pids_of() {
    local pid name
    name=$(basename "$1")
    for pid in $(pgrep -x "${name:0:15}"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$1" ] && echo "$pid"
    done
}
cmdline_of() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null; }

# --- the installed tree and a fresh XDG environment ---------------------------------
dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
prefix=$(realpath "$work/root/usr")
app=$prefix/bin/KivoNimboPair
helper=$prefix/libexec/KivoNimboPair/kivoseltra-pair
mkdir -m 700 "$work/home" "$work/runtime" "$work/tmp"
export HOME=$work/home
export XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_DIRS=$prefix/share XDG_CONFIG_DIRS=$work/etc-xdg
export XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/tmp
export XDG_CURRENT_DESKTOP=X-Generic
unset DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID MATE_DESKTOP_SESSION_ID BROWSER
# No session bus: nothing may autolaunch one that outlives the test.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus
unset QT_QPA_PLATFORM KIVO_SDK_TOKEN KIVOBRICK_SDK_TOKEN
export PATH=$prefix/bin:$PATH
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"

update-desktop-database "$prefix/share/applications" || fail "update-desktop-database"
for scheme in kivonimbo-pair kivotazu-pair; do
    grep -qE "^x-scheme-handler/$scheme=(.*;)?KivoNimboPair\.desktop;" "$prefix/share/applications/mimeinfo.cache" ||
        fail "the desktop database does not map $scheme to the app"
    xdg-mime default KivoNimboPair.desktop "x-scheme-handler/$scheme" || fail "xdg-mime default"
    [ "$(xdg-mime query default "x-scheme-handler/$scheme")" = KivoNimboPair.desktop ] ||
        fail "xdg-mime does not name the app for $scheme"
done

# --- the display, the buses and the backend ----------------------------------------
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 30 "Xvfb" test -s "$work/display"
export DISPLAY=:$(head -n 1 "$work/display")

cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/bus-address" 2>"$work/dbus.log" &
pids+=($!)
wait_for 30 "dbus-daemon" test -s "$work/bus-address"
export DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$work/bus-address")

random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
access_token=xdg-access-$(random_hex 12)
refresh_token=xdg-refresh-$(random_hex 12)
sdk_token=kbst_xdg$(random_hex 16)
"$cloud_sim" --https --ca-out "$work/ca.pem" --record "$work/cloud-record.jsonl" --max-seconds 500 \
    --access-token "$access_token" --sdk-token "$sdk_token" >"$work/cloud.out" 2>"$work/cloud.log" &
pids+=($!)
wait_for 30 "kivo-cloud-sim" grep -qx READY "$work/cloud.out"
url=$(sed -n 's/^URL //p' "$work/cloud.out")
link=$(sed -n 's/^LINK //p' "$work/cloud.out")
case "$link" in kivonimbo-pair://*) ;; *) fail "kivo-cloud-sim gave no pairing link" ;; esac
export CURL_CA_BUNDLE=$work/ca.pem KIVO_API_BASE=$url

# start_phone NAME: kivo-ble-sim plays bluetoothd and a phone that pairs and
# provisions once something advertises; it owns org.bluez until then.
start_phone() {
    "$ble_sim" --bus "$DBUS_SYSTEM_BUS_ADDRESS" --scenario provision --wait-seconds 3 \
        --access-token "$access_token" --refresh-token "$refresh_token" \
        --ready-timeout 120 >"$work/$1.log" 2>&1 &
    phone_pid=$!
    pids+=($phone_pid)
    wait_for 30 "kivo-ble-sim to own org.bluez" grep -q 'org.bluez adapter=' "$work/$1.log"
}
# the_helper LOG OPTION: waits until the installed helper advertises, then checks
# that it is the app's child, started with OPTION and without the secret.
# The app's children are looked up directly and from the start: a walk of all of
# /proc is slow under load, and the simulated phone may finish the pairing first.
helper_child() {
    local pid
    for pid in $(pgrep -P "$app_pid"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$helper" ] && helper_pid=$pid && return 0
    done
    return 1
}
the_helper() {
    wait_for 120 "an installed helper as a child of the app" helper_child
    helpers+=("$helper_pid")
    local cmd
    cmd=$(cmdline_of "$helper_pid")
    grep -q -- "$2" <<<"$cmd" || fail "the helper was started without $2"
    grep -qF -- "$secret" <<<"$cmd" && fail "the pair secret is on the helper's command line"
    wait_for 120 "the helper to advertise" grep -q '^ble-sim: advertising ' "$work/$1.log"
}
secret=$(sed -n 's/.*[?&]secret=\([^&]*\).*/\1/p' <<<"$link")
[ -n "$secret" ] || fail "the pairing link has no secret"
printf '%s\n' "$secret" >"$work/secret.pattern"

# Every process whose command line or environment (where readable) holds the
# secret; one grep for all of them, so that the look is quick under load. The
# secret comes from a file: on grep's own command line it would find itself.
secret_holders() {
    local file pid
    for file in $(grep -laFf "$work/secret.pattern" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null); do
        pid=${file#/proc/}
        pid=${pid%%/*}
        echo "$pid: $(cmdline_of "$pid" | sed "s/$secret/[the secret]/g")"
    done
}
# The app's window: the installed app that leads a session of its own (the
# launched process that forked it has no session of its own, and is gone).
window_of_app() {
    local pid
    for pid in $(pids_of "$app"); do
        [ "$(awk '{ sub(/^.*\) /, ""); print $4 }' "/proc/$pid/stat" 2>/dev/null)" = "$pid" ] && echo "$pid"
    done
}

# --- 1. the cloud link starts the installed app -------------------------------------
start_phone phone-cloud
cloud_phone=$phone_pid
xdg-open "$link" >"$work/app.log" 2>&1 &
xdg_pid=$!
pids+=($xdg_pid)
# xdg-open's generic path waits for the program it started, and its command line
# holds the link: the launched app must return at once and leave the window to
# its child. One second after the launch no process may show the secret. Looked
# at aside, while the test finds the app and its helper before the simulated
# phone is done.
(
    sleep 1
    kill -0 "$xdg_pid" 2>/dev/null && echo "xdg-open still runs" >"$work/one-second.txt"
    secret_holders >>"$work/one-second.txt"
) &
one_second=$!
one_second_failed() {
    [ -s "$work/one-second.txt" ] && ! kill -0 "$one_second" 2>/dev/null &&
        fail "one second after xdg-open, the secret is still readable: $(cat "$work/one-second.txt")"
}
app_runs() { [ -n "$(window_of_app)" ] || { one_second_failed; false; }; }
wait_for 60 "the installed app's window to start" app_runs
app_pid=$(window_of_app)
helper_pid=
the_helper phone-cloud --cloud-url
echo "ok: the link started the installed app (pid $app_pid) and its helper, which advertises"
wait "$one_second"
one_second_failed
wait "$xdg_pid" || fail "xdg-open failed"
[ "$(pids_of "$app")" = "$app_pid" ] || fail "more than the app's window runs: $(pids_of "$app")"
echo "ok: xdg-open returned within a second of the launch; no process showed the secret then"

wait "$cloud_phone"
code=$?
[ $code -eq 0 ] || fail "the simulated phone's cloud pairing failed ($code)"
wait_for 60 "the submission" grep -q '/api/kivo/pair/submit' "$work/cloud-record.jsonl"
wait_for 60 "the cloud helper to finish" test ! -d "/proc/$helper_pid"
echo "ok: paired through the link; the backend received the submission"

# --- 2. a second link goes to the running app ---------------------------------------
start_phone phone-qr
qr_phone=$phone_pid
timeout 60 xdg-open "kivotazu-pair://pair?sdk_token=$sdk_token" >"$work/second.log" 2>&1
code=$?
[ $code -eq 0 ] || fail "the second xdg-open exited $code"
kill -0 "$app_pid" 2>/dev/null || fail "the first app is gone"
[ "$(pids_of "$app")" = "$app_pid" ] || fail "a second app still runs: $(pids_of "$app")"
helper_pid=
the_helper phone-qr --kivotazu-qr
echo "ok: the second link was handed to the running app, which started a QR handoff"

wait "$qr_phone"
code=$?
[ $code -eq 0 ] || fail "the simulated phone's QR pairing failed ($code)"
wait_for 60 "the QR helper to finish" test ! -d "/proc/$helper_pid"
# The QR card on the screen carries what the phone provisioned; the decoded text
# holds credentials, so it is only searched, never printed.
shown() {
    xwd -root -silent >"$work/screen.xwd" 2>/dev/null &&
        zbarimg -q --raw "$work/screen.xwd" 2>/dev/null >"$work/qr.txt" &&
        grep -qF "$access_token" "$work/qr.txt" && grep -qF "$refresh_token" "$work/qr.txt"
}
wait_for 60 "the QR card to show the provisioned credentials" shown
rm -f "$work/qr.txt" "$work/screen.xwd"
echo "ok: the window shows the QR code of the provisioned credentials"
# Both helpers wiped their private state directories on the way out.
left=$(find "$TMPDIR" -maxdepth 1 -name 'kivonimbo-pair-*')
[ -z "$left" ] || fail "a helper left its state directory: $left"
echo "OK: both links reached the installed app through xdg-open"
