#!/usr/bin/env bash
# zorvactl drive N smart and drive N locate on a server whose machine description sets the drives'
# health: the power-on hours, temperatures and SSD wear the description gave each drive come
# back in the attribute table, the SCT temperatures and the wear section, under smartctl's field
# names; the self-tests the description put in a drive's log are listed most recent first; the
# locate LED is lit and put out through the controller's locate record, read back raw.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

{
  echo "board = ahci-6"
  echo "drive = 0:0 size=128M image=drives/d0.img serial=HEALTH0 hours=4321 temp=41 temp_max=52"
  echo "drive = 0:1 size=128M image=drives/d1.img serial=HEALTH1 ssd hours=777 wear=9800"
  echo "drive = 0:2 size=128M image=drives/d2.img serial=HEALTH2 hours=66 selftests=extended,short@1234"
} >"$dir/machine.conf"
"$host" --config "$dir/machine.conf" --var "$dir/var" --quiet --stop-wait 60 &
pid=$!
log="$dir/var/log/zorva-host.log"
for _ in $(seq 1 600); do grep -q "zorva-host: ready" "$log" 2>/dev/null && break; sleep 0.05; done
grep -q "zorva-host: ready" "$log" || fail "the server did not come up"
dev=(--socket "$(ls -d "$dir"/var/run/zorva[0-9] | head -1)")

# The controller numbers drives by their serial numbers' slots: find each one's number.
number_of() {
  for n in 0 1 2; do
    "$ctl" "${dev[@]}" --json drive "$n" smart 2>/dev/null | grep -q "\"serial_number\": \"$1\"" && { echo "$n"; return; }
  done
  fail "no drive with serial $1"
}
d0=$(number_of HEALTH0)
d1=$(number_of HEALTH1)
d2=$(number_of HEALTH2)

has() { echo "$2" | grep -qF -- "$3" || fail "$1: no '$3' in: $2"; }

# Drive 0: hours 4321, 41 C now, 52 C at most in its life; a hard disk.
j=$("$ctl" "${dev[@]}" --json drive "$d0" smart) || fail "drive $d0 smart --json: exit $?"
has "hdd json" "$j" '"power_on_time": {"hours": 4321}'
has "hdd json" "$j" '"temperature": {"current": 41, "power_cycle_min": 41, "power_cycle_max": 41, "lifetime_min": 41, "lifetime_max": 52}'
has "hdd json" "$j" '{"id": 9, "name": "Power_On_Hours", "value": 100, "worst": 100, "thresh": 0'
has "hdd json" "$j" '"raw": {"value": 4321, "string": "4321"}'
has "hdd json" "$j" '"smart_status": {"passed": true}'
has "hdd json" "$j" '"rotation_rate": 7200'
echo "$j" | grep -q '"endurance_used"' && fail "a hard disk shows SSD wear: $j"
t=$("$ctl" "${dev[@]}" drive "$d0" smart) || fail "drive $d0 smart: exit $?"
echo "$t" | grep -qE '^  9 Power_On_Hours +0x0032   100   100   000    Old_age   Always   -           4321$' ||
  fail "hdd table: no power-on hours line: $t"
echo "$t" | grep -qE '^194 Temperature_Celsius .* 41 \(Min/Max 41/52\)$' || fail "hdd table: temperature: $t"
echo "$t" | grep -qE '^Current Temperature: +41 Celsius$' || fail "hdd SCT: $t"
echo "$t" | grep -qE '^Lifetime    Min/Max Temperature: +41/52 Celsius$' || fail "hdd SCT lifetime: $t"
echo "$t" | grep -q "No self-tests have been logged." || fail "hdd: a self-test before any ran: $t"

