# What the benchmarks share, sourced by bench/run, bench/deformable, bench/cohort and bench/fixes once they
# have set top (the source tree): the build and its programs, the demo's T1 volume, the machine's cores and
# processor, the two cores every timed run is pinned to, the choice of cases by name and the timing of a run.
#
# REGTOOL_BUILD_DIR moves the build, BENCH_REGTOOL names another regtool binary to time, BENCH_CPUS picks the
# two cores (default: the machine's last two; cores 0 and 1 on a machine of two cores or fewer).

build_dir=${REGTOOL_BUILD_DIR:-$top/build}
regtool=${BENCH_REGTOOL:-$build_dir/regtool}
case_tool=$build_dir/regtool_case
t1=/usr/share/doc/insighttoolkit5-examples/examples/Data/KmeansTest_T1UCharRaw.nii.gz
revision=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
cores=$(getconf _NPROCESSORS_ONLN)
cpu_model=$(lscpu | awk -F': *' '/^Model name/ { print $2; exit }')
cpus=${BENCH_CPUS:-$((cores - 2)),$((cores - 1))}
[ "$cores" -gt 2 ] || cpus=0,1

# select_cases NAME...: sets selected to the entries of all_cases ("name|...") with those names, in the order
# given, or to all of them when no name is given.
select_cases() {
  if [ "$#" -eq 0 ]; then
    selected=("${all_cases[@]}")
    return 0
  fi
  selected=()
  local name entry
  for name in "$@"; do
    for entry in "${all_cases[@]}"; do
      if [ "${entry%%|*}" = "$name" ]; then
        selected+=("$entry")
      fi
    done
  done
}

# timed LOG COMMAND...: runs the command $repeat times, each pinned to the cores $cpus under /usr/bin/time -v
# (its output in LOG.out, LOG.err and LOG.time); prints "wall cpu peak_mib" of the run with the median wall
# time, or "nan nan nan" when a run fails.
timed() {
  local log=$1
  shift
  local results=() attempt
  for ((attempt = 1; attempt <= repeat; ++attempt)); do
    if ! taskset -c "$cpus" /usr/bin/time -v -o "$log.time" "$@" >"$log.out" 2>"$log.err"; then
      echo "failed: $* (see $log.out, $log.err)" >&2
      echo "nan nan nan"
      return 0
    fi
    results+=("$(awk -F': ' '
      /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = 0; for (i = 1; i <= n; ++i) wall = wall * 60 + p[i] }
      /User time/ { cpu += $2 }
      /System time/ { cpu += $2 }
      /Maximum resident set size/ { peak = $2 / 1024 }
      END { printf "%.2f %.2f %.1f\n", wall, cpu, peak }' "$log.time")")
  done
  printf '%s\n' "${results[@]}" | sort -n -k1,1 | sed -n "$(((repeat + 1) / 2))p"
}
