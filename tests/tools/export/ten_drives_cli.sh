#!/usr/bin/env bash
# The tree's ten-drive machine driven from zorvactl alone, as an administrator meets it: a stop
# with `events --follow` attached takes no longer than one without; the drive numbers `drives`
# prints are the ones `machine` takes; two volumes on the same three drives (both controllers)
# are written and read back; the controller's refusals print their reasons; a member pulled by
# its number degrades the volumes that hold it and stays listed as MISSING.
#
# Usage: ten_drives_cli.sh ZORVA_HOST ZORVACTL SOURCE_DIR. Exits 77 (skipped) where /dev/fuse or
# one of the programs is missing.
set -u
host="$1"
ctl="$2"
src="$3"
. "$(dirname "$0")/export_common.sh"
cp "$src/examples/ten-drives.conf" "$conf"
ctl_var=(--var "$dir/var")

# Stops the server (in order) and sets stop_ms to the milliseconds from SIGINT to its exit.
timed_stop() {
  local t0 t1
  t0=$(date +%s%N)
  kill -INT "$pid"
  wait "$pid" || fail "the stop: exit $?; $(tail -n 3 "$log")"
  t1=$(date +%s%N)
  pid=""
  stop_ms=$(((t1 - t0) / 1000000))
}

# ---- A stop with a follower attached, against one without, in the same run.
start_server
timed_stop
plain_ms=$stop_ms
# Both stops spend the firmware's own fixed waits; a follower may add scheduling noise, not the
# socket layer's 5 s wait for a request inside a call. On a loaded host one stop can still run
# seconds long, so the follower's stop is timed up to twice and the shorter one counts.
follow_ms=""
for attempt in 1 2; do
  start_server
  "$ctl" "${ctl_var[@]}" events --follow >"$dir/follow.out" 2>"$dir/follow.err" &
  fpid=$!
  helpers+=("$fpid")
  sleep 1
  kill -0 "$fpid" 2>/dev/null || fail "events --follow ended early: $(cat "$dir/follow.err")"
  timed_stop
  { [ -z "$follow_ms" ] || [ "$stop_ms" -lt "$follow_ms" ]; } && follow_ms=$stop_ms
  wait "$fpid"
  rc=$?
  [ "$rc" -eq 0 ] || fail "events --follow ended with exit $rc at the stop: $(cat "$dir/follow.err")"
  grep -q "the server stopped" "$dir/follow.err" || fail "events --follow did not say the server stopped: $(cat "$dir/follow.err")"
  grep -q "bad reply" "$dir/follow.err" && fail "events --follow: $(cat "$dir/follow.err")"
  [ "$follow_ms" -le $((plain_ms + 1000)) ] && break
done
[ "$follow_ms" -le $((plain_ms + 1000)) ] || fail "the stop took ${follow_ms} ms with a follower, ${plain_ms} ms without"
echo "stop: ${plain_ms} ms alone, ${follow_ms} ms with events --follow"

