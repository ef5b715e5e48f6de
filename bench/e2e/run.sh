#!/usr/bin/env bash
# Whole-process figures of the demo flow (a benchmark, not a test): the real
# helper and app against kivo-ble-sim and kivo-cloud-sim, as scripts/demo.sh runs
# them, in a Release build (build-bench/).
#
#   bash bench/e2e/run.sh [RUNS]      RUNS rounds (default 5), then the summary
#
# Per round:
#  - helper peak resident memory (/usr/bin/time's maximum RSS of the helper
#    process) in the demo's cloud auto-pairing;              goal < 8 MiB
#  - pairing wall time, from "BLE central subscribed" to "BLE pairing
#    succeeded." (as read from the helper's output), against the pacing floor
#    0.05 s x (notifications after the first of each burst) + the 1.5 s step
#    after auth_ok;                                          goal < floor + 150 ms
#    Notifications are counted in a second run where the phone subscribes with
#    StartNotify, so that every notification is a PropertiesChanged signal that
#    dbus-monitor can see with its time and chunk header; a notification is
#    paced when it is not the first chunk of its message, or when it follows the
#    previous one after the 0.05 s pacing interval (a queued message).
#  - app cold start: exec to the window's first paint (offscreen), through
#    kivo-bench-app-start, which sets the app up as its entry point does;
#                                                            goal < 400 ms
#  - app peak resident memory in the whole flow through the window
#    (kivo-demo-app, offscreen);                             goal < 90 MiB
#
# KIVO_BENCH_KEEP=1 keeps the work folder (outputs, dbus-monitor log) for a look.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}

build=$PWD/build-bench
bin=$build/bin
helper=$build/libexec/KivoNimboPair/kivoseltra-pair
for tool in /usr/bin/time dbus-monitor; do
    command -v "$tool" >/dev/null || {
        echo "bench: $tool is missing; run scripts/setup.sh" >&2
        exit 1
    }
done

echo "== building (build-bench, Release)"
mkdir -p "$build"
{
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF \
        -DKIVO_BUILD_BENCH=ON &&
        cmake --build "$build" -j "$(nproc)" --target kivoseltra-pair kivo-ble-sim \
            kivo-cloud-sim kivo-demo-app kivo-bench-app-start
} >"$build/bench-build.log" 2>&1 || {
    tail -n 30 "$build/bench-build.log" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-bench.XXXXXX")
mkdir -m 700 "$work/tmp" "$work/runtime"
cloud_pid=
stop_cloud() {
    [ -n "$cloud_pid" ] || return 0
    kill -TERM "$cloud_pid" 2>/dev/null || true
    wait "$cloud_pid" 2>/dev/null || true
    cloud_pid=
}
cleanup() {
    stop_cloud
    rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KIVO_BENCH_KEEP:-}" ] && trap "stop_cloud; echo kept $work" EXIT
export TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/runtime

start_cloud() {
    "$bin/kivo-cloud-sim" --https --ca-out "$work/ca.pem" --max-seconds 300 \
        >"$work/cloud.out" 2>/dev/null &
    cloud_pid=$!
    for _ in $(seq 100); do
        grep -qx READY "$work/cloud.out" 2>/dev/null && break
        sleep 0.05
    done
    url=$(sed -n 's/^URL //p' "$work/cloud.out")
    link=$(sed -n 's/^LINK //p' "$work/cloud.out")
    code=$(sed 's/.*[?&]code=\([^&]*\).*/\1/' <<<"$link")
    secret=$(sed 's/.*[?&]secret=\([^&]*\).*/\1/' <<<"$link")
}

# Each line prefixed with the wall-clock time it was read at.
stamp() {
    local line
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}
# The time of the first line beginning with $2 in the stamped file $1.
time_of() {
    awk -v p="$2" 'index(substr($0, index($0, " ") + 1), p) == 1 { print $1; exit }' "$1"
}
millis() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }

sim=(--scenario provision --ready-timeout 60 --child-timeout 60 --expect-exit 0)

