#!/usr/bin/env bash
# Volumes grown and transformed with zorvactl. On the product board (no backed cache memory)
# `expand` is refused with the controller's own reason and the volume is left as it was. On the
# test board (backed cache memory, charged backup power) a RAID 0 with a file written through the
# export grows from two drives to three with `expand`, which follows the move to its end as
# `wait` does; a `migrate` to RAID 5, which would leave the volume smaller, is refused before the
# controller hears of it; `migrate --strip-kib 128` moves it to a larger strip; the file reads
# back the same after each move and after a restart, and e2fsck finds the file system clean.
#
# Usage: expand_cli.sh ZORVA_HOST ZORVACTL. Exits 77 (skipped) where /dev/fuse or one of the
# programs is missing.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/export_common.sh"

json_field() { sed -n "s/.*\"$1\": \([0-9a-z]*\).*/\1/p" | head -1; }
drives_of() {
  "$ctl" "${dev[@]}" --json show 0 >"$dir/o" 2>&1 || fail "zorvactl show 0 --json: $(cat "$dir/o")"
  tr -d '\n' <"$dir/o" | sed -n 's/.*"members": \[\([0-9, ]*\)\].*/\1/p' | head -1 | tr -d ' '
}
file_sum() { debugfs -R "cat data.bin" "$vol/U00" 2>/dev/null | md5sum | cut -d' ' -f1; }

# ---- the product board ------------------------------------------------------------------------
{
  echo "board = ahci-6"
  for d in 0 1 2; do echo "drive = 0:$d size=256M image=drives/d$d.img serial=EXPCLI$d"; done
} >"$conf"
start_server
create_volume 0 0,1 262144
wait_for_volumes "U00 "
"$ctl" "${dev[@]}" expand 0 --drives 2 </dev/null >"$dir/o" 2>"$dir/e"; rc=$?
[ "$rc" -eq 1 ] || fail "expand on the product board: exit $rc: $(cat "$dir/o" "$dir/e")"
grep -q "the controller: set_cfg: expansion is not possible: the controller has no backed cache memory" "$dir/e" ||
  fail "expand on the product board gave no reason: $(cat "$dir/e")"
[ "$(drives_of)" = "0,1" ] || fail "the refused expand changed the volume: drives $(drives_of)"
stop_server
rm -rf "$dir/var"

# ---- the test board ---------------------------------------------------------------------------
{
  for d in 0 1 2 3; do echo "drive = 0:$d size=256M image=drives/d$d.img serial=EXPCLI$d"; done
  echo "cache = backed 512"
  echo "backup_power = charged"
} >"$conf"
start_server
create_volume 0 0,1 262144
wait_for_volumes "U00 "
"$ctl" "${dev[@]}" params set surface_delay=0 >"$dir/o" 2>&1 || fail "surface_delay=0: $(cat "$dir/o")"
mkfs.ext4 -q -F "$vol/U00" >"$dir/o" 2>&1 || fail "mkfs.ext4: $(cat "$dir/o")"
head -c $((32 << 20)) /dev/urandom >"$dir/data.bin"
want=$(md5sum <"$dir/data.bin" | cut -d' ' -f1)
debugfs -w -R "write $dir/data.bin data.bin" "$vol/U00" >"$dir/o" 2>&1 || fail "debugfs write: $(cat "$dir/o")"
[ "$(file_sum)" = "$want" ] || fail "the file read back differs from what was written"

"$ctl" "${dev[@]}" expand 0 --drives 2 </dev/null >"$dir/o" 2>"$dir/e" ||
  fail "expand 0 --drives 2: exit $?: $(cat "$dir/o" "$dir/e")"
grep -q "^volume 0: moving to RAID 0 on drives 0,1,2" "$dir/o" || fail "expand: $(cat "$dir/o")"
[ "$(tail -1 "$dir/o")" = "volume 0: OK" ] || fail "expand did not end OK: $(cat "$dir/o" "$dir/e")"
[ "$(drives_of)" = "0,1,2" ] || fail "after expand: drives $(drives_of)"
[ "$(file_sum)" = "$want" ] || fail "the file differs after the expand"

# RAID 5 on the same three drives holds two thirds of what the volume has now.
"$ctl" "${dev[@]}" migrate 0 --level 5 </dev/null >"$dir/o" 2>"$dir/e"; rc=$?
[ "$rc" -eq 1 ] || fail "migrate to a smaller layout: exit $rc: $(cat "$dir/o" "$dir/e")"
grep -q "less than volume 0's" "$dir/e" || fail "migrate to a smaller layout: $(cat "$dir/e")"

"$ctl" "${dev[@]}" migrate 0 --level 0 --strip-kib 128 </dev/null >"$dir/o" 2>"$dir/e" ||
  fail "migrate 0 --level 0 --strip-kib 128: exit $?: $(cat "$dir/o" "$dir/e")"
[ "$(tail -1 "$dir/o")" = "volume 0: OK" ] || fail "migrate did not end OK: $(cat "$dir/o" "$dir/e")"
"$ctl" "${dev[@]}" --json show 0 >"$dir/o" 2>&1 || fail "show 0: $(cat "$dir/o")"
grep -q '"strip_kib": 128' "$dir/o" || fail "after migrate: $(cat "$dir/o")"
[ "$(file_sum)" = "$want" ] || fail "the file differs after the migrate"

stop_server
start_server
wait_for_volumes "U00 "
[ "$(file_sum)" = "$want" ] || fail "the file differs after a restart"
e2fsck -fn "$vol/U00" >"$dir/o" 2>&1 || fail "e2fsck: $(cat "$dir/o")"
echo "PASS"
