#!/usr/bin/env bash
# Records the helper transcripts in this folder: the real helper's merged
# output (standard output and standard error, as the app reads them) from runs
# against kivo-cloud-sim and kivo-ble-sim. The exit status of each run is noted
# in the test table that reads the file, not in the file.
#   tests/app/data/record.sh [BUILD_DIR]      (default: build)
# Every credential is a fixed simulated value; no secret of a real account.
set -euo pipefail
cd "$(dirname "$0")"
build=$(cd "../../../${1:-build}" && pwd)
bin=$build/bin
helper=$build/libexec/KivoNimboPair/kivoseltra-pair

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-record.XXXXXX")
chmod 700 "$work"
cloud_pid=
stop_cloud() {
    if [ -n "$cloud_pid" ]; then
        kill -TERM "$cloud_pid" 2>/dev/null || true
        wait "$cloud_pid" 2>/dev/null || true
        cloud_pid=
    fi
}
trap 'stop_cloud; rm -rf "$work"' EXIT

code=REC0RD12
secret=recorded-pair-secret-0123456789
sdk_token=kbst_recordedSdkToken0123456789
access_token=sim-access-token-recorded
refresh_token=sim-refresh-token-recorded

start_cloud() {  # extra kivo-cloud-sim options
    stop_cloud
    : >"$work/cloud.out"
    "$bin/kivo-cloud-sim" --https --ca-out "$work/ca.pem" --max-seconds 120 \
        --pair-code "$code" --pair-secret "$secret" --sdk-token "$sdk_token" \
        --access-token "$access_token" "$@" >"$work/cloud.out" 2>"$work/cloud.err" &
    cloud_pid=$!
    for _ in $(seq 100); do
        grep -qx READY "$work/cloud.out" && break
        sleep 0.1
    done
    grep -qx READY "$work/cloud.out" || {
        cat "$work/cloud.err" >&2
        exit 1
    }
    url=$(sed -n 's/^URL //p' "$work/cloud.out")
}

# record FILE INPUT [ble-sim options] -- helper arguments
record() {
    local file=$1 input=$2
    shift 2
    local sim=()
    while [ "$1" != -- ]; do
        sim+=("$1")
        shift
    done
    shift
    local status=0
    printf %s "$input" |
        env CURL_CA_BUNDLE="$work/ca.pem" KIVO_API_BASE="$url" TMPDIR="$work" \
            timeout -k 5 150 "$bin/kivo-ble-sim" --ready-timeout 60 --child-timeout 60 \
            --access-token "$access_token" --refresh-token "$refresh_token" "${sim[@]}" -- \
            "$helper" "$@" >"$work/run.out" 2>&1 || status=$?
    # The simulator's own lines are not the helper's.
    grep -v '^ble-sim:' "$work/run.out" >"$file" || true
    echo "$file: $(sed -n 's/^ble-sim: command exited with //p' "$work/run.out")" \
        "(kivo-ble-sim: $status)"
}

qr=(--kivotazu-qr --sdk-token-file -)
cloud_args() { printf '%s\n' --cloud-url "$url" --pair-code "$code" --pair-secret-file -; }

start_cloud
mapfile -t args < <(cloud_args)
record cloud_paired.out "$secret" --scenario provision --expect-exit 0 -- "${args[@]}"
record cloud_waited_20s.out "$secret" --scenario provision --wait-seconds 22 --expect-exit 0 \
    -- "${args[@]}"
record cloud_powered_off.out "$secret" --adapter off --scenario none -- "${args[@]}"
record qr_ready.out "$sdk_token" --scenario provision --expect-exit 0 -- "${qr[@]}"
record qr_powered_off.out "$sdk_token" --adapter off --scenario none -- "${qr[@]}"
record qr_phone_left.out "$sdk_token" --scenario disconnect -- "${qr[@]}"
start_cloud --submit-error invalid_pair_code --submit-status 400
mapfile -t args < <(cloud_args)
record cloud_submit_refused.out "$secret" --scenario provision -- "${args[@]}"
start_cloud --token-check-401
record qr_token_refused.out "$sdk_token" --scenario provision -- "${qr[@]}"
start_cloud --ticket-error expired_pair_code --ticket-status 410
mapfile -t args < <(cloud_args)
record cloud_ticket_refused.out "$secret" --scenario none -- "${args[@]}"
