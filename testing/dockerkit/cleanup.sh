#!/usr/bin/env bash
# Removes what one test scope made on the Docker engine, whatever state it was
# left in: the compose projects, containers, networks and volumes named in the
# scope's directory (files "projects", "containers", "networks", "images", one
# name a line), the volumes named after those projects, and everything that
# carries the scope's label.
#   cleanup.sh SCOPE_DIR LABEL_VALUE
# Everything here is best effort: a thing already gone is fine.
set -u
dir="$1"
scope="$2"
label="tavrin.test.scope=$scope"
names() { [ -f "$dir/$1" ] && sort -u "$dir/$1"; }

containers="$(names containers) $(docker ps -aq --filter "label=$label")"
for p in $(names projects); do
  containers="$containers $(docker ps -aq --filter "label=com.docker.compose.project=$p")"
done
# shellcheck disable=SC2086
[ -n "${containers// /}" ] && docker rm -f -v $containers >/dev/null 2>&1
for p in $(names projects); do
  docker compose -p "$p" down -v --remove-orphans -t 0 >/dev/null 2>&1
done
for n in $(names networks) $(docker network ls -q --filter "label=$label"); do
  docker network rm "$n" >/dev/null 2>&1
done
volumes="$(docker volume ls -q --filter "label=$label")"
for p in $(names projects); do
  volumes="$volumes $(docker volume ls -q --filter "label=com.docker.compose.project=$p")"
  # A project's volume that a tool container made first (a file volume
  # restored before compose ever ran) carries no compose label, only the
  # project's name: "<project>_<volume>".
  volumes="$volumes $(docker volume ls -q --filter "name=${p}_" | grep "^${p}_" || true)"
  networks="$(docker network ls -q --filter "label=com.docker.compose.project=$p")"
  # shellcheck disable=SC2086
  [ -n "$networks" ] && docker network rm $networks >/dev/null 2>&1
done
# shellcheck disable=SC2086
[ -n "${volumes// /}" ] && docker volume rm -f $volumes >/dev/null 2>&1
for i in $(names images); do
  docker image rm "$i" >/dev/null 2>&1
done
exit 0
