#!/usr/bin/env bash
# zorvactl cache show | set | flush on the backed-cache test board: the usage errors (exit 2), the
# cache off after the failed start-up memory test (reason 18), a configuration that takes all
# backed memory and brings the cache back, per-volume on/off, a refused size with the
# controller's reason (exit 1), the host flush; then dirty lines put into the board's line-status
# area, a power loss with backup power on, and the next start reloading them into the line table.
# Entries that name a volume that does not exist, or the same line twice, stop the firmware.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

for c in "cache show" "cache set" "cache flush"; do
  out=$("$ctl" $c --help) || fail "zorvactl $c --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$c" || fail "zorvactl $c --help: no usage line"
  echo "$out" | grep -q "^example: zorvactl $c" || fail "zorvactl $c --help: no example"
done
usage_case() {  # EXPECTED-TEXT ARGS...
  local want="$1"
  shift
  "$ctl" "$@" >/dev/null 2>"$dir/e"
  [ $? -eq 2 ] || fail "zorvactl $*: not a usage error"
  grep -q -- "$want" "$dir/e" || fail "zorvactl $*: $(cat "$dir/e")"
}
usage_case "show, set or flush is missing" cache
usage_case "unknown subcommand drop" cache drop
usage_case "nothing to set" cache set
usage_case "--read-mib takes 0 to 65535 MiB" cache set --read-mib 70000
usage_case "--volume takes a unit" cache set --volume 12 on
usage_case "takes on or off, not maybe" cache set --volume 1 maybe
usage_case "unknown option --fast" cache flush --fast

mkdir -p "$dir/var"
printf '%s\n' "cache = backed 512" "backup_power = charged" \
  "drive = 0:0 size=1G image=drives/d0.img serial=CCLI0" \
  "drive = 0:1 size=1G image=drives/d1.img serial=CCLI1" >"$dir/board.conf"
log="$dir/var/log/zorva-host.log"
board() {  # [LINE TO WAIT FOR]
  local want="${1:-Initializing cache: }"
  [ -f "$log" ] && : >"$log"
  "$host" --config "$dir/board.conf" --var "$dir/var" --quiet --no-export --stop-wait 60 &
  pid=$!
  for _ in $(seq 1 1200); do grep -q "$want" "$log" 2>/dev/null && break; sleep 0.05; done
  grep -q "$want" "$log" || fail "the board did not reach '$want': $(tail -5 "$log")"
}
power_loss() {
  "$ctl" --var "$dir/var" machine power-loss >/dev/null || fail "machine power-loss: exit $?"
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  wait "$pid"
  pid=""
}
c() { "$ctl" --var "$dir/var" "$@"; }
field() { sed -n "s/.*\"$1\": \([^,}]*\).*/\1/p" "$dir/o" | head -1; }

board "zorva-host: ready"
c create --level 0 --drives 0,1 >/dev/null 2>"$dir/e" || fail "create: $(cat "$dir/e")"
c cache show --json >"$dir/o" || fail "cache show --json: exit $?"
[ "$(field configured)" = false ] || fail "configured before a set: $(cat "$dir/o")"
[ "$(field state)" = '"OFF"' ] || fail "state: $(cat "$dir/o")"
[ "$(field disable_reason)" = 18 ] || fail "not off for the memory test: $(cat "$dir/o")"
[ "$(field total_mib)" = 512 ] || fail "total: $(cat "$dir/o")"
c cache show >"$dir/o" || fail "cache show: exit $?"
grep -q "^STATE  *OFF (reason 18: cache memory write error)$" "$dir/o" || fail "show: $(cat "$dir/o")"
grep -q "^TOTAL  *512.0 MiB$" "$dir/o" || fail "show: $(cat "$dir/o")"
grep -q "^UNIT  *CACHE$" "$dir/o" || fail "show: no volume table: $(cat "$dir/o")"

# A configuration takes all backed memory for the write cache and ends the memory test's hold.
out=$(c cache set --write-mib 256 --read-mib 0) || fail "cache set: exit $?"
[ "$out" = "cache configured: read 0.0 MiB, write 512.0 MiB" ] || fail "cache set: $out"
c cache show --json >"$dir/o" || fail "cache show --json: exit $?"
[ "$(field configured)" = true ] || fail "not configured: $(cat "$dir/o")"
[ "$(field write_mib)" = 512 ] || fail "write size: $(cat "$dir/o")"
[ "$(field read_percent)" = 0 ] || fail "ratio: $(cat "$dir/o")"
[ "$(field disable_reason)" != 18 ] || fail "still off for the memory test: $(cat "$dir/o")"
[ "$(field dirty_lines)" = 0 ] || fail "dirty lines: $(cat "$dir/o")"
grep -q "\"volumes\": \[{\"unit\": 0, \"cache\": true}" "$dir/o" || fail "volume 0: $(cat "$dir/o")"

