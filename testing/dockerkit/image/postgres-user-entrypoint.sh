#!/bin/sh
# Entry point of the test image whose default user is the postgres account,
# as images that drop root are: with "postgres" as the command it
# initialises an empty data directory from the usual variables and runs the
# server in the foreground, all as the calling account; any other command
# runs as it stands. As in the official image, arguments that start with
# "-" are the server's.
set -eu

case "${1:-}" in
  -*) set -- postgres "$@" ;;
esac

if [ "${1:-}" = postgres ]; then
  PGDATA="${PGDATA:-/var/lib/postgresql/data}"
  export PGDATA
  bin=/usr/lib/postgresql/15/bin
  mkdir -p "$PGDATA"
  chmod 0700 "$PGDATA"
  if [ ! -s "$PGDATA/PG_VERSION" ]; then
    if [ -z "${POSTGRES_PASSWORD:-}" ]; then
      echo "entrypoint: the database is uninitialised and POSTGRES_PASSWORD is not set" >&2
      exit 1
    fi
    pwfile="$(mktemp)"
    printf '%s' "$POSTGRES_PASSWORD" >"$pwfile"
    "$bin/initdb" -D "$PGDATA" -U "${POSTGRES_USER:-postgres}" --pwfile="$pwfile" \
      --auth-local=trust --auth-host=scram-sha-256 >/dev/null
    rm -f "$pwfile"
    echo "host all all all scram-sha-256" >>"$PGDATA/pg_hba.conf"
    echo "listen_addresses = '*'" >>"$PGDATA/postgresql.auto.conf"
  fi
  unset POSTGRES_PASSWORD
  shift
  exec "$bin/postgres" -D "$PGDATA" "$@"
fi
exec "$@"
