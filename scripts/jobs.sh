# Sourced by the build scripts: `corvane_build_jobs` prints how many compile
# jobs this machine can run at once: one per core, as far as the available
# memory gives each about 1.5 GiB (a sanitized test batch compiles in up to
# 0.7 GiB, a sanitized test program links in more). CORVANE_JOBS overrides it.
corvane_build_jobs() {
  if [ -n "${CORVANE_JOBS:-}" ]; then echo "$CORVANE_JOBS"; return; fi
  local cores mem_kib by_mem
  cores=$(nproc)
  mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
  by_mem=$(( ${mem_kib:-0} / (1536 * 1024) ))
  [ "$by_mem" -ge 1 ] || by_mem=1
  echo $(( cores < by_mem ? cores : by_mem ))
}
