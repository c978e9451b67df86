# Sourced by scripts/test.sh and scripts/demo.sh: `phase NAME COMMAND...` runs
# COMMAND (a program or a shell function) and notes its
# wall time and the CPU time (user + system) of everything it ran. The table is
# printed when the script ends, also when a phase fails, so that every CI log
# shows where the time went.

phase_lines=()
phase_tmp=$(mktemp)

# "1m2.345s" (the form of the `times` builtin) or "12.345678" (EPOCHREALTIME)
# as milliseconds.
phase_ms() {
  local t=${1%s} min=0 sec frac
  if [[ $t == *m* ]]; then min=${t%%m*}; t=${t#*m}; fi
  sec=${t%%.*}
  frac=000
  [[ $t == *.* ]] && frac=${t#*.}000
  phase_ms_result=$(( (min * 60 + 10#$sec) * 1000 + 10#${frac:0:3} ))
}

# CPU milliseconds of all finished children of this shell. `times` runs in this
# shell itself: a subshell would count only its own children.
phase_cpu() {
  local user sys
  times >"$phase_tmp"
  { read -r _ _; read -r user sys; } <"$phase_tmp"
  phase_ms "$user"; local u=$phase_ms_result
  phase_ms "$sys"
  phase_cpu_result=$(( u + phase_ms_result ))
}

phase_clock() {
  local s=$(( $1 / 1000 ))
  printf '%d:%02d' $(( s / 60 )) $(( s % 60 ))
}

phase() {
  local name=$1 rc=0 start cpu0 status=""
  shift
  phase_cpu; cpu0=$phase_cpu_result
  phase_ms "$EPOCHREALTIME"; start=$phase_ms_result
  "$@" || rc=$?
  phase_ms "$EPOCHREALTIME"; local wall=$(( phase_ms_result - start ))
  phase_cpu; local cpu=$(( phase_cpu_result - cpu0 ))
  [ "$rc" = 0 ] || status="  (failed, exit $rc)"
  # A script that defines phase_note START_MS adds what it prints to the line
  # (scripts/disk_use.sh: the disk the phase used).
  local note=""
  if declare -F phase_note >/dev/null; then note=$(phase_note "$start"); fi
  phase_lines+=("$(printf 'time %-10s wall %7s  cpu %7s%s%s' "$name" "$(phase_clock $wall)" "$(phase_clock $cpu)" "$note" "$status")")
  # PHASE_ECHO=1: each phase's line is printed as soon as it ends too.
  [ -z "${PHASE_ECHO:-}" ] || echo "${phase_lines[-1]}"
  return "$rc"
}

phase_report() {
  rm -f "$phase_tmp"
  [ "${#phase_lines[@]}" -gt 0 ] || return 0
  echo "---- phase times (minutes:seconds; cpu = user + system of every process the phase ran)"
  printf '%s\n' "${phase_lines[@]}"
}
trap phase_report EXIT
