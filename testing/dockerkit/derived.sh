#!/usr/bin/env bash
# Makes the images derived from tavrin-test/debian without a build (the
# container of a throw-away run is committed with new settings), and restic's
# REST server from its Go module:
#   tavrin-test/restic         restic as its entry point, standing in for
#                              the restic image the agent runs
#   tavrin-test/postgres-user  PostgreSQL 15 whose default user is the
#                              postgres account, as images that drop root are
#   tavrin-test/mariadb        MariaDB 10.11 run by default, as the official
#                              image is
#   tavrin-test/rest-server    restic's rest-server alone, a repository that
#                              containers reach on the engine's bridge (the
#                              host itself may not be reachable from there)
# Each is tagged :<hash> (of what made it) and :latest; a rerun finds them
# and does nothing.
#
# Environment: TAVRIN_DOCKERKIT_CACHE (default /var/cache/tavrin-test/docker),
# GO (the go command).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
cache="${TAVRIN_DOCKERKIT_CACHE:-/var/cache/tavrin-test/docker}"
mkdir -p "$cache/images"
exec 9>"$cache/images/.derived.lock"
flock 9

base="tavrin-test/debian:latest"
base_id="$(docker image inspect -f '{{.Id}}' "$base")"

# derive NAME SETUP_SCRIPT CHANGE...: runs SETUP_SCRIPT as root in a
# container of the Debian image (with the kit's image directory at /kit)
# and commits it as tavrin-test/NAME with the given image settings. The
# commit keeps the run's user and entry point: every image sets both.
derive() {
  local name="$1" setup="$2"
  shift 2
  local hash ref tmp
  hash="$({ echo "$base_id"; cat "$here/derived.sh" "$here/image/postgres-user-entrypoint.sh"; printf '%s\n' "$name"; } |
    sha256sum | cut -c1-16)"
  ref="tavrin-test/$name:$hash"
  if ! docker image inspect "$ref" >/dev/null 2>&1; then
    tmp="tavrin-derive-$name-$$"
    docker rm -f "$tmp" >/dev/null 2>&1 || true
    docker create --name "$tmp" --user 0 --entrypoint sh --network none "$base" -c "$setup" >/dev/null
    docker cp "$here/image/." "$tmp:/kit" >/dev/null
    if ! docker start -a "$tmp" >&2; then
      docker rm -f "$tmp" >/dev/null
      return 1
    fi
    local args=()
    for change in "$@"; do args+=(--change "$change"); done
    docker commit "${args[@]}" "$tmp" "$ref" >/dev/null
    docker rm -f "$tmp" >/dev/null
  fi
  docker tag "$ref" "tavrin-test/$name:latest"
  local tag
  for tag in $(docker image ls --format '{{.Tag}}' "tavrin-test/$name"); do
    case "$tag" in "$hash" | latest) ;; *) docker image rm "tavrin-test/$name:$tag" >/dev/null 2>&1 || true ;; esac
  done
}

derive restic 'rm -rf /kit' 'ENTRYPOINT ["/usr/bin/restic"]' 'CMD []' 'USER root'
# The data directory a named volume copies when it is first mounted belongs
# to the account, as the socket directory does.
derive postgres-user '
  set -e
  install -m 0755 /kit/postgres-user-entrypoint.sh /usr/local/bin/docker-entrypoint.sh
  rm -rf /kit
  install -d -o postgres -g postgres -m 0700 /var/lib/postgresql/data
  install -d -o postgres -g postgres -m 2775 /run/postgresql' \
  'USER postgres' 'ENTRYPOINT ["/usr/local/bin/docker-entrypoint.sh"]' 'CMD ["postgres"]' 'WORKDIR /var/lib/postgresql'
derive mariadb 'rm -rf /kit' 'USER root' 'ENTRYPOINT ["/usr/local/bin/docker-entrypoint.sh"]' 'CMD ["mariadbd"]'

# The REST server: a static binary built once into the cache, imported into
# an image of its own with a data directory.
rest_version=v0.12.1
rest_bin="$cache/bin/rest-server-$rest_version"
if [ ! -x "$rest_bin" ]; then
  go="${GO:-/usr/local/go/bin/go}"
  mkdir -p "$cache/go/mod" "$cache/go/build" "$cache/bin"
  moddir="$(GOMODCACHE="$cache/go/mod" GOFLAGS=-modcacherw "$go" mod download -json "github.com/restic/rest-server@$rest_version" |
    python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit("rest-server: "+d["Error"]) if d.get("Error") else print(d.get("Dir",""))')"
  (cd "$moddir" && GOMODCACHE="$cache/go/mod" GOCACHE="$cache/go/build" GOFLAGS=-modcacherw \
    GOMAXPROCS="${GOMAXPROCS:-4}" CGO_ENABLED=0 "$go" build -p 4 -trimpath -ldflags "-s -w" \
    -o "$rest_bin.tmp.$$" ./cmd/rest-server)
  mv -f "$rest_bin.tmp.$$" "$rest_bin"
fi
rest_hash="$({ sha256sum <"$rest_bin"; cat "$here/derived.sh"; } | sha256sum | cut -c1-16)"
rest_ref="tavrin-test/rest-server:$rest_hash"
if ! docker image inspect "$rest_ref" >/dev/null 2>&1; then
  root="$(mktemp -d "$cache/build.XXXXXX")"
  trap 'rm -rf "$root"' EXIT
  chmod 0755 "$root"
  mkdir -p "$root/data" "$root/tmp"
  chmod 1777 "$root/tmp"
  install -m 0755 "$rest_bin" "$root/rest-server"
  tar -C "$root" --numeric-owner -c . | docker import \
    --change 'ENTRYPOINT ["/rest-server", "--path", "/data", "--listen", ":8000", "--no-auth"]' \
    - "$rest_ref" >/dev/null
fi
docker tag "$rest_ref" tavrin-test/rest-server:latest
for tag in $(docker image ls --format '{{.Tag}}' tavrin-test/rest-server); do
  case "$tag" in "$rest_hash" | latest) ;; *) docker image rm "tavrin-test/rest-server:$tag" >/dev/null 2>&1 || true ;; esac
done
