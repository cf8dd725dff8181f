#!/usr/bin/env bash
# fio on an exported 4-drive RAID 0 volume beside the same fio on a plain file: 1 MiB sequential
# writes and reads and 4 KiB random reads at queue depth 16, with O_DIRECT. The drive images and
# the plain file live in one memory file system (/dev/shm), so the drives are memory-backed and
# the plain file is the baseline of the same medium. Prints both and the ratio volume/plain.
set -u
host="$1"
fixture="$2"
seconds="${VOLUMES_BENCH_SECONDS:-5}"

skip() { echo "volumes bench skipped: $*"; exit 0; }
[ -c /dev/fuse ] || skip "/dev/fuse is missing"
command -v fio >/dev/null || skip "fio is not installed"
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base="${TMPDIR:-/tmp}"

dir=$(mktemp -d "$base/zorva-volumes-bench.XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  mountpoint -q "$dir/vol" 2>/dev/null && umount -l "$dir/vol"
  rm -rf "$dir"
}
trap cleanup EXIT

# Four 1.5 GiB drives, one RAID 0 volume of 4 GiB (1 GiB a drive).
"$fixture" "$dir/var/drives" 1536 0:0:0,1,2,3:4096 || { echo "volumes bench: the drive images failed"; exit 1; }
{
  echo "board = ahci-6"
  for d in 0 1 2 3; do echo "drive = 0:$d size=1536M image=drives/d$d.img serial=BENCH$d"; done
} >"$dir/machine.conf"
"$host" --config "$dir/machine.conf" --var "$dir/var" --export "$dir/vol" --quiet >"$dir/server.out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do [ -f "$dir/vol/U00" ] && break; sleep 0.05; done
[ -f "$dir/vol/U00" ] || { echo "volumes bench: the volume was not exported"; exit 1; }
truncate -s 4G "$dir/plain.img"

# One fio job; prints "MiB/s IOPS" of its direction (terse output: read bw/iops fields 7/8,
# write 48/49, bandwidth in KiB/s).
run() {
  local file="$1" rw="$2" bs="$3"
  local out
  out=$(fio --name=b --filename="$file" --size=1g --rw="$rw" --bs="$bs" --iodepth=16 --ioengine=libaio \
            --direct=1 --time_based --runtime="$seconds" --ramp_time=1 --norandommap --output-format=terse 2>/dev/null) ||
    { echo "0 0"; return; }
  if [ "$rw" = write ]; then echo "$out" | awk -F';' '{printf "%.1f %d\n", $48 / 1024, $49}'
  else echo "$out" | awk -F';' '{printf "%.1f %d\n", $7 / 1024, $8}'; fi
}

# Data first everywhere, so reads read written blocks.
for f in "$dir/vol/U00" "$dir/plain.img"; do
  fio --name=fill --filename="$f" --size=1g --rw=write --bs=1m --iodepth=16 --ioengine=libaio --direct=1 \
      >/dev/null 2>&1
done

printf '%-26s %14s %14s %14s %14s %8s\n' "workload (QD 16)" "volume MiB/s" "volume IOPS" "plain MiB/s" "plain IOPS" "ratio"
for w in "write 1m seq-write-1MiB" "read 1m seq-read-1MiB" "randread 4k rand-read-4KiB"; do
  set -- $w
  read -r vb vi < <(run "$dir/vol/U00" "$1" "$2")
  read -r pb pi < <(run "$dir/plain.img" "$1" "$2")
  ratio=$(awk -v a="$vb" -v b="$pb" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }')
  printf '%-26s %14s %14s %14s %14s %8s\n' "$3" "$vb" "$vi" "$pb" "$pi" "$ratio"
done
