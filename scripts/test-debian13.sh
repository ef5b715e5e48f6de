#!/usr/bin/env bash
# Builds the project in a Debian 13 (trixie) root and runs the whole suite
# there (GCC 14, Qt 6.8, CMake 3.31; no sanitizer pass), the Debian 13 package
# and its checks included; then installs this machine's package (Debian 12)
# in the same root and runs it there. The root comes from
# scripts/debian-root.sh and stays as it is: each run works in a throw-away
# overlay of it, in mount, process and network namespaces of its own, with
# the work tree bound in at its own path. The build goes to build-debian13/
# (the package's Release build to build-debian13-release/).
#
#   bash scripts/test-debian13.sh [--host-deb-dir DIR]
#   bash scripts/test-debian13.sh --run 'COMMANDS'
#
#   --run COMMANDS      runs COMMANDS with bash in a throw-away overlay of the
#                       root, in the work tree, instead of the build and suite
#                       (e.g. --run 'ctest --test-dir build-debian13 -R ui')
#   --host-deb-dir DIR  where this machine's package is (default: the main
#                       suite's, build/tests/package/deb/); when there is none
#                       there, scripts/package.sh makes one
#
# Exits 77 when no Debian 13 root can be made here (or without root); any
# failure inside is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
suite=trixie
host_deb_dir=$src/build/tests/package/deb
run=
while [ $# -gt 0 ]; do
    case "$1" in
        --host-deb-dir)
            [ $# -ge 2 ] || { echo "test-debian13.sh: --host-deb-dir needs a directory" >&2; exit 2; }
            host_deb_dir=$(cd "$2" 2>/dev/null && pwd) || { echo "test-debian13.sh: no directory $2" >&2; exit 2; }
            shift
            ;;
        --run)
            [ $# -ge 2 ] || { echo "test-debian13.sh: --run needs commands" >&2; exit 2; }
            run=$2
            shift
            ;;
        -h | --help)
            sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "test-debian13.sh: unknown argument $1 (see --help)" >&2
            exit 2
            ;;
    esac
    shift
done

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the Debian 13 suite runs in a chroot, which needs root" >&2
    exit 77
fi
for tool in unshare chroot ip; do
    command -v "$tool" >/dev/null || { echo "SKIP: the Debian 13 suite needs $tool" >&2; exit 77; }
done

jobs=${KIVO_JOBS:-$(nproc)}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
. scripts/packages.sh
name=$(sed -n 's/^set(KIVO_DEB_PACKAGE_NAME "\([^"]*\)").*/\1/p' packaging/CMakeLists.txt)
[ -n "$name" ] || { echo "test-debian13.sh: no package name in packaging/CMakeLists.txt" >&2; exit 1; }

times=()
# took PART: how long PART took since $start, said now and again at the end.
took() {
    local t=$((SECONDS - start))
    times+=("$1 $(printf '%dm%02ds' $((t / 60)) $((t % 60)))")
    echo "== Debian 13: ${times[-1]}"
}

echo "== Debian 13: the $suite root"
start=$SECONDS
status=0
root=$(bash scripts/debian-root.sh "$suite" | tail -n 1) || status=$?
[ $status -eq 0 ] || exit $status
took root
# This root for the whole run, even if another checkout replaces it meanwhile:
# its directory stays open, and a shared lock keeps it from being deleted.
exec 8<"$root.in-use" 7<"$root"
flock -s 8
root=/proc/self/fd/7

runs=$(mktemp -d "${TMPDIR:-/tmp}/kivo-debian13.XXXXXX")
trap 'rm -rf --one-file-system "$runs"' EXIT

# in_root NAME COMMANDS [DIR]: runs COMMANDS with bash in a fresh overlay of
# the root, with DIR (if given) bound read-only at /mnt/kivo. The namespaces end
# with it (or when it is killed), and so do its mounts and every process it left.
# That bash is the namespace's init and reaps what is orphaned there, so it
# must not hand its place to the last command ("; exit 0").
in_root() {
    local dir=$runs/$1
    mkdir -p "$dir/upper" "$dir/work" "$dir/merged"
    unshare --mount --propagation private --pid --fork --kill-child --net -- bash -euc '
        root=$1 dir=$2 src=$3 script=$4 extra=$5
        m=$dir/merged
        mkdir -p "$dir/lower"
        mount --bind "$root" "$dir/lower"
        mount -t overlay overlay -o "lowerdir=$dir/lower,upperdir=$dir/upper,workdir=$dir/work" "$m"
        mount -t proc proc "$m/proc"
        mount -t sysfs sysfs "$m/sys"
        mount --rbind /dev "$m/dev"
        mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$m/dev/shm"
        mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$m/run"
        mkdir -p "$m$src"
        mount --bind "$src" "$m$src"
        if [ -n "$extra" ]; then
            mkdir -p "$m/mnt/kivo"
            mount --bind -o ro "$extra" "$m/mnt/kivo"
        fi
        ip link set lo up
        exec chroot "$m" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
            HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
            bash -euo pipefail -c "cd \"$src\"; $script; exit 0"
    ' _ "$root" "$dir" "$src" "$2" "${3:-}"
}

if [ -n "$run" ]; then
    in_root run "$run"
    exit
fi

echo "== Debian 13: build"
start=$SECONDS
in_root build "
    g++ --version | head -n 1; cmake --version | head -n 1
    cmake -S . -B build-debian13 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR=$werror \
        -DKIVO_BUILD_BENCH=OFF -DKIVO_PACKAGE_BUILD_DIR=$src/build-debian13-release >/dev/null
    cmake --build build-debian13 -j $jobs"
took build

echo "== Debian 13: suite"
start=$SECONDS
in_root suite "ctest --test-dir build-debian13 --output-on-failure --no-tests=error -j $jobs --timeout 300"
took suite

# This machine's package on Debian 13: its dependencies are met there through
# the t64 packages' Provides, and the installed helper and app start.
if [ "$(kivo_host_suite)" != "$suite" ]; then
    echo "== Debian 13: this machine's package installed there"
    start=$SECONDS
    if ! ls "$host_deb_dir/${name}"_*.deb >/dev/null 2>&1; then
        bash scripts/package.sh --no-check --out "$host_deb_dir"
    fi
    in_root host-package "KIVO_DEB_DIR=/mnt/kivo KIVO_PACKAGE_NAME=$name bash tests/package/package_install.sh" \
        "$host_deb_dir"
    took "$(kivo_host_suite) package"
fi
echo "== Debian 13: passed (${times[*]})"
