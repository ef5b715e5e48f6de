#!/usr/bin/env bash
# The demo: a complete cloud auto-pairing on a machine without Bluetooth.
# kivo-cloud-sim plays the KivoNimbo backend (HTTPS on 127.0.0.1 with a CA it
# generates), kivo-ble-sim plays bluetoothd and the phone on a private D-Bus;
# the helper and the app are the real programs.
#
#   bash scripts/demo.sh          the helper in the terminal, as a user runs it
#   bash scripts/demo.sh app      the same through the desktop app's window (Xvfb),
#                                 with a PNG of the window at every stage
#   bash scripts/demo.sh qr       QR handoff through the window, ending with the QR
#                                 card; the code is decoded back with zbarimg
#
# Options: --quiet hides the simulators' lines; --no-setup skips the package
# installation (scripts/setup.sh). Builds into build-demo/ (Release); pictures
# go to build-demo/demo-shots/<mode>/. Every step is bounded in time, every
# process it starts is ended by its PID, and its temporary files are removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=cli
quiet=false
setup=true
for arg in "$@"; do
    case "$arg" in
        cli | app | qr) mode=$arg ;;
        --quiet) quiet=true ;;
        --no-setup) setup=false ;;
        -h | --help)
            sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "demo.sh: unknown argument $arg (modes: cli, app, qr; --quiet, --no-setup)" >&2
            exit 2
            ;;
    esac
done

bold=$'\e[1m' dim=$'\e[2m' green=$'\e[32m' red=$'\e[31m' reset=$'\e[0m'
if [ ! -t 1 ]; then bold= dim= green= red= reset=; fi
say() { printf '%s==> %s%s\n' "$bold" "$*" "$reset"; }

build=$root/build-demo
bin=$build/bin
helper=$build/libexec/KivoNimboPair/kivoseltra-pair
shots=$build/demo-shots/$mode

# --- install and build --------------------------------------------------------
if $setup; then
    say "Installing the Debian packages the project needs (scripts/setup.sh)"
    bash scripts/setup.sh
fi

targets=(kivoseltra-pair kivo-ble-sim kivo-cloud-sim)
[ "$mode" = cli ] || targets+=(kivo-demo-app)
say "Building ${targets[*]} (build-demo, Release)"
mkdir -p "$build"
if ! {
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=OFF &&
        cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
} >"$build/demo-build.log" 2>&1; then
    tail -n 30 "$build/demo-build.log" >&2
    echo "${red}build failed; the whole log is in $build/demo-build.log$reset" >&2
    exit 1
fi

# --- a private work folder; everything started is ended on exit ------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-demo.XXXXXX")
chmod 700 "$work"
mkdir -m 700 "$work/tmp" "$work/runtime"
cloud_pid=

stop_pid() {  # PID: SIGTERM, a few seconds' grace, then SIGKILL
    local pid=$1
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    [ -n "$cloud_pid" ] && stop_pid "$cloud_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Every child keeps its temporary files (the helper's state directory, the
# simulators' private folders, Xvfb's authority file) inside the work folder.
export TMPDIR=$work/tmp
export XDG_RUNTIME_DIR=$work/runtime

# Lines of the simulators, set apart from what the helper and the app print.
show() {
    local line
    while IFS= read -r line; do
        case "$line" in
            ble-sim:*)
                $quiet || printf '%s    [sim] %s%s\n' "$dim" "${line#ble-sim: }" "$reset"
                ;;
            *) printf '%s%s\n' "${1:-}" "$line" ;;
        esac
    done
}

random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# --- the backend ------------------------------------------------------------------
access_token=demo-access-$(random_hex 12)
refresh_token=demo-refresh-$(random_hex 12)
sdk_token=kbst_demo$(random_hex 16)

say "Starting kivo-cloud-sim (the KivoNimbo backend) on 127.0.0.1"
"$bin/kivo-cloud-sim" --https --ca-out "$work/ca.pem" --summary --max-seconds 300 \
    --access-token "$access_token" --sdk-token "$sdk_token" \
    >"$work/cloud.out" 2>"$work/cloud.err" &
cloud_pid=$!
for _ in $(seq 100); do
    grep -qx READY "$work/cloud.out" 2>/dev/null && break
    kill -0 "$cloud_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -qx READY "$work/cloud.out"; then
    cat "$work/cloud.err" >&2
    echo "${red}kivo-cloud-sim did not start$reset" >&2
    exit 1
