#!/usr/bin/env bash
# The volumes as files, used by ordinary programs: two RAID 0 volumes and a RAID 1 created with
# zorvactl on blank drives, the server started with the export; mkfs.ext4 and e2fsck, files written with
# debugfs and read back, the server stopped and started again, a disk image copied on with
# qemu-img and compared, fio with crc32c verification (several jobs, queue depth 16), the end of
# a volume, a RAID 0 member pulled (the failed volume answers I/O errors, the others keep
# working), a volume deleted while a program holds its file open, a bounded stop that unmounts,
# and a server without /dev/fuse that says the export is off.
#
# Exits 77 (skipped) where /dev/fuse or one of the programs is missing.
set -u
host="$1"
ctl="$2"
. "$(dirname "$0")/export_common.sh"

{
  echo "board = ahci-6"
  for d in 0 1 2 3 4 5; do echo "drive = 0:$d size=512M image=drives/d$d.img serial=VOLCLI$d"; done
} >"$conf"

cat_sum() { debugfs -R "cat $1" "$vol/U00" 2>/dev/null | md5sum | cut -d' ' -f1; }

start_server
[ -z "$(ls "$vol")" ] || fail "volumes before any was created: $(ls "$vol")"
create_volume 0 0,1 1048576
create_volume 0 2,3 524288
create_volume 1 4,5 262144
wait_for_volumes "U00 U01 U02 "
[ "$(stat -c %s "$vol/U00")" -eq $((512 << 20)) ] || fail "U00's size: $(stat -c %s "$vol/U00")"
[ "$(stat -c %s "$vol/U01")" -eq $((256 << 20)) ] || fail "U01's size: $(stat -c %s "$vol/U01")"

# A file system, checked clean, with files of awkward sizes written in and read back.
mkfs.ext4 -q -F "$vol/U00" >"$dir/o" 2>&1 || fail "mkfs.ext4: $(cat "$dir/o")"
e2fsck -fn "$vol/U00" >"$dir/o" 2>&1 || fail "e2fsck after mkfs: $(cat "$dir/o")"
head -c 1048699 /dev/urandom >"$dir/f1"
printf 'seven b' >"$dir/f2"
head -c 5242880 /dev/urandom >"$dir/f3"
for f in f1 f2 f3; do
  debugfs -w -R "write $dir/$f $f" "$vol/U00" >"$dir/o" 2>&1 || fail "debugfs write $f: $(cat "$dir/o")"
done
declare -A sum
for f in f1 f2 f3; do
  sum[$f]=$(md5sum <"$dir/$f" | cut -d' ' -f1)
  [ "$(cat_sum $f)" = "${sum[$f]}" ] || fail "debugfs cat $f differs from what was written"
done
e2fsck -fn "$vol/U00" >"$dir/o" 2>&1 || fail "e2fsck after the writes: $(cat "$dir/o")"

# The server stopped and started again: the file system and the files are as they were.
stop_server
start_server
wait_for_volumes "U00 U01 U02 "
e2fsck -fn "$vol/U00" >"$dir/o" 2>&1 || fail "e2fsck after the restart: $(cat "$dir/o")"
for f in f1 f2 f3; do [ "$(cat_sum $f)" = "${sum[$f]}" ] || fail "$f changed across the restart"; done

# A disk image copied onto U01 and compared (the rest of the volume reads as zeroes).
head -c 8388608 /dev/urandom >"$dir/src.raw"
truncate -s 32M "$dir/src.raw"
head -c 1048576 /dev/urandom | dd of="$dir/src.raw" bs=1M seek=20 conv=notrunc status=none
qemu-img convert -f raw -O qcow2 "$dir/src.raw" "$dir/src.qcow2" || fail "qemu-img convert to qcow2"
qemu-img convert -n -f qcow2 -O raw "$dir/src.qcow2" "$vol/U01" >"$dir/o" 2>&1 || fail "qemu-img convert onto U01: $(cat "$dir/o")"
qemu-img compare -f qcow2 -F raw "$dir/src.qcow2" "$vol/U01" >"$dir/o" 2>&1 || fail "qemu-img compare: $(cat "$dir/o")"

