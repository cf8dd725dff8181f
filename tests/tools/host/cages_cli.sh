#!/usr/bin/env bash
# zorvactl drives on a server whose drives sit in I2C drive cages: a cage of drive carriers on
# the first downstream bus and a cage with a backplane controller on the second, four drives
# each. Every drive shows the box number its cage reports and the bay printed on the cage, both
# in the table and in the JSON, and the connector the box hangs on; the console's device list
# and its box dump ("show most") say the same.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

# The virtual cages report box number group + 1 and number their four bays 1..4 in order; the
# board wires connector c, port p to drive 4c + p.
{
  echo "cage = carrier 4"
  echo "cage = pic 4"
  echo "i2c.local_nvram = formatted"
  for c in 0 1; do
    for p in 0 1 2 3; do echo "drive = $c:$p size=64M memory serial=CAGE$((4 * c + p))"; done
  done
} >"$dir/machine.conf"
"$host" --config "$dir/machine.conf" --var "$dir/var" --quiet --stop-wait 60 &
pid=$!
log="$dir/var/log/zorva-host.log"
for _ in $(seq 1 600); do grep -q "zorva-host: ready" "$log" 2>/dev/null && break; sleep 0.05; done
grep -q "zorva-host: ready" "$log" || fail "the server did not come up"
dev=(--socket "$(ls -d "$dir"/var/run/zorva[0-9] | head -1)")

out=$("$ctl" "${dev[@]}" drives) || fail "drives: exit $?: $out"
json=$("$ctl" "${dev[@]}" --json drives) || fail "drives --json: exit $?"
for d in 0 1 2 3 4 5 6 7; do
  box=$((d / 4 + 1))
  bay=$((d % 4 + 1))
  row=$(echo "$out" | awk -v d="$d" 'NR > 1 && $1 == d')
  [ -n "$row" ] || fail "drives: no row for drive $d: $out"
  # DRIVE SLOT PORT BOX BAY ...
  echo "$row" | awk -v b="$box" -v y="$bay" '{ exit !($4 == b && $5 == y) }' \
    || fail "drive $d: expected box $box bay $bay: $row"
  echo "$row" | awk -v c="$box" '{ exit !($3 == c "I") }' || fail "drive $d: connector: $row"
  echo "$json" | grep -qE "\{\"drive\": $d, \"bay\": $bay, \"box\": $box, \"port\": \"${box}I\"" \
    || fail "drives --json: drive $d not in box $box bay $bay: $json"
done
# The console: "D000 p0|0x1 [00]P1I:01:01," (box index, connector, box on port, bay), and each
# cage's record in the box_info section of "show most".
kern=(--socket "$dir/var/run/kernel")
"$ctl" "${kern[@]}" console "show devices" >"$dir/o" 2>"$dir/e" || fail "console show devices: $(cat "$dir/e")"
for d in 0 1 2 3 4 5 6 7; do
  g=$((d / 4))
  want=$(printf 'D%03u p0|0x1 [%02u]P%uI:%02u:%02u,' "$d" "$g" $((g + 1)) $((g + 1)) $((d % 4 + 1)))
  grep -qF "$want" "$dir/o" || fail "show devices: no $want: $(cat "$dir/o")"
done
"$ctl" "${kern[@]}" console "show most" >"$dir/o" 2>"$dir/e" || fail "console show most: $(cat "$dir/e")"
awk '/### .show box_info. ###/ { on = 1; next } /### .show / { on = 0 } on' "$dir/o" >"$dir/boxes"
for g in 0 1; do
  awk -v e="$(printf 'E%03u:' "$g")" -v n=$((g + 1)) -v p=$((g + 4)) '
    $0 == e { on = 1; next } /^E[0-9][0-9][0-9]:/ { on = 0 }
    on && $1 == "box_on_port" && $NF == n { bop = 1 }
    on && $1 == "protocol" && $NF == p { pr = 1 }
    on && $0 == "  connector_name: P" n "I" { cn = 1 }
    END { exit !(bop && pr && cn) }' "$dir/boxes" || fail "box_info: box $g: $(cat "$dir/boxes")"
done
grep -q "^E002:" "$dir/boxes" && fail "box_info: a box without a cage is dumped"
exit 0
