#!/usr/bin/env bash
# zorvactl drives on a server with a SAS domain of two chained boxes behind expanders, three SAS
# disks each: every disk shows the number of its box on the port (1 for the box cabled to the
# controller, 2 below it) and the bay the expander reports, in the table and in the JSON.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

# The model's disks carry their box and bay in their serial numbers: ZSAS<box><bay>000000000000.
{
  echo "device = sas boxes=2 bays=3 size=262144"
  echo "i2c.local_nvram = formatted"
} >"$dir/machine.conf"
"$host" --config "$dir/machine.conf" --var "$dir/var" --quiet --stop-wait 60 &
pid=$!
log="$dir/var/log/zorva-host.log"
for _ in $(seq 1 600); do grep -q "zorva-host: ready" "$log" 2>/dev/null && break; sleep 0.05; done
grep -q "zorva-host: ready" "$log" || fail "the server did not come up"
dev=(--socket "$(ls -d "$dir"/var/run/zorva[0-9] | head -1)")

out=$("$ctl" "${dev[@]}" drives) || fail "drives: exit $?: $out"
json=$("$ctl" "${dev[@]}" --json drives) || fail "drives --json: exit $?"
for box in 1 2; do
  for bay in 1 2 3; do
    serial=$(printf 'ZSAS%02u%02u000000000000' "$box" "$bay")
    echo "$json" | grep -qE "\{\"drive\": [0-9]+, \"bay\": $bay, \"box\": $box, [^}]*\"serial\": \"$serial\"" \
      || fail "drives --json: $serial not in box $box bay $bay: $json"
    # DRIVE SLOT PORT BOX BAY MODEL(2 words) SERIAL ...
    row=$(echo "$out" | grep -F " $serial ")
    [ -n "$row" ] || fail "drives: no row for $serial: $out"
    echo "$row" | awk -v b="$box" -v y="$bay" '{ exit !($4 == b && $5 == y) }' \
      || fail "drives: $serial: expected box $box bay $bay: $row"
  done
done
exit 0
