#!/usr/bin/env bash
# Runs the static checks of .clang-tidy over the agent's own sources (and,
# through them, its headers), on the compile commands of the test build
# (made by scripts/test.sh, or the build directory given). The test files and
# the test kit are not among them. Needs clang-tidy 19 or newer (Debian:
# clang-tidy-19). Fails when there is a finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
tidy="$(command -v clang-tidy-19 || command -v clang-tidy || true)"
runner="$(command -v run-clang-tidy-19 || command -v run-clang-tidy || true)"
if [ -z "$tidy" ] || [ -z "$runner" ]; then
  echo "tidy.sh: clang-tidy-19 is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy.sh: no compile_commands.json in $build (configure the build first)" >&2
  exit 1
fi
exec "$runner" -clang-tidy-binary "$tidy" -p "$build" -quiet -j "$(nproc)" \
  "$root/(internal|pkg|bundle|valueenv|cmd)/.*\.cpp$"
