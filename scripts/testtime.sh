#!/usr/bin/env bash
# Runs a test binary and records its wall and CPU time, for finding where a
# test run's time goes. Configure a build with
#   -DTAVRIN_TEST_LAUNCHER="$PWD/scripts/testtime.sh;/tmp/times"
# and every test binary that ctest runs appends one line to /tmp/times/times.tsv:
#   name <tab> wall seconds <tab> CPU seconds <tab> exit code
# The CPU time is that of every process the binary starts, the servers that
# daemonise themselves included, when a cpuacct cgroup can be made (root on a
# cgroup v1 host); otherwise only the binary and the children it waits for.
# Containers of the Docker engine and pods of a cluster are not counted.
# scripts/testtime.sh --summary DIR prints them, the largest CPU first.
set -uo pipefail
if [ "${1:-}" = "--summary" ]; then
  awk -F'\t' '{printf "%-52s %8.1f %8.1f %6s\n", $1, $2, $3, $4; w += $2; c += $3}
    END {printf "%-52s %8.1f %8.1f\n", "total", w, c}' "$2/times.tsv" | sort -k3,3 -n -r
  exit 0
fi
dir="$1"
shift
mkdir -p "$dir"
name="$(basename "$1")"
acct=""
if [ -w /sys/fs/cgroup/cpuacct ] && mkdir "/sys/fs/cgroup/cpuacct/tavrin-$name-$$" 2>/dev/null; then
  acct="/sys/fs/cgroup/cpuacct/tavrin-$name-$$"
fi
start=$(date +%s.%N)
out="$(mktemp "$dir/.run-XXXXXX")"
if [ -n "$acct" ]; then
  (echo "$BASHPID" >"$acct/cgroup.procs" && exec "$@")
else
  /usr/bin/time -f "%U %S" -o "$out" "$@"
fi
rc=$?
end=$(date +%s.%N)
if [ -n "$acct" ]; then
  # What the binary left running is counted up to now, then stopped.
  cpu=$(awk '{printf "%.1f", $1 / 1e9}' "$acct/cpuacct.usage")
  while read -r pid; do kill -KILL "$pid" 2>/dev/null; done <"$acct/cgroup.procs"
  for _ in 1 2 3 4 5 6 7 8 9 10; do rmdir "$acct" 2>/dev/null && break; sleep 0.2; done
else
  cpu=$(awk '{printf "%.1f", $1 + $2}' "$out")
fi
rm -f "$out"
printf '%s\t%.1f\t%s\t%s\n' "$name" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" "$cpu" "$rc" >>"$dir/times.tsv"
exit "$rc"
