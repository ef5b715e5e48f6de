#!/usr/bin/env bash
# Whole-process figures of the product (a benchmark, not a test): the real
# helper and app against kivo-ble-sim and kivo-cloud-sim, as scripts/demo.sh runs
# them, in a Release build of the benchmarks alone (build-bench/, tests off).
#
#   bash bench/e2e/run.sh [ROUNDS]     ROUNDS rounds (default 5), then the summary
#
# KIVO_BENCH_PRODUCTS="label=DIR ..." measures the products of other benchmark
# builds too (DIR: the build-bench folder of another checkout, built already,
# e.g. of main), in the same rounds, one after the other: every figure of
# every product then comes from interleaved rounds on the same machine. The
# simulators, the probes and the floors are this build's. KIVO_BENCH_JOBS sets
# the build's parallel jobs (default: every core).
#
# Per round and product:
#  - the helper's memory in four runs: --help, the QR self-test, the cloud
#    self-test (plain HTTP on loopback, as it requires) and a whole cloud
#    auto-pairing. kivo-bench-mem samples /proc/<pid>/smaps_rollup every 2 ms
#    and at the exit stop: peak RSS (every resident page, most of them shared,
#    clean library pages), PSS (shared pages divided among the processes that
#    map them) and private pages (clean and dirty; the dirty ones are the part
#    no other process can ever share). Goals through a pairing: private
#    <= 4 MiB, PSS <= 5 MiB, private dirty <= 2.3 MiB.
#    The helper trusts the system's CA bundle with the simulator's CA added, so
#    that its HTTPS requests load what they load in use.
#    (KIVO_BENCH_TRUST=sim: the simulator's CA alone.)
#  - the pairing's wall time, from "BLE central subscribed" to "BLE pairing
#    succeeded." as read from the helper's output, at the phone's MTU 185
#    (maximum update length 182) and 23 (length 20), against the critical-path
#    floor: the simulated time of the same pairing in virtual time
#    (bench_ble_pairing: pacing and the 1.5 s step, nothing else) with the
#    token check taking the time the product's token check takes against the
#    same kivo-cloud-sim on the connection the ticket left (the pairing's token
#    check goes to the same server; kivo-bench-token-check). Where pacing goes
#    on during the check (at length 20) the check adds nothing. Goal: wall <=
#    1.02 x floor.
#  - the token check on a new connection (the API origin is another host than
#    the backend in use; the trust store already read by the ticket), against
#    the TLS request floor: one request on plain OpenSSL with the same trust
#    store, already loaded, to the same server, on a new connection
#    (kivo-bench-tls-floor). Goal: <= 1.3 x.
#  - exec to "READY ble_name=" in cloud mode (kivo-bench-launch), against the
#    sum of its floors: the helper's own start (exec to the end of --help), one
#    cold HTTPS request in a fresh process on plain OpenSSL (the trust store
#    read with it) and the BlueZ registration alone (kivo-bench-register).
#    Goal: <= 1.2 x.
#  - the app's start, exec to the window's first paint (offscreen), and its peak
#    RSS then, against two Qt floors of the window's size that quit at their
#    first paint: an empty Qt Widgets window (kivo-bench-qt-floor) and a window
#    with the idle screen's title and one line of its Japanese text in the
#    app's fonts (kivo-bench-qt-text-floor). Three of each, interleaved; the
#    round's figure is the ratio of the medians. Goals: start <= 2 x and RSS
#    <= 1.25 x the empty window's; start <= 1.25 x and RSS <= 1.15 x the
#    Japanese-text window's.
#  - the app's peak RSS through the whole flow in its window (kivo-demo-app).
#
# KIVO_BENCH_KEEP=1 keeps the work folder (outputs, smaps at exit) for a look.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}

build=$PWD/build-bench
bin=$build/bin
bench=$build/bench
[ -x /usr/bin/time ] || {
    echo "bench: /usr/bin/time is missing; run scripts/setup.sh" >&2
    exit 1
}

