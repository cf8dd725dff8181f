#!/usr/bin/env bash
# A new RAID 5's first surface pass (its initialisation) seen from outside: before the host's
# first write, and with the surface delay at 0, the controller does not scan, so show says OK and
# wait ends at once; with a delay the volume shows INITIALISING and a percentage, the same
# percentage the controller's SENSE_SURFACE reply carries for the unit (read raw while background
# work is paused), and wait follows it to OK.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

# Drives slow enough that the first pass lasts some seconds.
{
  echo "board = ahci-6"
  for d in 0 1 2; do echo "drive = 0:$d size=128M image=drives/d$d.img serial=SURF$d"; done
} >"$dir/machine.conf"
start() {
  "$host" --config "$dir/machine.conf" --var "$dir/var" --quiet --stop-wait 60 &
  pid=$!
  log="$dir/var/log/zorva-host.log"
  for _ in $(seq 1 600); do grep -q "zorva-host: ready" "$log" 2>/dev/null && break; sleep 0.05; done
  grep -q "zorva-host: ready" "$log" || fail "the server did not come up"
  kern=(--socket "$dir/var/run/kernel")
  dev=(--socket "$(ls -d "$dir"/var/run/zorva[0-9] | head -1)")
}
start
"$ctl" "${dev[@]}" create --level 5 --drives 0,1,2 >"$dir/o" 2>&1 || fail "create RAID 5: exit $?: $(cat "$dir/o") $(tail -20 "$log")"
not_scanned() {
  out=$("$ctl" "${dev[@]}" show 0) || fail "show: exit $?"
  echo "$out" | grep -qE "^State +OK$" || fail "$1: $out"
  out=$("$ctl" "${dev[@]}" wait 0 </dev/null 2>&1) || fail "$1: wait: exit $?: $out"
  [ "$out" = "volume 0: OK" ] || fail "$1: wait: $out"
}
# A new volume is not scanned before the host first writes it.
not_scanned "a volume not written yet"
"$ctl" "${dev[@]}" params set surface_delay=0 >/dev/null 2>"$dir/e" || fail "surface_delay=0: $(cat "$dir/e")"
# One 4 KiB WRITE(10) at block 0.
head -c 4096 /dev/urandom >"$dir/block"
"$ctl" "${dev[@]}" passthru --lun 0000004000000000 --cdb 2a000000000000000800 --out "$dir/block" \
  >"$dir/o" 2>&1 || fail "a host write: $(cat "$dir/o")"
not_scanned "a volume the controller never scans"

# A search that finds nothing to scan waits a minute before the next: a restart begins afresh,
# with the delay kept at 0 until the drives are slowed.
end_server "$pid"
rm -f "$log"
start
not_scanned "after the restart"

for d in 0 1 2; do
  "$ctl" "${kern[@]}" machine fault add "$d" slow delay=20 >"$dir/o" 2>&1 || fail "slow $d: $(cat "$dir/o")"
done
"$ctl" "${dev[@]}" params set surface_delay=1 >/dev/null 2>"$dir/e" || fail "surface_delay=1: $(cat "$dir/e")"
for _ in $(seq 1 600); do
  "$ctl" "${dev[@]}" show 0 >"$dir/o" 2>&1 && grep -qE "^State +INITIALISING [0-9]+%$" "$dir/o" && break
  sleep 0.05
done
grep -qE "^State +INITIALISING [0-9]+%$" "$dir/o" || fail "no initialisation shown: $(cat "$dir/o")"
grep -qE "^Progress +INITIALISING: [0-9]+% done$" "$dir/o" || fail "show 0: progress: $(cat "$dir/o")"

# Held still, the figure is the controller's: the unit's percent byte at 3624 of SENSE_SURFACE,
# with bits 8 (scanned) and 9 (a computed percentage) of its status word at 1448.
"$ctl" "${dev[@]}" bkgnd pause >/dev/null 2>&1 || fail "bkgnd pause"
json=$("$ctl" "${dev[@]}" --json show 0) || fail "show --json: exit $?"
raw=$("$ctl" "${dev[@]}" passthru --lun 0000000000000000 --cdb 26000000000070'0e68'00 --in 3688 --raw \
  | od -An -tu1 -v | tr -s ' \n' ' ')
set -- $raw
[ $# -eq 3688 ] || fail "SENSE_SURFACE gave $# bytes"
bytes=("$@")
pct=${bytes[3624]}
status=$(( bytes[1448] | bytes[1449] << 8 ))
(( (status & 0x300) == 0x300 )) || fail "the unit's surface status while initialising: $status"
(( pct < 100 )) || fail "an initialisation at $pct%"
echo "$json" | grep -q "\"progress\": {\"operation\": \"initialize\", \"percent\": $pct, \"blocks_done\": null, \"blocks_total\": null, \"blocks_left\": 0}" \
  || fail "show --json (the controller says $pct%): $json"
"$ctl" "${dev[@]}" bkgnd resume >/dev/null 2>&1 || fail "bkgnd resume"

# Plain lines while it runs, OK at its end.
"$ctl" "${dev[@]}" wait 0 --timeout 120 >"$dir/o" 2>"$dir/e" </dev/null || fail "wait: exit $?: $(cat "$dir/o" "$dir/e")"
grep -qE "^volume 0: INITIALISING [0-9]+%$" "$dir/o" || fail "wait: no progress lines: $(cat "$dir/o")"
[ "$(tail -1 "$dir/o")" = "volume 0: OK" ] || fail "wait: the last line: $(cat "$dir/o")"

exit 0
