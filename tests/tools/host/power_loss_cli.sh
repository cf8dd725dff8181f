#!/usr/bin/env bash
# zorvactl machine power-loss on the backed-cache test board: the server ends at once (no orderly
# stop), the board's memory file keeps the bytes written to it while backup power is on and
# loses them with it off, and the next start finds what the board kept (a brown-out the memory
# survived, or none).
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

# start_board POWER: the test board with that backup power on $dir/var; sets pid and log.
start_board() {
  printf 'cache = backed 512\nbackup_power = %s\n' "$1" >"$dir/board.conf"
  log="$dir/var/log/zorva-host.log"
  [ -f "$log" ] && : >"$log"  # this start's lines only
  "$host" --config "$dir/board.conf" --var "$dir/var" --quiet --no-export --stop-wait 60 &
  pid=$!
  for _ in $(seq 1 600); do grep -q "zorva-host: ready" "$log" 2>/dev/null && break; sleep 0.05; done
  grep -q "zorva-host: ready" "$log" || fail "the $1 board did not come up"
}

# cut EXPECTED: the power loss, its answer, and the server gone without its orderly stop.
cut() {
  local out rc
  out=$("$ctl" --var "$dir/var" machine power-loss) || fail "machine power-loss: exit $?"
  echo "$out" | grep -q "$1" || fail "power-loss said: $out"
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && fail "the server still runs after its power loss"
  wait "$pid"
  rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "the server ended with $rc after its power loss"
  grep -q "module zorva: unloading\|machine: stopped" "$log" && fail "the power loss ran an orderly stop"
  return 0
}

image="$dir/var/cache/backed.img"
at=$((16 * 1024 * 1024))  # a place in the memory no start-up writes
head -c 65536 /dev/urandom >"$dir/pattern"
put_pattern() { dd if="$dir/pattern" of="$image" bs=4096 seek=$((at / 4096)) conv=notrunc status=none; }
same_as_pattern() { cmp -s -n 65536 -i "$at:0" "$image" "$dir/pattern"; }

# Backup power on: every byte kept, and the next start reports the brown-out it bridged.
start_board charged
[ "$(stat -c %s "$image")" -eq $((512 * 1024 * 1024)) ] || fail "the memory file is not 512 MiB"
put_pattern
cut "kept by backup power"
same_as_pattern || fail "the bytes were not kept with backup power on"
start_board charged
grep -q "FBWC -- Brown Out: Found BRN set" "$log" || fail "the next start found no brown-out"
end_server "$pid"
pid=""
same_as_pattern || fail "an orderly stop changed the memory"

# Backup power off: the bytes are scrambled, and the next start finds nothing kept.
start_board absent
put_pattern
cut "lost"
same_as_pattern && fail "the bytes survived a power loss without backup power"
start_board absent
grep -q "FBWC -- Brown Out" "$log" && fail "a brown-out was reported with no backup power"
grep -q "    Super-cap not attached" "$log" || fail "the start did not see the missing source"
echo PASS
