#!/usr/bin/env bash
# zorvactl console against a running zorva-host: "help", one registered command of every firmware
# subsystem that registers some, lines from standard input and --json, and the refusals (a line
# too long for the channel, a server that is not there, an unknown option).
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

"$ctl" console --help | grep -q "^example: zorvactl console" || fail "console --help has no example"
"$ctl" console --frob >/dev/null 2>"$dir/e"
[ $? -eq 2 ] || fail "an unknown option is not a usage error"
"$ctl" --socket "$dir/none" console help >/dev/null 2>&1
[ $? -eq 3 ] || fail "no server is not exit 3"

start_server

# console LINE PATTERN: the answer to LINE (exit 0) has a line matching PATTERN and no complaint.
console() {
  "$ctl" "${kern[@]}" console "$1" >"$dir/o" 2>"$dir/e" || fail "console '$1': exit $?: $(cat "$dir/e")"
  grep -qE -- "$2" "$dir/o" || fail "console '$1': no /$2/ in: $(cat "$dir/o")"
  grep -qE "Unknown CLI command|Unrecognized command" "$dir/o" && fail "console '$1' was not understood"
  return 0
}
console help '^help +, show +, set +, test +$'
console help '^cache +, pbsi +, mancab +$'
console "show mem_info" '^\*\*\*\*\* Memory Pool Information \*\*\*\*\*$'   # runtime
console "show rom_table" '^ROM Layout Offset Table:$'                        # runtime
console "hw board info" '^Subsystem ID: +0x'                                 # board
console "local_nvram show_all" '^Local NVRAM:$'                              # nvram
console "cache show_nvram" '^Cache NVRAM:$'                                  # nvram (cache module)
console "show palmgr" '^  PALRootPtr'                                        # drive access (PAL)
console "drive show_drive_params 0" '^  qdepth_limit +='                     # drive
console "ctrlr show_mode" '^  Controller Mode: RAID$'                        # drive (controller mode)
console "phy show_info" '^ASIC Phy rates : '                                 # drive (phys)
console "show report_physical_luns 0" '^CISS RPL DATA'                       # host
console "ris show_header" '^RIS is not present$'                             # configuration
console "calc 6 * 7" '^6\(0x6\) \* 7\(0x7\) = 42\(0x2A\)$'                   # console
console "show globals" '^   result +=  ?0x000000000000002A = 42$'
"$ctl" "${kern[@]}" console foo | grep -qx '   Unknown CLI command, foo' || fail "console foo: no complaint"

# Displays and settings of the tables beneath the console, and their refusals.
console "show stripe_locks" '^FREE lock structures:$'
console "show queues" '^Physical drive queue depths:$'
console "show pms" '^percent_busy percentage = 4294967295%$'
console "hal i2c direct_read 0 0xA4 100 0 8" '^Successful read of 8 bytes:$'
console "hal i2c direct_write 0 0x50 100 0 1 1" 'nothing written$'
console "test reset drive=30" '^   Invalid drive number!$'
console "test start_rpi 70" '^  U70 is not a configured unit$'
console "set gas_gauge_timer 0" '^Invalid time entered!  Using default value \(30 minutes\)$'

# Lines from standard input, answered in order; --json holds each line and its answer.
printf 'calc 1 + 1\nset global scratch1 9\n' | "$ctl" "${kern[@]}" --json console >"$dir/o" 2>"$dir/e" ||
  fail "console from standard input: $(cat "$dir/e")"
grep -qF '{"lines": [{"line": "calc 1 + 1", "output": ["1(0x1) + 1(0x1) = 2(0x2)"]}, {"line": "set global scratch1 9", "output": [" scratch1 = 0x0000000000000009 = 9"]}]}' "$dir/o" ||
  fail "console --json: $(cat "$dir/o")"

# A line the channel cannot take: exit 1 with the reason, nothing sent.
"$ctl" "${kern[@]}" console "calc $(printf '1%.0s' $(seq 1 260))" >/dev/null 2>"$dir/e"
[ $? -eq 1 ] || fail "a 265-character line is not refused"
grep -q "at most 254 characters" "$dir/e" || fail "no reason for the refusal: $(cat "$dir/e")"

kill -INT "$pid"
wait "$pid"
rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "the server's stop: exit $rc; $(tail -n 3 "$log")"
echo ok
