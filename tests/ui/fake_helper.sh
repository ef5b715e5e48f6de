#!/bin/bash
# Stands in for kivoseltra-pair in the window's tests. What it does is picked by
# the pair code (cloud mode) or by the token after "kbst_" (QR handoff mode).
# It records each start and each SIGTERM as a file in $KIVO_FAKE_HELPER_DIR,
# never what it read on standard input.
dir="${KIVO_FAKE_HELPER_DIR:?}"
child=
on_term() {
    echo term > "$dir/term.$$"
    [ -n "$child" ] && kill "$child" 2>/dev/null
    exit 143
}
trap on_term TERM

mode=cloud
code=
while [ $# -gt 0 ]; do
    case "$1" in
        --kivotazu-qr) mode=qr ;;
        --pair-code) code="$2"; shift ;;
    esac
    shift
done
input=$(cat)
echo "$mode $code" > "$dir/started.$$"

hold() {
    sleep 60 &
    child=$!
    wait "$child"
}

if [ "$mode" = qr ]; then
    behaviour="${input#kbst_}"
else
    behaviour="$code"
fi

# The readiness line as the helper prints it; $1 (printf escapes allowed) is the
# advertised name.
ready() {
    printf 'READY ble_name=%b node_id=brick-0a1b2c model_id=kivo-nimbo display_name="KIVO NIMBO"\n' "${1:-KB-mac}"
}

case "$behaviour" in
    hold*) hold ;;
    ready*) ready; hold ;;
    # A name from the backend, with a bidi override and a tab in it.
    named*) ready '\342\200\256Kivo\tBox 2'; hold ;;
    # Advertising restarted under another name.
    renamed*) ready; ready 'Kivo Box 3'; hold ;;
    wait20*) ready; echo "BLE_WAITING_20S"; hold ;;
    submit*) ready; echo "BLE pairing succeeded. Submitting to KivoNimbo..."; hold ;;
    done*) ready; echo "BLE pairing succeeded. Submitting to KivoNimbo..."; exit 0 ;;
    qrok*)
        ready
        printf 'KIVOTAZU_QR_JSON={"access_token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJicmljay0wMDAxIn0.c2lnbmF0dXJl","api_url":"https://api.kivonimbo.example","node_id":"brick-0a1b2c","refresh_token":"rt_9f8e7d6c5b4a","sdk_token":"%s","username":"みなと"}\n' "$input"
        exit 0 ;;
    qrhuge*)
        ready
        printf 'KIVOTAZU_QR_JSON={"access_token":"%s","sdk_token":"%s"}\n' "$(head -c 4000 /dev/zero | tr '\0' 'A')" "$input"
        exit 0 ;;
    fail*) ready; echo "ERROR: Pairing timed out after 600 seconds."; exit 1 ;;
    perm*) echo "ERROR: Bluetooth permission denied for this user. Allow access to org.bluez in the system D-Bus policy." >&2; exit 1 ;;
    nobt*) echo "ERROR: Bluetooth LE peripheral mode is unsupported on this computer (no BlueZ adapter with LE advertising)." >&2; exit 1 ;;
    *) exit 3 ;;
esac
