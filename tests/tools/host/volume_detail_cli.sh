#!/usr/bin/env bash
# zorvactl show UNIT against the default server: a RAID 1+0 on four of its drives shown in full
# (label, identifiers, state, each member's mirror partner) as a table and as JSON, read again
# through a raw SENSE_UNIT_STATUS so that the volume's state is the controller's own, and the
# usage and missing-volume refusals.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

"$ctl" show 64 >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "unit 64 is not a usage error"
grep -q "not a unit 0..9: 64" "$dir/e" || fail "unit 64: $(cat "$dir/e")"
"$ctl" show 0 1 >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "two units are not a usage error"

start_server

"$ctl" "${dev[@]}" show 3 >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "show of a missing volume: not exit 1"
grep -q "there is no volume 3" "$dir/e" || fail "show 3: $(cat "$dir/e")"

"$ctl" "${dev[@]}" create --level 10 --drives 0,1,2,3 >/dev/null || fail "create RAID 1+0: exit $?"
out=$("$ctl" "${dev[@]}" show 0) || fail "show 0: exit $?"
sig=$("$ctl" "${dev[@]}" --json controller | sed -n 's/.*"configuration_signature": \([0-9]*\).*/\1/p')
[ -n "$sig" ] || fail "no configuration signature"
hexsig=$(printf '%08X' "$sig")
echo "$out" | grep -qE "^Volume +0$" || fail "show 0: $out"
# The default label starts with the signature the volume was created with.
echo "$out" | grep -qE "^Label +$hexsig" || fail "show 0: label (signature $hexsig): $out"
echo "$out" | grep -qE "^Identifier +0x00000000$" || fail "show 0: identifier: $out"
echo "$out" | grep -qE "^WWID +60[0-9a-f]{30}$" || fail "show 0: WWID: $out"
echo "$out" | grep -qE "^Level +RAID 10$" || fail "show 0: level: $out"
echo "$out" | grep -qE "^State +OK$" || fail "show 0: state: $out"
echo "$out" | grep -qE "^POSITION +DRIVE +ROLE +STATE$" || fail "show 0: member header: $out"
for m in "0 0 2" "1 1 3" "2 2 0" "3 3 1"; do
  set -- $m
  echo "$out" | grep -qE "^$1 +$2 +mirror of $3 +OK$" || fail "show 0: position $1 (drive $2 mirrors $3): $out"
done

json=$("$ctl" "${dev[@]}" --json show 0) || fail "show 0 --json: exit $?"
echo "$json" | grep -q '^{"volume": {"unit": 0, "level": "10", "state": "OK", ' || fail "show 0 --json: $json"
echo "$json" | grep -q "\"label\": \"$hexsig" || fail "show 0 --json: label: $json"
echo "$json" | grep -qE '"wwid": "60[0-9a-f]{30}"' || fail "show 0 --json: wwid: $json"
echo "$json" | grep -q '"progress": null' || fail "show 0 --json: progress: $json"
echo "$json" | grep -q '{"position": 1, "drive": 1, "role": "mirror of 3", "state": "OK", "percent": 100}' \
  || fail "show 0 --json: member 1: $json"
list=$("$ctl" "${dev[@]}" --json show) || fail "show --json: exit $?"
echo "$list" | grep -q "\"label\": \"$hexsig" || fail "show --json: the volume's label: $list"

# The state the table shows is the one SENSE_UNIT_STATUS (0x12) gives: byte 0 of its reply.
raw=$("$ctl" "${dev[@]}" passthru --lun 0000000000000000 --cdb 2600000000001204d800 --in 1240 --raw | od -An -tu1 -N1 | tr -d ' ')
[ "$raw" = "0" ] || fail "the raw unit status of an OK volume: $raw"

"$ctl" "${dev[@]}" delete 0 --yes >/dev/null || fail "delete 0"
"$ctl" "${dev[@]}" show 0 >/dev/null 2>&1; [ $? -eq 1 ] || fail "show of the deleted volume: not exit 1"
exit 0
