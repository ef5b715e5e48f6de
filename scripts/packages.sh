# The Debian packages the project builds, tests and runs with: one list for
# every release. scripts/setup.sh installs them on this machine,
# scripts/debian-root.sh into a Debian root of another release. The names that
# differ between releases are chosen here and nowhere else.
#
#   . scripts/packages.sh
#   kivo_host_suite                 this machine's release code name (bookworm, trixie ...)
#   kivo_clang_version SUITE        the clang that SUITE's fuzz build uses
#   kivo_packages SUITE GROUP...    the packages of those groups, one a line
#
# Groups:
#   build      compile and link the helper, the app and the tests
#   test       run the suite, make and check the Debian package
#   dev        this machine's own extras: the fuzz and sanitizer runtime,
#              clang-format and clang-tidy, the benchmarks, mmdebstrap for the
#              Debian roots
#   realstack  the real Bluetooth stack a guest boots: bluetoothd, its test
#              tools, the system bus, modprobe
# shellcheck shell=bash

kivo_host_suite() {
    local codename=
    if [ -r /etc/os-release ]; then
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    fi
    echo "${codename:-bookworm}"
}

# Releases after trixie take its names until they are added here.
kivo_clang_version() {
    case "$1" in
        bookworm) echo 14 ;;
        *) echo 19 ;;
    esac
}

kivo_packages() {
    local suite=$1
    shift
    local clang
    clang=$(kivo_clang_version "$suite")
    # Qt's SVG image and icon plugins (the app's icon): inside libqt6svg6 on
    # bookworm, a package of their own from trixie on.
    local svg=qt6-svg-plugins
    [ "$suite" = bookworm ] && svg=libqt6svg6
    local group
    for group in "$@"; do
        case "$group" in
            build)
                printf '%s\n' build-essential cmake ninja-build pkg-config git \
                    libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsystemd-dev openssl ca-certificates \
                    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins "$svg" libqrencode-dev libzbar-dev
                ;;
            test)
                printf '%s\n' libgtest-dev libgmock-dev libcpp-httplib-dev dbus time strace \
                    zbar-tools fonts-noto-cjk fonts-noto-color-emoji xvfb xauth \
                    dpkg-dev fakeroot file lintian appstream desktop-file-utils shared-mime-info scdoc \
                    groff-base man-db xdg-utils x11-apps procps \
                    at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi dbus-bin dbus-daemon
                ;;
            dev)
                printf '%s\n' "clang-$clang" "libclang-rt-$clang-dev" clang-format clang-tidy \
                    libbenchmark-dev mmdebstrap
                ;;
            realstack)
                printf '%s\n' bluez bluez-test-tools dbus kmod
                ;;
            *)
                echo "packages.sh: unknown group $group" >&2
                return 2
                ;;
        esac
    done
}
