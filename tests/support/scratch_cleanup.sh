# Sourced by the shell tests that start zorva-host in a scratch folder: the end of a server they
# started and the removal of the folder, so that no server, mount or folder stays behind on any
# exit. A server that is killed leaves its volume export mounted until the mount helper notices,
# and a folder removed meanwhile keeps the mount point (at times the mount too).

# The mount points at or under a folder, deepest first (the mount table's \040 for a blank kept).
mounts_under() {
  awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

# end_server PID: SIGINT, the orderly stop within its bound, else SIGKILL; returns once the
# process is gone. PID is a child of this shell.
end_server() {
  local p="$1"
  [ -n "$p" ] || return 0
  if kill -INT "$p" 2>/dev/null; then
    for _ in $(seq 1 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  fi
  wait "$p" 2>/dev/null
  return 0
}

# remove_scratch DIR: every mount under it taken away (lazily: a program may still hold a file),
# then the folder, never reaching into a mount that would not go.
remove_scratch() {
  local m
  [ -n "$1" ] && [ -d "$1" ] || return 0
  for m in $(mounts_under "$1"); do
    umount -l "$m" 2>/dev/null || fusermount3 -u -z -q "$m" 2>/dev/null
  done
  rm -rf --one-file-system "$1"
}
