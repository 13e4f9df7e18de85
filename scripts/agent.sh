#!/usr/bin/env bash
# Builds the agent (release) and runs it with the given flags.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target tavrin-agent >&2
exec "$build/cmd/agent/tavrin-agent" "$@"
