#!/usr/bin/env bash
# zorvactl enclosures on a server with a SAS domain of two chained boxes behind expanders, each
# with an enclosure processor and three SAS disks: both processors are listed with the box number
# the controller gave their box, every bay holds a drive and reads OK, the model's two supplies,
# two fans and its sensor (30 C) are shown; after a member of a RAID 1 is failed, its own bay
# (box 2, bay 2) and no other shows a fault, in the table and in the JSON.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

printf '%s\n' "device = sas boxes=2 bays=3 size=262144" "i2c.local_nvram = formatted" >"$dir/machine.conf"
start_server "$dir/machine.conf"
dev=(--socket "$(ls -d "$dir"/var/run/zorva[0-9] | head -1)")

# The model's disks carry their box and bay in their serial numbers: ZSAS<box><bay>000000000000.
drive_of() {
  "$ctl" "${dev[@]}" drives | awk -v s="$1" '$0 ~ " " s " " { print $1 }'
}

# Every line of the enclosure of box $1, from its heading to the next heading.
box_block() {
  echo "$2" | awk -v b="$1" '/^Enclosure processor/ { on = ($NF == b) } on'
}

check_box() {  # box, the table, the bay expected to show a fault (0: none)
  local block
  block=$(box_block "$1" "$2")
  [ -n "$block" ] || fail "enclosures: no enclosure of box $1: $2"
  echo "$block" | head -1 | grep -q "ZEMU SAS SEP rev E001, box $1$" || fail "enclosures: heading of box $1: $block"
  for bay in 1 2 3; do
    local want="-"
    [ "$bay" = "$3" ] && want="fault"
    echo "$block" | grep -qE "^  $bay +yes +OK +$want$" || fail "enclosures: box $1 bay $bay, expected $want: $block"
  done
  for n in 1 2; do
    echo "$block" | grep -qx "  power supply $n: OK" || fail "enclosures: box $1 supply $n: $block"
    echo "$block" | grep -qx "  fan $n: OK, speed 3 of 7" || fail "enclosures: box $1 fan $n: $block"
  done
  echo "$block" | grep -qx "  temperature 1: OK, 30 C" || fail "enclosures: box $1 sensor: $block"
}

out=$("$ctl" "${dev[@]}" enclosures) || fail "enclosures: exit $?: $out"
[ "$(echo "$out" | grep -c '^Enclosure processor')" = 2 ] || fail "enclosures: two processors expected: $out"
check_box 1 "$out" 0
check_box 2 "$out" 0

a=$(drive_of ZSAS0102000000000000)
b=$(drive_of ZSAS0202000000000000)
[ -n "$a" ] && [ -n "$b" ] || fail "drives: the disks of bay 2 not listed"
"$ctl" "${dev[@]}" create --level 1 --drives "$a,$b" >"$dir/o" 2>&1 || fail "create: $(cat "$dir/o")"
"$ctl" "${dev[@]}" fail-drive "$b" --yes >"$dir/o" 2>&1 || fail "fail-drive: $(cat "$dir/o")"
# The bay LEDs follow in the background task's next pass.
for _ in $(seq 1 100); do
  out=$("$ctl" "${dev[@]}" enclosures) || fail "enclosures: exit $?: $out"
  box_block 2 "$out" | grep -qE "^  2 +yes +OK +fault$" && break
  sleep 0.1
done
check_box 1 "$out" 0
check_box 2 "$out" 2

json=$("$ctl" "${dev[@]}" --json enclosures) || fail "enclosures --json: exit $?"
echo "$json" | grep -q '"boxes": \[2\], "bays": \[{"bay": 1, "drive_present": true, "status": "OK", "locate": false, "fault": false}, {"bay": 2, "drive_present": true, "status": "OK", "locate": false, "fault": true}' \
  || fail "enclosures --json: box 2's bays: $json"
echo "$json" | grep -q '"temperatures": \[{"sensor": 1, "status": "OK", "celsius": 30}\]' \
  || fail "enclosures --json: temperatures: $json"
"$ctl" "${dev[@]}" enclosures extra >"$dir/o" 2>&1 && fail "enclosures extra: accepted"
grep -q "extra" "$dir/o" || fail "enclosures extra: $(cat "$dir/o")"
exit 0
