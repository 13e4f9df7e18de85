#!/usr/bin/env bash
# Runs the static checks of .clang-tidy over the agent's own sources (and,
# through them, its headers), on the compile commands of the test build
# (made by scripts/test.sh, or the build directory given). The test files and
# the test kit are not among them. Needs clang-tidy 19 or newer (Debian:
# clang-tidy-19). Fails when there is a finding. A source whose preprocessed
# text, flags, checks and clang-tidy are those of an earlier clean check is
# not checked again (scripts/tidy.py keeps that cache outside the checkout).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
exec python3 "$root/scripts/tidy.py" "$build"
