#!/usr/bin/env bash
# Every speed bar of the controller in one run, each a ratio of two sides measured in alternating
# slices inside its own program, collected into one table with the host's load before and after:
#   ssd_volumes   RAID 0 x4 reads, RAID 5 x5 and x8 full-row writes, RAID 5 read-modify-writes and
#                 RAID 1 reads on ssd-profile drives, against one such drive;
#   raid0_io      RAID 0 over 8 memory drives, 4 KiB random reads at queue depth 64, beside the raw
#                 model path (both figures and their ratio; the bar is 400,000 a second);
#   raid5_io      RAID 5 full-row writes on memory drives against the one-thread copy limit;
#   volumes       fio on the exported volume against a plain file, the record saves per host
#                 write, and the default server's stop after ready.
# Usage: bench/show_bars.sh [BUILD_DIR] (default build-release; its bench_* programs and
# zorva-host must be built, Release). SHOW_BARS_ROUNDS=N (default 1) runs the whole set N times
# and prints one table a round with its load: on a host that others load, a bar's ratio moves by
# half between runs minutes apart, and the rounds show how far. The full output of each program
# is kept in BUILD_DIR/show_bars/ (of the last round). A benchmark reports, it does not gate:
# exit 0 whatever the figures.
set -u
build="${1:-build-release}"
bin="$build/bin"
out="$build/show_bars"
mkdir -p "$out"

load() { cut -d' ' -f1-3 /proc/loadavg; }
add() { table+=("$(printf '%-58s %s' "$1" "$2")"); }

run_prog() {  # name, then the program's arguments
  local name="$1"
  shift
  if [ ! -x "$bin/$name" ]; then
    echo "== $name: not built, skipped"
    return 1
  fi
  echo "== $name (load $(load))"
  "$bin/$name" "$@" >"$out/$name.txt" 2>&1
  tail -n 20 "$out/$name.txt"
}

rounds="${SHOW_BARS_ROUNDS:-1}"
tables=()
for round in $(seq 1 "$rounds"); do
  table=()
  load_before=$(load)

  # The volumes' own table line: "case  one drive  volume  ideal  ratio (range) bar Nx of one drive:
  # met"; the case text is matched whole and the rest of its line kept as it stands.
  if run_prog bench_ssd_volumes; then
    for c in "RAID 0 x4, 4 KiB random reads, qd 64" "RAID 5 x5, full-row sequential writes" \
             "RAID 5 x8, full-row sequential writes" \
             "RAID 5 x5, 4 KiB random read-modify-writes, qd 64" "RAID 1 x2, 4 KiB random reads, qd 64"; do
      line=$(grep -F "$c " "$out/bench_ssd_volumes.txt" | grep -F " bar " | tail -n 1)
      rest=$(echo "${line#"$c"}" | tr -s ' ')
      add "ssd: $c" "${rest:--}"
    done
  fi

  if run_prog bench_raid0_io --benchmark_filter='8drives'; then
    line=$(grep -E '^read +8 +64 ' "$out/bench_raid0_io.txt" | tail -n 1)
    if [ -n "$line" ]; then
      read -r _ _ _ raw stack ratio range verdict <<<"$line"
      add "memory: RAID 0 x8, 4 KiB random reads, qd 64" \
          "stack $stack IOPS, raw model path $raw IOPS, $ratio (slices $range) $verdict"
    else
      add "memory: RAID 0 x8, 4 KiB random reads, qd 64" "-"
    fi
  fi

  if run_prog bench_raid5_io --benchmark_filter='Sequential|SingleThreadRowCopy'; then
    line=$(grep -F "full-row writes / one-thread copy" "$out/bench_raid5_io.txt" | tail -n 1)
    add "memory: RAID 5 x5 full-row writes / one-thread copy" "${line#*copy }"
  fi

  if run_prog bench_volumes; then
    for w in seq-write-1MiB seq-read-1MiB rand-read-4KiB rand-write-4KiB; do
      line=$(grep -E "^$w " "$out/bench_volumes.txt" | tail -n 1)
      if [ -z "$line" ]; then add "export: $w" "-"; continue; fi
      read -r _ vb vi pb pi ratio floor verdict <<<"$line"
      add "export: $w" "$ratio of plain ($vb vs $pb MiB/s) floor ${floor}x: $verdict"
    done
    line=$(grep -F "configuration saves per host write" "$out/bench_volumes.txt" | tail -n 1)
    add "export: configuration saves per host write" "${line#*write: }"
    line=$(grep -F "default server stop after ready" "$out/bench_volumes.txt" | tail -n 1)
    add "default server: stop after ready" "${line#*runs: }"
  fi

  tables+=("Speed bars, round $round of $rounds (load before $load_before, after $(load); $(nproc) processors)"
           "${table[@]}" "")
done

echo
printf '%s\n' "${tables[@]}"
exit 0
