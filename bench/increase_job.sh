#!/usr/bin/env bash
# The main job against its floor and against the usual Linux pipeline, for
# each donor kind.
#
# Disk: 1 MiB gap, a 1 GiB FAT32 "CORVANE PX", then the donor; wanted size
# 2 GiB, so the donor gives its first GiB.
#   ntfs  a 3 GiB NTFS donor holding about 1.1 GB in about 20,000 files
#         (applied with wimapply)
#   ext4  a 7 GiB ext4 donor holding about 4.6 GB in 2,200 files (mke2fs -d)
#   fat32 a 2 GiB FAT32 donor holding about 0.9 GB in 8,000 files (mcopy)
#   xfs   a 2 GiB XFS donor holding about 0.6 GB in 6,000 files (mkfs.xfs -p),
#         a kind that can only move: 1 GiB is left free behind it and the
#         whole volume moves there, so its floor is every used byte of it and
#         its pipeline a backward dd move of the whole volume
# Prints per donor (medians over the rounds):
#   ours      ombrik_size on the image (release build): wall time, processor
#             time (user + system, less sensitive to a loaded machine), bytes
#             it read and wrote (/proc/PID/io rchar and wchar) and its peak
#             resident memory
#   floor     a raw copy, with fsync, of the donor's used bytes inside the
#             donated GiB (what any tool has to move at least): their runs,
#             from the donor's bitmaps, read one after the other and written
#             to a new file, timed from the output's creation to its fsync
#             (the disk images are sparse: the first bytes of the donor,
#             which an earlier floor copied, are mostly holes that the
#             kernel reads without the disk)
#   pipeline  on a copy of the image: ntfsresize -s or resize2fs (shrink by
#             1 GiB; fatresize -s for FAT32), then a backward dd move of the
#             shrunk volume by 1 GiB
# and the ratios ours/floor and ours/pipeline: of the medians, and the median
# of each round's own ratio (ours and the floor of one round ran close
# together, so the load of the moment weighs on both).
#
# Every timed run starts on a fresh copy of the disk whose pages were then
# dropped from the page cache (dd iflag=nocache), so that ours, the floor and
# the pipeline all read from the disk, not from the memory the copy left.
#
# usage: bash bench/increase_job.sh
#   CORVANE_BENCH_DONORS   the donor kinds to run (default "ntfs ext4")
#   CORVANE_BENCH_DIR      where the images go (default $TMPDIR)
#   CORVANE_BENCH_PROGRAM  an ombrik_size to measure instead of a fresh release build;
#                          several (separated by spaces) are measured in turn on
#                          copies of the same disk (paired runs)
#   CORVANE_BENCH_ROUNDS   how many rounds (default 1); with more, medians are printed
#                          (the programs run in a turned order each round)
#   CORVANE_BENCH_CPUS     the processors every timed run is held to (taskset -c;
#                          default 0,1, empty for none), so that ours, the floor and
#                          the pipeline compete for the same processors
#   CORVANE_BENCH_PIPELINE=0  leaves the Linux pipeline out (it writes the whole
#                          shrunk volume and takes the longest)
#   CORVANE_BENCH_DONOR_MIB / CORVANE_BENCH_USED_MB  another donor size and
#                          amount of data (for the memory figure across sizes)
#   CORVANE_BENCH_GIVE_MIB  what the donor gives (default 1024; the rescue starts
#                          that much below the wanted size), so that donors
#                          smaller than 1 GiB can be measured
#   CORVANE_BENCH_SMALL=1  small disks (512 MiB rescue, 1 GiB donor) to try the script
#   CORVANE_BENCH_DISKS    a folder where each made disk is kept (with what must
#                          move) and taken again by later runs of the same settings
#   CORVANE_BENCH_UNREPLAYED=1  the ext4 donor was pulled out before its journal
#                          went home (its root folder's block is logged again and
#                          not written home), so the job replays the journal first
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${CORVANE_BENCH_PROGRAM:-}" ]; then
  programs=$CORVANE_BENCH_PROGRAM
