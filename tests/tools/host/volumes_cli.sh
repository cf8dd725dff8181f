#!/usr/bin/env bash
# zorvactl's volume commands against the default server, through nothing but zorvactl: a RAID 5
# created on three of its drives, shown as a table and as JSON, refused where the controller or
# the command line must refuse (an ordinary user cannot delete it), and deleted.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

for c in create delete show "spare add" "spare remove"; do
  out=$("$ctl" $c --help) || fail "zorvactl $c --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$c" || fail "zorvactl $c --help: no usage line"
  echo "$out" | grep -q "^example: zorvactl" || fail "zorvactl $c --help: no example"
done
"$ctl" create --level 7 --drives 0,1,2 >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "level 7 is not a usage error"
grep -q -- "--level takes 0, 1, 10, 1n or 5" "$dir/e" || fail "level 7: $(cat "$dir/e")"
"$ctl" create --level 5 --drives 0,0,1 >/dev/null 2>&1; [ $? -eq 2 ] || fail "a drive twice is not a usage error"

start_server

out=$("$ctl" "${dev[@]}" show) || fail "show on a blank server: exit $?"
echo "$out" | grep -q "(no volumes)" || fail "show on a blank server: $out"

out=$("$ctl" "${dev[@]}" create --level 5 --drives 0,1,2 --strip-kib 128) || fail "create RAID 5: exit $?"
echo "$out" | grep -qE '^volume 0 created: RAID 5, [0-9.]+ GiB on drives 0,1,2, OK$' || fail "create: $out"

out=$("$ctl" "${dev[@]}" show) || fail "show: exit $?"
echo "$out" | head -1 | grep -qE '^UNIT +LEVEL +SIZE +OFFSET +STRIP +STATE +MEMBERS +FAILED +SPARES$' || fail "show header: $out"
echo "$out" | sed -n 2p | grep -qE '^0 +5 +[0-9.]+ GiB +0 B +128 KiB +OK +0,1,2 +- +-$' || fail "show row: $out"
echo "$out" | grep -qE '^0 +0:0 +[0-9.]+ GiB +OK +member of 0$' || fail "show: drive 0's role: $out"
echo "$out" | grep -qE '^3 +0:3 +[0-9.]+ GiB +[A-Z]+ +unassigned$' || fail "show: drive 3's role: $out"

json=$("$ctl" "${dev[@]}" --json show) || fail "show --json: exit $?"
blocks=$(echo "$json" | sed -n 's/.*"drives": \[{"drive": 0, "blocks": \([0-9]*\),.*/\1/p')
[ -n "$blocks" ] || fail "show --json: no drive 0 blocks: $json"
# Two data strips per row over what each drive keeps for data (its last 65,536 blocks reserved).
want=$(( 2 * (blocks - 65536) ))
echo "$json" | grep -qE '"volumes": \[\{"unit": 0, "level": "5", "state": "OK", "blocks": '"$want"', "size_bytes": '"$((want * 512))"', "strip_blocks": 256, "strip_kib": 128, "members": \[0, 1, 2\], "spares": \[\]' \
  || fail "show --json volume (want $want blocks): $json"
echo "$json" | grep -q '"controller": {' || fail "show --json: no controller: $json"
echo "$json" | grep -q '{"drive": 2, "blocks": [0-9]*, "state": "OK", "role": "member", "unit": 0, "slot": "0:2"}' || fail "show --json drive 2: $json"
echo "$json" | grep -q '"spares": \[\]}$' || fail "show --json spares: $json"

# No room is left on drive 2 for a second volume: zorvactl says so before it sends anything.
"$ctl" "${dev[@]}" create --level 0 --drives 2,3 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "a create without room is not refused"
grep -q "no space is left on drives 2,3" "$dir/e" || fail "no room: $(cat "$dir/e")"
# Placed over the first one's data, the controller refuses it and zorvactl prints its reason.
"$ctl" "${dev[@]}" create --level 0 --drives 2,3 --offset 0 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "an overlapping create is not refused"
grep -q "refused the command" "$dir/e" || fail "overlap: $(cat "$dir/e")"
grep -q "the controller: set_cfg: new vol would overlap existing data" "$dir/e" || fail "no overlap reason: $(cat "$dir/e")"
grep -q "set_cfg: new vol would overlap existing data" "$dir/var/log/zorva-host.log" || fail "no overlap reason in the log"

if can_run_as_nobody; then
  as_nobody "$ctl" "${dev[@]}" delete 0 --yes >"$dir/o" 2>"$dir/e"
  [ $? -eq 1 ] || fail "an ordinary user's delete: not exit 1"
  grep -q "permission denied" "$dir/e" || fail "an ordinary user's delete: $(cat "$dir/e")"
  "$ctl" "${dev[@]}" --json show | grep -q '"volumes": \[{"unit": 0' || fail "an ordinary user deleted the volume"
fi

"$ctl" "${dev[@]}" delete 0 </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "delete without --yes off a terminal is not refused"
grep -q -- "--yes" "$dir/e" || fail "delete without --yes: $(cat "$dir/e")"
out=$("$ctl" "${dev[@]}" delete 0 --yes) || fail "delete 0: exit $?"
[ "$out" = "volume 0 deleted" ] || fail "delete: $out"
json=$("$ctl" "${dev[@]}" --json show) || fail "show --json after the delete"
echo "$json" | grep -q '"volumes": \[\]' || fail "the volume is still there: $json"
"$ctl" "${dev[@]}" delete 0 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "deleting a missing volume is not refused"
grep -q "there is no volume 0" "$dir/e" || fail "delete missing: $(cat "$dir/e")"
exit 0
