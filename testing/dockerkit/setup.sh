#!/usr/bin/env bash
# Sets up the real Docker engine test kit: the compose v2 plugin and the test
# images (see compose_plugin.sh, images.sh and derived.sh), both cached under
# TAVRIN_DOCKERKIT_CACHE (default /var/cache/tavrin-test/docker), so a warm
# run takes a few seconds. The two run side by side: one is compiling, the
# other mostly waits on the network and the disk.
#
# The tests of the real engine check what this made and fail, saying to run
# this, when something is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! docker info >/dev/null 2>&1; then
  echo "dockerkit: the Docker engine does not answer (docker info failed); start dockerd" >&2
  exit 1
fi
cache="${TAVRIN_DOCKERKIT_CACHE:-/var/cache/tavrin-test/docker}"
mkdir -p "$cache/logs"
started=$(date +%s)
"$here/compose_plugin.sh" >"$cache/logs/compose-plugin.log" 2>&1 &
plugin=$!
images_rc=0
"$here/images.sh" || images_rc=$?
if [ "$images_rc" -eq 0 ]; then "$here/derived.sh" || images_rc=$?; fi
plugin_rc=0
wait "$plugin" || plugin_rc=$?
if [ "$plugin_rc" -ne 0 ]; then
  echo "dockerkit: building the compose plugin failed; the end of its log ($cache/logs/compose-plugin.log):" >&2
  tail -20 "$cache/logs/compose-plugin.log" >&2
fi
if [ "$plugin_rc" -ne 0 ] || [ "$images_rc" -ne 0 ]; then exit 1; fi
echo "dockerkit: ready in $(($(date +%s) - started)) s ($(docker compose version))" >&2
