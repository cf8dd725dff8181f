#!/usr/bin/env bash
# zorvactl bkgnd pause | resume against the default server: the usage errors (exit 2), the pause
# and the resume as the controller's console shows them, the JSON answer, and an ordinary user
# refused with "permission denied" (exit 1).
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

for c in "bkgnd pause" "bkgnd resume"; do
  out=$("$ctl" $c --help) || fail "zorvactl $c --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$c" || fail "zorvactl $c --help: no usage line"
  echo "$out" | grep -q "^example: zorvactl $c" || fail "zorvactl $c --help: no example"
done
"$ctl" bkgnd >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "bkgnd without a subcommand is not a usage error"
grep -q "pause or resume is missing" "$dir/e" || fail "bkgnd: $(cat "$dir/e")"
"$ctl" bkgnd stop >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "bkgnd stop is not a usage error"
grep -q "unknown subcommand stop" "$dir/e" || fail "bkgnd stop: $(cat "$dir/e")"
"$ctl" bkgnd resume --hold-hotplug >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "resume --hold-hotplug is not a usage error"

start_server

paused() {
  "$ctl" "${kern[@]}" console "bkgnd show" >"$dir/o" 2>"$dir/e" || fail "console bkgnd show: $(cat "$dir/e")"
  grep -qE "^ +host_background_paused += $1\$" "$dir/o" || fail "bkgnd show: not $1: $(cat "$dir/o")"
}

paused 0
out=$("$ctl" "${dev[@]}" bkgnd pause) || fail "bkgnd pause: exit $?"
[ "$out" = "background work paused" ] || fail "bkgnd pause: $out"
paused 1
json=$("$ctl" "${dev[@]}" --json bkgnd resume) || fail "bkgnd resume --json: exit $?"
[ "$json" = '{"background": "running", "hot_plug_held": false}' ] || fail "bkgnd resume --json: $json"
paused 0

if can_run_as_nobody; then
  as_nobody "$ctl" "${dev[@]}" bkgnd pause >"$dir/o" 2>"$dir/e"
  [ $? -eq 1 ] || fail "an ordinary user's bkgnd pause: not exit 1"
  grep -q "permission denied" "$dir/e" || fail "no 'permission denied': $(cat "$dir/e")"
  paused 0
fi

kill -INT "$pid"
wait "$pid"
rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "the server's stop: exit $rc; $(tail -n 3 "$log")"
echo ok
