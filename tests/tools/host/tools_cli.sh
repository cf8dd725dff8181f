#!/usr/bin/env bash
# zorvactl and zorva-host as a user meets them: versions, help for every command, usage errors
# that name what is wrong (exit 2), an unreachable server (exit 3), a refused pass-through
# (exit 1 with its status and sense on standard error, nothing on standard output), and the
# administrator rule of the machine commands.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"
# expect RC PATTERN -- ARGS...: zorvactl exits RC and its standard error matches PATTERN.
expect() {
  local rc="$1" pat="$2"
  shift 3
  "$ctl" "$@" >"$dir/o" 2>"$dir/e"
  local got=$?
  [ "$got" -eq "$rc" ] || fail "zorvactl $*: exit $got, wanted $rc: $(cat "$dir/e")"
  [ -z "$pat" ] || grep -qE -- "$pat" "$dir/e" || fail "zorvactl $*: stderr lacks /$pat/: $(cat "$dir/e")"
}

"$host" --version | grep -qE '^zorva-host [0-9]+\.[0-9]+' || fail "zorva-host --version"
"$ctl" --version | grep -qE '^zorvactl [0-9]+\.[0-9]+' || fail "zorvactl --version"

# Every command and subcommand has its own help: a usage line, its options, an example.
for c in "proc read" "proc write" "list" "ioctl" "passthru" "machine pull" "machine insert" \
         "machine power-off" "machine power-on" "machine fault add" "machine fault clear" \
         "machine fault list"; do
  # shellcheck disable=SC2086
  out=$("$ctl" $c --help) || fail "zorvactl $c --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$c" || fail "zorvactl $c --help: no usage line: $out"
  echo "$out" | grep -q "^example: zorvactl $c" || fail "zorvactl $c --help: no example: $out"
done
"$ctl" ioctl --help | grep -q -- "--compat" || fail "ioctl --help lists no options"
# The controller's commands too (each example may put a global option first).
for c in controller drive drives events "params get" "params set" console show create delete label \
         fail-drive reset accept-media reorder split "spare add" "spare remove" wait; do
  # shellcheck disable=SC2086
  out=$("$ctl" $c --help) || fail "zorvactl $c --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$c" || fail "zorvactl $c --help: no usage line: $out"
  echo "$out" | grep -q "^example: zorvactl .*$c" || fail "zorvactl $c --help: no example: $out"
done
# A group's --help lists its subcommands.
for g in proc machine "machine fault" spare params; do
  # shellcheck disable=SC2086
  out=$("$ctl" $g --help) || fail "zorvactl $g --help exits non-zero"
  echo "$out" | grep -q "^usage: zorvactl .*$g SUBCOMMAND" || fail "zorvactl $g --help: $out"
done

# One unit range, the one volumes can be made in, for every command that takes a unit.
for args in "show 10" "delete 10" "label 10 x" "accept-media 10" "spare add 10 1" "spare remove 10 1" \
            "reset volume 10" "split 10 --keep 0 --into 1" "create --level 0 --drives 0 --unit 10" \
            "split 0 --keep 0 --into 10" "reorder 1,10" "wait 10"; do
  # shellcheck disable=SC2086
  expect 2 "0\.\.9" -- $args
done

