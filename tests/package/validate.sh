#!/usr/bin/env bash
# validate.sh desktop|metainfo|man FILE...: runs the validator a desktop reads the
# file with; any complaint, even a hint, fails. Exit 77 (skipped) when the
# validator is not installed.
# validate.sh options PROGRAM PAGE: every option PROGRAM --help lists is
# described in the manual page PAGE.
# validate.sh examples PAGE SOURCE: every line of the example blocks of the
# page's scdoc SOURCE is rendered verbatim on a line of its own, and no word of
# the page is cut at a hyphen, so that what a reader copies runs.
set -uo pipefail
kind=$1
shift

need() {
    command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed (scripts/setup.sh installs it)"; exit 77; }
}
status=0
fail() { echo "FAIL: $*"; status=1; }

if [ "$kind" = options ]; then
    need man
    program=$1 page=$2
    usage=$("$program" --help) || { echo "FAIL: $program --help exited $?"; exit 1; }
    text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
    options=$(grep -oE -- '(^|[[(| ])--?[a-z][a-z0-9-]*' <<<"$usage" | sed 's/^[[(| ]//' | sort -u)
    [ -n "$options" ] || { echo "FAIL: no options found in the usage text"; exit 1; }
    for option in $options; do
        # Described: the option starts a line of the page, as in OPTIONS.
        grep -qE -- "^ +(-h, )?${option}( |,|\$)" <<<"$text" || fail "$page does not describe $option"
    done
    [ $status -eq 0 ] && echo "OK: $(wc -w <<<"$options") options of $program described in $page"
    exit $status
fi

if [ "$kind" = examples ]; then
    need man
    page=$1 source=$2
    examples=$(awk '/^```/ { inside = !inside; next } inside' "$source")
    [ -n "$examples" ] || { echo "FAIL: $source has no example block"; exit 1; }
    # As a reader sees it in a terminal of 80 columns, indentation dropped.
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | LC_ALL=C.UTF-8 col -bx | sed 's/^[[:space:]]*//')
    count=0
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        count=$((count + 1))
        grep -qxF -- "$line" <<<"$text" || fail "$page does not show this example line as it is: $line"
    done <<<"$examples"
    # groff marks a word it cuts with U+2010 at the end of the line.
    cut=$(grep -n '‐$' <<<"$text")
    [ -z "$cut" ] || fail "$page cuts words at a hyphen:"$'\n'"$cut"
    [ $status -eq 0 ] && echo "OK: $count example lines of $page shown verbatim, no word cut"
    exit $status
fi

for file in "$@"; do
    [ -f "$file" ] || { fail "$file does not exist"; continue; }
    case "$kind" in
        desktop)
            need desktop-file-validate
            out=$(desktop-file-validate "$file" 2>&1) || fail "desktop-file-validate exited $?"
            [ -z "$out" ] || fail "desktop-file-validate complains about $file:"$'\n'"$out"
            ;;
        metainfo)
            need appstreamcli
            # The id's top-level domain is a reserved one the validator does not
            # know; that note is the only one allowed.
            out=$(appstreamcli validate --no-net --no-color "$file" 2>&1) || fail "appstreamcli validate exited $?:"$'\n'"$out"
            extra=$(printf '%s\n' "$out" | grep -E '^[EWI]: ' | grep -v ': cid-maybe-not-rdns ')
            [ -z "$extra" ] || fail "appstreamcli validate complains about $file:"$'\n'"$extra"
            ;;
        man)
            need groff
            need man
            out=$(groff -man -z -ww "$file" 2>&1) || fail "groff exited $?"
            [ -z "$out" ] || fail "groff -ww warns about $file:"$'\n'"$out"
            out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null) || fail "man exited $?"
            [ -z "$out" ] || fail "man --warnings warns about $file:"$'\n'"$out"
            # The page names its program and has the sections a reader looks for.
            text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$file" 2>/dev/null | col -b)
            for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO"; do
                grep -qx "$section" <<<"$text" || fail "$file has no $section section"
            done
            ;;
        *)
            echo "validate.sh: unknown kind $kind" >&2
            exit 2
            ;;
    esac
done
[ $status -eq 0 ] && echo "OK: $kind $*"
exit $status