# ---- One numbering: the controller's, with each drive's slot.
start_server
"$ctl" "${ctl_var[@]}" --json drives >"$dir/drives.json" 2>"$dir/e" || fail "drives: $(cat "$dir/e")"
# The board cables the first controller's ports 0-3 to bays 1-4, the second controller's four to
# bays 5-8 and the first one's ports 4 and 5 to bays 9 and 10; the controller numbers a drive by
# its bay.
for pair in 0=0:0 1=0:1 2=0:2 3=0:3 4=1:0 5=1:1 6=1:2 7=1:3 8=0:4 9=0:5; do
  n=${pair%=*}
  slot=${pair#*=}
  grep -qE "\{\"drive\": $n, \"bay\": $((n + 1)), [^}]*\"slot\": \"$slot\"" "$dir/drives.json" ||
    fail "drive $n is not listed in slot $slot: $(cat "$dir/drives.json")"
done

# ---- Refusals, each with its reason on standard error and its exit status.
refused() {  # refused RC PATTERN ARGS...: zorvactl exits RC and says PATTERN on standard error
  local rc="$1" pat="$2"
  shift 2
  "$ctl" "${ctl_var[@]}" "$@" >"$dir/o" 2>"$dir/e"
  local got=$?
  [ "$got" -eq "$rc" ] || fail "zorvactl $*: exit $got, wanted $rc: $(cat "$dir/e")"
  grep -qE -- "$pat" "$dir/e" || fail "zorvactl $*: no /$pat/ on standard error: $(cat "$dir/e")"
  [ -s "$dir/o" ] && fail "zorvactl $*: a refusal printed on standard output: $(cat "$dir/o")"
  return 0
}
refused 2 "RAID 5 takes at least three drives" create --level 5 --drives 3,8 --yes
refused 1 "the controller: set_cfg: invalid strip size.*" create --level 5 --drives 3,8,9 --strip-kib 3 --yes
grep -q "command status" "$dir/e" || fail "the strip size refusal gives no command status: $(cat "$dir/e")"

# ---- Two volumes on the same three drives, spread over both controllers.
size=262144  # blocks: 128 MiB, two data strips per row, so 64 MiB of each member
create_volume 5 3,8,9 "$size"
create_volume 5 3,8,9 "$size"
wait_for_volumes "U00 U01 "
"$ctl" "${ctl_var[@]}" --json show >"$dir/show.json" 2>"$dir/e" || fail "show: $(cat "$dir/e")"
grep -qE '"unit": 0, [^{]*"members": \[3, 8, 9\], [^{]*"offset_blocks": 0,' "$dir/show.json" ||
  fail "volume 0 does not start at block 0: $(cat "$dir/show.json")"
per_drive=$((size / 2))
grep -qE "\"unit\": 1, [^{]*\"members\": \[3, 8, 9\], [^{]*\"offset_blocks\": $per_drive," "$dir/show.json" ||
  fail "volume 1 does not follow volume 0 at block $per_drive: $(cat "$dir/show.json")"
# What is left on each member: its blocks less both volumes' and the 65,536 the controller keeps.
blocks=$(grep -oE '\{"drive": 3, "blocks": [0-9]+' "$dir/show.json" | grep -oE '[0-9]+$')
[ -n "$blocks" ] || fail "show --json gives no blocks for drive 3: $(cat "$dir/show.json")"
free=$((blocks - 65536 - 2 * per_drive))
grep -q "\"drive_sets\": \[{\"drives\": \[3, 8, 9\], \"volumes\": \[0, 1\], \"free_blocks_per_drive\": $free}\]" "$dir/show.json" ||
  fail "the drive set's free space is not $free blocks: $(cat "$dir/show.json")"
refused 1 "unit 0 holds a volume already" create --level 0 --drives 4 --unit 0 --yes
refused 1 "the controller: set_cfg: new vol would overlap existing data" create --level 0 --drives 8,9 --offset 0 --size 2048 --yes
refused 1 "more than drives 3,8,9 hold" create --level 5 --drives 3,8,9 --size $((3 * blocks)) --yes

# Each volume written with its own verified blocks, then both read back: neither write reached
# the other volume's blocks.
fio_on() {  # fio_on VOLUME OUT ARGS...
  local v="$1" out="$2"
  shift 2
  fio --name="ten$v" --filename="$vol/$v" --bs=64k --ioengine=libaio --iodepth=8 --direct=1 --size=32m \
      --verify=crc32c --verify_fatal=1 --verify_state_save=0 "$@" >"$out" 2>&1
}
fio_on U00 "$dir/w0" --rw=write --randseed=1 || fail "fio writes U00: $(cat "$dir/w0")"
fio_on U01 "$dir/w1" --rw=write --randseed=2 || fail "fio writes U01: $(cat "$dir/w1")"
fio_on U00 "$dir/r0" --rw=write --randseed=1 --verify_only || fail "U00 read back: $(cat "$dir/r0")"
fio_on U01 "$dir/r1" --rw=write --randseed=2 --verify_only || fail "U01 read back: $(cat "$dir/r1")"

# ---- Pull drive 8 by the number drives prints: it is the one in slot 0:4.
"$ctl" "${ctl_var[@]}" machine pull 8 >"$dir/o" 2>"$dir/e" || fail "machine pull 8: $(cat "$dir/e")"
grep -q "^drive 8 (slot 0:4): pull done$" "$dir/o" || fail "machine pull 8 says: $(cat "$dir/o")"
wait_for_log "Fail device: D008" || fail "the controller did not fail drive 8"
for _ in $(seq 1 100); do
  "$ctl" "${ctl_var[@]}" --json show >"$dir/show.json" 2>"$dir/e" || fail "show after the pull: $(cat "$dir/e")"
  [ "$(grep -o '"state": "DEGRADED"' "$dir/show.json" | wc -l)" -ge 2 ] && break
  sleep 0.1
done
for u in 0 1; do
  grep -qE "\"unit\": $u, \"level\": \"5\", \"state\": \"DEGRADED\", [^{]*\"failed\": \[8\]" "$dir/show.json" ||
    fail "volume $u is not DEGRADED with drive 8 failed: $(cat "$dir/show.json")"
done
grep -q '{"drive": 8, "blocks": [0-9]*, "state": "MISSING", "role": "member", "unit": 0, "slot": "0:4"}' "$dir/show.json" ||
  fail "show does not list drive 8 as a MISSING member: $(cat "$dir/show.json")"
grep -qE '"state": "(OK|UNASSIGNED)"' "$dir/show.json" || fail "show lists no healthy drive: $(cat "$dir/show.json")"
"$ctl" "${ctl_var[@]}" drives >"$dir/o" 2>"$dir/e" || fail "drives after the pull: $(cat "$dir/e")"
grep -qE '^8 +0:4 .* MISSING$' "$dir/o" || fail "drives does not list drive 8 as MISSING: $(cat "$dir/o")"
grep -qE '^4 +1:0 .* UNASSIGNED$' "$dir/o" || fail "drives lost drive 4: $(cat "$dir/o")"
"$ctl" "${ctl_var[@]}" show >"$dir/o" 2>"$dir/e" || fail "show (table): $(cat "$dir/e")"
grep -qE '^0 +5 +128\.0 MiB +0 B +64 KiB +DEGRADED +3,8,9 +8 +-$' "$dir/o" || fail "show's row of volume 0: $(cat "$dir/o")"
# The volumes still give back what was written, from the members left.
fio_on U00 "$dir/r0" --rw=write --randseed=1 --verify_only || fail "U00 degraded: $(cat "$dir/r0")"
fio_on U01 "$dir/r1" --rw=write --randseed=2 --verify_only || fail "U01 degraded: $(cat "$dir/r1")"

stop_server
echo PASS
