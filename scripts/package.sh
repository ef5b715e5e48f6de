#!/usr/bin/env bash
# Builds the Debian package: a Release build of the app and the helper with
# Debian's hardening flags, turned into a .deb by CPack, then checked with
# lintian, appstreamcli and desktop-file-validate.
#
#   bash scripts/package.sh [--build-dir DIR] [--out DIR] [--no-setup] [--no-check]
#
#   --build-dir DIR  the Release build to use or reuse (default: build-release/)
#   --out DIR        where the .deb goes (default: the build directory)
#   --no-setup       skip the package installation (scripts/setup.sh)
#   --no-check       skip lintian and the metadata validators
#
# Install the result with: sudo apt-get install ./build-release/kivonimbo-pair_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=$root/build-release
out=
setup=true
check=true
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir)
            [ $# -ge 2 ] || { echo "package.sh: --build-dir needs a directory" >&2; exit 2; }
            build=$2
            shift
            ;;
        --out)
            [ $# -ge 2 ] || { echo "package.sh: --out needs a directory" >&2; exit 2; }
            out=$2
            shift
            ;;
        --no-setup) setup=false ;;
        --no-check) check=false ;;
        -h | --help)
            sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "package.sh: unknown argument $1 (see --help)" >&2
            exit 2
            ;;
    esac
    shift
done
mkdir -p "$build"
build=$(cd "$build" && pwd)
out=${out:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

if $setup; then
    bash scripts/setup.sh build test
fi
for tool in cpack dpkg-shlibdeps scdoc; do
    if ! command -v "$tool" >/dev/null; then
        echo "package.sh: $tool is missing; run: sudo bash scripts/setup.sh" >&2
        exit 1
    fi
done

# Debian's hardening flags, without its -g and -O2 (the Release build sets -O3
# and the package is stripped anyway).
flags() {
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" |
        tr ' ' '\n' | grep -v -e '^-g$' -e '^-O2$' -e '^-ffile-prefix-map=' | tr '\n' ' '
}
cxxflags="$(flags CPPFLAGS)$(flags CXXFLAGS)"
cflags="$(flags CPPFLAGS)$(flags CFLAGS)"
ldflags=$(flags LDFLAGS)

jobs=${KIVO_JOBS:-$(nproc)}
echo "== Release build in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=OFF -DKIVO_BUILD_APP=ON \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$build/package-configure.log" ||
    { cat "$build/package-configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target kivoseltra-pair KivoNimboPair kivo_docs

echo "== cpack -G DEB"
name=$(sed -n 's/^set(CPACK_PACKAGE_NAME "\{0,1\}\([^")]*\).*/\1/p' "$build/CPackConfig.cmake")
rm -f "$out/${name}"_*.deb
(cd "$build" && cpack -G DEB -B "$out" >"$build/package-cpack.log") ||
    { cat "$build/package-cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out/${name}"_*.deb)

if $check; then
    echo "== lintian"
    lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    dpkg-deb -x "$deb" "$dir"
    echo "== appstreamcli validate"
    appstreamcli validate --no-net "$dir"/usr/share/metainfo/*.metainfo.xml
    echo "== desktop-file-validate"
    desktop-file-validate "$dir"/usr/share/applications/*.desktop
fi

echo
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends Installed-Size
echo "Built: $deb ($(stat -c %s "$deb") bytes)"
echo "Install: sudo apt-get install $deb"
