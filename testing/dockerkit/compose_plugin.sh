#!/usr/bin/env bash
# Builds the docker compose v2 CLI plugin from its Go module and installs it
# in the system plugin directory, where the docker CLI finds it whatever
# DOCKER_CONFIG points at (tests that isolate logins set it). Also builds,
# for the tests only and not installed, the last release before compose
# changed `ps --format json` from one array to one object a line (run as a
# standalone docker-compose binary from the cache directory).
#
# Nothing is built when the binaries are in the cache, and nothing is
# installed when the plugin already reports the pinned version. The Go caches
# and the binaries live in the kit's cache directory outside the checkout, so
# a fresh clone builds warm.
#
# Environment: TAVRIN_DOCKERKIT_CACHE (default /var/cache/tavrin-test/docker),
# COMPOSE_VERSION (default the pinned one below), GO (the go command).
#   compose_plugin.sh            build both, install the pinned one
#   compose_plugin.sh --install  build and install the pinned one only
set -euo pipefail

version="${COMPOSE_VERSION:-v2.40.3}"
legacy_version=v2.20.3
cache="${TAVRIN_DOCKERKIT_CACHE:-/var/cache/tavrin-test/docker}"
plugin_dir=/usr/local/lib/docker/cli-plugins
plugin="$plugin_dir/docker-compose"
only_install=false
[ "${1:-}" = --install ] && only_install=true

installed_version() {
  [ -x "$plugin" ] || return 0
  # Prints "2.40.3", without the leading v.
  "$plugin" version --short 2>/dev/null || true
}

gobin() {
  if [ -n "${GO:-}" ]; then echo "$GO"
  elif [ -x /usr/local/go/bin/go ]; then echo /usr/local/go/bin/go
  elif command -v go >/dev/null 2>&1; then command -v go
  else
    echo "compose plugin: the go command is missing (looked for /usr/local/go/bin/go and go on PATH); install Go to build github.com/docker/compose/v2" >&2
    return 1
  fi
}

# build VERSION: $cache/bin/docker-compose-VERSION, built when missing.
build() {
  local v="$1" go moddir tmp
  local out="$cache/bin/docker-compose-$v"
  [ -x "$out" ] && return 0
  go="$(gobin)"
  mkdir -p "$cache/go/mod" "$cache/go/build" "$cache/bin"
  # `go install MOD@VER` refuses a module whose go.mod has exclude
  # directives; building ./cmd inside the downloaded module works.
  moddir="$(GOMODCACHE="$cache/go/mod" GOFLAGS=-modcacherw "$go" mod download -json "github.com/docker/compose/v2@$v" |
    python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit("compose plugin: "+d["Error"]) if d.get("Error") else print(d.get("Dir",""))')"
  if [ -z "$moddir" ] || [ ! -d "$moddir" ]; then
    echo "compose plugin: go mod download reported no module directory for $v" >&2
    return 1
  fi
  tmp="$out.tmp.$$"
  # Other builds share the machine: at most four compile jobs.
  if ! (cd "$moddir" && GOMODCACHE="$cache/go/mod" GOCACHE="$cache/go/build" GOFLAGS=-modcacherw \
    GOMAXPROCS="${GOMAXPROCS:-4}" CGO_ENABLED=0 "$go" build -p 4 -trimpath \
    -ldflags "-s -w -X github.com/docker/compose/v2/internal.Version=$v" -o "$tmp" ./cmd); then
    rm -f "$tmp"
    return 1
  fi
  mv -f "$tmp" "$out"
}

if [ "$(installed_version)" != "${version#v}" ]; then
  build "$version"
  mkdir -p "$plugin_dir"
  install -m 0755 "$cache/bin/docker-compose-$version" "$plugin.tmp.$$"
  mv -f "$plugin.tmp.$$" "$plugin"
  got="$(installed_version)"
  if [ "$got" != "${version#v}" ]; then
    echo "compose plugin: installed $plugin reports version '$got', want ${version#v}" >&2
    exit 1
  fi
fi
$only_install || build "$legacy_version"
