# Sourced by the zorvactl shell tests after they set `host` and `ctl`: a scratch folder removed
# at exit with whatever the test started (the server's volume export unmounted), `fail`, and
# `start_server`.
. "$(dirname "${BASH_SOURCE[0]}")/../support/scratch_cleanup.sh"
dir=$(mktemp -d)
pid=""
fpid=""
cleanup() {
  [ -n "$fpid" ] && kill -KILL "$fpid" 2>/dev/null && wait "$fpid" 2>/dev/null
  end_server "$pid"
  remove_scratch "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "FAIL: $*"; exit 1; }

# zorva-host on $dir/var (with the machine description $1 when one is given), once it says it is
# ready: sets pid, log and the socket options kern (the kernel's) and dev (the controller's).
start_server() {
  # The cases check an orderly stop, not its bound: a busy sanitizer build gets a long one.
  "$host" ${1:+--config "$1"} --var "$dir/var" --quiet --stop-wait 60 &
  pid=$!
  log="$dir/var/log/zorva-host.log"
  for _ in $(seq 1 600); do grep -q "zorva-host: ready" "$log" 2>/dev/null && break; sleep 0.05; done
  grep -q "zorva-host: ready" "$log" || fail "the server did not come up"
  kern=(--socket "$dir/var/run/kernel")
  dev=(--socket "$dir/var/run/zorva0")
}

# An ordinary user's run of a command against the started server (its folders and the
# controller's socket opened to that user); can_run_as_nobody says whether this machine allows it.
can_run_as_nobody() { [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; }
as_nobody() {
  chmod 0711 "$dir" "$dir/var" "$dir/var/run"
  chmod 0666 "$dir/var/run/zorva0"
  setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}