# fio: four jobs at queue depth 16 on their own ranges of U01, every block verified.
fio --name=verify --filename="$vol/U01" --offset=64m --size=4m --offset_increment=32m --numjobs=4 \
    --rw=randwrite --bs=4k --ioengine=libaio --iodepth=16 --direct=1 --verify=crc32c --verify_fatal=1 --verify_state_save=0 \
    --group_reporting >"$dir/fio" 2>&1 || fail "fio: $(cat "$dir/fio")"
grep -q "err= 0" "$dir/fio" || fail "fio reports errors: $(cat "$dir/fio")"
qemu-img compare -f qcow2 -F raw "$dir/src.qcow2" "$dir/vol/U01" >/dev/null 2>&1 && fail "fio's writes did not land"

# The end of the volume: a read there finds the end of the file, a write finds no room.
blocks=$((256 * 2048))
[ "$(dd if="$vol/U01" bs=512 skip=$blocks count=1 status=none | wc -c)" -eq 0 ] || fail "a read at the end returned data"
dd if=/dev/zero of="$vol/U01" bs=512 seek=$blocks count=1 conv=notrunc status=none 2>"$dir/e" && fail "a write past the end succeeded"
grep -q "No space left on device" "$dir/e" || fail "a write past the end: $(cat "$dir/e")"

# A member of U00 pulled: U00 fails and its writes answer I/O errors; U01 goes on.
pull_drive 1
wait_for_log "Fail device: D001" 200
sleep 0.5
dd if=/dev/zero of="$vol/U00" bs=4096 count=1 conv=notrunc oflag=direct status=none 2>"$dir/e" && fail "a write to the failed U00 succeeded"
grep -q "Input/output error" "$dir/e" || fail "a write to the failed U00: $(cat "$dir/e")"
grep -q "blk sd[0-9:]*: I/O error, WRITE(16)" "$log" || fail "the failed write's sense is not logged"
# (fio's writes beyond the image stay: only the image's part is compared.)
qemu-img convert -n -f qcow2 -O raw "$dir/src.qcow2" "$vol/U01" >/dev/null 2>&1 || fail "U01 after the pull"
cmp -n $((32 << 20)) "$dir/src.raw" "$vol/U01" >/dev/null || fail "U01 holds other bytes after the pull"

# U02 deleted while a program holds its file open: its reads answer "no such device", the file
# leaves the folder, U01 goes on.
exec 8<"$vol/U02"
dd bs=512 count=1 status=none <&8 >/dev/null || fail "U02 before the delete"
"$ctl" "${dev[@]}" delete 2 --yes >"$dir/o" 2>&1 || fail "delete 2: $(cat "$dir/o")"
wait_for_volumes "U00 U01 "
dd bs=512 count=1 status=none <&8 >/dev/null 2>"$dir/e" && fail "a read of the deleted U02 succeeded"
grep -q "No such device or address" "$dir/e" || fail "a read of the deleted U02: $(cat "$dir/e")"
exec 8<&-
cmp -n $((32 << 20)) "$dir/src.raw" "$vol/U01" >/dev/null || fail "U01 after the delete"

# A stop while a program holds a volume file open still ends, and unmounts.
exec 9<"$vol/U01"
stop_server
exec 9<&-

# Without /dev/fuse (a private /dev without it) the server runs and says the export is off.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  rm -f "$log"
  unshare -m sh -c "mount -t tmpfs none /dev && exec \"$host\" --config \"$conf\" --var \"$dir/var\" --export \"$vol\" --quiet" &
  pid=$!
  wait_for_log "zorva-host: ready"
  grep -q "zorva-host: volume export off: /dev/fuse: No such file or directory" "$log" ||
    fail "no clear word that the export is off: $(grep export "$log")"
  stop_server
fi
echo ok
