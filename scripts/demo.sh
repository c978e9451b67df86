#!/usr/bin/env bash
# The main job on a sample disk: builds ombrik_size (the program only, not the
# tests), makes a USB disk image in a temporary folder (MBR; a FAT32 partition
# labelled "CORVANE PX", then an NTFS partition holding a few hundred files),
# writes a registry file with the wanted size, runs ombrik_size on the image
# through a drive table, and checks the disk before and after with other tools:
# sfdisk --verify, fsck.fat -n, ntfsresize --check, and every sample file read
# back with sleuthkit. Each phase prints a line with its time when it ends, and
# each check says what it checks and how it went. Exit code 1 when a check
# fails or the program does not end with exit code 0.
#
# usage: bash scripts/demo.sh [WANTED_GIB]     (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase_times.sh
source scripts/jobs.sh
PHASE_ECHO=1

wanted_gib=${1:-1}
case "$wanted_gib" in (*[!0-9]*|'') echo "WANTED_GIB must be a number" >&2; exit 2;; esac

build=${CORVANE_DEMO_BUILD_DIR:-build/demo}
work=$(mktemp -d)
trap 'rm -rf "$work"; phase_report' EXIT
image="$work/usb.img"
sector=512
rescue_start=2048
rescue_sectors=$((64 * 1024 * 1024 / sector))      # 64 MiB
data_start=$((rescue_start + rescue_sectors))
program="$PWD/$build/exe/ombrik_size"

# The demo's own checks: each says what it checks; a failure is named again at
# the end and makes the exit code 1.
failures=()
failed() { echo "  FAILED: $1"; failures+=("$1"); }
checking() { printf 'check: %s\n' "$1"; }

tools() {
  if ! command -v sfdisk >/dev/null || ! command -v mkntfs >/dev/null || ! command -v wimapply >/dev/null ||
     ! command -v tsk_recover >/dev/null; then
    bash scripts/setup.sh
  fi
}

build_program() {
  local jobs
  jobs=$(corvane_build_jobs)
  echo "building ombrik_size in $build with $jobs jobs (output in $build/demo-build.log)"
  mkdir -p "$build"
  if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF \
           -DCORVANE_DEBUG_INFO=lines && cmake --build "$build" -j "$jobs" --target ombrik_size; } \
         >"$build/demo-build.log" 2>&1; then
    tail -30 "$build/demo-build.log"
    return 1
  fi
}