# One cloud auto-pairing with the helper in the terminal; $1: extra simulator
# options, $2: a wrapper command for the helper. Writes the stamped output.
pair_once() {
    local out=$1 extra=$2
    shift 2
    start_cloud
    printf %s "$secret" |
        env CURL_CA_BUNDLE="$work/ca.pem" KIVO_API_BASE="$url" \
            timeout -k 5 120 "$bin/kivo-ble-sim" "${sim[@]}" $extra -- \
            "$@" "$helper" --cloud-url "$url" --pair-code "$code" --pair-secret-file - 2>&1 |
        stamp >"$out"
    local status=${PIPESTATUS[1]}
    stop_cloud
    if [ "$status" -ne 0 ]; then
        cat "$out" >&2
        echo "bench: the pairing failed (status $status)" >&2
        exit 1
    fi
}

# The notifications dbus-monitor saw: "time index total" per notification.
notifications() {
    awk '
        /^signal / {
            t = ""; inb = 0
            if ($0 ~ /member=PropertiesChanged/) { match($0, /time=[0-9.]+/); t = substr($0, RSTART + 5, RLENGTH - 5) }
            next
        }
        t != "" && /array of bytes \[/ {
            inb = 1; sub(/.*array of bytes \[/, "")
            if (NF >= 3) { print t, $2, $3; t = ""; inb = 0 }
            next
        }
        inb && t != "" { print t, $2, $3; t = ""; inb = 0 }' "$1"
}

monitor='dbus-monitor --address "$DBUS_SYSTEM_BUS_ADDRESS" "type=signal,member=PropertiesChanged" >"$MONITOR_OUT" 2>/dev/null &
m=$!; sleep 0.3; "$@"; s=$?; sleep 0.1; kill $m; wait $m 2>/dev/null; exit $s'

export MONITOR_OUT=$work/monitor.txt
# Runs the helper and samples its memory (KiB) every 10 ms: the peaks of its
# private pages and of its proportional share, written to $SAMPLES_OUT.
sampler='"$@" <&0 &
p=$!; private=0; pss=0
while kill -0 $p 2>/dev/null; do
    c=0; d=0; s=0
    while read -r k v _; do
        case $k in Private_Clean:) c=$v ;; Private_Dirty:) d=$v ;; Pss:) s=$v ;; esac
    done </proc/$p/smaps_rollup 2>/dev/null
    [ $((c + d)) -gt $private ] && private=$((c + d))
    [ $s -gt $pss ] && pss=$s
    sleep 0.01
