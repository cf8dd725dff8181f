#!/usr/bin/env bash
# A RAID 1 made with zorvactl loses a member, which comes back blank: the controller rebuilds it
# and `zorvactl wait` follows the rebuild to its end. A file written with debugfs through the
# export before the pull reads back the same after the rebuild, after a restart, and once the
# member that never left is pulled in turn, so that only the rebuilt drive serves it. Along the
# way `show` gives the rebuild's percentage and `show --json` its block counts, checked against
# the blocks the volume's layout gives each drive.
#
# Usage: rebuild_wait.sh ZORVA_HOST ZORVACTL. Exits 77 (skipped) where /dev/fuse or one of the
# programs is missing.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/export_common.sh"

pulled=1
{
  echo "board = ahci-6"
  for d in 0 1; do echo "drive = 0:$d size=256M image=drives/d$d.img serial=REBUILD$d"; done
} >"$conf"

json_field() { sed -n "s/.*\"$1\": \([0-9a-z]*\).*/\1/p" | head -1; }
show_json() {
  "$ctl" "${dev[@]}" --json show 0 >"$dir/o" 2>&1 || fail "zorvactl show 0 --json: $(cat "$dir/o")"
  cat "$dir/o"
}
file_sum() { debugfs -R "cat data.bin" "$vol/U00" 2>/dev/null | md5sum | cut -d' ' -f1; }

start_server
create_volume 1 0,1 262144
wait_for_volumes "U00 "
# No surface analysis: the new volume's initialisation would follow its first write, and this
# test follows a rebuild (the initialisation's own test is the host tools').
"$ctl" "${dev[@]}" params set surface_delay=0 >"$dir/o" 2>&1 || fail "surface_delay=0: $(cat "$dir/o")"
mkfs.ext4 -q -F "$vol/U00" >"$dir/o" 2>&1 || fail "mkfs.ext4: $(cat "$dir/o")"
head -c $((16 << 20)) /dev/urandom >"$dir/data.bin"
want=$(md5sum <"$dir/data.bin" | cut -d' ' -f1)
debugfs -w -R "write $dir/data.bin data.bin" "$vol/U00" >"$dir/o" 2>&1 || fail "debugfs write: $(cat "$dir/o")"
[ "$(file_sum)" = "$want" ] || fail "the file read back differs from what was written"

# Nothing runs on an OK volume: wait ends at once.
out=$("$ctl" "${dev[@]}" wait 0 </dev/null 2>&1) || fail "wait on an OK volume: exit $?: $out"
[ "$out" = "volume 0: OK" ] || fail "wait on an OK volume: $out"

pull_drive "$pulled"
wait_for_log "Fail device: D00$pulled" || fail "the pulled member was not failed"
# A DEGRADED volume with nothing to rebuild it: wait gives up after its grace, exit 1.
"$ctl" "${dev[@]}" wait 0 >"$dir/o" 2>"$dir/e"; rc=$?
[ "$rc" -eq 1 ] || fail "wait on a DEGRADED volume: exit $rc: $(cat "$dir/o" "$dir/e")"
grep -q "volume 0 is DEGRADED and no rebuild is due" "$dir/e" || fail "wait on DEGRADED: $(cat "$dir/e")"

# The member comes back blank, and slow to write, so that the rebuild lasts some seconds.
# (Cut to nothing and grown again: a blank image that takes no room on the disk.)
img="$dir/var/drives/d$pulled.img"
size=$(stat -c %s "$img")
truncate -s 0 "$img" && truncate -s "$size" "$img" || fail "blanking the pulled drive's image"
kctl() { "$ctl" --socket "$dir/var/run/kernel" machine "$@" >"$dir/o" 2>&1 || fail "machine $*: $(cat "$dir/o")"; }
kctl fault add "$pulled" slow delay=100
kctl insert "$pulled"

# A wait with a short limit, before the controller has even taken the drive in: exit 1 and the
# state it was left in.
"$ctl" "${dev[@]}" wait 0 --timeout 1 >"$dir/o" 2>"$dir/e"; rc=$?
[ "$rc" -eq 1 ] || fail "wait --timeout 1: exit $rc: $(cat "$dir/o" "$dir/e")"
grep -qE "volume 0 is still [A-Z_]+ after 1 s" "$dir/e" || fail "wait --timeout: $(cat "$dir/e")"

# Once the rebuild runs, background work is paused so that its figures hold still.
for _ in $(seq 1 600); do
  show_json | grep -q '"operation": "rebuild"' && break
  sleep 0.05
done
"$ctl" "${dev[@]}" bkgnd pause >/dev/null 2>&1 || fail "bkgnd pause during the rebuild"
json=$(show_json)
echo "$json" | grep -q '"state": "REBUILDING"' || fail "no rebuild seen: $json"
# The layout's blocks on each drive (SENSE_CONFIG, its u64 at byte 242) are the rebuild's whole;
# done + left = whole, and the percentage is done of whole, rounded down.
per_drive=$("$ctl" "${dev[@]}" passthru --lun 0000000000000000 --cdb 26000000000050017400 \
  --in 372 --raw 2>/dev/null | od -An -tu8 -j 242 -N 8 | tr -d ' ')
