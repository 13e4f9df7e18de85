#!/usr/bin/env bash
# Runs the static checks of .clang-tidy over every source of the agent, on the
# compile commands of the test build (made by scripts/test.sh). Test files are
# compiled as one unit per package there and are not among them.
# Needs clang-tidy 19 or newer (Debian: clang-tidy-19).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
tidy="$(command -v clang-tidy-19 || command -v clang-tidy)"
runner="$(command -v run-clang-tidy-19 || command -v run-clang-tidy)"
exec "$runner" -clang-tidy-binary "$tidy" -p "$build" -quiet -j "$(nproc)" \
  "$root/(internal|pkg|bundle|valueenv|cmd|testing)/.*\.cpp$"
