#!/usr/bin/env bash
# zorvactl's controller, drives and events commands against the default server: the decoded
# identify replies as a table and as JSON, the reply bytes with --raw, events --follow woken by a
# drive pulled from its port, and an ordinary user refused with "permission denied" (exit 1).
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

for c in controller drives events; do
  out=$("$ctl" $c --help) || fail "zorvactl $c --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$c" || fail "zorvactl $c --help: no usage line"
  echo "$out" | grep -q "^example: zorvactl" || fail "zorvactl $c --help: no example"
done
"$ctl" drives 40 >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "drives 40 is not a usage error"
grep -q "no drive 40" "$dir/e" || fail "drives 40: $(cat "$dir/e")"

start_server

out=$("$ctl" "${dev[@]}" controller) || fail "controller: exit $?"
echo "$out" | grep -qE '^Firmware +3\.02' || fail "controller: no firmware line: $out"
echo "$out" | grep -qE '^Drives present +[0-9]' || fail "controller: no drives: $out"
json=$("$ctl" "${dev[@]}" --json controller) || fail "controller --json"
echo "$json" | grep -q '"controller": {"vendor": "QX"' || fail "controller --json: $json"
[ "$("$ctl" "${dev[@]}" controller --raw | wc -c)" -eq 341 ] || fail "controller --raw is not 341 bytes"

out=$("$ctl" "${dev[@]}" drives) || fail "drives: exit $?"
echo "$out" | head -1 | grep -qE '^DRIVE +SLOT +PORT +BOX +BAY +MODEL +SERIAL +FIRMWARE +SIZE +STATE' || fail "drives header: $out"
[ "$(echo "$out" | wc -l)" -ge 2 ] || fail "drives: no drive rows: $out"
echo "$out" | sed -n 2p | grep -qE 'GiB|MiB|TiB' || fail "drives: no size: $out"
json=$("$ctl" "${dev[@]}" --json drives) || fail "drives --json"
bay1=$(echo "$json" | sed -n 's/.*{"drive": 1, "bay": \([0-9]*\),.*/\1/p')
echo "$json" | grep -qE '^\{"drives": \[\{"drive": 0, "bay": 1, .*"blocks": [0-9]+' || fail "drives --json: $json"
[ "$("$ctl" "${dev[@]}" drives 0 --raw | wc -c)" -eq 2048 ] || fail "drives 0 --raw is not 2048 bytes"

# The console's bmic command runs on the firmware's console task, which waits for PARSE.
"$ctl" "${kern[@]}" console "bmic id_ctlr" >"$dir/o" 2>"$dir/e" || fail "console bmic id_ctlr: $(cat "$dir/e")"
grep -qE '^ +Command=0x11 opcode=0x26 U00 block=0x0 count=0x0 status=0x00' "$dir/o" || fail "console bmic id_ctlr: $(cat "$dir/o")"
grep -qE '^ +vendor_id' "$dir/o" || fail "console bmic id_ctlr shows no fields: $(cat "$dir/o")"
"$ctl" "${kern[@]}" console "bmic_hex id_phys_drive" >"$dir/o" 2>&1 || fail "console bmic_hex id_phys_drive"
grep -qE '^ +Data buffer:' "$dir/o" || fail "console bmic_hex: $(cat "$dir/o")"

# The events of the start-up are taken; then a follower waits and sees the pull.
"$ctl" "${dev[@]}" events >/dev/null || fail "events: exit $?"
"$ctl" "${dev[@]}" events --follow >"$dir/follow" 2>&1 &
fpid=$!
sleep 1
"$ctl" "${kern[@]}" machine pull 1 >/dev/null || fail "machine pull 1"
for _ in $(seq 1 200); do grep -q "Hot-plug drive removed" "$dir/follow" && break; sleep 0.05; done
grep -qE 'PHYSICAL CONFIG +1/0/0 +Hot-plug drive removed, Port=' "$dir/follow" || fail "events --follow: $(cat "$dir/follow")"
# The event names the bay that drives shows for the drive.
[ -n "$bay1" ] || fail "drives --json: no bay for drive 1: $json"
grep -qE "Hot-plug drive removed, Port=.. Box=[0-9]+ Bay=$bay1( |\$)" "$dir/follow" \
  || fail "the removal names another bay than drives ($bay1): $(cat "$dir/follow")"
# A follower ended by a signal first releases its request at the controller: the next events
# command is answered, and the signal still ends the follower as it would have.
for sig in INT TERM; do
  kill -"$sig" "$fpid"; wait "$fpid" 2>/dev/null; rc=$?; fpid=""
  [ "$rc" -eq $((128 + $(kill -l "$sig"))) ] || fail "events --follow after SIG$sig: exit $rc"
  grep -q "Event Notifier Disabled" "$dir/follow" && fail "the release printed as an event: $(cat "$dir/follow")"
  "$ctl" "${dev[@]}" events >"$dir/o" 2>"$dir/e" || fail "events after a follower's SIG$sig: $(cat "$dir/e")"
  "$ctl" "${dev[@]}" events --follow >"$dir/follow" 2>&1 &
  fpid=$!
  sleep 1
done
kill -KILL "$fpid"; wait "$fpid" 2>/dev/null; fpid=""

if can_run_as_nobody; then
  as_nobody "$ctl" "${dev[@]}" controller >"$dir/o" 2>"$dir/e"
  [ $? -eq 1 ] || fail "an ordinary user's controller: not exit 1"
  grep -q "permission denied" "$dir/e" || fail "no 'permission denied': $(cat "$dir/e")"
  [ -s "$dir/o" ] && fail "a refused controller printed something"
fi

# The held follower was killed with its request at the controller: the server's stop still ends.
kill -INT "$pid"
wait "$pid"
rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "the server's stop: exit $rc; $(tail -n 3 "$log")"
echo ok
