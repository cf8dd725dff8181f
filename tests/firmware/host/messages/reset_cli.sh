#!/usr/bin/env bash
# zorvactl reset against the default server, through nothing but zorvactl: its usage and
# confirmation rules, a drive's target reset and LUN reset, a volume's LUN reset, the ordinary
# user's refusal, and the controller reset, after which the controller refuses every command
# while the server goes on.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../../support/cli_common.sh"

out=$("$ctl" reset --help) || fail "zorvactl reset --help exits non-zero"
echo "$out" | grep -q "^usage: zorvactl .*reset" || fail "zorvactl reset --help: no usage line"
echo "$out" | grep -q "^example: zorvactl" || fail "zorvactl reset --help: no example"
usage() {  # usage WHAT TEXT ARGS...: exit 2 and TEXT on standard error
  local what="$1" text="$2"
  shift 2
  "$ctl" "$@" >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "$what is not a usage error"
  grep -q -- "$text" "$dir/e" || fail "$what: $(cat "$dir/e")"
}
usage "no kind" "device, lun, volume or controller is missing" reset
usage "an unknown kind" "unknown reset bus" reset bus 0
usage "drive 32" "not a drive 0..31" reset device 32
usage "volume 64" "not a volume 0..9" reset volume 64
usage "LUN 256" "not a LUN 0..255" reset lun 3 --lun 256
usage "--lun of a device reset" "--lun belongs to 'reset lun'" reset device 3 --lun 1
usage "a number for the controller" "controller takes no number" reset controller 1
usage "an unknown option" "unknown option --now" reset device 3 --now

start_server

"$ctl" "${dev[@]}" reset device 3 </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "reset without --yes off a terminal"
grep -q -- "--yes" "$dir/e" || fail "reset without --yes: $(cat "$dir/e")"

out=$("$ctl" "${dev[@]}" reset device 1 --yes) || fail "reset device 1: exit $?"
[ "$out" = "drive 1 reset" ] || fail "reset device: $out"
grep -q "PALResetDevice: D001" "$log" || fail "the drive was not reset"
json=$("$ctl" "${dev[@]}" --json reset lun 1 --yes) || fail "reset lun 1: exit $?"
[ "$json" = '{"reset": "lun", "number": 1, "lun": 0, "done": true}' ] || fail "reset lun --json: $json"
"$ctl" "${dev[@]}" reset lun 1 --lun 1 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "LUN 1 of a disk"
grep -q "refused the command (command status 4" "$dir/e" || fail "LUN 1 of a disk: $(cat "$dir/e")"
"$ctl" "${dev[@]}" reset device 20 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "reset of an empty index"

"$ctl" "${dev[@]}" create --level 0 --drives 2 >/dev/null || fail "create RAID 0"
out=$("$ctl" "${dev[@]}" reset volume 0 --yes) || fail "reset volume 0: exit $?"
[ "$out" = "volume 0 reset" ] || fail "reset volume: $out"
grep -q "LUN Reset from host for unit U00" "$log" || fail "no volume reset in the log"
"$ctl" "${dev[@]}" reset volume 7 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "reset of volume 7"
grep -q "asc 0x25" "$dir/e" || fail "volume 7: $(cat "$dir/e")"

if can_run_as_nobody; then
  as_nobody "$ctl" "${dev[@]}" reset device 1 --yes >/dev/null 2>"$dir/e"; rc=$?
  [ $rc -eq 1 ] || fail "an ordinary user's reset: exit $rc"
  grep -q "permission denied" "$dir/e" || fail "ordinary user: $(cat "$dir/e")"
fi

out=$("$ctl" "${dev[@]}" reset controller --yes) || fail "reset controller: exit $?"
[ "$out" = "the controller reset" ] || fail "reset controller: $out"
"$ctl" "${dev[@]}" reset device 1 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "a reset after the controller's"
grep -q "command status 10" "$dir/e" || fail "after the controller reset: $(cat "$dir/e")"
kill -0 "$pid" || fail "the server ended"
echo "PASS"
