#!/usr/bin/env bash
# Boots zorva-host twice on the virtual clock with the same description and compares the two
# kernel logs, stamps included, up to the instant the driver finished its probe (read once the
# server says it is ready). Every thread that works during boot is counted by the clock, so the
# stamps do not depend on the host's timing. Lines that threads print at one instant may
# interleave differently, so each instant's lines are compared as a set; the server's own lines
# (printed by its main thread, outside the machine) are left out. The virtual clock starts where
# the real one stood when the machine switched to it, which the host's timing decides, so stamps
# are compared as the time since the machine's "booting" line, from that line on; the clock's
# deadlines fall on tick boundaries, so that difference is the same in both runs. Both runs use one folder (which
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
  # -a: a stray byte the firmware printed must show in the comparison, not turn the log into a
  # "binary file" that grep prints no line of.
  LC_ALL=C grep -a -q "zorva - driver version" "$log" ||
    { echo "run $1: the driver's probe did not finish"; return 1; }
  # Each stamp "[ssss.cc]" becomes hundredths since the boot line; lines up to the probe's instant.
  LC_ALL=C grep -a -v "\] zorva-host: " "$log" | LC_ALL=C awk '
    function cs(line) { return int(substr(line, 2, 8) * 100 + 0.5) }
    !booted && /machine: booting/ { booted = 1; base = cs($0) }
    !booted { next }
    { lines[n++] = $0 }
    !probe && /zorva - driver version/ { probe = cs($0) - base; have = 1 }
    END {
      for (i = 0; i < n; i++) {
        t = cs(lines[i]) - base
        if (have && t <= probe) printf "[%8.2f]%s\n", t / 100, substr(lines[i], 11)
      }
    }' | sed -E 's/0x[0-9A-Fa-f]{8,16}/0xADDR/g' | LC_ALL=C sort > "$dir/$1.boot"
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