out=$(c cache set --volume 0 off) || fail "cache set --volume 0 off: exit $?"
echo "$out" | grep -q "^unit 0: cache off$" || fail "volume off: $out"
c cache show --json >"$dir/o"
grep -q "{\"unit\": 0, \"cache\": false}" "$dir/o" || fail "volume 0 still on: $(cat "$dir/o")"
[ "$(field write_mib)" = 512 ] || fail "a volume change lost the size: $(cat "$dir/o")"
c cache set --volume 0 on >/dev/null || fail "cache set --volume 0 on: exit $?"

# A refusal: exit 1 with the controller's reason.
c cache set --read-mib 1 --write-mib 1 >/dev/null 2>"$dir/e"
[ $? -eq 1 ] || fail "1 MiB sizes were not refused"
grep -q "Minimum size=2 MiB" "$dir/e" || fail "no controller reason: $(cat "$dir/e")"
c cache show --json >"$dir/o"
[ "$(field configured)" = true ] || fail "a refusal changed the configuration: $(cat "$dir/o")"

out=$(c cache flush) || fail "cache flush: exit $?"
[ "$out" = "write cache flushed" ] || fail "cache flush: $out"
[ "$(c --json cache flush)" = '{"flushed": true}' ] || fail "cache flush --json"

# Dirty lines in the line-status area (12 bytes a line after the 2,048-byte configuration area:
# tag and volume, then the dirty mask), kept by backup power over a power loss.
image="$dir/var/cache/backed.img"
entry() {  # LINE TAG VOLUME MASK
  printf "$(printf '%016x%08x' $(( ($3 << 56) | $2 )) "$4" |
    sed -E 's/(.{16})(.{8})/\1 \2/' |
    awk '{ for (i = 15; i >= 1; i -= 2) printf "\\x%s", substr($1, i, 2);
           for (i = 7; i >= 1; i -= 2) printf "\\x%s", substr($2, i, 2) }')" |
    dd of="$image" bs=1 seek=$((2048 + $1 * 12)) conv=notrunc status=none
}
entry 100 0 0 0xFFFFFFFF
entry 101 7 0 0xF0000000
# Backup power off spoils the first word of the cache name tag at byte 8; a posted write turns
# backup power on and puts the word back, as here.
backup_on() { printf 'This' | dd of="$image" bs=1 seek=8 conv=notrunc status=none; }
backup_on
power_loss
board "load_cache_status: [0-9]* dirty lines found"
grep -q "load_cache_status: Checking data held in write cache" "$log" || fail "no reload: $(grep -i cache "$log" | tail -20)"
grep -q "load_cache_status: 2 dirty lines found" "$log" || fail "reload count: $(grep load_cache "$log")"
for _ in $(seq 1 1200); do grep -q "zorva-host: ready" "$log" && break; sleep 0.05; done
# The reloaded lines are written out by the power-up flush and stay in the table, clean.
for _ in $(seq 1 1200); do grep -q "^.*Power-up-flush complete" "$log" && break; sleep 0.05; done
grep -q "Power-up-flush complete" "$log" || fail "no power-up flush: $(grep -i flush "$log" | tail)"
c cache show --json >"$dir/o" || fail "cache show after the restart: exit $?"
[ "$(field dirty_lines)" = 0 ] || fail "dirty lines after the power-up flush: $(cat "$dir/o")"
c console "show cache_table all" >"$dir/o" || fail "console: exit $?"
grep -qE "^0064 U00 +0 FFFFFFFF 00000000 " "$dir/o" || fail "line 0x64: $(grep -E '^00' "$dir/o" | head)"
grep -qE "^0065 U00 +E0 F0000000 00000000 " "$dir/o" || fail "line 0x65: $(grep -E '^00' "$dir/o" | head)"

# Bad entries stop the firmware (lock-up 23) before anything is reloaded.
bad_case() {  # EXPECTED-LINE, after the entries are written
  backup_on
  power_loss
  board "LOCKUP: code=0x17 "
  grep -q "$1" "$log" || fail "no '$1': $(grep load_cache "$log")"
  grep -q "LOCKUP: code=0x17 " "$log" || fail "no lock-up: $(tail -20 "$log")"
}
entry 102 3 5 0x80000000
bad_case "load_cache_status: invalid status, tag=0x3 vol=U05"
# The power-up flush cleaned line 101's entry: it is written again beside a second line with its
# tag.
entry 101 7 0 0xF0000000
entry 102 7 0 0x0000FFFF
bad_case "load_cache_status: duplicate tag=0x7 vol=U00, index 102 and 101"
power_loss
echo PASS
