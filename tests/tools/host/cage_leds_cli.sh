#!/usr/bin/env bash
# zorvactl machine leds on a server whose drives sit in I2C drive cages (a cage of drive carriers
# on the first downstream bus, a cage with a backplane controller on the second, four drives
# each): every bay with its LED byte, decoded; a locate set with `drive N locate` lights the locate
# bit of that drive's bay only and `--off` puts it out; a server without a cage says so.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/../../support/cli_common.sh"
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }

# Connector c, port p holds drive 4c + p.
printf 'cage = %s\n' "carrier 4" "pic 4" >"$dir/machine.conf"
echo "i2c.local_nvram = formatted" >>"$dir/machine.conf"
for d in 0 1 2 3 4 5 6 7; do
  echo "drive = $((d / 4)):$((d % 4)) size=64M memory serial=LED$d" >>"$dir/machine.conf"
done
start_server "$dir/machine.conf"

# Checks a `machine leds --json` reply against the cages of this description: cage g on bus
# 5 + g, four bays numbered 1..4, the drive of connector g port b in bay b + 1 (drive 4g + b),
# every LED flag the bit of the value the LED byte gives it, and the locate bit set exactly on
# the drives named in $2 (comma-separated, may be empty).
check_json() {
  python3 - "$1" "$2" <<'PY'
import json, sys
reply = json.load(open(sys.argv[1]))
locate = {int(d) for d in sys.argv[2].split(",") if d}
bits = {"fault": 0x01, "predictive_failure": 0x02, "locate": 0x08, "online": 0x10,
        "do_not_remove": 0x20, "rebuilding": 0x40}
cages = reply["cages"]
assert [c["cage"] for c in cages] == [0, 1], cages
assert [c["kind"] for c in cages] == ["carrier", "pic"], cages
for c in cages:
    g = c["cage"]
    assert c["bus"] == 5 + g, c
    assert [b["bay"] for b in c["bays"]] == [1, 2, 3, 4], c
    for b in c["bays"]:
        pos = b["bay"] - 1
        d = 4 * g + pos
        assert b["position"] == pos and b["slot"] == "%d:%d" % (g, pos), b
        assert b["drive"] == d, b
        assert b["register"] == (3 if c["kind"] == "carrier" else 40 + pos), b
        assert 0 <= b["value"] <= 255, b
        for k, m in bits.items():
            assert b[k] == bool(b["value"] & m), (k, b)
        assert b["locate"] == (d in locate), ("locate", d, b)
PY
}

# Waits until `machine leds --json` shows the locate bit on exactly the drives $1; answers 1 (the
# last reply in $dir/leds.json) when it does not within ten seconds.
wait_locates() {
  for _ in $(seq 1 100); do
    "$ctl" "${kern[@]}" machine leds --json >"$dir/leds.json" || fail "machine leds --json: exit $?"
    check_json "$dir/leds.json" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

out=$("$ctl" "${kern[@]}" machine leds) || fail "machine leds: exit $?: $out"
echo "$out" | head -1 | grep -qE '^CAGE +BUS +KIND +BAY +DRIVE +SLOT +BYTE +LEDS$' \
  || fail "machine leds: header: $out"
[ "$(echo "$out" | tail -n +2 | wc -l)" -eq 8 ] || fail "machine leds: expected 8 bays: $out"
for d in 0 1 2 3 4 5 6 7; do
  g=$((d / 4))
  kind=carrier
  [ "$g" -eq 1 ] && kind=pic
  # CAGE BUS KIND BAY DRIVE SLOT BYTE LEDS
  echo "$out" | awk -v g="$g" -v k="$kind" -v b=$((d % 4 + 1)) -v d="$d" -v s="$g:$((d % 4))" \
    'NR > 1 && $1 == g && $2 == 5 + g && $3 == k && $4 == b && $5 == d && $6 == s { f = 1 }
     END { exit !f }' || fail "machine leds: no row for drive $d: $out"
done
echo "$out" | grep -q LOCATE && fail "machine leds: a locate LED is lit before any locate: $out"
"$ctl" "${kern[@]}" --json machine leds >"$dir/leds.json" || fail "machine leds --json: exit $?"
check_json "$dir/leds.json" "" || fail "machine leds --json: $(cat "$dir/leds.json")"

# drive 0 is the carrier cage's bay 1, drive 5 the backplane controller's bay 2.
for d in 0 5; do
  "$ctl" "${dev[@]}" drive "$d" locate --seconds 60 >/dev/null || fail "drive $d locate: exit $?"
done
wait_locates "0,5" || fail "drives 0 and 5: locate not lit: $(cat "$dir/leds.json")"
out=$("$ctl" "${kern[@]}" machine leds) || fail "machine leds: exit $?"
for d in 0 5; do
  row=$(echo "$out" | awk -v d="$d" 'NR > 1 && $5 == d')
  byte=$(echo "$row" | awk '{ print $7 }')
  [[ "$byte" =~ ^0x[0-9A-F]{2}$ ]] && (( byte & 0x08 )) || fail "drive $d: LED byte: $row"
  echo "$row" | awk '{ exit !($8 ~ /(^|,)LOCATE(,|$)/) }' || fail "drive $d: not LOCATE: $row"
done
[ "$(echo "$out" | grep -c LOCATE)" -eq 2 ] || fail "machine leds: LOCATE on other bays: $out"

"$ctl" "${dev[@]}" drive 0 locate --off >/dev/null || fail "drive 0 locate --off: exit $?"
wait_locates "5" || fail "drive 0 locate --off: the LEDs are $(cat "$dir/leds.json")"

# Usage: no arguments besides --json.
"$ctl" "${kern[@]}" machine leds 3 >/dev/null 2>"$dir/err"
[ $? -eq 2 ] || fail "machine leds 3: expected exit 2"
grep -q "usage: zorvactl .*machine leds" "$dir/err" || fail "machine leds 3: no usage: $(cat "$dir/err")"
"$ctl" machine leds --help | grep -q -- "--json" || fail "machine leds --help names no --json"

# A server without a cage: the drives' LEDs have no model.
end_server "$pid"
pid=""
rm -rf "$dir/var"
printf 'drive = 0:0 size=64M memory\n' >"$dir/plain.conf"
start_server "$dir/plain.conf"
out=$("$ctl" "${kern[@]}" machine leds) || fail "machine leds (no cage): exit $?: $out"
[ "$out" = "no drive cage: the drives' LEDs are not modelled" ] || fail "machine leds (no cage): $out"
json=$("$ctl" "${kern[@]}" --json machine leds) || fail "machine leds --json (no cage): exit $?"
echo "$json" | python3 -c 'import json,sys; r=json.load(sys.stdin); assert r["cages"] == [] and "no drive cage" in r["message"]' \
  || fail "machine leds --json (no cage): $json"
exit 0