# Drive 1: an SSD at 98.00 % of its wear, 777 hours.
j=$("$ctl" "${dev[@]}" --json drive "$d1" smart) || fail "drive $d1 smart --json: exit $?"
has "ssd json" "$j" '"rotation_rate": 0'
has "ssd json" "$j" '"endurance_used": {"current_percent": 98.00, "power_on_hours": 777}'
has "ssd json" "$j" '"power_on_time": {"hours": 777}'
t=$("$ctl" "${dev[@]}" drive "$d1" smart) || fail "drive $d1 smart: exit $?"
echo "$t" | grep -qE '^Rotation Rate: +Solid State Device$' || fail "ssd: rotation: $t"
echo "$t" | grep -qE '^Percentage Used Endurance Indicator: 98.00 %$' || fail "ssd: wear: $t"

# Drive 2's log: an extended test that passed, then a short one that failed reading block 1234.
t=$("$ctl" "${dev[@]}" drive "$d2" smart) || fail "drive $d2 smart: exit $?"
echo "$t" | grep -qE '^# +1 +Short offline +Completed: read failure +0% +66 +1234$' || fail "self-test 1: $t"
echo "$t" | grep -qE '^# +2 +Extended offline +Completed without error +0% +66 +-$' || fail "self-test 2: $t"
j=$("$ctl" "${dev[@]}" --json drive "$d2" smart) || fail "drive $d2 smart --json"
has "self-test json" "$j" '"ata_smart_self_test_log": {"standard": {"revision": 1, "count": 2, "table": [{"type": {"value": 1, "string": "Short offline"}, "status": {"value": 112, "string": "Completed: read failure", "remaining_percent": 0, "passed": false, "lba": 1234}, "lifetime_hours": 66}, {"type": {"value": 2, "string": "Extended offline"}, "status": {"value": 0, "string": "Completed without error", "remaining_percent": 0, "passed": true}, "lifetime_hours": 66}]}}'

# The locate LED through the controller's locate record (SENSE_BLINKING read raw: the duration
# in tenths of a second at bytes 0-3, drive d's byte at 276 + d).
sense_blink() {
  "$ctl" "${dev[@]}" passthru --lun 0000000000000000 --cdb 26000000000017013400 --in 308 --raw >"$dir/blink" ||
    fail "SENSE_BLINKING"
}
byte_at() { od -An -tu1 -j "$1" -N 1 "$dir/blink" | tr -d ' '; }
u32_at() { od -An -tu4 -j "$1" -N 4 "$dir/blink" | tr -d ' '; }
out=$("$ctl" "${dev[@]}" drive "$d0" locate --seconds 120) || fail "locate: exit $?"
[ "$out" = "drive $d0: locate LED on for 120 s" ] || fail "locate: $out"
sense_blink
[ "$(byte_at $((276 + d0)))" = 1 ] || fail "locate: drive $d0's byte is $(byte_at $((276 + d0)))"
[ "$(u32_at 0)" = 1200 ] || fail "locate: duration $(u32_at 0) tenths"
[ "$(byte_at $((276 + d1)))" = 0 ] || fail "locate: drive $d1 lit too"
out=$("$ctl" "${dev[@]}" --json drive "$d0" locate --off) || fail "locate --off: exit $?"
[ "$out" = "{\"drive\": $d0, \"locate\": false, \"seconds\": 0}" ] || fail "locate --off: $out"
sense_blink
[ "$(byte_at $((276 + d0)))" = 0 ] || fail "locate --off: drive $d0's byte stays"
[ "$(u32_at 0)" = 0 ] || fail "locate --off: duration $(u32_at 0)"

"$ctl" "${dev[@]}" drive "$d0" locate --seconds 0 >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "--seconds 0 is not a usage error"
"$ctl" "${dev[@]}" drive "$d0" locate --off --seconds 5 >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "--off --seconds is not a usage error"
"$ctl" "${dev[@]}" drive "$d0" smart --frob >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "smart --frob is not a usage error"
grep -q "unknown option --frob" "$dir/e" || fail "smart --frob: $(cat "$dir/e")"
echo PASS