done
wait $p; status=$?
echo "$private $pss" >"$SAMPLES_OUT"
exit $status'
export SAMPLES_OUT=$work/samples.txt
results=$work/results
: >"$results"
for round in $(seq "$runs"); do
    # 1. The demo flow: acquired notifications, the helper's peak memory.
    pair_once "$work/acquire.txt" "" /usr/bin/time -f '%M' -o "$work/helper.rss" \
        /bin/bash -c "$sampler" sampler
    helper_kb=$(tail -n 1 "$work/helper.rss")
    read -r private_kb pss_kb <"$SAMPLES_OUT"
    wall_acquire=$(millis "$(time_of "$work/acquire.txt" "BLE central subscribed")" \
        "$(time_of "$work/acquire.txt" "BLE pairing succeeded.")")

    # 2. The same with StartNotify, every notification seen on the bus.
    pair_once "$work/start.txt" "--notify start" \
        /bin/sh -c "$monitor" sh
    notifications "$work/monitor.txt" >"$work/notes.txt"
    # Paced: not the first chunk of its message, or sent one pacing interval
    # after the previous notification (a message queued behind another).
    # "early": paced and sent before the 1.5 s step began (the step ends with the
    # "succeeded" line), the part of the pacing that the step does not overlap.
    succeeded_start=$(time_of "$work/start.txt" "BLE pairing succeeded.")
    read -r total paced early < <(awk -v step="$succeeded_start" '
        { t = $1 }
        NR > 1 && ($2 != "00" || (t - prev >= 0.049 && t - prev <= 0.070)) {
            paced++
            if (t < step - 1.5) early++
        }
        { prev = t }
        END { print NR, paced + 0, early + 0 }' "$work/notes.txt")
    floor=$((paced * 50 + 1500))
    floor_early=$((early * 50 + 1500))
    wall_start=$(millis "$(time_of "$work/start.txt" "BLE central subscribed")" "$succeeded_start")

    # 3. The app's cold start to its first paint.
    t0=$EPOCHREALTIME
    start_ms=$(KIVO_BENCH_T0=$t0 QT_QPA_PLATFORM=offscreen \
        timeout 60 "$build/bench/kivo-bench-app-start" 2>/dev/null |
        sed -n 's/^first_paint_ms_from_exec //p')

    # 4. The whole flow through the window: the app's peak memory.
    start_cloud
    env CURL_CA_BUNDLE="$work/ca.pem" KIVO_API_BASE="$url" QT_QPA_PLATFORM=offscreen \
        timeout -k 5 120 "$bin/kivo-ble-sim" "${sim[@]}" -- \
        /usr/bin/time -f '%M' -o "$work/app.rss" \
        "$bin/kivo-demo-app" --out "$work/shots" --timeout 100 "$link" >"$work/app.txt" 2>&1 || {
        cat "$work/app.txt" >&2
        echo "bench: the app flow failed" >&2
        exit 1
    }
    stop_cloud
    app_kb=$(tail -n 1 "$work/app.rss")

    # columns: 1 round, 2 helper RSS, 3 private, 4 PSS, 5 wall (acquire),
    # 6 wall (start), 7 notifications, 8 paced, 9 floor, 10 floor without the
    # overlap, 11 app start, 12 app RSS
    echo "$round $helper_kb $private_kb $pss_kb $wall_acquire $wall_start $total $paced $floor" \
        "$floor_early $start_ms $app_kb" >>"$results"
    echo "round $round: helper $helper_kb KiB (private $private_kb, PSS $pss_kb);" \
        "pairing $wall_acquire ms (StartNotify $wall_start ms; $total notifications, $paced paced," \
        "floor $floor ms, $floor_early ms without the overlap); app start $start_ms ms," \
        "app $app_kb KiB"
done

echo
echo "== summary over $runs rounds (median / worst)"
column_stat() {  # column number: median and maximum
    awk -v c="$1" '{ print $c }' "$results" | sort -g |
        awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%g %g\n", m, v[NR] }'
}
row() {  # label column goal-text [limit]
    local med worst verdict=
    read -r med worst < <(column_stat "$2")
    if [ -n "${4:-}" ]; then
        verdict=$(awk -v v="$worst" -v g="$4" 'BEGIN { print (v < g) ? "(met)" : "(NOT met)" }')
    fi
    printf '%-46s %9s %9s   %s %s\n' "$1" "$med" "$worst" "$3" "$verdict"
}
# Above the floor: the worse of the two runs of each round.
awk '{ a = $5 - $9; b = $6 - $9; c = $5 - $10; d = $6 - $10
       print (a > b ? a : b), (c > d ? c : d) }' "$results" >"$work/over.txt"
over=$(sort -g "$work/over.txt" | tail -n 1 | cut -d' ' -f1)
over_early=$(awk '{ print $2 }' "$work/over.txt" | sort -g | tail -n 1)
printf '%-46s %9s %9s   %s\n' "figure" "median" "worst" "goal"
row "helper peak RSS (KiB)" 2 "< 8192 KiB" 8192
row "  of it private to the helper (KiB)" 3 ""
row "  proportional share, PSS (KiB)" 4 ""
row "pairing wall time, AcquireNotify (ms)" 5 ""
row "pairing wall time, StartNotify (ms)" 6 ""
row "notifications" 7 ""
row "paced notifications" 8 ""
row "pacing floor: 50 ms x paced + 1500 ms" 9 ""
row "floor without pacing the step overlaps (ms)" 10 ""
printf '%-46s %9s %9s   %s %s\n' "wall time above the floor, worst (ms)" "" "$over" "< 150 ms" \
    "$(awk -v v="$over" 'BEGIN { print (v < 150) ? "(met)" : "(NOT met)" }')"
printf '%-46s %9s %9s\n' "  above the floor without the overlap (ms)" "" "$over_early"
row "app cold start to first paint (ms)" 11 "< 400 ms" 400
row "app peak RSS in the flow (KiB)" 12 "< 92160 KiB" 92160
