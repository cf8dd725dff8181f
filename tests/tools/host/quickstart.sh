#!/usr/bin/env bash
# Follows the README's quick start as written: `make run` in a checkout (here a folder with the
# checkout's Makefile and the suite's build), waits for the ready line the README names, then
# runs the README's `zorvactl machine` lines: pulls and inserts a drive, injects a media error
# and reads its hit counter; then stops the server as Ctrl-C does and checks the orderly stop.
set -u
src="$1"
build="$2"
readme="$src/README.md"
dir=$(mktemp -d)
pgid=""
. "$(dirname "$0")/../../support/scratch_cleanup.sh"
cleanup() {
  if [ -n "$pgid" ] && kill -KILL -- "-$pgid" 2>/dev/null; then
    for _ in $(seq 1 100); do kill -0 -- "-$pgid" 2>/dev/null || break; sleep 0.1; done
  fi
  remove_scratch "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$dir/out" ] && tail -40 "$dir/out"; exit 1; }

# The commands exactly as the README shows them (an indented line, the comment cut off).
readme_line() { grep -E "^    $1" "$readme" | head -1 | sed -e 's/ *#.*$//' -e 's/^    //'; }
run_cmd=$(readme_line 'make run')
[ "$run_cmd" = "make run" ] || fail "the README's quick start has no 'make run' line"
ready=$(readme_line 'zorva-host: ready')
[ "$ready" = "zorva-host: ready" ] || fail "the README names no ready line"
pull=$(readme_line '\./build/bin/zorvactl machine pull')
insert=$(readme_line '\./build/bin/zorvactl machine insert')
add=$(readme_line '\./build/bin/zorvactl machine fault add')
list=$(readme_line '\./build/bin/zorvactl machine fault list')
for c in "$pull" "$insert" "$add" "$list"; do [ -n "$c" ] || fail "a zorvactl machine line is missing from the README"; done

ln -s "$src/Makefile" "$dir/Makefile"
ln -s "$build" "$dir/build"
cd "$dir" || exit 1
# Its own session, as a terminal's foreground job: Ctrl-C reaches make and the server. The build
# is the suite's own and up to date; should it not be, a shared machine gets few jobs.
export JOBS=2
setsid $run_cmd >"$dir/out" 2>&1 &
pgid=$!
log="$dir/var/log/zorva-host.log"
for _ in $(seq 1 1200); do
  grep -q "^\[.*\] $ready$" "$log" 2>/dev/null && break
  kill -0 "$pgid" 2>/dev/null || fail "make run ended before the ready line"
  sleep 0.1
done
grep -q "$ready" "$log" 2>/dev/null || fail "no ready line after 120 s"

wait_log() {  # wait_log REGEX: the server said it within 10 s
  for _ in $(seq 1 200); do grep -qE "$1" "$log" && return 0; sleep 0.05; done
  fail "the server did not log /$1/"
}
$pull || fail "$pull"
wait_log "Device hot removed in port A1"
# A slow-answer rule of 1 ms on the drive shows, by its hits, when the firmware talks to it again.
./build/bin/zorvactl machine fault add 1 slow delay=1 || fail "fault add 1 slow"
$insert || fail "$insert"
wait_log "Hot adding device in port A1"
# The firmware lets an inserted drive settle for 10 s before it identifies it; a stop inside that
# window is the firmware's to survive, not this test's subject: wait until identification ended.
hits() { ./build/bin/zorvactl --json machine fault list | grep -o '"rule": "slow delay=1", "hits": [0-9]*' | grep -o '[0-9]*$'; }
last=0
for _ in $(seq 1 300); do
  now=$(hits)
  [ "${now:-0}" -gt 0 ] && [ "$now" = "$last" ] && break
  last=${now:-0}
  sleep 0.5
done
[ "${last:-0}" -gt 0 ] || fail "the inserted drive was never identified again"
$add || fail "$add"
json=$(./build/bin/zorvactl --json machine fault list) || fail "fault list --json"
echo "$json"
echo "$json" | grep -q '{"drive": 0, "port": "0:0", "rule": "unc lba=100+8 once", "hits": 0}' ||
  fail "the media error is not listed with its hit counter: $json"
$list | grep -qE '^0 +0:0 +unc lba=100\+8 once +0$' || fail "the fault table lacks the rule"

kill -INT -- "-$pgid"
for _ in $(seq 1 300); do kill -0 "$pgid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$pgid" 2>/dev/null && fail "the server did not stop within 15 s"
wait "$pgid" 2>/dev/null
pgid=""
grep -q "SIGINT received, stopping" "$log" || fail "the stop was not the server's"
grep -q "module zorva: unloaded" "$log" || fail "the module did not unload"
grep -q "machine: stopped" "$log" || fail "the machine did not stop in order"
grep -q "without an orderly stop" "$log" && fail "the stop was not orderly"
echo ok
