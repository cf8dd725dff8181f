#!/usr/bin/env bash
# zorvactl params against the default server: the table and the JSON of 'params get', a change
# with 'params set' read back, the usage errors (unknown name, a value too large, a read-only
# setting), the surface-analysis delay and scan limit (not kept without a volume, and said so;
# then set and kept over a restart) and an ordinary user refused with "permission denied" (exit 1).
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

for c in "params get" "params set"; do
  out=$("$ctl" $c --help) || fail "zorvactl $c --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$c" || fail "zorvactl $c --help: no usage line"
  echo "$out" | grep -q "^example: zorvactl" || fail "zorvactl $c --help: no example"
done
"$ctl" params >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "params without a subcommand is not a usage error"
grep -q "get or set is missing" "$dir/e" || fail "params: $(cat "$dir/e")"

start_server

out=$("$ctl" "${dev[@]}" params get) || fail "params get: exit $?"
echo "$out" | head -1 | grep -qE '^NAME +VALUE +HEX +MEANING' || fail "params get header: $out"
echo "$out" | grep -qE '^buffer_length +223 +0x000000DF ' || fail "params get: no buffer_length row: $out"
echo "$out" | grep -qE '^host_prefetch_disable .*\[read-only\]' || fail "params get: prefetch not read-only: $out"
json=$("$ctl" "${dev[@]}" --json params get) || fail "params get --json"
echo "$json" | grep -qE '^\{"params": \{"validate_command_lists": [0-9]+, .*"buffer_length": 223, ' || fail "params --json: $json"

# A change, as a script makes it (standard input is no terminal: no question asked).
out=$("$ctl" "${dev[@]}" params set max_drive_queue_depth=24 coalesce_max=0x10 </dev/null) || fail "params set: exit $?"
echo "$out" | grep -qE '^max_drive_queue_depth +24 +0x0018 ' || fail "params set did not print the new value: $out"
json=$("$ctl" "${dev[@]}" --json params get) || fail "params get --json after set"
echo "$json" | grep -q '"max_drive_queue_depth": 24,' || fail "queue depth not changed: $json"
echo "$json" | grep -q '"coalesce_max": 16,' || fail "coalesce_max not changed: $json"

# Usage errors: exit 2, the reason named, nothing sent.
"$ctl" "${dev[@]}" params set no_such=1 </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "an unknown name is not a usage error"
grep -q "unknown parameter no_such" "$dir/e" || fail "unknown name: $(cat "$dir/e")"
"$ctl" "${dev[@]}" params set disable_elevator=256 </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "256 for a byte is not a usage error"
grep -q "not a value for disable_elevator (0 to 255)" "$dir/e" || fail "too large: $(cat "$dir/e")"
"$ctl" "${dev[@]}" params set host_prefetch_disable=1 </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "a read-only setting is not a usage error"
grep -q "host_prefetch_disable cannot be changed" "$dir/e" || fail "read-only: $(cat "$dir/e")"

# The surface-analysis settings: none without a configuration, and a set of them says that it did
# not take and why (exit 1), while a setting of the buffer beside them still takes.
echo "$json" | grep -q '"surface_delay": 0, "scan_limit": 0}}' || fail "surface settings without a volume: $json"
"$ctl" "${dev[@]}" params set coalesce_max=0x12 surface_delay=5 </dev/null >/dev/null 2>"$dir/e"; rc=$?
[ "$rc" -eq 1 ] || fail "a surface delay without a volume: exit $rc: $(cat "$dir/e")"
grep -q "kept surface_delay at 0, not 5" "$dir/e" || fail "surface delay without a volume: $(cat "$dir/e")"
grep -q "there is none before a volume is made" "$dir/e" || fail "surface delay: no reason given: $(cat "$dir/e")"
grep -q "refused the command" "$dir/e" && fail "surface delay: a bare refusal: $(cat "$dir/e")"
"$ctl" "${dev[@]}" --json params get | grep -q '"coalesce_max": 18,' || fail "coalesce_max beside the surface delay not changed"

if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  chmod 0711 "$dir" "$dir/var" "$dir/var/run"
  chmod 0666 "$dir/var/run/zorva0"
  setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" "${dev[@]}" params set max_drive_queue_depth=4 \
    </dev/null >"$dir/o" 2>"$dir/e"
  [ $? -eq 1 ] || fail "an ordinary user's params set: not exit 1"
  grep -q "permission denied" "$dir/e" || fail "no 'permission denied': $(cat "$dir/e")"
  "$ctl" "${dev[@]}" --json params get | grep -q '"max_drive_queue_depth": 24,' || fail "the refused set changed the depth"
