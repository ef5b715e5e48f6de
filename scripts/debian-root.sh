#!/usr/bin/env bash
# Makes once, or reuses, a Debian root of another release holding the project's
# build and test packages and the real Bluetooth stack (scripts/packages.sh:
# build, test, realstack), for building and testing there and for booting a
# guest. The root lives outside the work tree, in
# ${XDG_CACHE_HOME:-~/.cache}/kivonimbo-pair/roots/SUITE, and is reused while
# its package list is unchanged; a changed list makes a new root beside it that
# replaces the old one when it is complete. Debian's archive is the only
# source; this machine's own apt sources are left alone.
#
#   bash scripts/debian-root.sh [--refresh] SUITE     e.g. trixie, bookworm
#
#   --refresh   make the root anew even when its list is unchanged
#
# The root's path is the last line on standard output. Exits 77 with one line
# on standard error when no root can be made here at all (no mmdebstrap, no
# archive); any other failure exits 1. KIVO_DEBIAN_MIRROR names another mirror.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/packages.sh"

refresh=false
suite=
while [ $# -gt 0 ]; do
    case "$1" in
        --refresh) refresh=true ;;
        -h | --help)
            sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        -*)
            echo "debian-root.sh: unknown option $1 (see --help)" >&2
            exit 2
            ;;
        *)
            [ -z "$suite" ] || { echo "debian-root.sh: one release at a time" >&2; exit 2; }
            suite=$1
            ;;
    esac
    shift
done
[ -n "$suite" ] || { echo "debian-root.sh: which release? (e.g. trixie)" >&2; exit 2; }
[[ $suite =~ ^[a-z][a-z0-9-]*$ ]] || { echo "debian-root.sh: $suite is no release name" >&2; exit 2; }

mirror=${KIVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/kivonimbo-pair/roots
root=$cache/$suite
stamp_name=.kivonimbo-root
skip() {
    echo "debian-root.sh: no $suite root can be made here: $*" >&2
    exit 77
}

# Bump when the way the root is made changes, so existing roots are made anew.
recipe=1
mapfile -t packages < <(kivo_packages "$suite" build test realstack | sort -u)
[ ${#packages[@]} -gt 0 ] || { echo "debian-root.sh: empty package list" >&2; exit 1; }
stamp=$(printf 'recipe %s\nsuite %s\n' "$recipe" "$suite"; printf '%s\n' "${packages[@]}")
hash=$(sha256sum <<<"$stamp" | cut -c1-16)
stamp="hash $hash
$stamp"

current() { [ -f "$root/$stamp_name" ] && [ "$(sed -n 1p "$root/$stamp_name")" = "hash $hash" ]; }

mkdir -p "$cache"
# One maker at a time; a second caller waits, then finds the root made.
exec 9>"$cache/.$suite.lock"
flock 9

if ! $refresh && current; then
    echo "$root"
    exit 0
fi

if ! command -v mmdebstrap >/dev/null; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "debian-root.sh: installing mmdebstrap" >&2
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
            --no-install-recommends mmdebstrap >&2 || true
    fi
    command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
fi
if [ "$(id -u)" -eq 0 ]; then
    mode=root
else
    mode=unshare
    unshare --user --map-root-user true 2>/dev/null || skip "not root, and no user namespaces for mmdebstrap"
fi

work=$(mktemp -d "$cache/.$suite.new.XXXXXX")
old=
# A maker stopped half-way may leave /proc or /dev mounted in its root: those
# go first, and the removal never crosses into another file system.
remove_root_dir() {
    local mnt
    while read -r mnt; do
        umount -l "$mnt" 2>/dev/null || true
    done < <(findmnt -rn -o TARGET | grep -F "$1/" | sort -r)
    rm -rf --one-file-system "$1"
}
cleanup() {
    remove_root_dir "$work"
    [ -z "$old" ] || remove_root_dir "$old"
}
trap cleanup EXIT

# A mirror that does not answer is no fault of the project: skip.
/usr/lib/apt/apt-helper download-file "$mirror/dists/$suite/InRelease" "$work/InRelease" >/dev/null 2>&1 ||
    skip "$mirror does not serve $suite"

echo "debian-root.sh: making the $suite root in $root (${#packages[@]} packages, a few minutes)" >&2
log=$cache/$suite.log
if ! mmdebstrap --mode="$mode" --variant=apt --include="$(IFS=,; echo "${packages[*]}")" \
    "$suite" "$work/root" "$mirror" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "debian-root.sh: mmdebstrap failed; its log is $log" >&2
    exit 1
fi
printf '%s\n' "$stamp" >"$work/root/$stamp_name"

# The new root takes the old one's place in two renames under the lock; the old
# one goes after that.
if [ -e "$root" ]; then
    old=$(mktemp -d "$cache/.$suite.old.XXXXXX")
    mv -T "$root" "$old/root"
fi
mv -T "$work/root" "$root"
echo "debian-root.sh: $suite root ready" >&2
echo "$root"
