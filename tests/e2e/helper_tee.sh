#!/bin/bash
# Stands where PairModel expects the helper: runs the real one ($KIVO_E2E_HELPER)
# with the same arguments and standard input, passes its merged output on to the
# model unchanged, and keeps for the test a copy of that output
# ($KIVO_E2E_LOG), the arguments ($KIVO_E2E_LOG.args) and the exit status
# ($KIVO_E2E_LOG.status). SIGTERM and SIGINT are handed on to the helper.
set -u
log=$KIVO_E2E_LOG
printf '%s\n' "$@" >"$log.args"
fifo=$log.fifo
rm -f "$fifo"
mkfifo -m 600 "$fifo"
child=
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM
trap '[ -n "$child" ] && kill -INT "$child" 2>/dev/null' INT

tee -a "$log" <"$fifo" &
copier=$!
"$KIVO_E2E_HELPER" "$@" <&0 >"$fifo" 2>&1 &
child=$!

# A trapped signal interrupts wait; wait again until the helper has really ended.
wait "$child"
status=$?
while kill -0 "$child" 2>/dev/null; do
    wait "$child"
    status=$?
done
# Everything the helper wrote reaches the model before this process ends.
wait "$copier"
rm -f "$fifo"
echo "$status" >"$log.status"
exit "$status"
