#!/usr/bin/env bash
# The main job on a sample disk: builds a USB disk image in a temporary folder
# (MBR; a FAT32 partition labelled "CORVANE PX", then an NTFS partition holding
# a few hundred files), writes a registry file with the wanted size, runs
# ombrik_size on the image through a drive table, and shows the partition
# table and the file-system checks before and after. It exits with 1 when one
# of those checks fails or the program does not end with exit code 0.
#
# usage: bash scripts/demo.sh [WANTED_GIB]     (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."

wanted_gib=${1:-1}
case "$wanted_gib" in (*[!0-9]*|'') echo "WANTED_GIB must be a number" >&2; exit 2;; esac

build=${CORVANE_DEMO_BUILD_DIR:-build/demo}
if ! command -v sfdisk >/dev/null || ! command -v mkntfs >/dev/null; then
  bash scripts/setup.sh
fi
echo "== Building ombrik_size in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${CORVANE_JOBS:-4}" --target ombrik_size
program="$PWD/$build/exe/ombrik_size"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image="$work/usb.img"
sector=512
rescue_start=2048
rescue_sectors=$((64 * 1024 * 1024 / sector))      # 64 MiB
data_start=$((rescue_start + rescue_sectors))

section() { printf '\n== %s ==\n' "$1"; }

# The demo's own checks: each failure is named and makes the exit code 1.
failures=()
failed() { echo "CHECK FAILED: $1"; failures+=("$1"); }

section "Building the sample USB disk in $work"
truncate -s 2G "$image"
printf 'label: dos\nunit: sectors\nstart=%d, size=%d, type=c, bootable\nstart=%d, type=7\n' \
  "$rescue_start" "$rescue_sectors" "$data_start" | sfdisk --quiet "$image"
data_sectors=$(sfdisk --dump "$image" | awk -v s="$data_start" '$0 ~ "start= *"s"," {sub(/.*size= */,""); sub(/,.*/,""); print}')

truncate -s $((rescue_sectors * sector)) "$work/rescue.vol"
mkfs.fat -F 32 -n "CORVANE PX" -h "$rescue_start" "$work/rescue.vol" >/dev/null
echo "rescue system" > "$work/README.TXT"
mcopy -i "$work/rescue.vol" "$work/README.TXT" ::README.TXT

truncate -s $((data_sectors * sector)) "$work/data.vol"
mkntfs --force --quick --quiet --label DATA --sector-size "$sector" --partition-start "$data_start" \
  --heads 255 --sectors-per-track 63 "$work/data.vol" 2>/dev/null
mkdir "$work/files"
for i in $(seq -w 1 300); do
  head -c $(( (10#$i * 997) % 40000 + 1 )) /dev/urandom > "$work/files/backup-$i.bin"
  ntfscp --quiet --force "$work/data.vol" "$work/files/backup-$i.bin" "backup-$i.bin"
done
dd if="$work/rescue.vol" of="$image" bs=1M seek=$((rescue_start * sector)) oflag=seek_bytes conv=notrunc,sparse status=none
dd if="$work/data.vol" of="$image" bs=1M seek=$((data_start * sector)) oflag=seek_bytes conv=notrunc,sparse status=none
rm -f "$work/rescue.vol" "$work/data.vol"
sha256sum "$work"/files/* | sed "s|$work/files/||" | sort > "$work/files.before"

cat > "$work/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]
"OmbrikSize"=dword:$(printf '%08x' "$wanted_gib")
REG
printf 'image %s bus=usb sector=%d\n' "$image" "$sector" > "$work/drives.txt"

check() {
  local when=$1
  section "Partition table $when"
  sfdisk --list "$image" | sed -n '/^Device/,$p'
  sfdisk --verify "$image" || failed "sfdisk --verify $when"
  local start size
  while read -r start size type; do
    dd if="$image" of="$work/part.vol" bs=1M skip=$((start * sector)) count=$((size * sector)) \
      iflag=skip_bytes,count_bytes conv=sparse status=none
    case "$type" in
      c|b) section "fsck.fat -n of the FAT32 partition $when"
           if fsck.fat -n "$work/part.vol" >"$work/fat.log" 2>&1; then tail -n 2 "$work/fat.log"
           else cat "$work/fat.log"; failed "fsck.fat -n $when"; fi ;;
      7)   section "ntfsresize --check of the NTFS partition $when"
           if ntfsresize --check --force "$work/part.vol" >"$work/ntfs.log" 2>&1; then echo "consistent"
           else cat "$work/ntfs.log"; failed "ntfsresize --check $when"; fi
           # Every sample file read back with sleuthkit and compared with what was written.
           : > "$work/files.now"
           while read -r inode name; do
             printf '%s  %s\n' "$(icat "$work/part.vol" "$inode" | sha256sum | cut -d' ' -f1)" "$name" >> "$work/files.now"
           done < <(fls -p "$work/part.vol" | awk -F'[ :\t]+' '/backup-/ {print $2, $3}')
           sort -o "$work/files.now" "$work/files.now"
           if cmp -s "$work/files.before" "$work/files.now"; then echo "all $(wc -l < "$work/files.now") files read back unchanged"
           else diff "$work/files.before" "$work/files.now" | head; failed "files read back $when"; fi ;;
    esac
    rm -f "$work/part.vol"
  done < <(sfdisk --dump "$image" | awk -F'[=,]' '/start=/ {gsub(/ /,""); print $2, $4, $6}')
}

check "before"

section "Running ombrik_size (wanted size ${wanted_gib} GiB)"
echo "CORVANE_DRIVES=$work/drives.txt CORVANE_REGISTRY=$work/registry.reg $program"
set +e
CORVANE_DRIVES="$work/drives.txt" CORVANE_REGISTRY="$work/registry.reg" "$program"
code=$?
set -e
echo "exit code: $code"

check "after"

[ "$code" -eq 0 ] || failed "ombrik_size exit code $code"

if [ "${#failures[@]}" -gt 0 ]; then
  section "${#failures[@]} check(s) failed"
  printf '%s\n' "${failures[@]}"
  exit 1
fi
