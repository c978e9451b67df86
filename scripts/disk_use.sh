# Sourced by scripts/test.sh after scripts/phase_times.sh: the disk space a
# run uses, so that a run that fails with "No space left on device" shows the
# figures.
#   disk_watch DIR...   watches the file systems that hold DIRs (each once):
#                       a sample every few seconds of their used space, and
#                       of the size of the folders disk_track names
#   disk_track DIR...   before disk_watch: folders whose own size is sampled
#                       too (the tests' temporary folder and fixture cache:
#                       few files, a cheap du)
#   disk_free LABEL     df -h of the watched file systems
#   disk_need ...       warns when the free space is below what a run needs
# Each phase line then ends with the peak growth of the watched file systems
# during that phase over their use at disk_watch ("disk +3.2G"); on a machine
# shared with other work that figure holds their files too.

disk_dirs=()
disk_tracked=()
disk_base=0
disk_log=$(mktemp)
disk_pid=

# KiB used on the watched file systems, each counted once (by mount point).
disk_fs_used() {
  df -Pk "${disk_dirs[@]}" 2>/dev/null | awk 'NR > 1 && !seen[$6]++ { s += $3 } END { print s + 0 }'
}

# KiB the tracked folders hold (their blocks, not their sizes: images are sparse).
disk_tracked_size() {
  [ "${#disk_tracked[@]}" -gt 0 ] || { echo 0; return; }
  du -skc "${disk_tracked[@]}" 2>/dev/null | awk 'END { print $1 + 0 }'
}

# "1234567" (KiB) -> "1.2G"
disk_human() {
  awk -v k="$1" 'BEGIN { s = k < 0 ? "-" : ""; k = k < 0 ? -k : k
    if (k >= 1048576) printf "%s%.1fG", s, k / 1048576; else printf "%s%dM", s, k / 1024 }'
}

disk_sample() { echo "${EPOCHREALTIME%.*} $(disk_fs_used) $(disk_tracked_size)" >>"$disk_log"; }

disk_watch() {
  disk_dirs=("$@")
  disk_base=$(disk_fs_used)
  disk_sample
  ( while sleep 3; do disk_sample; done ) &
  disk_pid=$!
}

disk_track() { disk_tracked+=("$@"); }

# Peak of a column of the samples taken since START (epoch seconds).
disk_peak() {
  awk -v from="$1" -v col="$2" '$1 >= from && $col + 0 > m { m = $col + 0 } END { print m + 0 }' "$disk_log"
}

# The phase table's note: peak growth of the watched file systems during the phase.
phase_note() {
  [ -n "$disk_pid" ] || return 0
  disk_sample
  local from=$(( $1 / 1000 )) grown
  grown=$(( $(disk_peak "$from" 2) - disk_base ))
  # Less than at the start: other work freed space meanwhile.
  [ "$grown" -ge 0 ] || grown=0
  echo "  disk +$(disk_human "$grown")"
}

disk_free() {
  echo "---- disk $1: $(disk_human $(( $(disk_fs_used) - disk_base )) | sed 's/^[0-9]/+&/') since the start"
  df -h "${disk_dirs[@]}" | awk 'NR == 1 || !seen[$6]++'
}

# disk_need DIR KIB [DIR KIB]...: warns (and goes on) when the file systems
# that hold the DIRs have less free space than the KIB they need, summed per
# file system.
disk_need() {
  local -A need free where
  local dir kib fs line
  while [ $# -ge 2 ]; do
    dir=$1 kib=$2; shift 2
    line=$(df -Pk "$dir" | awk 'NR == 2 { print $6, $4 }')
    fs=${line% *}
    need[$fs]=$(( ${need[$fs]:-0} + kib ))
    free[$fs]=${line#* }
    where[$fs]="${where[$fs]:+${where[$fs]} and }$dir"
  done
  for fs in "${!need[@]}"; do
    if [ "${free[$fs]}" -lt "${need[$fs]}" ]; then
      echo "DISK SHORT: $fs (holding ${where[$fs]}) has $(disk_human "${free[$fs]}") free; this run needs" \
           "about $(disk_human "${need[$fs]}") there at its peak, so it may fail with \"No space left on device\""
    fi
  done
}

# Ends the sampling and removes its log.
disk_stop() {
  if [ -n "$disk_pid" ]; then
    kill "$disk_pid" 2>/dev/null || true
    wait "$disk_pid" 2>/dev/null || true
    disk_pid=
  fi
  rm -f "$disk_log"
}