progress=$(echo "$json" | grep -o '"progress": {[^}]*}')
done_=$(echo "$progress" | json_field blocks_done)
total=$(echo "$progress" | json_field blocks_total)
left=$(echo "$progress" | json_field blocks_left)
pct=$(echo "$progress" | json_field percent)
drive=$(echo "$progress" | json_field drive)
[ -n "$done_" ] && [ -n "$total" ] && [ -n "$left" ] && [ -n "$pct" ] || fail "progress: $progress"
[ "$drive" = "$pulled" ] || fail "the rebuild writes drive $drive, not $pulled: $progress"
[ "$total" = "$per_drive" ] || fail "blocks_total $total, the layout has $per_drive per drive: $progress"
[ $((done_ + left)) -eq "$total" ] || fail "done $done_ + left $left is not $total"
[ "$pct" -eq $((done_ * 100 / total)) ] || fail "percent $pct of $done_/$total"
[ "$left" -gt 0 ] || fail "the rebuild ended before it could be seen: $progress"
table=$("$ctl" "${dev[@]}" show) || fail "show: exit $?"
echo "$table" | grep -qE "^0 +1 +.* REBUILDING $pct% +0,1 " || fail "show: no REBUILDING $pct%: $table"
detail=$("$ctl" "${dev[@]}" show 0) || fail "show 0: exit $?"
echo "$detail" | grep -qE "^State +REBUILDING $pct%$" || fail "show 0: $detail"
echo "$detail" | grep -qE "^Progress +REBUILDING: $done_ of $total blocks done$" || fail "show 0: $detail"
"$ctl" "${dev[@]}" bkgnd resume >/dev/null 2>&1 || fail "bkgnd resume during the rebuild"

# Without a terminal: a line per change, the percentage never falling; the limit ends it.
"$ctl" "${dev[@]}" wait 0 --timeout 2 >"$dir/wait" 2>"$dir/e"; rc=$?
[ "$rc" -eq 1 ] || fail "wait --timeout 2 during the rebuild: exit $rc: $(cat "$dir/wait" "$dir/e")"
grep -qE "^volume 0: REBUILDING [0-9]+% \([0-9]+ of $total blocks\)$" "$dir/wait" ||
  fail "wait's lines: $(cat "$dir/wait")"
prev=-1
for p in $(sed -n 's/^volume 0: REBUILDING \([0-9]*\)%.*/\1/p' "$dir/wait"); do
  [ "$p" -ge "$prev" ] || fail "the percentage fell from $prev to $p: $(cat "$dir/wait")"
  prev=$p
done

# Ctrl-C ends the wait (as the signal does: status 130), not the rebuild.
"$ctl" "${dev[@]}" wait 0 >"$dir/o" 2>"$dir/e" &
wpid=$!
sleep 1
kill -INT "$wpid"
wait "$wpid"; rc=$?
[ "$rc" -eq 130 ] || fail "wait after SIGINT: exit $rc: $(cat "$dir/o" "$dir/e")"
grep -q "interrupted; volume 0 is REBUILDING" "$dir/e" || fail "wait after SIGINT: $(cat "$dir/e")"

# On a terminal: a progress bar redrawn in place, then the end; exit 0 once the volume is OK.
script -qec "$ctl ${dev[*]} wait 0 --timeout 300" "$dir/tty" >/dev/null 2>&1 </dev/null ||
  fail "wait 0 on a terminal: $(tr '\r' '\n' <"$dir/tty" | tail -5)"
grep -q $'\r.*volume 0  REBUILDING \[#*-*\] *[0-9]*%' "$dir/tty" || fail "no progress bar: $(cat -v "$dir/tty" | tail -5)"
tr '\r' '\n' <"$dir/tty" | grep -q "^volume 0: OK" || fail "wait on a terminal: $(cat -v "$dir/tty" | tail -3)"
json=$(show_json)
echo "$json" | grep -q '"state": "OK"' || fail "after the wait: $json"
echo "$json" | grep -q '"progress": null' || fail "after the wait: $json"
"$ctl" "${dev[@]}" show | grep -qE "^0 +1 +.* OK +0,1 " || fail "show after the rebuild: $("$ctl" "${dev[@]}" show)"
kctl fault clear "$pulled"

# The file after a restart, then served by the rebuilt drive alone.
stop_server
start_server
wait_for_volumes "U00 "
[ "$(file_sum)" = "$want" ] || fail "the file after the rebuild and a restart differs"
e2fsck -fn "$vol/U00" >"$dir/o" 2>&1 || fail "e2fsck after the restart: $(cat "$dir/o")"
pull_drive 0
wait_for_log "Fail device: D000" || fail "drive 0 was not failed"
[ "$(file_sum)" = "$want" ] || fail "the file read from the rebuilt drive alone differs"

stop_server
echo ok