make_sample() {
  echo "making a 2 GiB USB disk image in $work: FAT32 \"CORVANE PX\" of 64 MiB, then NTFS with 300 files"
  truncate -s 2G "$image"
  printf 'label: dos\nunit: sectors\nstart=%d, size=%d, type=c, bootable\nstart=%d, type=7\n' \
    "$rescue_start" "$rescue_sectors" "$data_start" | sfdisk --quiet "$image" || return 1
  data_sectors=$(sfdisk --dump "$image" | awk -v s="$data_start" '$0 ~ "start= *"s"," {sub(/.*size= */,""); sub(/,.*/,""); print}')

  truncate -s $((rescue_sectors * sector)) "$work/rescue.vol"
  mkfs.fat -F 32 -n "CORVANE PX" -h "$rescue_start" "$work/rescue.vol" >/dev/null || return 1
  echo "rescue system" > "$work/README.TXT"
  mcopy -i "$work/rescue.vol" "$work/README.TXT" ::README.TXT || return 1

  truncate -s $((data_sectors * sector)) "$work/data.vol"
  mkntfs --force --quick --quiet --label DATA --sector-size "$sector" --partition-start "$data_start" \
    --heads 255 --sectors-per-track 63 "$work/data.vol" 2>/dev/null || return 1
  mkdir "$work/files"
  local i
  for i in $(seq -w 1 300); do
    head -c $(( (10#$i * 997) % 40000 + 1 )) /dev/urandom > "$work/files/backup-$i.bin"
  done
  # All files at once: wimlib writes a captured folder straight into the NTFS volume.
  wimcapture "$work/files" "$work/files.wim" --compress=none >/dev/null || return 1
  wimapply "$work/files.wim" 1 "$work/data.vol" >/dev/null || return 1
  rm -f "$work/files.wim"
  dd if="$work/rescue.vol" of="$image" bs=1M seek=$((rescue_start * sector)) oflag=seek_bytes conv=notrunc,sparse status=none
  dd if="$work/data.vol" of="$image" bs=1M seek=$((data_start * sector)) oflag=seek_bytes conv=notrunc,sparse status=none
  rm -f "$work/rescue.vol" "$work/data.vol"
  (cd "$work/files" && sha256sum -- *) | sort > "$work/files.before"

  cat > "$work/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]
"OmbrikSize"=dword:$(printf '%08x' "$wanted_gib")
REG
  printf 'image %s bus=usb sector=%d\n' "$image" "$sector" > "$work/drives.txt"
}

check() {
  local when=$1
  echo "partition table $when:"
  sfdisk --list "$image" | sed -n '/^Device/,$p'
  checking "sfdisk --verify: the partition table $when is sound"
  if sfdisk --verify "$image" >"$work/sfdisk.log" 2>&1; then echo "  ok"
  else cat "$work/sfdisk.log"; failed "sfdisk --verify $when"; fi
  local start size type
  while read -r start size type; do
    case "$type" in
      c|b)
        rescue_size=$size
        checking "fsck.fat -n: the FAT32 partition $when ($((size * sector / 1048576)) MiB) is consistent"
        dd if="$image" of="$work/part.vol" bs=1M skip=$((start * sector)) count=$((size * sector)) \
          iflag=skip_bytes,count_bytes conv=sparse status=none
        if fsck.fat -n "$work/part.vol" >"$work/fat.log" 2>&1; then echo "  ok: $(tail -n 1 "$work/fat.log")"
        else cat "$work/fat.log"; failed "fsck.fat -n $when"; fi
        rm -f "$work/part.vol" ;;
      7)
        checking "ntfsresize --check: the NTFS partition $when ($((size * sector / 1048576)) MiB) is consistent"
        dd if="$image" of="$work/part.vol" bs=1M skip=$((start * sector)) count=$((size * sector)) \
          iflag=skip_bytes,count_bytes conv=sparse status=none
        if ntfsresize --check --force "$work/part.vol" >"$work/ntfs.log" 2>&1; then echo "  ok"
        else cat "$work/ntfs.log"; failed "ntfsresize --check $when"; fi
        rm -f "$work/part.vol"
        checking "sleuthkit reads every sample file of the NTFS partition $when back unchanged"
        rm -rf "$work/read"
        if tsk_recover -a -o "$start" "$image" "$work/read" >/dev/null 2>"$work/tsk.log"; then
          (cd "$work/read" && sha256sum -- backup-*) | sort > "$work/files.now"
          if cmp -s "$work/files.before" "$work/files.now"; then echo "  ok: all $(wc -l < "$work/files.now") files"
          else diff "$work/files.before" "$work/files.now" | head; failed "files read back $when"; fi
        else cat "$work/tsk.log"; failed "tsk_recover $when"; fi
        rm -rf "$work/read" ;;
    esac
  done < <(sfdisk --dump "$image" | awk -F'[=,]' '/start=/ {gsub(/ /,""); print $2, $4, $6}')
}

run_program() {
  echo "CORVANE_DRIVES=$work/drives.txt CORVANE_REGISTRY=$work/registry.reg $program"
  local code=0
  CORVANE_DRIVES="$work/drives.txt" CORVANE_REGISTRY="$work/registry.reg" "$program" || code=$?
  checking "ombrik_size ends with exit code 0"
  if [ "$code" -eq 0 ]; then echo "  ok"; else failed "ombrik_size exit code $code"; fi
}

check_after() {
  local before=$rescue_size
  check "after"
  checking "the rescue partition grew ($((before * sector / 1048576)) MiB before, $((rescue_size * sector / 1048576)) MiB now)"
  if [ "$rescue_size" -gt "$before" ]; then echo "  ok"; else failed "the rescue partition did not grow"; fi
}

rescue_size=0
phase tools tools
phase build build_program
phase sample make_sample
phase before check "before"
phase run run_program
phase after check_after

if [ "${#failures[@]}" -gt 0 ]; then
  echo "${#failures[@]} check(s) failed:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "every check passed: the rescue partition grew and the data partition kept every file"