# Usage errors name what is wrong and print that command's usage.
expect 2 "proc read: expected one PATH, got 2 arguments" -- proc read a b
expect 2 "usage: zorvactl .*proc read PATH" -- proc read
expect 2 "proc: unknown subcommand frob" -- proc frob
expect 2 "list: takes no arguments" -- list extra
expect 2 "wait: the unit is missing" -- wait
expect 2 "wait: expected one unit, got 0 and 1" -- wait 0 1
expect 2 "wait: --timeout takes a number of seconds, got soon" -- wait 0 --timeout soon
expect 2 "usage: zorvactl .*wait U" -- wait 0 --frob
expect 2 "machine pull: not a drive number: one" -- machine pull one
expect 2 "machine pull: expected one drive number, got 0" -- machine pull
expect 2 "machine fault add: the RULE is missing" -- machine fault add 1
expect 2 "machine: unknown subcommand shake" -- machine shake 1
expect 2 "passthru: --lun and --cdb are needed" -- passthru --in 8
expect 2 "ioctl: the ioctl NUMBER is missing" -- ioctl --size 4
expect 2 "unknown command frob" -- frob
expect 2 "unknown global option --frob" -- --frob list
# No server there.
expect 3 "cannot reach the server" -- --socket "$dir/none" list
# Outside a checkout with no server running, the error says how to point at one.
(cd "$dir" && env -u ZORVA_VAR XDG_RUNTIME_DIR="$dir/nowhere" "$ctl" drives >"$dir/o" 2>"$dir/e")
[ $? -eq 3 ] || fail "drives with no server anywhere: not exit 3: $(cat "$dir/e")"
grep -q -- "--var DIR" "$dir/e" || fail "the unreachable server's error names no way to a server: $(cat "$dir/e")"
expect 3 "--var DIR" -- --var "$dir/nowhere" list

start_server

# The server's folder names every socket: the kernel's and the controller's.
(cd / && ZORVA_VAR="$dir/var" "$ctl" list >"$dir/o" 2>"$dir/e") || fail "list with ZORVA_VAR: $(cat "$dir/e")"
grep -q zorva0 "$dir/o" || fail "list with ZORVA_VAR: $(cat "$dir/o")"
(cd / && "$ctl" --var "$dir/var" --json controller >"$dir/o" 2>"$dir/e") || fail "controller with --var: $(cat "$dir/e")"
grep -q '"controller"' "$dir/o" || fail "controller with --var: $(cat "$dir/o")"

# A command the controller refuses (an opcode it does not know): exit 1, nothing on standard
# output, the command status and the decoded sense on standard error.
expect 1 "command status 1, scsi status 0x02, sense 70.*ILLEGAL REQUEST" -- "${dev[@]}" passthru --raw --lun 0000000000000000 --cdb ff0000000000 --in 16
[ -s "$dir/o" ] && fail "a refused --raw pass-through printed data"
expect 1 "the command failed .*ILLEGAL REQUEST" -- "${dev[@]}" passthru --lun 0000000000000000 --cdb ff0000000000 --in 16
# A good one: exit 0, the data only.
expect 0 "" -- "${dev[@]}" passthru --raw --lun 0000000000000000 --cdb 120000002400 --in 36
[ "$(wc -c <"$dir/o")" -eq 36 ] || fail "the INQUIRY data is not 36 bytes"
# A short read (data underrun) is success too.
expect 0 "" -- "${dev[@]}" passthru --raw --lun 0000000000000000 --cdb 120000002400 --in 200

# The machine commands need the administrator; reading the faults does not. The folder and the
# kernel socket are opened to everyone for this, so that another user can reach them at all.
expect 0 "" -- "${kern[@]}" machine fault add 2 icrc
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  chmod 0711 "$dir" "$dir/var" "$dir/var/run"
  chmod 0666 "$dir/var/run/kernel"
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" "${kern[@]}" "$@"; }
  as_nobody machine pull 1 >/dev/null 2>"$dir/e" && fail "an ordinary user pulled a drive"
  [ $? -eq 1 ] || fail "permission denied is not exit 1"
  grep -q "permission denied" "$dir/e" || fail "no 'permission denied': $(cat "$dir/e")"
  # The drive's number is the controller's, which an ordinary user cannot ask: the slot tells.
  as_nobody machine fault list | grep -qE '^- +0:2 +icrc +0$' || fail "an ordinary user cannot read the faults"
  "$ctl" "${kern[@]}" machine fault list | grep -qE '^2 +0:2 +icrc +0$' || fail "the administrator's fault list"
  grep -q "Device hot removed in port A1" "$log" && fail "the refused pull reached the machine"
fi

kill -INT "$pid"
wait "$pid"
rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "the server's stop: exit $rc; $(tail -n 3 "$log")"
echo ok
