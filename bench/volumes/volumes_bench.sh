#!/usr/bin/env bash
# The exported volume beside a plain file on the same file system, in the same run:
#   - fio with O_DIRECT: 1 MiB sequential writes and reads, 4 KiB random reads and writes at
#     queue depth 32 (libaio, else io_uring, else psync with one job per queue slot); prints both
#     and the ratio volume/plain against its floor (0.5 for 1 MiB, 0.3 for 4 KiB);
#   - the configuration saves per host write over the measured writes (the record's save counter
#     on a member drive's image, before and after);
#   - the stop time of the default server (no description), from SIGINT after "zorva-host: ready"
#     to its exit, over several runs, against its bound of 0.5 s.
# The drive images and the plain file live in one memory file system (/dev/shm), so the drives
# are memory-backed and the plain file is the baseline of the same medium.
#
# Environment: VOLUMES_BENCH_SECONDS (per fio run, default 5), VOLUMES_BENCH_STOP_RUNS (default 5).
# Exit 0 also when a figure is below its floor (a benchmark reports; it does not gate).
set -u
host="$1"
fixture="$2"
seconds="${VOLUMES_BENCH_SECONDS:-5}"
stop_runs="${VOLUMES_BENCH_STOP_RUNS:-5}"
depth=32

skip() { echo "volumes bench skipped: $*"; exit 0; }
[ -c /dev/fuse ] || skip "/dev/fuse is missing"
command -v fio >/dev/null || skip "fio is not installed"
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base="${TMPDIR:-/tmp}"

dir=$(mktemp -d "$base/zorva-volumes-bench.XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  for m in "$dir/vol" "$dir/default/var/volumes"; do mountpoint -q "$m" 2>/dev/null && umount -l "$m"; done
  rm -rf "$dir"
}
trap cleanup EXIT

# The engine: asynchronous where fio and the kernel offer one, else synchronous jobs side by side.
probe="$dir/probe.img"
truncate -s 16M "$probe"
engine=""
for e in libaio io_uring; do
  if fio --name=p --filename="$probe" --size=1m --bs=4k --rw=read --ioengine="$e" --direct=1 \
         --iodepth=2 >/dev/null 2>&1; then engine="$e"; break; fi
done
rm -f "$probe"
if [ -n "$engine" ]; then jobs_opts=(--ioengine="$engine" --iodepth="$depth" --numjobs=1)
else engine=psync; jobs_opts=(--ioengine=psync --numjobs="$depth" --group_reporting); fi

# Four 1.5 GiB drives, one RAID 0 volume of 4 GiB (1 GiB a drive).
drive_mib=1536
"$fixture" "$dir/var/drives" "$drive_mib" 0:0:0,1,2,3:4096 || { echo "volumes bench: the drive images failed"; exit 1; }
{
  echo "board = ahci-6"
  for d in 0 1 2 3; do echo "drive = 0:$d size=${drive_mib}M image=drives/d$d.img serial=BENCH$d"; done
} >"$dir/machine.conf"
"$host" --config "$dir/machine.conf" --var "$dir/var" --export "$dir/vol" --quiet >"$dir/server.out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do [ -f "$dir/vol/U00" ] && break; sleep 0.05; done
[ -f "$dir/vol/U00" ] || { echo "volumes bench: the volume was not exported"; exit 1; }
truncate -s 4G "$dir/plain.img"

# One fio run; prints "MiB/s IOPS IOs" of its direction (terse output: read total KiB, bandwidth
# KiB/s and IOPS in fields 6-8, write in 47-49).
run() {
  local file="$1" rw="$2" bs="$3"
  local out
  out=$(fio --name=b --filename="$file" --size=1g --rw="$rw" --bs="$bs" "${jobs_opts[@]}" \
            --direct=1 --time_based --runtime="$seconds" --ramp_time=1 --norandommap --output-format=terse 2>/dev/null) ||
    { echo "0 0 0"; return; }
  local kib=1
  [ "$bs" = 4k ] && kib=4
  [ "$bs" = 1m ] && kib=1024
  if [ "$rw" = write ] || [ "$rw" = randwrite ]; then
    echo "$out" | awk -F';' -v k="$kib" '{ b += $48; i += $49; n += $47 / k } END { printf "%.1f %d %d\n", b / 1024, i, n }'
  else
    echo "$out" | awk -F';' -v k="$kib" '{ b += $7; i += $8; n += $6 / k } END { printf "%.1f %d %d\n", b / 1024, i, n }'
  fi
}

