#!/usr/bin/env bash
# Checks the layout of every C++ file (clang-format) and the agent's sources
# (clang-tidy), builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite under them, then
# the check runner's tests under ThreadSanitizer. Exits non-zero when a file
# is not laid out as .clang-format says, clang-tidy has a finding or any test
# fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Each phase ends with a line giving the seconds since the start and the
# processor time of every finished child so far (user, system).
# (The children's times of this shell are read from /proc: a command
# substitution would run `times` in a fresh subshell with none.)
SECONDS=0
phase() {
  awk -v p="$1" -v s="$SECONDS" -v hz="$(getconf CLK_TCK)" \
    '{ printf "test.sh: %s done at %ds; processor time so far: user %.0fs, system %.0fs\n", p, s, $16 / hz, $17 / hz }' \
    "/proc/$$/stat" >&2
}
"$root/scripts/deps.sh"
phase packages
# A lower package never includes a higher one (the layers are in
# scripts/layers.txt).
python3 "$root/scripts/check_includes.py"
# Every C++ file is laid out as .clang-format says.
"$root/scripts/format.sh" --check
phase "layer and layout checks"
build="$root/build/test"
# The compiler cache serves every checkout of this machine, whatever its
# folder: paths below the checkout are hashed relative to it.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# The real Docker engine's test kit (compose plugin, images) is made while the
# C++ build runs; the tests wait for it below.
mkdir -p "$root/build"
"$root/testing/dockerkit/setup.sh" >"$root/build/dockerkit-setup.log" 2>&1 &
kit=$!
# Line tables are enough for sanitizer reports and keep the build fast.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTAVRIN_SANITIZE=ON >/dev/null
# The test cluster's Go programs build beside the C++ code (cold: minutes;
# warm: a stamp check), with their caches outside the checkout.
mkdir -p "$build"
"$root/testing/kubecluster/build.sh" >"$build/kubecluster-build.log" 2>&1 &
kube_build=$!
cmake --build "$build"
phase "C++ build"
if ! wait "$kube_build"; then
  tail -n 40 "$build/kubecluster-build.log" >&2
  echo "test.sh: building the test cluster's programs failed (log: $build/kubecluster-build.log)" >&2
  exit 1
fi
phase "test cluster programs"
# One cluster for every test process (each test binary is a process of its
# own under ctest); it stops at the end, or by itself should this script die.
# It needs root; without, the tests that need it say so and skip. A cluster
# already named in TAVRIN_KUBECLUSTER is used as it is.
if [ -z "${TAVRIN_KUBECLUSTER:-}" ] && [ "$(id -u)" -eq 0 ]; then
  TAVRIN_KUBECLUSTER="$("$root/testing/kubecluster/cluster.sh" start --watch-pid $$)"
  export TAVRIN_KUBECLUSTER
  trap '"$root/testing/kubecluster/cluster.sh" stop "$TAVRIN_KUBECLUSTER"' EXIT
fi
if ! wait "$kit"; then
  cat "$root/build/dockerkit-setup.log" >&2
  echo "test.sh: setting up the Docker engine test kit failed" >&2
  exit 1
fi
phase "test cluster start and Docker engine kit"
# The static checks run over the agent's sources while the tests run, which
# mostly wait on servers and child processes; at a lower priority, so that
# the tests' own timings keep the processor they need.
nice -n 10 "$root/scripts/tidy.sh" "$build" >"$build/tidy.log" 2>&1 &
tidy=$!
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
tests_ok=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || tests_ok=0
phase tests
tidy_ok=1
wait "$tidy" || tidy_ok=0
phase clang-tidy
if [ "$tidy_ok" -eq 0 ]; then
  grep -v -E '^[0-9]+ warnings? generated\.$' "$build/tidy.log" >&2 || true
  echo "test.sh: clang-tidy has findings (log: $build/tidy.log) in:" >&2
  grep -oE '^/[^:]+\.(cpp|h):[0-9]+:[0-9]+: error:' "$build/tidy.log" | cut -d: -f1 | sort -u |
    sed "s|^$root/|  |" >&2 || true
fi
if [ "$tests_ok" -eq 0 ] || [ "$tidy_ok" -eq 0 ]; then
  [ "$tests_ok" -eq 0 ] && echo "test.sh: tests failed" >&2
  exit 1
fi

# The check runner starts a task per check and abandons checks that overrun:
# its tests run again under ThreadSanitizer, in a tree of their own, building
# only that test program and what it links.
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTAVRIN_TSAN=ON >/dev/null
cmake --build "$tsan" --target tavrin_checks_test
# GCC 12's ThreadSanitizer cannot place its shadow memory under the widest
# address randomisation of newer kernels; without randomisation it always can.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "${norandom[@]}" "$tsan/pkg/checks/tavrin_checks_test"
phase "ThreadSanitizer build and tests"
