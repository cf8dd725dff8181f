#!/usr/bin/env bash
# A redundant volume (RAID 1 on two drives, or RAID 5 on three) loses a member while fio writes
# to its exported file with verification: fio sees no error, the member is failed, every block
# fio wrote verifies when read again from the volume left without it, and fio's writes to the
# degraded volume verify too.
#
# Usage: member_pulled.sh ZORVA_HOST ZORVACTL LEVEL (1 or 5). Exits 77 (skipped) where /dev/fuse
# or one of the programs is missing.
set -u
host="$1"
ctl="$2"
level="$3"
. "$(dirname "$0")/export_common.sh"

case "$level" in
  1) drives="0,1" ;;
  5) drives="0,1,2" ;;
  *) echo "member_pulled.sh: LEVEL is 1 or 5, not $level"; exit 2 ;;
esac
pulled=1
{
  echo "board = ahci-6"
  for d in ${drives//,/ }; do echo "drive = 0:$d size=512M image=drives/d$d.img serial=PULLED$d"; done
} >"$conf"

# fio on the volume's file: ARGS come after the common ones (every block carries its crc32c and
# is read back and checked, a failed check ends the run).
fio_on() {
  local out="$1"
  shift
  fio --name=pulled --filename="$vol/U00" --bs=64k --ioengine=libaio --iodepth=8 --direct=1 \
      --verify=crc32c --verify_fatal=1 --verify_state_save=0 "$@" >"$out" 2>&1
}
volume_state() {
  "$ctl" "${dev[@]}" show 0 --json >"$dir/o" 2>&1 || fail "zorvactl show 0: $(cat "$dir/o")"
  grep -o '"state": *"[A-Z_]*"' "$dir/o" | head -1 | cut -d'"' -f4
}

start_server
create_volume "$level" "$drives" 262144
wait_for_volumes "U00 "
[ "$(stat -c %s "$vol/U00")" -eq $((128 << 20)) ] || fail "U00's size: $(stat -c %s "$vol/U00")"
[ "$(volume_state)" = "OK" ] || fail "the new volume: $(cat "$dir/o")"

# At most 4 MiB/s, so the 24 MiB take at least six seconds: the member leaves in the middle.
fio_on "$dir/fio1" --size=24m --rw=write --rate=4m &
fpid=$!
helpers+=("$fpid")
sleep 2
kill -0 "$fpid" 2>/dev/null || fail "fio ended before the member was pulled: $(cat "$dir/fio1")"
pull_drive "$pulled"
wait "$fpid" || fail "fio while the member left: $(cat "$dir/fio1")"
grep -q "err= 0" "$dir/fio1" || fail "fio reports errors: $(cat "$dir/fio1")"
wait_for_log "Fail device: D00$pulled" || fail "the pulled member was not failed"
[ "$(volume_state)" = "DEGRADED" ] || fail "the volume after the pull: $(cat "$dir/o")"

# Every block written before and while the member left, read from the members that stayed.
fio_on "$dir/fio2" --size=24m --rw=write --verify_only ||
  fail "the data after the pull: $(cat "$dir/fio2")"
# Writes to the degraded volume, random and several at once, read back and checked; the first
# range still holds what was written before.
fio_on "$dir/fio3" --offset=32m --size=16m --rw=randwrite --bs=4k --iodepth=16 ||
  fail "fio on the degraded volume: $(cat "$dir/fio3")"
grep -q "err= 0" "$dir/fio3" || fail "fio on the degraded volume reports errors: $(cat "$dir/fio3")"
fio_on "$dir/fio4" --size=24m --rw=write --verify_only ||
  fail "the first range after the degraded writes: $(cat "$dir/fio4")"

stop_server
echo ok
