#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the demo.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev clang-format clang-tidy
  # helper
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsystemd-dev openssl ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev dbus time strace
  # desktop app
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqrencode-dev libzbar-dev zbar-tools
  fonts-noto-cjk fonts-noto-color-emoji xvfb xauth
  # the Debian package, its metadata and manual pages, and opening links
  dpkg-dev fakeroot file lintian appstream desktop-file-utils shared-mime-info scdoc groff-base
  man-db xdg-utils x11-apps procps
  # screen-reader test: the accessibility bus and its Python bindings
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi dbus-bin dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
  else
    SUDO=
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run (a second checkout's set-up) may hold the lock: wait for it.
  lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${lock[@]}" update -q
  $SUDO apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi
