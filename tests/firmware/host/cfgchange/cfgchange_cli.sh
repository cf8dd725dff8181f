#!/usr/bin/env bash
# zorvactl's configuration changes against the default server, through nothing but zorvactl:
# two volumes renumbered, a mirror split into two volumes, the split-off half labelled, a member
# failed, returned media that is not there refused, and the usage and confirmation rules of each subcommand.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../../support/cli_common.sh"

for c in label fail-drive accept-media reorder split; do
  out=$("$ctl" $c --help) || fail "zorvactl $c --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$c" || fail "zorvactl $c --help: no usage line"
  echo "$out" | grep -q "^example: zorvactl" || fail "zorvactl $c --help: no example"
done
usage() {  # usage WHAT TEXT ARGS...: exit 2 and TEXT on standard error
  local what="$1" text="$2"
  shift 2
  "$ctl" "$@" >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "$what is not a usage error"
  grep -q -- "$text" "$dir/e" || fail "$what: $(cat "$dir/e")"
}
usage "a unit twice in the order" "appears twice" reorder 0,0
usage "an order with a gap" "must name each of units 0..1" reorder 2,0
usage "unit 64 in the order" "unit numbers 0..9" reorder 1,64
usage "drive 32" "not a drive 0..31" fail-drive 32
usage "split without --into" "--keep and --into are needed" split 0 --keep 0
usage "split into itself" "names the unit itself" split 0 --keep 0 --into 0
usage "a label of 65 characters" "at most 64" label 0 "$(printf 'x%.0s' $(seq 1 65))"
usage "accept-media of unit 64" "not a unit 0..9" accept-media 64

start_server

"$ctl" "${dev[@]}" create --level 1 --drives 0,1 >/dev/null || fail "create RAID 1"
"$ctl" "${dev[@]}" create --level 0 --drives 2 >/dev/null || fail "create RAID 0"
members() {  # members UNIT: "LEVEL MEMBERS STATE" of the volume in show --json
  "$ctl" "${dev[@]}" --json show | grep -o "{\"unit\": $1, \"level\": \"[^\"]*\", \"state\": \"[^\"]*\", [^}]*\"members\": \[[^]]*\]" |
    sed 's/.*"level": "\([^"]*\)", "state": "\([^"]*\)".*"members": \[\([^]]*\)\]/\1 \3 \2/'
}
[ "$(members 0)" = "1 0, 1 OK" ] || fail "unit 0 before the reorder: $(members 0)"

out=$("$ctl" "${dev[@]}" reorder 1,0) || fail "reorder 1,0: exit $?"
echo "$out" | grep -q "^volume 1 is now volume 0$" || fail "reorder: $out"
[ "$(members 0)" = "0 2 OK" ] || fail "unit 0 after the reorder: $(members 0)"
[ "$(members 1)" = "1 0, 1 OK" ] || fail "unit 1 after the reorder: $(members 1)"
json=$("$ctl" "${dev[@]}" --json reorder 0,1) || fail "reorder --json"
[ "$json" = '{"order": [0, 1]}' ] || fail "reorder --json: $json"

"$ctl" "${dev[@]}" split 1 --keep 0 --into 5 </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "split without --yes off a terminal"
grep -q -- "--yes" "$dir/e" || fail "split without --yes: $(cat "$dir/e")"
"$ctl" "${dev[@]}" split 0 --keep 2 --into 5 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "splitting a RAID 0"
grep -q "is no mirror" "$dir/e" || fail "split RAID 0: $(cat "$dir/e")"
"$ctl" "${dev[@]}" split 1 --keep 3 --into 5 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "a split keeping no member"
grep -q "refused the command" "$dir/e" || fail "unsafe split: $(cat "$dir/e")"
grep -q "split_resync: U01: a pair keeps both or neither of its drives" "$dir/var/log/zorva-host.log" || fail "no reason in the log"
out=$("$ctl" "${dev[@]}" split 1 --keep 0 --into 5 --yes) || fail "split: exit $?"
[ "$out" = "volume 1 split: it keeps drives 0, volume 5 has drives 1" ] || fail "split: $out"
[ "$(members 1)" = "0 0 OK" ] || fail "unit 1 after the split: $(members 1)"
[ "$(members 5)" = "0 1 OK" ] || fail "unit 5 after the split: $(members 5)"

# The split-off half's label, its identifier (all ones after the split) kept; then a new one.
out=$("$ctl" "${dev[@]}" label 5 "split half") || fail "label: exit $?"
[ "$out" = 'volume 5 labelled "split half"' ] || fail "label: $out"
"$ctl" "${dev[@]}" --json show | grep -q '"unit": 5, [^}]*"label": "split half", "identifier": 4294967295,' ||
  fail "the label or the kept identifier: $("$ctl" "${dev[@]}" --json show)"
json=$("$ctl" "${dev[@]}" --json label 5 "split half" --identifier 0x51) || fail "label --identifier: exit $?"
[ "$json" = '{"unit": 5, "label": "split half", "identifier": 81}' ] || fail "label --json: $json"
"$ctl" "${dev[@]}" --json show | grep -q '"unit": 5, [^}]*"label": "split half", "identifier": 81,' ||
  fail "the new identifier: $("$ctl" "${dev[@]}" --json show)"

if can_run_as_nobody; then
  as_nobody "$ctl" "${dev[@]}" fail-drive 2 --yes >"$dir/o" 2>"$dir/e"
  [ $? -eq 1 ] || fail "an ordinary user's fail-drive: not exit 1"
  grep -q "permission denied" "$dir/e" || fail "an ordinary user's fail-drive: $(cat "$dir/e")"
fi
"$ctl" "${dev[@]}" fail-drive 2 </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "fail-drive without --yes off a terminal"
"$ctl" "${dev[@]}" fail-drive 7 --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "failing an absent drive is not refused"
grep -q "command status 4" "$dir/e" || fail "absent drive: $(cat "$dir/e")"
json=$("$ctl" "${dev[@]}" --json fail-drive 2 --yes) || fail "fail-drive 2: exit $?"
[ "$json" = '{"drive": 2, "failed": true}' ] || fail "fail-drive --json: $json"
for _ in $(seq 1 100); do [ "$(members 0)" = "0 2 FAILED" ] && break; sleep 0.1; done
[ "$(members 0)" = "0 2 FAILED" ] || fail "unit 0 after its drive failed: $(members 0)"

"$ctl" "${dev[@]}" accept-media 5 >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "accept-media without exchanged media"
grep -q "had no exchanged media" "$dir/e" || fail "accept-media: $(cat "$dir/e")"
"$ctl" "${dev[@]}" label 9 text >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "labelling a missing volume"
grep -q "there is no volume 9" "$dir/e" || fail "label missing: $(cat "$dir/e")"
exit 0
