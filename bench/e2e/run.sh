#!/usr/bin/env bash
# Whole-process figures of the product (a benchmark, not a test): the real
# helper and app against kivo-ble-sim and kivo-cloud-sim, as scripts/demo.sh runs
# them, in a Release build of the benchmarks alone (build-bench/, tests off).
#
#   bash bench/e2e/run.sh [ROUNDS]     ROUNDS rounds (default 5), then the summary
#
# Per round:
#  - the helper's memory in four runs: --help, the QR self-test, the cloud
#    self-test (plain HTTP on loopback, as it requires) and a whole cloud
#    auto-pairing. kivo-bench-mem samples /proc/<pid>/smaps_rollup every 2 ms
#    and at the exit stop: peak RSS (every resident page, most of them shared,
#    clean library pages), PSS (shared pages divided among the processes that
#    map them) and private pages (clean and dirty; the dirty ones are the part
#    no other process can ever share). Goals through a pairing: private
#    <= 4 MiB and PSS <= 5 MiB.
#    The helper trusts the system's CA bundle with the simulator's CA added, so
#    that its HTTPS requests load what they load in use.
#    (KIVO_BENCH_TRUST=sim: the simulator's CA alone.)
#  - the pairing's wall time, from "BLE central subscribed" to "BLE pairing
#    succeeded." as read from the helper's output, at the phone's MTU 185
#    (maximum update length 182) and 23 (length 20), against the critical-path
#    floor: the simulated time of the same pairing in virtual time
#    (bench_ble_pairing: pacing and the 1.5 s step, nothing else) with the
#    token check taking the time measured with the helper's HTTP client against
#    the same kivo-cloud-sim (kivo-bench-token-check). Where pacing goes on
#    during the check (at length 20) the check adds nothing. Goal: wall <= 1.02 x
#    floor.
#  - the app's start, exec to the window's first paint (offscreen), and its peak
#    RSS then, against the Qt floor: one empty Qt Widgets window of the same
#    size that quits at its first paint (kivo-bench-qt-floor). Three of each,
#    interleaved; the round's figure is the ratio of the medians. Goals: start
#    <= 2 x and RSS <= 1.25 x the floor's.
#  - the app's peak RSS through the whole flow in its window (kivo-demo-app).
#
# KIVO_BENCH_KEEP=1 keeps the work folder (outputs, smaps at exit) for a look.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}

build=$PWD/build-bench
bin=$build/bin
bench=$build/bench
helper=$build/libexec/KivoNimboPair/kivoseltra-pair
[ -x /usr/bin/time ] || {
    echo "bench: /usr/bin/time is missing; run scripts/setup.sh" >&2
    exit 1
}

