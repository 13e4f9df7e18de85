#!/usr/bin/env bash
# Makes the test images offline and loads them into the local Docker engine:
#   tavrin-test/busybox  a tiny image from Debian's busybox-static
#   tavrin-test/debian   debootstrap's minbase with PostgreSQL 15, MariaDB
#                        10.11, their clients, curl and restic, and an entry
#                        point that initialises an empty data directory
# Each is tagged :<hash> (of what made it) and :latest, and kept as a
# `docker save` archive in the kit's cache directory (<name>-<hash>.tar, with
# <name>.tar linking to the current one) so a rerun, another engine or a test
# cluster's containerd loads it instead of building it again.
#
# Environment: TAVRIN_DOCKERKIT_CACHE (default /var/cache/tavrin-test/docker).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
cache="${TAVRIN_DOCKERKIT_CACHE:-/var/cache/tavrin-test/docker}"
images="$cache/images"
mkdir -p "$images"

# Builds that run side by side (two test runs, two worktrees) wait for each
# other instead of racing on the same archive.
exec 9>"$images/.lock"
flock 9

# Scratch directories go whatever happens.
scratch_dirs=()
trap 'rm -rf "${scratch_dirs[@]}"' EXIT
new_scratch() {
  scratch_dir="$(mktemp -d "$cache/build.XXXXXX")"
  # It becomes the image's root directory, which every account must enter.
  chmod 0755 "$scratch_dir"
  scratch_dirs+=("$scratch_dir" "$scratch_dir.log")
}

suite="$(. /etc/os-release && echo "${VERSION_CODENAME:?}")"

hash_of() {
  { cat "$here/images.sh"; printf '%s\n' "$@"; } | sha256sum | cut -c1-16
}

# ensure NAME HASH BUILD_FUNCTION: the image tavrin-test/NAME:HASH present in
# the engine, loaded from its archive or built and archived.
ensure() {
  local name="$1" hash="$2" build="$3"
  local ref="tavrin-test/$name:$hash" archive="$images/$name-$hash.tar"
  if ! docker image inspect "$ref" >/dev/null 2>&1; then
    if [ -s "$archive" ]; then
      docker load -q -i "$archive" >/dev/null
    else
      echo "images: building $ref" >&2
      "$build" "$ref"
      docker save -o "$archive.tmp" "$ref"
      mv -f "$archive.tmp" "$archive"
    fi
  elif [ ! -s "$archive" ]; then
    docker save -o "$archive.tmp" "$ref"
    mv -f "$archive.tmp" "$archive"
  fi
  chmod 0644 "$archive"
  docker tag "$ref" "tavrin-test/$name:latest"
  ln -sfn "$name-$hash.tar" "$images/$name.tar"
  # Builds of earlier scripts go; an image still used by a container stays.
  local f tag
  for f in "$images/$name"-*.tar; do
    [ "$f" = "$archive" ] || rm -f "$f"
  done
  for tag in $(docker image ls --format '{{.Tag}}' "tavrin-test/$name"); do
    case "$tag" in "$hash" | latest) ;; *) docker image rm "tavrin-test/$name:$tag" >/dev/null 2>&1 || true ;; esac
  done
}