fi
url=$(sed -n 's/^URL //p' "$work/cloud.out")
link=$(sed -n 's/^LINK //p' "$work/cloud.out")
query=${link#*\?}
code= secret=
IFS='&' read -r -a items <<<"$query"
for item in "${items[@]}"; do
    case "$item" in
        code=*) code=${item#code=} ;;
        secret=*) secret=${item#secret=} ;;
    esac
done
echo "    backend: $url"
[ "$mode" = qr ] || echo "    pairing link: ${link%%secret=*}secret=[hidden]"

$quiet || echo "    ${dim}lines marked [sim] come from kivo-ble-sim: bluetoothd and the phone$reset"
sim_env=(CURL_CA_BUNDLE="$work/ca.pem" KIVO_API_BASE="$url")
sim_args=(--scenario provision --access-token "$access_token" --refresh-token "$refresh_token"
    --ready-timeout 60 --child-timeout 60 --expect-exit 0)

# --- the run ----------------------------------------------------------------------
status=0
case "$mode" in
    cli)
        say "Running the helper under kivo-ble-sim (bluetoothd and a phone on a private bus)"
        echo "    \$ kivoseltra-pair --cloud-url $url --pair-code $code --pair-secret-file -"
        echo "      (the pair secret arrives on standard input, never on the command line)"
        echo
        set +e
        printf %s "$secret" |
            env "${sim_env[@]}" timeout --foreground -k 10 150 "$bin/kivo-ble-sim" "${sim_args[@]}" -- \
                "$helper" --cloud-url "$url" --pair-code "$code" --pair-secret-file - 2>&1 |
            show "    "
        status=${PIPESTATUS[1]}
        set -e
        ;;
    app | qr)
        rm -rf "$shots"
        mkdir -p "$shots"
        if [ "$mode" = app ]; then
            open=$link
            say "Opening the pairing link in the desktop app (Xvfb), the phone played by kivo-ble-sim"
        else
            open="kivotazu-pair://pair?sdk_token=$sdk_token"
            say "Opening a QR handoff link (kivotazu-pair://pair?sdk_token=[hidden]) in the desktop app (Xvfb)"
        fi
        echo
        set +e
        env "${sim_env[@]}" xvfb-run -a -s "-screen 0 1024x768x24" \
            timeout --foreground -k 10 150 "$bin/kivo-ble-sim" "${sim_args[@]}" -- \
            "$bin/kivo-demo-app" --out "$shots" --timeout 120 --qr-digest "$work/qr.sha256" \
            "$open" 2>&1 </dev/null | show "    [app] "
        status=${PIPESTATUS[0]}
        set -e
        ;;
esac
echo

if [ "$mode" = qr ] && [ "$status" -eq 0 ]; then
    card=$(ls "$shots"/*-kivoTazuReady.png)
    # The decoded text carries the credentials: it goes straight into the hash.
    decoded=$(zbarimg --raw -q -Sbinary "$card" 2>/dev/null | sha256sum | cut -d' ' -f1)
    if [ "$decoded" = "$(cat "$work/qr.sha256")" ]; then
        echo "${green}QR card: zbarimg decodes the code in $card back to the helper's payload: matched$reset"
    else
        echo "${red}QR card: the code in $card does not decode to the helper's payload$reset"
        status=1
    fi
    echo "    (the picture holds the simulated credentials as a QR code)"
    echo
fi

# --- what the backend received ------------------------------------------------------
stop_pid "$cloud_pid"
cloud_pid=
say "What kivo-cloud-sim received (secrets redacted by the simulator)"
sed -n 's/^SUMMARY /    /p' "$work/cloud.out"
echo

if [ "$mode" != cli ]; then
    echo "Pictures of the window at every stage: $shots/"
fi
if [ "$status" -eq 0 ]; then
    if [ "$mode" = qr ]; then
        echo "${green}${bold}Demo finished: paired, and the QR card is shown.$reset"
    else
        echo "${green}${bold}Demo finished: paired and submitted to the backend.$reset"
    fi
else
    echo "${red}${bold}Demo failed (status $status).$reset"
fi
exit "$status"
