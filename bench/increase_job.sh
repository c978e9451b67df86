#!/usr/bin/env bash
# The main job against its floor and against the usual Linux pipeline.
#
# Disk: 1 MiB gap, a 1 GiB FAT32 "CORVANE PX", a 3 GiB NTFS donor holding
# about 1.1 GB in about 20,000 files (applied with wimapply); wanted size
# 2 GiB, so the donor gives its first GiB. Prints:
#   ours      ombrik_size on the image (release build)
#   floor     a raw copy of the donor's used bytes inside the donated GiB
#             (what any tool has to move at least)
#   pipeline  on a copy of the image: ntfsresize -s (shrink by 1 GiB), then
#             a backward dd move of the shrunk volume by 1 GiB
# and the ratios ours/floor and ours/pipeline.
#
# usage: bash bench/increase_job.sh
#   CORVANE_BENCH_DIR      where the image goes (default $TMPDIR)
#   CORVANE_BENCH_PROGRAM  an ombrik_size to measure instead of a fresh release build
#   CORVANE_BENCH_SMALL=1  a small disk (512 MiB rescue, 1 GiB donor, 500 files) to try the script
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${CORVANE_BENCH_PROGRAM:-}" ]; then
  program=$CORVANE_BENCH_PROGRAM
else
  build=${CORVANE_BENCH_BUILD_DIR:-build/bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${CORVANE_JOBS:-4}" --target ombrik_size >/dev/null
  program="$PWD/$build/exe/ombrik_size"
fi

work=$(mktemp -d "${CORVANE_BENCH_DIR:-${TMPDIR:-/tmp}}/increase_job.XXXXXX")
loop=""
cleanup() {
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

MiB=$((1024 * 1024))
rescue_mib=1024 donor_mib=3072 file_count=20000 max_file=$((110 * 1024)) wanted_gib=2
if [ -n "${CORVANE_BENCH_SMALL:-}" ]; then
  rescue_mib=512 donor_mib=1024 file_count=500 max_file=$((200 * 1024)) wanted_gib=1
fi
sector=512
rescue_start=2048
rescue_sectors=$((rescue_mib * MiB / sector))
donor_start=$((rescue_start + rescue_sectors))
donor_sectors=$((donor_mib * MiB / sector))
donated_bytes=$((wanted_gib * 1024 * MiB - rescue_mib * MiB))
image="$work/usb.img"

echo "== making the disk (this takes a while)"
truncate -s $(((1 + rescue_mib + donor_mib + 1) * MiB)) "$image"
printf 'label: dos\n%s,%s,c,*\n%s,%s,7\n' "$rescue_start" "$rescue_sectors" "$donor_start" "$donor_sectors" |
  sfdisk -q "$image"
truncate -s $((rescue_sectors * sector)) "$work/rescue.fat"
mkfs.fat -F 32 -n "CORVANE PX" -h "$rescue_start" "$work/rescue.fat" >/dev/null
dd if="$work/rescue.fat" of="$image" bs=4M seek=$((rescue_start * sector)) oflag=seek_bytes conv=notrunc,sparse status=none
rm "$work/rescue.fat"

# About 20,000 files of 1 KiB to 110 KiB (1.1 GB in all), incompressible.
python3 - "$work/tree" "$file_count" "$max_file" <<'EOF'
import os, random, sys
root, count, largest = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
total = 0
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    size = rng.randint(1024, largest)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(size))
    total += size
print("files: %d, bytes: %d" % (count, total))
EOF
wimcapture "$work/tree" "$work/tree.wim" --compress=none >/dev/null
rm -rf "$work/tree"
truncate -s $((donor_sectors * sector)) "$work/donor.ntfs"
mkntfs -q -F -f -L DATA -p "$donor_start" -H 0 -S 0 "$work/donor.ntfs" >/dev/null 2>&1
wimapply "$work/tree.wim" "$work/donor.ntfs" >/dev/null
rm "$work/tree.wim"
dd if="$work/donor.ntfs" of="$image" bs=4M seek=$((donor_start * sector)) oflag=seek_bytes conv=notrunc,sparse status=none
rm "$work/donor.ntfs"
cp --sparse=always "$image" "$work/pipeline.img"

# The donor's used bytes inside the donated GiB, from its cluster bitmap.
used_bytes=$(
  dev=$(losetup --find --show --offset $((donor_start * sector)) --sizelimit $((donor_sectors * sector)) --read-only "$image")
  ntfscat -f "$dev" '$Bitmap' > "$work/bitmap"
  cluster=$(ntfsinfo -m -f "$dev" | awk -F': *' '/Cluster Size/ {print $2; exit}')
  losetup -d "$dev"
  python3 - "$work/bitmap" "$cluster" "$donated_bytes" <<'EOF'
import sys
bits = open(sys.argv[1], "rb").read()
cluster, donated = int(sys.argv[2]), int(sys.argv[3])
n = donated // cluster
used = sum(1 for c in range(n) if bits[c // 8] >> (c % 8) & 1)
print(used * cluster)
EOF
)

seconds() { python3 -c 'import sys,time; print("%.2f" % (time.time() - float(sys.argv[1])))' "$1"; }
now() { python3 -c 'import time; print(time.time())'; }

echo "== ours"
printf 'image %s bus=usb\n' "$image" > "$work/drives.txt"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n"OmbrikSize"=dword:%08x\n' \
  "$wanted_gib" > "$work/registry.reg"
sync
t=$(now)
set +e
CORVANE_DRIVES="$work/drives.txt" CORVANE_REGISTRY="$work/registry.reg" "$program"
code=$?
set -e
sync
ours=$(seconds "$t")

echo "== floor: raw copy of $used_bytes used bytes"
sync
t=$(now)
dd if="$image" of="$work/floor.bin" bs=4M iflag=count_bytes,skip_bytes skip=$((donor_start * sector)) \
  count="$used_bytes" conv=fsync status=none
floor=$(seconds "$t")
rm -f "$work/floor.bin"

echo "== pipeline: ntfsresize -s, then a backward dd move"
loop=$(losetup --find --show --offset $((donor_start * sector)) --sizelimit $((donor_sectors * sector)) "$work/pipeline.img")
sync
t=$(now)
ntfsresize -f -f -s $(((donor_sectors * sector - donated_bytes) / 1000))k "$loop" >/dev/null
losetup -d "$loop"
loop=""
# The volume moves 1 GiB towards the disk's end: copied from its end backwards
# in 64 MiB pieces so that no piece overwrites what is still to be read.
chunk=$((64 * MiB))
remaining=$((donor_sectors * sector - donated_bytes))
while [ "$remaining" -gt 0 ]; do
  piece=$((remaining < chunk ? remaining : chunk))
  remaining=$((remaining - piece))
  dd if="$work/pipeline.img" of="$work/pipeline.img" bs=4M iflag=count_bytes,skip_bytes oflag=seek_bytes \
    skip=$((donor_start * sector + remaining)) seek=$((donor_start * sector + donated_bytes + remaining)) \
    count="$piece" conv=notrunc status=none
done
sync
pipeline=$(seconds "$t")

python3 - "$ours" "$floor" "$pipeline" <<'EOF'
import sys
ours, floor, pipeline = map(float, sys.argv[1:])
print("ours      %8.2f s" % ours)
print("floor     %8.2f s   ours/floor    %.2f" % (floor, ours / floor if floor else float("inf")))
print("pipeline  %8.2f s   ours/pipeline %.2f" % (pipeline, ours / pipeline if pipeline else float("inf")))
EOF
if [ "$code" -ne 0 ]; then echo "ombrik_size ended with $code: its time is not the job's" >&2; exit 1; fi
