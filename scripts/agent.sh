#!/usr/bin/env bash
# Builds the agent (release) and runs it with the given flags.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
# On a compose host the agent drives `docker compose`: the v2 plugin is built
# from its Go module and installed when the client has none.
if command -v docker >/dev/null 2>&1 && ! docker compose version >/dev/null 2>&1; then
  "$root/testing/dockerkit/compose_plugin.sh" --install >&2
fi
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target tavrin-agent >&2
exec "$build/cmd/agent/tavrin-agent" "$@"
