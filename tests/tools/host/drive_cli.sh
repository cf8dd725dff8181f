#!/usr/bin/env bash
# zorvactl drive N: one command to a drive's own LUN on the default server, its reply as the bytes
# standard decoders read (sg_inq --inhex where installed), identify words as hex text, a drive
# found by its bay, and usage errors named.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"

out=$("$ctl" drive --help) || fail "zorvactl drive --help exits non-zero"
echo "$out" | grep -q "^usage: zorvactl .*drive" || fail "drive --help: no usage line"
echo "$out" | grep -q "^example: zorvactl" || fail "drive --help: no example"
"$ctl" drive 32 inquiry >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "drive 32 is not a usage error"
grep -q "0 to 31" "$dir/e" || fail "drive 32: $(cat "$dir/e")"
"$ctl" drive 0 format >/dev/null 2>"$dir/e"; [ $? -eq 2 ] || fail "drive 0 format is not a usage error"
grep -q "unknown subcommand format" "$dir/e" || fail "drive 0 format: $(cat "$dir/e")"

start_server

"$ctl" "${dev[@]}" drive 0 inquiry --raw >"$dir/inq.bin" || fail "drive 0 inquiry --raw: exit $?"
[ "$(wc -c <"$dir/inq.bin")" -eq 36 ] || fail "inquiry --raw is not 36 bytes"
[ "$(dd if="$dir/inq.bin" bs=1 skip=8 count=8 2>/dev/null)" = "ATA     " ] || fail "inquiry: vendor is not ATA"
if command -v sg_inq >/dev/null; then
  sg_inq --inhex="$dir/inq.bin" --raw >"$dir/o" 2>&1 || fail "sg_inq: $(cat "$dir/o")"
  grep -q "Vendor identification: ATA" "$dir/o" || fail "sg_inq: $(cat "$dir/o")"
fi
"$ctl" "${dev[@]}" drive 0 identify --raw >"$dir/id.bin" || fail "drive 0 identify --raw"
[ "$(wc -c <"$dir/id.bin")" -eq 512 ] || fail "identify --raw is not 512 bytes"
"$ctl" "${dev[@]}" drive 0 identify --words >"$dir/words" || fail "drive 0 identify --words"
[ "$(wc -l <"$dir/words")" -eq 32 ] || fail "identify --words: not 32 lines of 8 words"
out=$("$ctl" "${dev[@]}" drive --bay 1 cdb 9e10000000000000000000000020 --in 32) || fail "drive --bay 1 cdb"
echo "$out" | grep -q "^command status 0" || fail "drive --bay 1 cdb: $out"
# An opcode the drive refuses: exit 1 with the sense decoded on standard error.
"$ctl" "${dev[@]}" drive 0 cdb ff00000000000000 --raw >/dev/null 2>"$dir/e"; [ $? -eq 1 ] || fail "a refused cdb is not exit 1"
grep -q "command status" "$dir/e" || fail "refused cdb: $(cat "$dir/e")"
echo PASS
