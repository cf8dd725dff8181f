# Sourced by the export's shell tests: a server in a folder of its own with its volumes exported
# as files, and a clean-up that leaves no server, program, mount or folder behind on any exit
# (a failed check, an error, a signal).
#
# Before sourcing: host and ctl (the two programs). After: dir (the folder), vol (the export),
# conf (the machine description to write), log, dev (zorvactl's socket options, once started).
# Exits 77 (skipped) where /dev/fuse or one of the programs is missing.

skip() { echo "SKIP: $*"; exit 77; }
[ -c /dev/fuse ] || skip "/dev/fuse is missing: the volume export cannot run here"
for t in mkfs.ext4 e2fsck debugfs qemu-img fio fusermount3; do
  command -v "$t" >/dev/null || skip "$t is not installed (e2fsprogs, qemu-utils, fio, fuse3)"
done

dir=$(mktemp -d)
vol="$dir/vol"
conf="$dir/machine.conf"
log="$dir/var/log/zorva-host.log"
pid=""
dev=()
# Programs started in the background (fio), ended by the clean-up.
helpers=()

. "$(dirname "${BASH_SOURCE[0]}")/../../support/scratch_cleanup.sh"
# Whether the export folder is a mount point: read from the mount table, since a server that died
# leaves a mount that answers "not connected" to anything asking the folder itself.
is_mounted() { [ -n "$(mounts_under "$vol")" ]; }

# The programs, the server (in order if it stops within its bound), the mount and the folder.
cleanup() {
  local p
  # fio's jobs are processes of their own, children of the one started.
  for p in "${helpers[@]}"; do pkill -KILL -P "$p" 2>/dev/null; kill -KILL "$p" 2>/dev/null; done
  for p in "${helpers[@]}"; do wait "$p" 2>/dev/null; done
  end_server "$pid"
  remove_scratch "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*"
  [ -f "$log" ] && tail -20 "$log"
  [ -s "$dir/server.err" ] && tail -5 "$dir/server.err"
  [ -n "${VOLUMES_KEEP_LOG:-}" ] && [ -f "$log" ] && cp "$log" "$VOLUMES_KEEP_LOG"
  exit 1
}

# Waits (on the real clock: the server and the programs run on it) until the log holds a line.
wait_for_log() {
  local what="$1" tries="${2:-600}"
  for _ in $(seq 1 "$tries"); do grep -q -- "$what" "$log" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

start_server() {
  rm -f "$log"
  "$host" --config "$conf" --var "$dir/var" --export "$vol" --quiet 2>>"$dir/server.err" &
  pid=$!
  wait_for_log "zorva-host: ready" || fail "the server did not come up"
  is_mounted || fail "the export is not mounted on $vol"
  # The controller's socket (its number depends on the board).
  dev=(--socket "$(ls -d "$dir"/var/run/zorva[0-9] | head -1)")
}

stop_server() {
  local t0=$SECONDS
  kill -INT "$pid"
  wait "$pid"
  local rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "the server's stop: exit $rc; $(tail -n 3 "$log")"
  [ $((SECONDS - t0)) -le 12 ] || fail "the stop took $((SECONDS - t0)) s"
  is_mounted && fail "the export is still mounted after the stop"
  # The server unmounts the folder once; nothing tries it a second time.
  grep -q "failed to unmount" "$dir/server.err" && fail "the stop: $(grep "failed to unmount" "$dir/server.err")"
  return 0
}

wait_for_volumes() {
  for _ in $(seq 1 200); do [ "$(ls "$vol" | tr '\n' ' ')" = "$1" ] && return 0; sleep 0.05; done
  fail "the export lists \"$(ls "$vol" | tr '\n' ' ')\", not \"$1\""
}

# create LEVEL DRIVES BLOCKS: a volume made with zorvactl.
create_volume() {
  "$ctl" "${dev[@]}" create --level "$1" --drives "$2" --size "$3" --yes >"$dir/o" 2>&1 ||
    fail "create RAID $1 on $2: $(cat "$dir/o")"
}

# A drive taken out of its bay, through the machine's own socket.
pull_drive() {
  "$ctl" --socket "$dir/var/run/kernel" machine pull "$1" >"$dir/o" 2>&1 || fail "machine pull $1: $(cat "$dir/o")"
}
