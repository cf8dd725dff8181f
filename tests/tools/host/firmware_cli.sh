#!/usr/bin/env bash
# zorvactl drive N firmware on the default server: usage errors named, the confirmation a script
# must give, an update stored and armed (its state read back), then carried out by the restarted
# server: the state completed, the revision the drive had, and the drive's INQUIRY revision.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

"$ctl" drive 2 firmware >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "firmware without a FILE is not a usage error"
grep -q "firmware needs the image FILE" "$dir/e" || fail "no FILE: $(cat "$dir/e")"
"$ctl" drive 2 firmware x.bin --revision 12345 >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "a 5-character revision is not a usage error"
"$ctl" drive 2 firmware x.bin --status >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "--status with a FILE is not a usage error"

# The drive model's image: "ZDFW", its length (32 KiB, little-endian), the revision it reports.
printf 'ZDFW\000\200\000\000ZF000002' >"$dir/fw.bin"
truncate -s 32768 "$dir/fw.bin"

start_server
"$ctl" "${dev[@]}" drive 2 firmware "$dir/fw.bin" --revision 0002 </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "no --yes: not exit 1"
grep -q "confirm with --yes" "$dir/e" || fail "no --yes: $(cat "$dir/e")"
out=$("$ctl" "${dev[@]}" drive 2 firmware "$dir/fw.bin" --revision 0002 --yes 2>"$dir/e") || fail "firmware: exit $?: $(cat "$dir/e")"
echo "$out" | grep -q "^drive 2: firmware update armed (0001 -> 0002)" || fail "firmware: $out"
out=$("$ctl" "${dev[@]}" drive 2 firmware --status) || fail "--status before the restart: exit $?"
echo "$out" | grep -q "^drive 2: firmware update armed" || fail "--status before the restart: $out"

end_server "$pid"
pid=""
mv "$log" "$log.first"
start_server
for _ in $(seq 1 600); do
  out=$("$ctl" "${dev[@]}" drive 2 firmware --status 2>/dev/null) && echo "$out" | grep -q completed && break
  sleep 0.1
done
echo "$out" | grep -q "^drive 2: firmware update completed" || fail "--status after the restart: $out"
echo "$out" | grep -q "installs revision 0002 (the drive had 0001)" || fail "--status revisions: $out"
json=$("$ctl" "${dev[@]}" --json drive 2 firmware --status) || fail "--json --status: exit $?"
echo "$json" | grep -q '"status_word": 16, "state": "completed", "revision_before": "0001"' || fail "--json: $json"
"$ctl" "${dev[@]}" drive 2 inquiry --raw >"$dir/inq" || fail "inquiry after the update: exit $?"
[ "$(dd if="$dir/inq" bs=1 skip=32 count=4 2>/dev/null)" = "0002" ] || fail "the drive's revision is not 0002"
echo PASS
