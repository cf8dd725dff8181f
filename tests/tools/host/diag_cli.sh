#!/usr/bin/env bash
# zorvactl diag run | results against the default server: the usage errors (exit 2), a memory
# test run and its result record, a cache test on a board without backed cache memory (its
# record says the memory is too small), an unknown test refused with the controller's reason
# (exit 1) and its record, the table read once, and the JSON form.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

for c in "diag run" "diag results"; do
  out=$("$ctl" $c --help) || fail "zorvactl $c --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$c" || fail "zorvactl $c --help: no usage line"
  echo "$out" | grep -q "^example: zorvactl $c" || fail "zorvactl $c --help: no example"
done
"$ctl" diag >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "diag without a subcommand is not a usage error"
grep -q "run or results is missing" "$dir/e" || fail "diag: $(cat "$dir/e")"
"$ctl" diag run >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "diag run without a test is not a usage error"
"$ctl" diag run warp >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "diag run warp is not a usage error"
grep -q "unknown test warp" "$dir/e" || fail "diag run warp: $(cat "$dir/e")"
"$ctl" diag run memory 0x10000 >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "a subtest past 16 bits is not a usage error"

start_server

"$ctl" "${dev[@]}" --json diag results >/dev/null || fail "diag results on a fresh controller: exit $?"
out=$("$ctl" "${dev[@]}" diag run memory 0x0100 1) || fail "diag run memory: exit $?"
echo "$out" | grep -q "^memory test (id 1) subtest 0x0100, 1 iteration: ran" || fail "diag run memory: $out"
out=$("$ctl" "${dev[@]}" diag run cache 0x0040) || fail "diag run cache: exit $?"
"$ctl" "${dev[@]}" diag run 7 >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "an unknown test id is not refused"
grep -q "Invalid TestID given by application" "$dir/e" || fail "no controller reason: $(cat "$dir/e")"

json=$("$ctl" "${dev[@]}" diag results --json) || fail "diag results --json: exit $?"
want='{"results": [{"test_id": 1, "test": "memory", "subtest_id": 256, "error_code": 0, "error": "passed", "detail1": 0, "detail2": 0}, {"test_id": 2, "test": "cache", "subtest_id": 64, "error_code": 153, "error": "cache memory smaller than 1,024 bytes", "detail1": 0, "detail2": 0}, {"test_id": 7, "test": "unknown", "subtest_id": 7, "error_code": 255, "error": "invalid test or subtest", "detail1": 0, "detail2": 0}]}'
[ "$json" = "$want" ] || fail "diag results --json: $json"
out=$("$ctl" "${dev[@]}" diag results) || fail "diag results: exit $?"
[ "$out" = "no results" ] || fail "the results were not cleared by reading them: $out"

"$ctl" "${dev[@]}" diag run memory 0x0100 >/dev/null || fail "diag run memory again: exit $?"
out=$("$ctl" "${dev[@]}" diag results) || fail "diag results table: exit $?"
echo "$out" | head -n 1 | grep -q "^TEST .* SUBTEST .* RESULT$" || fail "no header row: $out"
echo "$out" | grep -qE "^memory +1 0x0100 +0 .* passed$" || fail "no memory row: $out"

kill -INT "$pid"
wait "$pid"
rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "the server's stop: exit $rc; $(tail -n 3 "$log")"
echo ok
