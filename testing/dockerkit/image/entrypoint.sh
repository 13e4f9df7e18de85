#!/bin/sh
# Entry point of the Debian test image. With "postgres" or "mariadbd" as the
# command it initialises an empty data directory from the usual variables
# (as the official images do) and runs the server in the foreground; any
# other command runs as it stands.
set -eu

# file_env VAR [DEFAULT]: VAR, or the contents of the file VAR_FILE names
# (compose secrets are mounted as files), or DEFAULT.
file_env() {
  var="$1"; def="${2:-}"
  eval "val=\${$var:-}"
  eval "file=\${${var}_FILE:-}"
  if [ -n "$val" ] && [ -n "$file" ]; then
    echo "entrypoint: both $var and ${var}_FILE are set" >&2
    exit 1
  fi
  if [ -n "$file" ]; then val="$(cat "$file")"; fi
  [ -n "$val" ] || val="$def"
  eval "$var=\$val"
  export "$var"
  unset "${var}_FILE" || true
}

# sql_str VALUE: VALUE as a single-quoted SQL string literal.
sql_str() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/''/g")"
}

postgres_main() {
  file_env POSTGRES_PASSWORD
  file_env POSTGRES_USER postgres
  file_env POSTGRES_DB "$POSTGRES_USER"
  PGDATA="${PGDATA:-/var/lib/postgresql/data}"
  export PGDATA
  bin=/usr/lib/postgresql/15/bin
  mkdir -p "$PGDATA" /run/postgresql
  chown postgres:postgres "$PGDATA" /run/postgresql
  chmod 0700 "$PGDATA"
  if [ ! -s "$PGDATA/PG_VERSION" ]; then
    if [ -z "$POSTGRES_PASSWORD" ]; then
      echo "entrypoint: the database is uninitialised and POSTGRES_PASSWORD is not set" >&2
      exit 1
    fi
    pwfile="$(mktemp)"
    printf '%s' "$POSTGRES_PASSWORD" >"$pwfile"
    chown postgres "$pwfile"
    runuser -u postgres -- "$bin/initdb" -D "$PGDATA" -U "$POSTGRES_USER" \
      --pwfile="$pwfile" --auth-local=trust --auth-host=scram-sha-256 >/dev/null
    rm -f "$pwfile"
    echo "host all all all scram-sha-256" >>"$PGDATA/pg_hba.conf"
    echo "listen_addresses = '*'" >>"$PGDATA/postgresql.auto.conf"
    if [ "$POSTGRES_DB" != postgres ]; then
      runuser -u postgres -- "$bin/postgres" --single -D "$PGDATA" postgres >/dev/null <<SQL
CREATE DATABASE "$(printf '%s' "$POSTGRES_DB" | sed 's/"/""/g')" OWNER "$(printf '%s' "$POSTGRES_USER" | sed 's/"/""/g')";
SQL
    fi
  fi
  unset POSTGRES_PASSWORD
  shift
  exec runuser -u postgres -- "$bin/postgres" -D "$PGDATA" "$@"
}

mariadb_main() {
  file_env MARIADB_ROOT_PASSWORD
  file_env MYSQL_ROOT_PASSWORD
  file_env MARIADB_DATABASE
  file_env MYSQL_DATABASE
  file_env MARIADB_USER
  file_env MYSQL_USER
  file_env MARIADB_PASSWORD
  file_env MYSQL_PASSWORD
  root_pw="${MARIADB_ROOT_PASSWORD:-$MYSQL_ROOT_PASSWORD}"
  db="${MARIADB_DATABASE:-$MYSQL_DATABASE}"
  user="${MARIADB_USER:-$MYSQL_USER}"
  user_pw="${MARIADB_PASSWORD:-$MYSQL_PASSWORD}"
  datadir=/var/lib/mysql
  mkdir -p "$datadir" /run/mysqld
  chown mysql:mysql "$datadir" /run/mysqld
  if [ ! -d "$datadir/mysql" ]; then
    if [ -z "$root_pw" ]; then
      echo "entrypoint: the database is uninitialised and MARIADB_ROOT_PASSWORD is not set" >&2
      exit 1
    fi
    mariadb-install-db --user=mysql --datadir="$datadir" --skip-test-db \
      --auth-root-authentication-method=normal >/dev/null
    sock=/run/mysqld/init.sock
    mariadbd --user=mysql --datadir="$datadir" --skip-networking --socket="$sock" &
    pid=$!
    i=0
    until mariadb-admin --socket="$sock" ping >/dev/null 2>&1; do
      i=$((i + 1))
      if [ "$i" -gt 300 ]; then echo "entrypoint: mariadb did not start" >&2; exit 1; fi
      sleep 0.1
    done
    {
      echo "DELETE FROM mysql.global_priv WHERE User='';"
      echo "ALTER USER 'root'@'localhost' IDENTIFIED BY $(sql_str "$root_pw");"
      echo "CREATE USER 'root'@'%' IDENTIFIED BY $(sql_str "$root_pw");"
      echo "GRANT ALL ON *.* TO 'root'@'%' WITH GRANT OPTION;"
      if [ -n "$db" ]; then
        echo "CREATE DATABASE \`$(printf '%s' "$db" | sed 's/`/``/g')\`;"
      fi
      if [ -n "$user" ] && [ -n "$user_pw" ]; then
        echo "CREATE USER $(sql_str "$user")@'%' IDENTIFIED BY $(sql_str "$user_pw");"
        if [ -n "$db" ]; then
          echo "GRANT ALL ON \`$(printf '%s' "$db" | sed 's/`/``/g')\`.* TO $(sql_str "$user")@'%';"
        fi
      fi
    } | mariadb --socket="$sock" -uroot
    kill "$pid"
    wait "$pid" || true
  fi
  unset MARIADB_ROOT_PASSWORD MYSQL_ROOT_PASSWORD MARIADB_PASSWORD MYSQL_PASSWORD
  shift
  exec mariadbd --user=mysql --datadir="$datadir" --bind-address=0.0.0.0 "$@"
}

case "${1:-}" in
  postgres) postgres_main "$@" ;;
  mariadbd|mysqld) mariadb_main "$@" ;;
  *) exec "$@" ;;
esac
