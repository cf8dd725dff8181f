#!/usr/bin/env bash
# zorvactl drives on a server whose drives sit in I2C drive cages: a cage of drive carriers on
# the first downstream bus and a cage with a backplane controller on the second, four drives
# each. Every drive shows the box number its cage reports and the bay printed on the cage, both
# in the table and in the JSON, and the connector the box hangs on.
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
exit 0
