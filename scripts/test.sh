#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the main
# build (Debian 12), the same suite built and run in a Debian 13 root
# (scripts/test-debian13.sh), the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short smoke run of each fuzz target. Exits
# non-zero on any failure.
#
#   bash scripts/test.sh            everything
#   bash scripts/test.sh --quick    the main build and its tests only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
[ "${1:-}" = "--quick" ] && quick=true

bash scripts/setup.sh

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

echo "== main build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR=$werror
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 300

$quick && exit 0

echo "== Debian 13 build and suite"
status=0
bash scripts/test-debian13.sh || status=$?
if [ $status -eq 77 ]; then
  echo "== Debian 13 build and suite skipped (see the line above)"
elif [ $status -ne 0 ]; then
  exit $status
fi

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_WERROR=$werror \
  -DKIVO_SANITIZE=ON -DKIVO_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" --timeout 600

if [ -f scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke"
  bash scripts/fuzz-smoke.sh
fi
