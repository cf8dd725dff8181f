#!/usr/bin/env bash
# Boots zorva-host in a fresh folder, waits until it runs, interrupts it and checks that it
# unloaded the module and exited 0, and that the clean stop reported no error and no debug break.
set -u
host="$1"
. "$(dirname "$0")/../../support/scratch_cleanup.sh"
dir=$(mktemp -d)
pid=""
trap 'end_server "$pid"; remove_scratch "$dir"' EXIT
"$host" --var "$dir/var" --quiet &
pid=$!
log="$dir/var/log/zorva-host.log"
# A sanitizer build on a busy machine may take many seconds to start; the test's own time-out
# bounds the wait.
for _ in $(seq 1 900); do
  grep -q "zorva-host: ready" "$log" 2>/dev/null && break
  sleep 0.05
done
grep -q "zorva-host: ready" "$log" || { echo "server did not come up"; tail -20 "$log"; exit 1; }
kill -INT $pid
wait $pid
rc=$?
pid=""
cat "$log"
[ $rc -eq 0 ] || { echo "exit code $rc"; exit 1; }
grep -q "zorva: loaded" "$log" || { echo "module not loaded"; exit 1; }
grep -q "module zorva: unloaded" "$log" || { echo "module not unloaded"; exit 1; }
if grep -q "leftover" "$log"; then echo "leftovers after unload"; exit 1; fi
grep -q "Stopping KTZ... Done" "$log" || { echo "platform chip not stopped cleanly"; exit 1; }
if grep -q "Error!" "$log"; then echo "an error at a clean stop"; exit 1; fi
if grep -q "DBGBREAKPOINT" "$log"; then echo "a debug break at a clean stop"; exit 1; fi
for d in drives log run; do [ -d "$dir/var/$d" ] || { echo "no var/$d"; exit 1; }; done
echo ok
