#!/usr/bin/env bash
# Boots zorva-host twice on the virtual clock with the same description and compares the two
# kernel logs, stamps included, up to the instant the driver finished its probe (read once the
# server says it is ready). Every thread that works during boot is counted by the clock, so the
# stamps do not depend on the host's timing. Lines that threads print at one instant may
# interleave differently, so each instant's lines are compared as a set; the server's own lines
# (printed by its main thread, outside the machine) are left out. Both runs use one folder (which
# the log names) and no address randomisation (the log prints addresses); 32- and 64-bit
# hexadecimal words are masked all the same, since which heap arena a thread's allocation comes
# from depends on the host.
set -u
host="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
run() {
  local var="$dir/var"
  rm -rf "$var"
  "${norandom[@]}" "$host" --clock virtual --var "$var" --quiet &
  local pid=$!
  local log="$var/log/zorva-host.log"
  for _ in $(seq 1 600); do
    grep -q "zorva-host: ready" "$log" 2>/dev/null && break
    sleep 0.05
  done
  if ! grep -q "zorva-host: ready" "$log" 2>/dev/null; then
    echo "run $1: server did not come up"
    kill -9 $pid
    return 1
  fi
  kill -INT $pid
  wait $pid
  local probed
  # -a: a stray byte the firmware printed must show in the comparison, not turn the log into a
  # "binary file" that grep prints no line of.
  probed=$(LC_ALL=C grep -a -m1 "zorva - driver version" "$log" | cut -c1-10)
  [ -n "$probed" ] || { echo "run $1: the driver's probe did not finish"; return 1; }
  # Stamps are fixed-width, so text order is time order up to the probe's instant.
  LC_ALL=C grep -a -v "\] zorva-host: " "$log" | awk -v t="$probed" 'substr($0, 1, 10) <= t' |
    sed -E 's/0x[0-9A-Fa-f]{8,16}/0xADDR/g' | LC_ALL=C sort > "$dir/$1.boot"
}
run a || exit 1
run b || exit 1
lines=$(wc -l < "$dir/a.boot")
[ "$lines" -gt 50 ] || { echo "only $lines lines up to the probe"; exit 1; }
if ! diff "$dir/a.boot" "$dir/b.boot" > "$dir/diff"; then
  echo "the two boots differ:"
  grep "^[<>]" "$dir/diff" | head -12 | cat -v; echo ...; grep "^>" "$dir/diff" | head -12 | cat -v
  echo "(run a: $(wc -l < "$dir/a.boot") lines, run b: $(wc -l < "$dir/b.boot") lines up to the probe)"
  exit 1
fi
echo "ok: $lines lines, stamps equal"