# busybox_root DIR: a root file system of busybox-static alone.
busybox_root() {
  local root="$1"
  mkdir -p "$root/bin" "$root/tmp" "$root/etc" "$root/var/www"
  chmod 1777 "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  "$root/bin/busybox" --install -s "$root/bin"
  # Everything is under /bin: the symbolic links busybox made point at the
  # host's path, so they are rewritten relative.
  for l in "$root"/bin/*; do
    [ -L "$l" ] && ln -sfn busybox "$l"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
}

# import_busybox REF CHANGE...: a busybox root file system imported as REF
# with the given image settings.
import_busybox() {
  local ref="$1" root change
  shift
  new_scratch
  root="$scratch_dir"
  busybox_root "$root"
  local args=()
  for change in "$@"; do args+=(--change "$change"); done
  tar -C "$root" -c . | docker import "${args[@]}" - "$ref" >/dev/null
}

build_busybox() { import_busybox "$1" 'ENV PATH=/bin' 'CMD ["sh"]'; }

# A stand-in for the edge proxy's image: it takes the proxy's arguments and
# ignores them, and serves its own file system over HTTP on port 80, so a
# test reads the route and certificate files through the published port.
build_edge() {
  import_busybox "$1" 'ENV PATH=/bin' 'ENTRYPOINT ["sh", "-c", "exec httpd -f -p 80 -h /", "edge"]'
}

# The first plain Debian mirror among this machine's apt sources, for the
# machine's own release; printed, never stored.
debian_mirror() {
  python3 - "$suite" <<'PY'
import glob, sys
suite = sys.argv[1]
def entries():
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")) + ["/etc/apt/sources.list"]:
        try:
            text = open(path).read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in text.split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    if line.startswith("#") or ":" not in line:
                        continue
                    k, v = line.split(":", 1)
                    fields[k.strip().lower()] = v.split()
                for uri in fields.get("uris", []):
                    yield fields.get("types", []), uri, fields.get("suites", [])
        else:
            for line in text.splitlines():
                parts = line.split("#", 1)[0].split()
                if len(parts) >= 3 and parts[0] == "deb":
                    rest = [p for p in parts[1:] if not p.startswith("[")]
                    yield ["deb"], rest[0], rest[1:2]
for types, uri, suites in entries():
    if "deb" in types and suite in suites:
        print(uri)
        sys.exit(0)
sys.exit("images: no Debian mirror for %s in this machine's apt sources" % suite)
PY
}

build_debian() {
  local ref="$1" root mirror
  mirror="$(debian_mirror)"
  new_scratch
  root="$scratch_dir"
  debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1 || {
    tail -20 "$root.log" >&2
    return 1
  }
  # No service starts inside the build, and PostgreSQL makes no cluster of
  # its own: the entry point makes one in the data directory at first start.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  mkdir -p "$root/etc/postgresql-common/createcluster.d"
  echo "create_main_cluster = false" >"$root/etc/postgresql-common/createcluster.d/tavrin-test.conf"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  local pkgs
  pkgs="$(grep -v '^#' "$here/image/debian-packages.txt" | xargs)"
  unshare -m sh -c '
    set -e
    mount -t proc proc "$1/proc"
    chroot "$1" sh -c "export DEBIAN_FRONTEND=noninteractive LC_ALL=C
      apt-get update -qq && apt-get install -y -qq --no-install-recommends $2 && apt-get clean"
  ' sh "$root" "$pkgs" >"$root.log" 2>&1 || {
    tail -20 "$root.log" >&2
    return 1
  }
  # What the image does not need: the package lists, the mirror, the data
  # directory the MariaDB package made (a named volume would copy it and the
  # entry point would then skip its initialisation), documentation.
  rm -rf "$root"/var/lib/apt/lists/* "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/* \
    "$root"/var/lib/mysql/* "$root"/usr/share/doc/* "$root"/usr/share/man/* "$root"/var/log/*.log \
    "$root/etc/resolv.conf"
  : >"$root/etc/resolv.conf"
  install -m 0755 "$here/image/entrypoint.sh" "$root/usr/local/bin/docker-entrypoint.sh"
  tar -C "$root" --numeric-owner -c . | docker import \
    --change 'ENV PATH=/usr/lib/postgresql/15/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    --change 'ENV LANG=C.UTF-8' \
    --change 'ENTRYPOINT ["/usr/local/bin/docker-entrypoint.sh"]' \
    --change 'CMD ["sh"]' \
    - "$ref" >/dev/null
}

busybox_version="$(dpkg-query -W -f='${Version}' busybox-static)"
ensure busybox "$(hash_of busybox "$busybox_version")" build_busybox
ensure edge "$(hash_of edge "$busybox_version")" build_edge
ensure debian "$(hash_of debian "$suite" "$(cat "$here/image/debian-packages.txt" "$here/image/entrypoint.sh")")" build_debian
