#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (fuzzer + AddressSanitizer) and runs
# each for a bounded time from its seed corpus. Exits non-zero on any crash.
#
#   bash scripts/fuzz-smoke.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-20}}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
jobs=$(nproc)
flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g -O1"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKIVO_BUILD_FUZZ=ON -DKIVO_BUILD_APP=OFF -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address"

# Every fuzz/<area>/fuzz_<name>.cpp is the target fuzz_<area>_<name>.
targets=()
for src in fuzz/*/fuzz_*.cpp; do
  area=$(basename "$(dirname "$src")")
  name=$(basename "$src" .cpp)
  targets+=("fuzz_${area}_${name#fuzz_}")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in "${targets[@]}"; do
  area=${target#fuzz_}; area=${area%%_*}
  name=${target#fuzz_${area}_}
  corpus="$work/$target"
  mkdir -p "$corpus"
  seeds="fuzz/$area/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "== $target (${seconds}s)"
  if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
      "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" -print_final_stats=1 "$corpus" >"$work/$target.log" 2>&1; then
    echo "FAILED: $target"
    tail -n 60 "$work/$target.log"
    mkdir -p "$build/crashes"
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$build/crashes/" 2>/dev/null || true
    status=1
  else
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$work/$target.log" | tail -n 2 || true
  fi
done
exit $status