echo "== building (build-bench, Release, tests off)"
mkdir -p "$build"
{
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF \
        -DKIVO_BUILD_BENCH=ON &&
        cmake --build "$build" -j "${KIVO_BENCH_JOBS:-$(nproc)}" --target kivoseltra-pair \
            kivo-ble-sim kivo-cloud-sim kivo-demo-app kivo-bench-app-start kivo-bench-qt-floor \
            kivo-bench-qt-text-floor kivo-bench-mem kivo-bench-token-check kivo-bench-tls-floor \
            kivo-bench-register kivo-bench-launch bench_ble_pairing
} >"$build/bench-build.log" 2>&1 || {
    tail -n 30 "$build/bench-build.log" >&2
    exit 1
}
# Pages of a file just written count as dirty in smaps until they reach the
# disk: freshly linked programs would add their whole size to private dirty.
sync

# The products: "label=dir" pairs, this build first.
products=("this=$build")
for extra in ${KIVO_BENCH_PRODUCTS:-}; do
    dir=${extra#*=}
    for program in libexec/KivoNimboPair/kivoseltra-pair bench/kivo-bench-app-start \
        bin/kivo-demo-app bench/kivo-bench-token-check; do
        [ -x "$dir/$program" ] || {
            echo "bench: $dir/$program is missing; build that checkout's benchmarks first" >&2
            exit 1
        }
    done
    products+=("$extra")
done
labels=()
for product in "${products[@]}"; do labels+=("${product%%=*}"); done

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-bench.XXXXXX")
mkdir -m 700 "$work/tmp" "$work/runtime"
cloud_pid= ble_pid=
stop_cloud() {
    [ -n "$cloud_pid" ] || return 0
    kill -TERM "$cloud_pid" 2>/dev/null || true
    wait "$cloud_pid" 2>/dev/null || true
    cloud_pid=
}
stop_ble() {
    [ -n "$ble_pid" ] || return 0
    kill -TERM "$ble_pid" 2>/dev/null || true
    wait "$ble_pid" 2>/dev/null || true
    ble_pid=
}
cleanup() {
    stop_cloud
    stop_ble
    rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KIVO_BENCH_KEEP:-}" ] && trap "stop_cloud; stop_ble; echo kept $work" EXIT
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

# kivo-ble-sim holding its bus with no phone; sets bus.
start_ble() {
    "$bin/kivo-ble-sim" --scenario none >"$work/ble.out" 2>&1 &
    ble_pid=$!
    bus=
    for _ in $(seq 200); do
        bus=$(sed -n 's/^ble-sim: bus //p' "$work/ble.out" 2>/dev/null)
        [ -n "$bus" ] && break
        sleep 0.05
    done
    [ -n "$bus" ] || {
        echo "bench: kivo-ble-sim did not start" >&2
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
sum() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { printf "%.2f", a + b + c }'; }
# "rss pss private private_dirty" (KiB) from a kivo-bench-mem output file.
mem_of() {
    awk '{ v[$1] = $2 } END { print v["rss_kib"], v["pss_kib"], v["private_kib"], v["private_dirty_kib"] }' "$1"
}
# The value of the first line "$2 <value>" in file $1.
field() { awk -v k="$2" '$1 == k { print $2; exit }' "$1"; }
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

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

# The programs of product $1 ("label=dir"): sets helper, app_start, demo_app
# and token_probe.
use_product() {
    local dir=${1#*=}
    helper=$dir/libexec/KivoNimboPair/kivoseltra-pair
    app_start=$dir/bench/kivo-bench-app-start
    demo_app=$dir/bin/kivo-demo-app
    token_probe=$dir/bench/kivo-bench-token-check
}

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

# The product's token check (ms) against the running simulator on a new
# connection ($1 = token_check_ms) or on the one the ticket left
# ($1 = token_check_kept_ms).
token_check() {
    CURL_CA_BUNDLE="$work/bundle.pem" "$token_probe" "$url" >"$work/token.txt" || {
        echo "bench: kivo-bench-token-check failed" >&2
        exit 1
    }
    field "$work/token.txt" "$1"
}

# One cloud auto-pairing at the phone's MTU $1, the helper under the memory
# probe; sets wall (ms) and token (ms), the mean of the token check's time just
# before and just after the pairing.
pair_once() {
    local mtu=$1 out=$work/pair-$1-round$round.txt
    start_cloud --https
    trust_bundle
    local before after
    before=$(token_check token_check_kept_ms)
    printf %s "$secret" |
        env CURL_CA_BUNDLE="$work/bundle.pem" KIVO_API_BASE="$url" \
            timeout -k 5 120 "$bin/kivo-ble-sim" --scenario provision --mtu "$mtu" \
            --ready-timeout 60 --child-timeout 60 --expect-exit 0 -- \
            "$bench/kivo-bench-mem" --out "$work/pair-$mtu.mem" --smaps "$work/pair-$mtu.smaps" -- \
            "$helper" --cloud-url "$url" --pair-code "$code" --pair-secret-file - 2>&1 |
        stamp >"$out"
    local status=${PIPESTATUS[1]}
    after=$(token_check token_check_kept_ms)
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

# One launch probe: prints its milliseconds. The arguments are the launcher's.
launch_ms() {
    "$bench/kivo-bench-launch" "$@" >"$work/launch.txt" 2>&1 </dev/null || {
        cat "$work/launch.txt" >&2
        echo "bench: kivo-bench-launch $*" >&2
        exit 1
    }
    field "$work/launch.txt" launch_ms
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

for round in $(seq "$runs"); do
    # The floors every product of the round is read against.
    start_cloud --https
    trust_bundle
    CURL_CA_BUNDLE="$work/bundle.pem" "$bench/kivo-bench-tls-floor" "$url" 5 >"$work/tls.txt" || {
        echo "bench: kivo-bench-tls-floor failed" >&2
        exit 1
    }
    tls_floor=$(field "$work/tls.txt" tls_floor_ms)
    cold_request=$(field "$work/tls.txt" cold_request_ms)
    store_load=$(field "$work/tls.txt" store_load_ms)
    start_ble
    registrations=()
    for _ in 1 2 3; do
        DBUS_SYSTEM_BUS_ADDRESS=$bus "$bench/kivo-bench-register" >"$work/register.txt" || {
            echo "bench: kivo-bench-register failed" >&2
            exit 1
        }
        registrations+=("$(field "$work/register.txt" registration_ms)")
    done
    registration=$(median3 "${registrations[@]}")

    for product in "${products[@]}"; do
        label=${product%%=*}
        use_product "$product"
        if [ -z "$cloud_pid" ]; then
            start_cloud --https
            trust_bundle
        fi

        # 1. The token check on a new connection, and exec to READY, against
        # the same simulators.
        checks=() readies=() starts=()
        printf %s "$secret" >"$work/secret"
        for _ in 1 2 3; do
            checks+=("$(token_check token_check_ms)")
            readies+=("$(TMPDIR=$work/tmp CURL_CA_BUNDLE=$work/bundle.pem KIVO_API_BASE=$url \
                DBUS_SYSTEM_BUS_ADDRESS=$bus launch_ms --line "READY ble_name=" -- \
                "$helper" --cloud-url "$url" --pair-code "$code" --pair-secret-file "$work/secret")")
            starts+=("$(launch_ms --exit -- "$helper" --help)")
        done
        rm -f "$work/secret"
        token_new=$(median3 "${checks[@]}")
        ready=$(median3 "${readies[@]}")
        process_start=$(median3 "${starts[@]}")
        ready_floor=$(sum "$process_start" "$cold_request" "$registration")

        # 2. The helper's short runs.
        helper_mem help --help
        helper_mem qr --self-test-kivotazu-qr
        stop_cloud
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

        # 3. Whole pairings at both lengths.
        pair_once 185
        wall182=$wall token182=$token
        pair_once 23
        wall20=$wall token20=$token
        floor182=$(virtual_floor 182 "$token182")
        floor20=$(virtual_floor 20 "$token20")

        # 4. The app's start against both Qt floors, three of each, interleaved.
        app_starts=() app_hwms=() floor_starts=() floor_hwms=() text_starts=() text_hwms=()
        for _ in 1 2 3; do
            start_once "$app_start"
            app_starts+=("$start_ms") app_hwms+=("$hwm_kib")
            read -r width height < <(awk '$1 == "window_size" { print $2, $3 }' "$work/start.txt")
            start_once "$bench/kivo-bench-qt-floor" "$width" "$height"
            floor_starts+=("$start_ms") floor_hwms+=("$hwm_kib")
            start_once "$bench/kivo-bench-qt-text-floor" "$width" "$height"
            text_starts+=("$start_ms") text_hwms+=("$hwm_kib")
        done
        app_start_ms=$(median3 "${app_starts[@]}") app_hwm=$(median3 "${app_hwms[@]}")
        qt_start=$(median3 "${floor_starts[@]}") qt_hwm=$(median3 "${floor_hwms[@]}")
        text_start=$(median3 "${text_starts[@]}") text_hwm=$(median3 "${text_hwms[@]}")

        # 5. The whole flow through the window: the app's peak memory.
        start_cloud --https
        trust_bundle
        env CURL_CA_BUNDLE="$work/bundle.pem" KIVO_API_BASE="$url" QT_QPA_PLATFORM=offscreen \
            timeout -k 5 120 "$bin/kivo-ble-sim" --scenario provision --ready-timeout 60 \
            --child-timeout 60 --expect-exit 0 -- \
            /usr/bin/time -f '%M' -o "$work/app.rss" \
            "$demo_app" --out "$work/shots" --timeout 100 "$link" >"$work/app.txt" 2>&1 || {
            cat "$work/app.txt" >&2
            echo "bench: the app flow failed" >&2
            exit 1
        }
        app_flow_kb=$(tail -n 1 "$work/app.rss")
        stop_cloud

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
            "token_new=$token_new tls_floor=$tls_floor token_ratio=$(ratio "$token_new" "$tls_floor")" \
            "ready=$ready process_start=$process_start cold_request=$cold_request" \
            "store_load=$store_load registration=$registration ready_floor=$ready_floor" \
            "ready_ratio=$(ratio "$ready" "$ready_floor")" \
            "help_rss=$h_rss help_pss=$h_pss help_priv=$h_priv help_dirty=$h_dirty" \
            "qr_rss=$q_rss qr_pss=$q_pss qr_priv=$q_priv qr_dirty=$q_dirty" \
            "cloud_rss=$c_rss cloud_pss=$c_pss cloud_priv=$c_priv cloud_dirty=$c_dirty" \
            "pair_rss=$p_rss pair_pss=$p_pss pair_priv=$p_priv pair_dirty=$p_dirty" \
            "app_start=$app_start_ms qt_start=$qt_start start_ratio=$(ratio "$app_start_ms" "$qt_start")" \
            "app_hwm=$app_hwm qt_hwm=$qt_hwm hwm_ratio=$(ratio "$app_hwm" "$qt_hwm")" \
            "text_start=$text_start text_start_ratio=$(ratio "$app_start_ms" "$text_start")" \
            "text_hwm=$text_hwm text_hwm_ratio=$(ratio "$app_hwm" "$text_hwm")" \
            "app_flow=$app_flow_kb" >>"$work/results.$label"
        echo "round $round, $label: pairing $wall182 ms / floor $floor182 ms at 182," \
            "$wall20 ms / floor $floor20 ms at 20; token check $token_new ms vs TLS floor" \
            "$tls_floor ms; READY after $ready ms vs floors $ready_floor ms; helper through a" \
            "pairing: private dirty $p_dirty KiB; app start $app_start_ms ms vs $text_start ms" \
            "(Japanese text) and $qt_start ms (empty), RSS $app_hwm KiB vs $text_hwm KiB and" \
            "$qt_hwm KiB"
    done
    stop_cloud
    stop_ble
done

# The median and the largest value of figure $1 in results file $2.
stat() {
    awk -v k="$1" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' \
        "$2" | sort -g |
        awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%g %g\n", m, v[NR] }'
}
for label in "${labels[@]}"; do
    results=$work/results.$label
    echo
    echo "== $label: summary over $runs rounds (median / worst)"
    met_count=0 goal_count=0
    # label, figure, goal text, limit (worst <= limit); no limit: no verdict.
    row() {
        local med worst verdict=
        read -r med worst < <(stat "$2" "$results")
        if [ -n "${4:-}" ]; then
            goal_count=$((goal_count + 1))
            if awk -v v="$worst" -v g="$4" 'BEGIN { exit !(v <= g) }'; then
                verdict="(met)"
                met_count=$((met_count + 1))
            else
                verdict="(NOT met)"
            fi
        fi
        printf '%-58s %10s %10s   %s %s\n' "$1" "$med" "$worst" "${3:-}" "$verdict"
    }
    printf '%-58s %10s %10s   %s\n' "figure" "median" "worst" "goal"
    echo "pairing at MTU 185 (maximum update length 182)"
    row "  wall time (ms)" wall182
    row "  critical-path floor ($sim182 ms without the check)" floor182
    row "  token check on the ticket's connection (ms)" token182
    row "  wall / floor" ratio182 "<= 1.02" 1.02
    echo "pairing at MTU 23 (maximum update length 20)"
    row "  wall time (ms)" wall20
    row "  critical-path floor ($sim20 ms without the check)" floor20
    row "  token check on the ticket's connection (ms)" token20
    row "  wall / floor" ratio20 "<= 1.02" 1.02
    echo "token check on a new connection, trust store read"
    row "  the helper's token check (ms)" token_new
    row "  TLS request floor: plain OpenSSL, same trust store (ms)" tls_floor
    row "  token check / floor" token_ratio "<= 1.3" 1.3
    echo "helper exec to READY (cloud mode)"
    row "  exec to READY (ms)" ready
    row "  floor: the helper's start (exec to the end of --help)" process_start
    row "  floor: one cold HTTPS request (OpenSSL, trust read)" cold_request
    row "    of it reading the trust store" store_load
    row "  floor: the BlueZ registration alone" registration
    row "  sum of the floors (ms)" ready_floor
    row "  READY / floors" ready_ratio "<= 1.2" 1.2
    for run in "help:--help" "qr:QR self-test" "cloud:cloud self-test" "pair:whole pairing"; do
        key=${run%%:*}
        echo "helper memory, ${run#*:} (KiB)"
        row "  peak RSS" "${key}_rss"
        if [ "$key" = pair ]; then
            row "  PSS" pair_pss "<= 5120" 5120
            row "  private" pair_priv "<= 4096" 4096
            row "    of it dirty (never shared)" pair_dirty "<= 2355" 2355
        else
            row "  PSS" "${key}_pss"
            row "  private" "${key}_priv"
            row "    of it dirty (never shared)" "${key}_dirty"
        fi
    done
    echo "app start to first paint"
    row "  app (ms)" app_start
    row "  Japanese-text window (ms)" text_start
    row "  app / Japanese-text window" text_start_ratio "<= 1.25" 1.25
    row "  empty Qt window (ms)" qt_start
    row "  app / empty window" start_ratio "<= 2" 2
    row "  app peak RSS at first paint (KiB)" app_hwm
    row "  Japanese-text window peak RSS (KiB)" text_hwm
    row "  app / Japanese-text window" text_hwm_ratio "<= 1.15" 1.15
    row "  empty Qt window peak RSS (KiB)" qt_hwm
    row "  app / empty window" hwm_ratio "<= 1.25" 1.25
    row "app peak RSS through the flow (KiB)" app_flow "< 92160" 92160
    echo
    echo "$label: $met_count of $goal_count goals met (on the worst round)"
done

if [ "${#labels[@]}" -gt 1 ]; then
    echo
    echo "== medians side by side"
    printf '%-22s' figure
    for label in "${labels[@]}"; do printf ' %14s' "$label"; done
    echo
    for key in token_new tls_floor token_ratio ready ready_floor ready_ratio pair_dirty pair_priv \
        pair_pss ratio182 ratio20 app_start text_start text_start_ratio app_hwm text_hwm \
        text_hwm_ratio app_flow; do
        printf '%-22s' "$key"
        for label in "${labels[@]}"; do
            read -r med _ < <(stat "$key" "$work/results.$label")
            printf ' %14s' "$med"
        done
        echo
    done
fi
