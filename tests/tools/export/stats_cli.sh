#!/usr/bin/env bash
# zorvactl stats while fio reads and writes the exported volume at a fixed rate: the volume's
# reads and writes a second, as the controller counted them, within 10 % of what fio did; the
# drives' view has both members busy and the drive outside the volume idle. Then zorvactl
# blackbox dump decodes the controller's black-box stream: descriptors, then the inventory.
#
# Usage: stats_cli.sh ZORVA_HOST ZORVACTL. Exits 77 (skipped) where /dev/fuse or one of the
# programs is missing.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/export_common.sh"
command -v python3 >/dev/null || skip "python3 is not installed"

{
  echo "board = ahci-6"
  for d in 0 1 2; do echo "drive = 0:$d size=512M image=drives/d$d.img serial=STATS$d"; done
} >"$conf"

start_server
create_volume 0 "0,1" 262144
wait_for_volumes "U00 "

# fio at 400 operations a second, three reads to one write, for twelve seconds.
fio --name=stats --filename="$vol/U00" --bs=4k --ioengine=libaio --iodepth=4 --direct=1 \
    --rw=randrw --rwmixread=75 --rate_iops=300,100 --size=64m --time_based --runtime=12 \
    --output-format=json >"$dir/fio.json" 2>"$dir/fio.err" &
fpid=$!
helpers+=("$fpid")
sleep 3
"$ctl" "${dev[@]}" stats 0 --interval 1 --count 6 --json >"$dir/stats.json" 2>"$dir/stats.err" ||
  fail "zorvactl stats: $(cat "$dir/stats.err")"
"$ctl" "${dev[@]}" stats --drives --interval 1 --count 1 --json >"$dir/drives.json" 2>"$dir/o" ||
  fail "zorvactl stats --drives: $(cat "$dir/o")"
"$ctl" "${dev[@]}" stats 0 >"$dir/table" 2>"$dir/o" || fail "zorvactl stats 0: $(cat "$dir/o")"
wait "$fpid" || fail "fio: $(cat "$dir/fio.err")"

python3 - "$dir/fio.json" "$dir/stats.json" "$dir/drives.json" "$dir/table" <<'PY' || fail "$(cat "$dir/stats.json")"
import json, sys
fio = json.load(open(sys.argv[1]))["jobs"][0]
reports = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
assert len(reports) == 6, f"{len(reports)} reports"
for r in reports:
    assert 0.8 <= r["interval_seconds"] <= 1.3, r
    assert [v["unit"] for v in r["volumes"]] == [0], r
def mean(key):
    return sum(r["volumes"][0][key] for r in reports) / len(reports)
for key, side in (("reads_per_second", "read"), ("writes_per_second", "write")):
    want = fio[side]["iops"]
    got = mean(key)
    assert abs(got - want) <= 0.1 * want, f"{key}: zorvactl {got:.1f}, fio {want:.1f}"
mib = mean("read_mib_per_second")
assert abs(mib - fio["read"]["bw"] / 1024.0) <= 0.1 * fio["read"]["bw"] / 1024.0 + 0.01, mib
for r in reports:
    v = r["volumes"][0]
    assert v["read_await_ms"] <= v["read_max_ms"] and v["write_await_ms"] <= v["write_max_ms"], v
drives = json.load(open(sys.argv[3]))["drives"]
assert [d["drive"] for d in drives] == [0, 1, 2], drives
assert drives[0]["reads"] > 0 and drives[1]["reads"] > 0, drives
assert drives[2]["reads"] + drives[2]["writes"] == 0, drives
table = open(sys.argv[4]).read().splitlines()
assert table[0].split()[:3] == ["Volume", "r/s", "w/s"], table
assert table[1].split()[0] == "U0", table
PY

# The black box from its first section: the descriptors, then the inventory with the volume and
# the three drives decoded by name; a second dump finds only what came since (no descriptors).
"$ctl" "${dev[@]}" blackbox dump --json >"$dir/bb.json" 2>"$dir/o" || fail "blackbox dump: $(cat "$dir/o")"
python3 - "$dir/bb.json" <<'PY' || fail "blackbox dump: $(head -c 2000 "$dir/bb.json")"
import json, sys
records = json.load(open(sys.argv[1]))["records"]
codes = [r for r in records if r["type"] == "code_descriptor"]
assert [c["record"] for c in codes[:3]] == [1, 2, 3] and codes[0]["name"] == "Controller Information", codes[:3]
assert len([r for r in records if r["type"] == "field_descriptor"]) > 150
static = [r for r in records if r["type"] == "data" and r["source"] == "static"]
assert [r["record"] for r in static] == [1, 2, 3, 5, 6, 6, 6], [r["record"] for r in static]
drives = [r["fields"] for r in static if r["record"] == 6]
assert [d["Drive Serial Number"].rstrip() for d in drives] == ["STATS0", "STATS1", "STATS2"], drives
assert all(d["Drive Size"] == 512 << 20 and d["Drive Type"] == "SATA" for d in drives), drives
assert all(d["Drive Handle"] == i for i, d in enumerate(drives)), drives
volume = [r["fields"] for r in static if r["record"] == 5][0]
assert volume["RAID Level"] == "0" and volume["Blocks on Volume"] == 262144, volume
assert volume["Number of Drives in Logical Uni"] == 2 and volume["Strip Size in Bytes"] == 65536, volume
PY
"$ctl" "${dev[@]}" blackbox dump >"$dir/bb2" 2>"$dir/o" || fail "blackbox dump again: $(cat "$dir/o")"
grep -q "^record " "$dir/bb2" && fail "descriptors sent twice: $(head "$dir/bb2")"

# Usage errors name what is wrong.
"$ctl" "${dev[@]}" stats 0 --drives >"$dir/o" 2>&1
[ $? -eq 2 ] || fail "a unit with --drives: $(cat "$dir/o")"
"$ctl" "${dev[@]}" stats --count 2 >"$dir/o" 2>&1
[ $? -eq 2 ] && grep -q -- "--count needs --interval" "$dir/o" || fail "--count alone: $(cat "$dir/o")"

stop_server
echo ok