# Data first everywhere, so reads read written blocks.
fill_opts=(--ioengine=psync)
[ "$engine" = psync ] || fill_opts=(--ioengine="$engine" --iodepth=16)
for f in "$dir/vol/U00" "$dir/plain.img"; do
  fio --name=fill --filename="$f" --size=1g --rw=write --bs=1m "${fill_opts[@]}" --direct=1 >/dev/null 2>&1
done

saves_now() { "$fixture" --save-counter "$dir/var/drives/d0.img" "$drive_mib" 2>/dev/null || echo -1; }
saves_before=$(saves_now)
host_writes=0

echo "fio, $engine, queue depth $depth, ${seconds} s a run; plain file in $base"
printf '%-20s %13s %12s %13s %12s %7s %6s\n' "workload" "volume MiB/s" "volume IOPS" "plain MiB/s" "plain IOPS" "ratio" "floor"
for w in "write 1m seq-write-1MiB 0.5" "read 1m seq-read-1MiB 0.5" "randread 4k rand-read-4KiB 0.3" \
         "randwrite 4k rand-write-4KiB 0.3"; do
  set -- $w
  read -r vb vi vn < <(run "$dir/vol/U00" "$1" "$2")
  read -r pb pi _ < <(run "$dir/plain.img" "$1" "$2")
  case "$1" in *write) host_writes=$((host_writes + vn)) ;; esac
  ratio=$(awk -v a="$vb" -v b="$pb" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }')
  verdict=$(awk -v r="$ratio" -v f="$4" 'BEGIN { print (r != "-" && r + 0 >= f + 0) ? "ok" : "BELOW" }')
  printf '%-20s %13s %12s %13s %12s %7s %6s %s\n' "$3" "$vb" "$vi" "$pb" "$pi" "$ratio" "$4" "$verdict"
done

saves_after=$(saves_now)
if [ "$saves_before" -ge 0 ] && [ "$saves_after" -ge 0 ] && [ "$host_writes" -gt 0 ]; then
  awk -v s=$((saves_after - saves_before)) -v n="$host_writes" \
    'BEGIN { printf "configuration saves per host write: %.6f (%d saves over %d host writes)%s\n", s / n, s, n, s == 0 ? "" : " ABOVE 0" }'
else
  echo "configuration saves per host write: - (the record on drive 0 could not be read)"
fi

kill -INT "$pid"
wait "$pid" 2>/dev/null
pid=""

# The default server's stop: SIGINT once it said it is ready, to its exit.
mkdir -p "$dir/default"
times=()
for r in $(seq 1 "$stop_runs"); do
  log="$dir/default/var/log/zorva-host.log"
  rm -f "$log"
  "$host" --var "$dir/default/var" --quiet >"$dir/default/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 6000); do grep -q "zorva-host: ready" "$log" 2>/dev/null && break; sleep 0.005; done
  grep -q "zorva-host: ready" "$log" 2>/dev/null || { echo "volumes bench: the default server did not come up"; exit 1; }
  t0=$(date +%s%N)
  kill -INT "$pid"
  wait "$pid"
  rc=$?
  t1=$(date +%s%N)
  pid=""
  [ "$rc" -eq 0 ] || echo "volumes bench: the default server's stop exited $rc"
  times+=($(( (t1 - t0) / 1000000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk -v runs="$stop_runs" '
  { t[NR] = $1; sum += $1 }
  END { verdict = t[NR] <= 500 ? "ok" : "ABOVE"
        printf "default server stop after ready, %d runs: median %d ms, max %d ms, mean %.0f ms (bound 500 ms) %s\n",
               runs, t[int((NR + 1) / 2)], t[NR], sum / NR, verdict }'