fi

# The rebuild priority lives in the configuration on the drives: before there is one the
# controller keeps nothing, and the set says so (exit 1) instead of passing it off as done.
"$ctl" "${dev[@]}" params set rebuild_priority=H </dev/null >"$dir/o" 2>"$dir/e"; rc=$?
[ "$rc" -eq 1 ] || fail "rebuild_priority without a configuration: exit $rc: $(cat "$dir/e")"
grep -q "kept rebuild_priority at 0, not 72" "$dir/e" || fail "rebuild_priority without a configuration: $(cat "$dir/e")"
grep -q "there is none before a volume is made" "$dir/e" || fail "no reason given: $(cat "$dir/e")"

# The first configuration keeps the queue depth in effect, and a restart that loads it reads the
# same.
"$ctl" "${dev[@]}" create --level 1 --drives 0,1 >/dev/null || fail "create RAID 1: exit $?"

# The priority by its letter or its number, read back as the number, its meaning in the table,
# and the byte the rebuild itself reads (the background console's view).
"$ctl" "${dev[@]}" params set rebuild_priority=x </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "rebuild_priority=x is not a usage error"
grep -q "not a value for rebuild_priority (0 to 255, or one of DHLuv): x" "$dir/e" || fail "rebuild_priority=x: $(cat "$dir/e")"
for c in "H 72 'H', paced" "5 5 rebuild beside host I/O" "0 0 rebuild only while the host is idle" "u 117 'u', paced"; do
  set -- $c
  value="$1" number="$2"
  shift 2
  out=$("$ctl" "${dev[@]}" params set rebuild_priority="$value" </dev/null) || fail "rebuild_priority=$value: exit $?"
  echo "$out" | grep -qE "^rebuild_priority +$number +.*\($*" || fail "rebuild_priority=$value: $out"
  "$ctl" "${dev[@]}" --json params get | grep -q "\"rebuild_priority\": $number," || fail "rebuild_priority=$value not read back"
  "$ctl" "${kern[@]}" console 'bkgnd show' | grep -qE "^ *rebuild_priority += $number$" ||
    fail "the background task's rebuild priority after $value: $("$ctl" "${kern[@]}" console 'bkgnd show')"
done
"$ctl" "${dev[@]}" --json params get | grep -q '"max_drive_queue_depth": 24,' \
  || fail "the first configuration changed the depth: $("$ctl" "${dev[@]}" --json params get)"
# With the volume, the defaults a new configuration has, then a change of both.
json=$("$ctl" "${dev[@]}" --json params get) || fail "params get --json with a volume"
echo "$json" | grep -q '"surface_delay": 30, "scan_limit": 4}}' || fail "default surface settings: $json"
"$ctl" "${dev[@]}" params set scan_limit=17 </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "a scan limit of 17 is not a usage error"
grep -q "not a value for scan_limit (0 to 16)" "$dir/e" || fail "scan limit too large: $(cat "$dir/e")"
out=$("$ctl" "${dev[@]}" params set surface_delay=0x1234 scan_limit=7 </dev/null) || fail "params set surface: exit $?"
echo "$out" | grep -qE '^surface_delay +4660 +0x1234 ' || fail "params set did not print the new delay: $out"
echo "$out" | grep -qE '^scan_limit +7 +0x07 ' || fail "params set did not print the new scan limit: $out"
"$ctl" "${dev[@]}" params set scan_limit=0 </dev/null >/dev/null || fail "params set scan_limit=0: exit $?"
json=$("$ctl" "${dev[@]}" --json params get) || fail "params get --json after the surface set"
echo "$json" | grep -q '"surface_delay": 4660, "scan_limit": 4}}' || fail "scan limit 0 is not stored as 4: $json"
end_server "$pid"
pid=""
chmod 0700 "$dir/var/run"  # the ordinary user's run above opened it
mv "$log" "$log.first"      # the restart's own "ready" line is the one to wait for
start_server
json=$("$ctl" "${dev[@]}" --json params get) || fail "params get after the restart"
echo "$json" | grep -q '"max_drive_queue_depth": 24,' || fail "the depth after the restart: $json"
echo "$json" | grep -q '"rebuild_priority": 117,' || fail "the rebuild priority after the restart: $json"
echo "$json" | grep -q '"surface_delay": 4660, "scan_limit": 4}}' || fail "the surface settings after the restart: $json"
exit 0
