#!/usr/bin/env bash
# zorvactl drive N erase and sanitize on the default server: usage errors named, the confirmation
# a script must give, a member of a volume refused with the controller's reason, and a crypto
# erase sanitize of a free drive followed to its end, its progress lines and its JSON result.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

"$ctl" drive 2 sanitize >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "sanitize without a kind is not a usage error"
grep -q "one of --block, --overwrite or --crypto" "$dir/e" || fail "sanitize: $(cat "$dir/e")"
"$ctl" drive 2 sanitize --block --crypto >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "two kinds are not a usage error"
"$ctl" drive 2 erase --pattern 9 >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "--pattern 9 is not a usage error"
grep -q "pattern takes 0 to 3" "$dir/e" || fail "--pattern 9: $(cat "$dir/e")"
"$ctl" drive 2 erase --crypto >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "erase --crypto is not a usage error"

start_server

# Standard input is no terminal: nothing happens without --yes.
"$ctl" "${dev[@]}" drive 2 sanitize --crypto </dev/null >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "no --yes: not exit 1"
grep -q "confirm with --yes" "$dir/e" || fail "no --yes: $(cat "$dir/e")"

"$ctl" "${dev[@]}" create --level 1 --drives 0,1 >/dev/null || fail "create RAID 1: exit $?"
"$ctl" "${dev[@]}" drive 0 erase --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "erasing a member is not exit 1"
grep -q "Erase not allowed to configured drive, D000" "$dir/e" || fail "member erase: $(cat "$dir/e")"
"$ctl" "${dev[@]}" drive 1 sanitize --crypto --yes >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "sanitizing a member is not exit 1"
grep -q "Erase not allowed to configured drive, D001" "$dir/e" || fail "member sanitize: $(cat "$dir/e")"

# A free drive: plain progress lines, then the result.
"$ctl" "${dev[@]}" drive 2 sanitize --crypto --yes >"$dir/o" 2>"$dir/e" || fail "sanitize --crypto: exit $?: $(cat "$dir/e")"
grep -q "^drive 2: SANITIZING [0-9]*%" "$dir/o" || fail "no progress lines: $(cat "$dir/o")"
grep -q "^drive 2: sanitize complete" "$dir/o" || fail "no result line: $(cat "$dir/o")"
out=$("$ctl" "${dev[@]}" --json drive 3 sanitize --crypto --yes) || fail "--json sanitize: exit $?"
echo "$out" | grep -q '"drive": 3, "operation": "sanitize", "kind": "crypto"' || fail "--json: $out"
echo "$out" | grep -q '"result": "complete"' || fail "--json: $out"
echo PASS