else
  build=${CORVANE_BENCH_BUILD_DIR:-build/bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${CORVANE_JOBS:-4}" --target ombrik_size >/dev/null
  programs="$PWD/$build/exe/ombrik_size"
fi
rounds=${CORVANE_BENCH_ROUNDS:-1}

work=$(mktemp -d "${CORVANE_BENCH_DIR:-${TMPDIR:-/tmp}}/increase_job.XXXXXX")
loop=""
cleanup() {
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

MiB=$((1024 * 1024))
sector=512
rescue_start=2048

cpus=${CORVANE_BENCH_CPUS-0,1}
# Runs its arguments held to the chosen processors.
pinned() {
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# Writes $1 through to the disk and drops its pages from the page cache.
fresh() {
  sync "$1"
  dd if="$1" iflag=nocache count=0 status=none
}

# The clock is read by the shell itself: starting a program to read it would
# add its start to what is timed.
seconds() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f\n", b - a }'; }
now() { echo "$EPOCHREALTIME"; }

# Incompressible files under $1: $2 files of sizes up to $3 bytes (uniform
# from 1 KiB), in folders of 200.
make_tree() {
  python3 - "$1" "$2" "$3" <<'EOF'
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
}

# With CORVANE_BENCH_DISKS, the disk of these settings ($1: files, $2: their
# largest size) is kept there with what must move, and taken again.
kept_disk() {
  echo "$CORVANE_BENCH_DISKS/$donor-$donor_mib-$1-$2-$rescue_mib${CORVANE_BENCH_UNREPLAYED:+-unreplayed}"
}
# A disk kept before its runs were finds them again.
reuse_disk() {
  [ -n "${CORVANE_BENCH_DISKS:-}" ] && [ -f "$(kept_disk "$@").img" ] || return 1
  echo "== $donor: the disk kept in $(kept_disk "$@").img"
  cp --sparse=always "$(kept_disk "$@").img" "$work/base.img"
  if [ ! -f "$(kept_disk "$@").runs" ]; then
    "used_runs_$donor"
    cp "$work/must.runs" "$(kept_disk "$@").runs"
  fi
  cp "$(kept_disk "$@").runs" "$work/must.runs"
  must_move=$(awk '{ n += $2 } END { print n + 0 }' "$work/must.runs")
}
# A disk just made: its used runs, what must move, and the disk kept.
made_disk() {
  "used_runs_$donor"
  must_move=$(awk '{ n += $2 } END { print n + 0 }' "$work/must.runs")
  keep_disk "$@"
}
keep_disk() {
  if [ -z "${CORVANE_BENCH_DISKS:-}" ]; then return; fi
  cp --sparse=always "$work/base.img" "$(kept_disk "$@").img"
  echo "$must_move" > "$(kept_disk "$@").must"
  cp "$work/must.runs" "$(kept_disk "$@").runs"
}

# The donor's runs of data (the image is sparse, and the tools that made it
# left what they did not use as holes) in its first $1 bytes, into
# $work/must.runs: for a kind whose used map is hard to read from outside.
used_runs_sparse() {
  python3 - "$work/base.img" $((donor_start * sector)) "$1" > "$work/must.runs" <<'EOF'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
base, limit = int(sys.argv[2]), int(sys.argv[3])
at = base
while at < base + limit:
    try:
        data = os.lseek(fd, at, os.SEEK_DATA)
    except OSError:
        break
    if data >= base + limit:
        break
    hole = min(os.lseek(fd, data, os.SEEK_HOLE), base + limit)
    print(data - base, hole - data)
    at = hole
EOF
}

# Turns lines "first count" of used units of $1 bytes (standard input) into
# $work/must.runs: the same runs in bytes from the donor's start.
write_runs() {
  awk -v unit="$1" '{ print $1 * unit, $2 * unit }' > "$work/must.runs"
}

# The disk: the rescue, and the donor volume file $1 (made by the caller) of
# $donor_sectors sectors behind it, MBR type $2, then $tail_bytes free (what a
# kind that can only move moves into) and 1 MiB.
make_disk() {
  truncate -s $(((1 + rescue_mib) * MiB + donor_sectors * sector + tail_bytes + MiB)) "$image"
  printf 'label: dos\n%s,%s,c,*\n%s,%s,%s\n' "$rescue_start" "$rescue_sectors" "$donor_start" "$donor_sectors" "$2" |
    sfdisk -q "$image"
  truncate -s $((rescue_sectors * sector)) "$work/rescue.fat"
  mkfs.fat -F 32 -n "CORVANE PX" -h "$rescue_start" "$work/rescue.fat" >/dev/null
  dd if="$work/rescue.fat" of="$image" bs=4M seek=$((rescue_start * sector)) oflag=seek_bytes conv=notrunc,sparse status=none
  rm "$work/rescue.fat"
  dd if="$1" of="$image" bs=4M seek=$((donor_start * sector)) oflag=seek_bytes conv=notrunc,sparse status=none
  rm "$1"
  mv "$image" "$work/base.img"
}

# Runs ombrik_size $1 on a fresh copy of the disk; appends its wall time
# (seconds), the bytes it read and wrote, its peak memory (KiB) and its
# processor time (seconds) to
# $work/ours.$2. The process is waited for without being reaped first, so
# that its I/O counters can still be read.
run_ours() {
  cp --sparse=always "$work/base.img" "$image"
  printf 'image %s bus=usb\n' "$image" > "$work/drives.txt"
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n"OmbrikSize"=dword:%08x\n' \
    "$wanted_gib" > "$work/registry.reg"
  fresh "$image"
  # Timed from the program's start to the image flushed after its end (the
  # image alone, as the floor flushes its copy: a sync of the whole machine
  # would also wait for other programs' writes).
  read -r code ours_wall ours_read ours_written ours_rss ours_cpu < <(
    CORVANE_DRIVES="$work/drives.txt" CORVANE_REGISTRY="$work/registry.reg" python3 - "$1" "$cpus" "$image" <<'EOF'
import os, subprocess, sys, time
if sys.argv[2]:
    os.sched_setaffinity(0, {c for part in sys.argv[2].split(",")
                             for c in range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)})
start = time.time()
p = subprocess.Popen([sys.argv[1]], stdout=sys.stderr)
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
io = dict(line.split(": ") for line in open("/proc/%d/io" % p.pid).read().split("\n") if line)
_, status, usage = os.wait4(p.pid, 0)
fd = os.open(sys.argv[3], os.O_RDONLY)
os.fsync(fd)
os.close(fd)
print(os.waitstatus_to_exitcode(status), "%.2f" % (time.time() - start), int(io["rchar"]), int(io["wchar"]),
      usage.ru_maxrss, "%.2f" % (usage.ru_utime + usage.ru_stime))
EOF
  )
  echo "$ours_wall $ours_read $ours_written $ours_rss $ours_cpu" >> "$work/ours.$2"
  if [ "$code" -ne 0 ]; then
    echo "$1 ended with $code: its time is not the job's" >&2
    status=1
  fi
}

# A raw copy of the used runs of $work/must.runs, read in pieces of up to
# 4 MiB and written one after the other to a new file, with fsync; appends
# its time (from the output's creation to the end of its fsync, so that the
# interpreter's start is not counted) to $work/floor.
run_floor() {
  cp --sparse=always "$work/base.img" "$image"
  fresh "$image"
  pinned python3 - "$image" $((donor_start * sector)) "$work/must.runs" "$work/floor.bin" >> "$work/floor" <<'EOF'
import os, sys, time
image, base, runs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
runs = [tuple(map(int, line.split())) for line in open(runs) if line.strip()]
piece = 4 << 20
view = memoryview(bytearray(piece))
source = os.open(image, os.O_RDONLY)
start = time.time()
target = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
for first, length in runs:
    done = 0
    while done < length:
        n = os.preadv(source, [view[:min(piece, length - done)]], base + first + done)
        if n <= 0:
            sys.exit("the image ends inside a used run")
        os.write(target, view[:n])
        done += n
os.fsync(target)
os.close(target)
print("%.2f" % (time.time() - start))
EOF
  rm -f "$work/floor.bin"
}

# The shrunk volume moves 1 GiB towards the disk's end: copied from its end
# backwards in 64 MiB pieces so that no piece overwrites what is still to be read.
move_back() {
  local chunk=$((64 * MiB)) remaining=$((donor_sectors * sector - (tail_bytes ? 0 : donated_bytes))) piece
  while [ "$remaining" -gt 0 ]; do
    piece=$((remaining < chunk ? remaining : chunk))
    remaining=$((remaining - piece))
    pinned dd if="$work/pipeline.img" of="$work/pipeline.img" bs=4M iflag=count_bytes,skip_bytes oflag=seek_bytes \
      skip=$((donor_start * sector + remaining)) seek=$((donor_start * sector + donated_bytes + remaining)) \
      count="$piece" conv=notrunc status=none
  done
}

# Medians over the rounds, per program.
report() {
  python3 - "$1" "$must_move" "$work" $programs <<'EOF'
import os, statistics, sys
kind, must, work, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
def rows(name):
    path = "%s/%s" % (work, name)
    if not os.path.exists(path):
        return []
    return [list(map(float, line.split())) for line in open(path) if line.strip()]
def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")
def ratio(a, b):
    return a / b if b else float("nan")
floors = [r[0] for r in rows("floor")]
floor = median(floors)
pipeline = median(r[0] for r in rows("pipeline"))
for i, program in enumerate(programs):
    ours = rows("ours.%d" % i)
    wall, read, written, rss, cpu = (median(r[k] for r in ours) for k in range(5))
    print("%-5s ours      %8.2f s   cpu %6.2f s  read %6.0f MB  written %6.0f MB  peak %5.0f MiB   %s" %
          (kind, wall, cpu, read / 1e6, written / 1e6, rss / 1024, program))
    paired = median(ratio(r[0], f) for r, f in zip(ours, floors))
    print("%-5s           ours/floor %.2f (of each round: %.2f; %s)   ours/pipeline %.2f" %
          (kind, ratio(wall, floor), paired, " ".join("%.2f" % ratio(r[0], f) for r, f in zip(ours, floors)),
           ratio(wall, pipeline)))
print("%-5s floor     %8.2f s   (%.0f MB must move; rounds: %s)" %
      (kind, floor, must / 1e6, " ".join("%.2f" % f for f in floors)))
print("%-5s pipeline  %8.2f s" % (kind, pipeline))
print("%-5s (medians of %d rounds)" % (kind, len(floors)))
EOF
}

# Rounds of: each program on a copy of the disk (in an order turned by one
# each round, so that no program always runs first), the floor, the pipeline
# ($1: the function that shrinks the donor of $work/pipeline.img by the
# donated GiB; the backward move follows).
measure() {
  rm -f "$work"/ours.* "$work/floor" "$work/pipeline"
  local round i k program t count
  local -a list
  read -r -a list <<< "$programs"
  count=${#list[@]}
  for ((round = 0; round < rounds; ++round)); do
    for ((k = 0; k < count; ++k)); do
      i=$(((k + round) % count))
      program=${list[$i]}
      echo "== $donor: ours ($program), round $((round + 1))"
      run_ours "$program" "$i"
    done
    echo "== $donor: floor, round $((round + 1))"
    run_floor
    if [ "${CORVANE_BENCH_PIPELINE:-1}" = 0 ]; then continue; fi
    echo "== $donor: pipeline, round $((round + 1))"
    cp --sparse=always "$work/base.img" "$work/pipeline.img"
    fresh "$work/pipeline.img"
    t=$(now)
    "$1"
    move_back
    sync "$work/pipeline.img"
    seconds "$t" >> "$work/pipeline"
    rm -f "$work/pipeline.img"
  done
  report "$donor"
}

bench_ntfs() {
  local file_count=20000 max_file=$((110 * 1024))
  donor_mib=${CORVANE_BENCH_DONOR_MIB:-3072}
  if [ -n "${CORVANE_BENCH_SMALL:-}" ]; then donor_mib=1024 file_count=500 max_file=$((200 * 1024)); fi
  if [ -n "${CORVANE_BENCH_USED_MB:-}" ]; then file_count=$((CORVANE_BENCH_USED_MB * 1000000 * 2 / max_file)); fi
  donor_sectors=$((donor_mib * MiB / sector))
  if reuse_disk "$file_count" "$max_file"; then
    measure shrink_ntfs
    return
  fi
  echo "== ntfs: making the disk (this takes a while)"
  make_tree "$work/tree" "$file_count" "$max_file"
  wimcapture "$work/tree" "$work/tree.wim" --compress=none >/dev/null
  rm -rf "$work/tree"
  truncate -s $((donor_sectors * sector)) "$work/donor.vol"
  mkntfs -q -F -f -L DATA -p "$donor_start" -H 0 -S 0 "$work/donor.vol" >/dev/null 2>&1
  wimapply "$work/tree.wim" "$work/donor.vol" >/dev/null
  rm "$work/tree.wim"
  make_disk "$work/donor.vol" 7
  made_disk "$file_count" "$max_file"

  measure shrink_ntfs
}

# The donor's used runs inside the donated GiB, from its cluster bitmap.
used_runs_ntfs() {
  local dev cluster
  dev=$(losetup --find --show --offset $((donor_start * sector)) --sizelimit $((donor_sectors * sector)) --read-only "$work/base.img")
  ntfscat -f "$dev" '$Bitmap' > "$work/bitmap"
  cluster=$(ntfsinfo -m -f "$dev" | awk -F': *' '/Cluster Size/ {print $2; exit}')
  losetup -d "$dev"
  python3 - "$work/bitmap" "$cluster" "$donated_bytes" <<'EOF' | write_runs "$cluster"
import sys
bits = open(sys.argv[1], "rb").read()
cluster, donated = int(sys.argv[2]), int(sys.argv[3])
n = donated // cluster
c = 0
while c < n:
    if bits[c // 8] >> (c % 8) & 1:
        first = c
        while c < n and bits[c // 8] >> (c % 8) & 1:
            c += 1
        print(first, c - first)
    else:
        c += 1
EOF
}

# The pipeline's first step: ntfsresize -s.
shrink_ntfs() {
  loop=$(losetup --find --show --offset $((donor_start * sector)) --sizelimit $((donor_sectors * sector)) "$work/pipeline.img")
  pinned ntfsresize -f -f -s $(((donor_sectors * sector - donated_bytes) / 1000))k "$loop" >/dev/null
  losetup -d "$loop"
  loop=""
}

bench_ext4() {
  local file_count=2200 max_file=$((4 * MiB))
  donor_mib=${CORVANE_BENCH_DONOR_MIB:-7168}
  if [ -n "${CORVANE_BENCH_SMALL:-}" ]; then donor_mib=1024 file_count=200 max_file=$((2 * MiB)); fi
  if [ -n "${CORVANE_BENCH_USED_MB:-}" ]; then file_count=$((CORVANE_BENCH_USED_MB * 1000000 * 2 / max_file)); fi
  donor_sectors=$((donor_mib * MiB / sector))
  if reuse_disk "$file_count" "$max_file"; then
    measure shrink_ext4
    return
  fi
  echo "== ext4: making the disk (this takes a while)"
  make_tree "$work/tree" "$file_count" "$max_file"
  truncate -s $((donor_sectors * sector)) "$work/donor.vol"
  mke2fs -q -F -t ext4 -L DATA -d "$work/tree" "$work/donor.vol" >/dev/null
  rm -rf "$work/tree"
  if [ -n "${CORVANE_BENCH_UNREPLAYED:-}" ]; then
    local block root
    block=$(dumpe2fs -h "$work/donor.vol" 2>/dev/null | awk '/^Block size:/ {print $3}')
    root=$(debugfs -R "bmap / 0" "$work/donor.vol" 2>/dev/null)
    dd if="$work/donor.vol" of="$work/logged" bs="$block" skip="$root" count=1 status=none
    printf 'jo\njw -b %s %s\njc\n' "$root" "$work/logged" > "$work/journal.debugfs"
    debugfs -w -f "$work/journal.debugfs" "$work/donor.vol" >/dev/null 2>&1
    rm "$work/logged" "$work/journal.debugfs"
    if ! dumpe2fs -h "$work/donor.vol" 2>/dev/null | grep -q needs_recovery; then
      echo "the ext4 donor does not need recovery" >&2
      exit 1
    fi
  fi
  make_disk "$work/donor.vol" 83
  made_disk "$file_count" "$max_file"

  measure shrink_ext4
}

# The donor's used runs inside the donated GiB, from its block bitmaps (the
# blocks between the free ranges dumpe2fs lists).
used_runs_ext4() {
  local dev block
  dev=$(losetup --find --show --offset $((donor_start * sector)) --sizelimit $((donor_sectors * sector)) --read-only "$work/base.img")
  dumpe2fs "$dev" 2>/dev/null > "$work/dump"
  losetup -d "$dev"
  block=$(awk '/^Block size:/ {print $3; exit}' "$work/dump")
  python3 - "$work/dump" "$donated_bytes" <<'EOF' | write_runs "$block"
import re, sys
dump = open(sys.argv[1]).read()
block = int(re.search(r"Block size:\s+(\d+)", dump).group(1))
n = int(sys.argv[2]) // block
free = []
for ranges in re.findall(r"\n  Free blocks: ([0-9, -]*)", dump):
    for r in filter(None, (x.strip() for x in ranges.split(","))):
        a, _, b = r.partition("-")
        a, b = int(a), int(b or a)
        if a < n:
            free.append((a, min(b + 1, n)))
used = 0
for a, b in sorted(free) + [(n, n)]:
    if a > used:
        print(used, a - used)
    used = max(used, b)
EOF
}

# The pipeline's first step: resize2fs to the donor's size less the donated GiB.
shrink_ext4() {
  loop=$(losetup --find --show --offset $((donor_start * sector)) --sizelimit $((donor_sectors * sector)) "$work/pipeline.img")
  pinned resize2fs -f "$loop" $(((donor_sectors * sector - donated_bytes) / 1024))K >/dev/null 2>&1
  losetup -d "$loop"
  loop=""
}

# Incompressible files of $work/tree copied into a FAT32 volume with mtools.
bench_fat32() {
  local file_count=8000 max_file=$((220 * 1024))
  donor_mib=${CORVANE_BENCH_DONOR_MIB:-2048}
  if [ -n "${CORVANE_BENCH_SMALL:-}" ]; then donor_mib=1024 file_count=500 max_file=$((200 * 1024)); fi
  if [ -n "${CORVANE_BENCH_USED_MB:-}" ]; then file_count=$((CORVANE_BENCH_USED_MB * 1000000 * 2 / max_file)); fi
  donor_sectors=$((donor_mib * MiB / sector))
  if reuse_disk "$file_count" "$max_file"; then
    measure shrink_fat32
    return
  fi
  echo "== fat32: making the disk"
  make_tree "$work/tree" "$file_count" "$max_file"
  truncate -s $((donor_sectors * sector)) "$work/donor.vol"
  mkfs.fat -F 32 -n DATA -h "$donor_start" "$work/donor.vol" >/dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$work/donor.vol" "$work/tree"/* ::/
  rm -rf "$work/tree"
  make_disk "$work/donor.vol" c
  made_disk "$file_count" "$max_file"
  measure shrink_fat32
}

# The used clusters inside the donated GiB: the data the sparse volume holds
# there (its reserved sectors and tables included, which the job rewrites).
used_runs_fat32() { used_runs_sparse "$donated_bytes"; }

# The pipeline's first step: fatresize -s on the donor's entry.
shrink_fat32() {
  pinned fatresize -f -q -n 2 -s $((donor_sectors * sector - donated_bytes)) "$work/pipeline.img" >/dev/null 2>&1
}

# A kind that can only move: 1 GiB free behind the donor, which moves whole.
bench_xfs() {
  local file_count=6000 max_file=$((200 * 1024))
  donor_mib=${CORVANE_BENCH_DONOR_MIB:-2048}
  if [ -n "${CORVANE_BENCH_SMALL:-}" ]; then donor_mib=1024 file_count=500 max_file=$((200 * 1024)); fi
  if [ -n "${CORVANE_BENCH_USED_MB:-}" ]; then file_count=$((CORVANE_BENCH_USED_MB * 1000000 * 2 / max_file)); fi
  donor_sectors=$((donor_mib * MiB / sector))
  tail_bytes=$donated_bytes
  if reuse_disk "$file_count" "$max_file"; then
    measure true
    return
  fi
  echo "== xfs: making the disk"
  make_tree "$work/tree" "$file_count" "$max_file"
  python3 - "$work/tree" > "$work/proto" <<'EOF'
import os, sys
root = sys.argv[1]
print("/dev/null\n0 0\nd--755 0 0")
for d in sorted(os.listdir(root)):
    print("%s d--755 0 0" % d)
    for f in sorted(os.listdir(os.path.join(root, d))):
        print("%s ---644 0 0 %s" % (f, os.path.join(root, d, f)))
    print("$")
print("$")
EOF
  truncate -s $((donor_sectors * sector)) "$work/donor.vol"
  mkfs.xfs -q -f -L DATA -p "$work/proto" "$work/donor.vol" >/dev/null
  rm -rf "$work/tree" "$work/proto"
  make_disk "$work/donor.vol" 83
  made_disk "$file_count" "$max_file"
  measure true
}

# All of the donor moves: its data, wherever it lies.
used_runs_xfs() { used_runs_sparse $((donor_sectors * sector)); }

status=0
for donor in ${CORVANE_BENCH_DONORS:-ntfs ext4}; do
  rescue_mib=1024 wanted_gib=2 tail_bytes=0
  if [ -n "${CORVANE_BENCH_SMALL:-}" ]; then rescue_mib=512 wanted_gib=1; fi
  # The wanted size stays; a larger rescue leaves less for the donor to give.
  if [ -n "${CORVANE_BENCH_GIVE_MIB:-}" ]; then rescue_mib=$((wanted_gib * 1024 - CORVANE_BENCH_GIVE_MIB)); fi
  rescue_sectors=$((rescue_mib * MiB / sector))
  donor_start=$((rescue_start + rescue_sectors))
  donated_bytes=$((wanted_gib * 1024 * MiB - rescue_mib * MiB))
  image="$work/usb.img"
  "bench_$donor"
  rm -f "$image" "$work/base.img" "$work/pipeline.img" "$work/bitmap" "$work/dump" "$work/must.runs"
done
exit $status