echo "== building (build-bench, Release, tests off)"
mkdir -p "$build"
{
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF \
        -DKIVO_BUILD_BENCH=ON &&
        cmake --build "$build" -j "$(nproc)" --target kivoseltra-pair kivo-ble-sim \
            kivo-cloud-sim kivo-demo-app kivo-bench-app-start kivo-bench-qt-floor \
            kivo-bench-mem kivo-bench-token-check bench_ble_pairing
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

# The ticket's SDK token, the same in the real and the virtual pairing (its
# length decides how many notifications "pairing_confirmed" takes).
sdk_token=kbst_sim$(head -c 64 /dev/urandom | base64 -w 0 | tr -dc 'A-Za-z0-9' | cut -c 1-32)

# $1: "--https" or nothing.
start_cloud() {
    local transport=()
    [ "${1:-}" = --https ] && transport=(--https --ca-out "$work/ca.pem")
    "$bin/kivo-cloud-sim" "${transport[@]}" --sdk-token "$sdk_token" --max-seconds 300 \
        >"$work/cloud.out" 2>/dev/null &
    cloud_pid=$!
    for _ in $(seq 200); do
        grep -qx READY "$work/cloud.out" 2>/dev/null && break
        sleep 0.05
    done
    url=$(sed -n 's/^URL //p' "$work/cloud.out")
    link=$(sed -n 's/^LINK //p' "$work/cloud.out")
    code=$(sed 's/.*[?&]code=\([^&]*\).*/\1/' <<<"$link")
    secret=$(sed 's/.*[?&]secret=\([^&]*\).*/\1/' <<<"$link")
    [ -n "$url" ] || {
        echo "bench: kivo-cloud-sim did not start" >&2
        exit 1
    }
}

# What the helper trusts: the system's CA bundle, as libcurl loads it by default
# (its size is much of the memory and time of an HTTPS request), plus the
# simulator's CA.
# KIVO_BENCH_TRUST=sim: the simulator's CA alone.
system_bundle=/etc/ssl/certs/ca-certificates.crt
trust_bundle() {
    if [ "${KIVO_BENCH_TRUST:-system}" != sim ] && [ -r "$system_bundle" ]; then
        cat "$system_bundle" "$work/ca.pem" >"$work/bundle.pem"
    else
        cp "$work/ca.pem" "$work/bundle.pem"
    fi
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
millis() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# "rss pss private private_dirty" (KiB) from a kivo-bench-mem output file.
mem_of() {
    awk '{ v[$1] = $2 } END { print v["rss_kib"], v["pss_kib"], v["private_kib"], v["private_dirty_kib"] }' "$1"
}
# The value of the first line "$2 <value>" in file $1.
field() { awk -v k="$2" '$1 == k { print $2; exit }' "$1"; }

# The critical-path floor of a pairing at maximum update length $1 whose token
# check takes $2 ms: the same pairing in virtual time (bench_ble_pairing), where
# the check takes that long and nothing else takes any time but the pacing and
# the 1.5 s step. Prints milliseconds.
virtual_floor() {
    KIVO_BENCH_SDK_TOKEN=$sdk_token KIVO_BENCH_TOKEN_CHECK_MS=$2 "$bench/bench_ble_pairing" \
        --benchmark_filter="BM_WholePairing/$1\$" --benchmark_min_time=0.01 \
        --benchmark_out="$work/virtual.json" --benchmark_out_format=json >"$work/virtual.txt" 2>&1 || {
        cat "$work/virtual.txt" >&2
        exit 1
    }
    local ms
    ms=$(awk -F: '/"simulated_s"/ { gsub(/[ ,]/, "", $2); printf "%.1f", $2 * 1000; exit }' \
        "$work/virtual.json")
    [ -n "$ms" ] || {
        cat "$work/virtual.txt" >&2
        echo "bench: no simulated time in bench_ble_pairing's output" >&2
        exit 1
    }
    echo "$ms"
}
echo "== the same pairing in virtual time, no token check (bench_ble_pairing)"
sim182=$(virtual_floor 182 0)
sim20=$(virtual_floor 20 0)
echo "simulated: $sim182 ms at length 182, $sim20 ms at length 20"

# One helper run under the memory probe; $1: name, then the helper's arguments.
helper_mem() {
    local name=$1
    shift
    "$bench/kivo-bench-mem" --out "$work/$name.mem" --smaps "$work/$name.smaps" -- \
        "$helper" "$@" >"$work/$name.out" 2>&1 </dev/null || {
        cat "$work/$name.out" >&2
        echo "bench: the helper's $name run failed" >&2
        exit 1
    }
}

# The token check's time (ms) against the running simulator: the median of five.
token_check() {
    CURL_CA_BUNDLE="$work/bundle.pem" "$bench/kivo-bench-token-check" "$url" 5 |
        sed -n 's/^token_check_ms //p'
}

# One cloud auto-pairing at the phone's MTU $1, the helper under the memory
# probe; sets wall (ms) and token (ms), the mean of the token check's time just
# before and just after the pairing.
pair_once() {
    local mtu=$1 out=$work/pair-$1-round$round.txt
    start_cloud --https
    trust_bundle
    local before after
    before=$(token_check)
    printf %s "$secret" |
        env CURL_CA_BUNDLE="$work/bundle.pem" KIVO_API_BASE="$url" \
            timeout -k 5 120 "$bin/kivo-ble-sim" --scenario provision --mtu "$mtu" \
            --ready-timeout 60 --child-timeout 60 --expect-exit 0 -- \
            "$bench/kivo-bench-mem" --out "$work/pair-$mtu.mem" --smaps "$work/pair-$mtu.smaps" -- \
            "$helper" --cloud-url "$url" --pair-code "$code" --pair-secret-file - 2>&1 |
        stamp >"$out"
    local status=${PIPESTATUS[1]}
    after=$(token_check)
    token=$(awk -v a="$before" -v b="$after" 'BEGIN { if (a != "" && b != "") printf "%.2f", (a + b) / 2 }')
    stop_cloud
    if [ "$status" -ne 0 ] || [ -z "$token" ]; then
        cat "$out" >&2
        echo "bench: the pairing at MTU $mtu failed (status $status)" >&2
        exit 1
    fi
    wall=$(millis "$(time_of "$out" "BLE central subscribed")" \
        "$(time_of "$out" "BLE pairing succeeded.")")
}

# One start probe: sets start_ms and hwm_kib. $1: program, then its arguments.
start_once() {
    local program=$1
    shift
    KIVO_BENCH_T0=$EPOCHREALTIME QT_QPA_PLATFORM=offscreen "$program" "$@" \
        >"$work/start.txt" 2>/dev/null || {
        echo "bench: $program did not paint" >&2
        exit 1
    }
    start_ms=$(field "$work/start.txt" first_paint_ms_from_exec)
    hwm_kib=$(field "$work/start.txt" vm_hwm_kib)
}
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

results=$work/results
: >"$results"
for round in $(seq "$runs"); do
    # 1. The helper's short runs.
    helper_mem help --help
    helper_mem qr --self-test-kivotazu-qr
    start_cloud
    printf %s "$secret" >"$work/secret"
    "$bench/kivo-bench-mem" --out "$work/cloud.mem" --smaps "$work/cloud.smaps" -- \
        "$helper" --cloud-url "$url" --pair-code "$code" --pair-secret-file "$work/secret" \
        --self-test-cloud >"$work/cloud-self-test.out" 2>&1 || {
        cat "$work/cloud-self-test.out" >&2
        echo "bench: the cloud self-test failed" >&2
        exit 1
    }
    rm -f "$work/secret"
    stop_cloud

    # 2. Whole pairings at both lengths.
    pair_once 185
    wall182=$wall token182=$token
    pair_once 23
    wall20=$wall token20=$token
    floor182=$(virtual_floor 182 "$token182")
    floor20=$(virtual_floor 20 "$token20")

    # 3. The app's start against the Qt floor, three of each, interleaved.
    app_starts=() app_hwms=() floor_starts=() floor_hwms=()
    for _ in 1 2 3; do
        start_once "$bench/kivo-bench-app-start"
        app_starts+=("$start_ms") app_hwms+=("$hwm_kib")
        read -r width height < <(awk '$1 == "window_size" { print $2, $3 }' "$work/start.txt")
        start_once "$bench/kivo-bench-qt-floor" "$width" "$height"
        floor_starts+=("$start_ms") floor_hwms+=("$hwm_kib")
    done
    app_start=$(median3 "${app_starts[@]}") app_hwm=$(median3 "${app_hwms[@]}")
    qt_start=$(median3 "${floor_starts[@]}") qt_hwm=$(median3 "${floor_hwms[@]}")

    # 4. The whole flow through the window: the app's peak memory.
    start_cloud --https
    trust_bundle
    env CURL_CA_BUNDLE="$work/bundle.pem" KIVO_API_BASE="$url" QT_QPA_PLATFORM=offscreen \
        timeout -k 5 120 "$bin/kivo-ble-sim" --scenario provision --ready-timeout 60 \
        --child-timeout 60 --expect-exit 0 -- \
        /usr/bin/time -f '%M' -o "$work/app.rss" \
        "$bin/kivo-demo-app" --out "$work/shots" --timeout 100 "$link" >"$work/app.txt" 2>&1 || {
        cat "$work/app.txt" >&2
        echo "bench: the app flow failed" >&2
        exit 1
    }
    stop_cloud
    app_flow_kb=$(tail -n 1 "$work/app.rss")

    read -r h_rss h_pss h_priv h_dirty < <(mem_of "$work/help.mem")
    read -r q_rss q_pss q_priv q_dirty < <(mem_of "$work/qr.mem")
    read -r c_rss c_pss c_priv c_dirty < <(mem_of "$work/cloud.mem")
    read -r p1_rss p1_pss p1_priv p1_dirty < <(mem_of "$work/pair-185.mem")
    read -r p2_rss p2_pss p2_priv p2_dirty < <(mem_of "$work/pair-23.mem")
    # Through a pairing: the larger of the two.
    p_rss=$((p1_rss > p2_rss ? p1_rss : p2_rss))
    p_pss=$((p1_pss > p2_pss ? p1_pss : p2_pss))
    p_priv=$((p1_priv > p2_priv ? p1_priv : p2_priv))
    p_dirty=$((p1_dirty > p2_dirty ? p1_dirty : p2_dirty))

    # One line per round, "name=value" pairs.
    echo "wall182=$wall182 floor182=$floor182 ratio182=$(ratio "$wall182" "$floor182")" \
        "token182=$token182 wall20=$wall20 floor20=$floor20 ratio20=$(ratio "$wall20" "$floor20")" \
        "token20=$token20" \
        "help_rss=$h_rss help_pss=$h_pss help_priv=$h_priv help_dirty=$h_dirty" \
        "qr_rss=$q_rss qr_pss=$q_pss qr_priv=$q_priv qr_dirty=$q_dirty" \
        "cloud_rss=$c_rss cloud_pss=$c_pss cloud_priv=$c_priv cloud_dirty=$c_dirty" \
        "pair_rss=$p_rss pair_pss=$p_pss pair_priv=$p_priv pair_dirty=$p_dirty" \
        "app_start=$app_start qt_start=$qt_start start_ratio=$(ratio "$app_start" "$qt_start")" \
        "app_hwm=$app_hwm qt_hwm=$qt_hwm hwm_ratio=$(ratio "$app_hwm" "$qt_hwm")" \
        "app_flow=$app_flow_kb" >>"$results"
    echo "round $round: pairing $wall182 ms / floor $floor182 ms at 182," \
        "$wall20 ms / floor $floor20 ms at 20; helper in a pairing: RSS $p_rss KiB," \
        "PSS $p_pss KiB, private $p_priv KiB; app start $app_start ms vs Qt $qt_start ms," \
        "RSS $app_hwm KiB vs $qt_hwm KiB; app in the flow $app_flow_kb KiB"
done

echo
echo "== summary over $runs rounds (median / worst)"
# The median and the largest value of a figure over the rounds.
stat() {
    awk -v k="$1" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' \
        "$results" | sort -g |
        awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%g %g\n", m, v[NR] }'
}
met_count=0 goal_count=0
# label, figure, goal text, limit (worst <= limit); no limit: no verdict.
row() {
    local med worst verdict=
    read -r med worst < <(stat "$2")
    if [ -n "${4:-}" ]; then
        goal_count=$((goal_count + 1))
        if awk -v v="$worst" -v g="$4" 'BEGIN { exit !(v <= g) }'; then
            verdict="(met)"
            met_count=$((met_count + 1))
        else
            verdict="(NOT met)"
        fi
    fi
    printf '%-50s %10s %10s   %s %s\n' "$1" "$med" "$worst" "${3:-}" "$verdict"
}
printf '%-50s %10s %10s   %s\n' "figure" "median" "worst" "goal"
echo "pairing at MTU 185 (maximum update length 182)"
row "  wall time (ms)" wall182
row "  critical-path floor ($sim182 ms without the check)" floor182
row "  token check (ms)" token182
row "  wall / floor" ratio182 "<= 1.02" 1.02
echo "pairing at MTU 23 (maximum update length 20)"
row "  wall time (ms)" wall20
row "  critical-path floor ($sim20 ms without the check)" floor20
row "  token check (ms)" token20
row "  wall / floor" ratio20 "<= 1.02" 1.02
for run in "help:--help" "qr:QR self-test" "cloud:cloud self-test" "pair:whole pairing"; do
    key=${run%%:*}
    echo "helper memory, ${run#*:} (KiB)"
    row "  peak RSS" "${key}_rss"
    if [ "$key" = pair ]; then
        row "  PSS" pair_pss "<= 5120" 5120
        row "  private" pair_priv "<= 4096" 4096
    else
        row "  PSS" "${key}_pss"
        row "  private" "${key}_priv"
    fi
    row "    of it dirty (never shared)" "${key}_dirty"
done
echo "app start to first paint, against one empty Qt Widgets window"
row "  app (ms)" app_start
row "  Qt floor (ms)" qt_start
row "  app / floor" start_ratio "<= 2" 2
row "  app peak RSS at first paint (KiB)" app_hwm
row "  Qt floor peak RSS (KiB)" qt_hwm
row "  app / floor" hwm_ratio "<= 1.25" 1.25
row "app peak RSS through the flow (KiB)" app_flow "< 92160" 92160
echo
echo "$met_count of $goal_count goals met (on the worst round)"
