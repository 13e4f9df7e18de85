// The driver of the engine "redis": a dump is the server's RDB snapshot,
// fetched over the replication protocol; a restore loads it into a temporary
// server inside the tool container and moves every key from there to the
// live server with MIGRATE, which keeps each key's time to live.
#include "internal/backup/driver.h"
#include "internal/backup/store_scripts.h"

namespace tavrin::backup {
namespace detail {

// The password reaches neither server nor client through arguments (a
// process list shows those): the temporary server reads it from a
// configuration on standard input, written as \xHH escapes so that any byte
// survives the configuration syntax, and MIGRATE takes it as its last
// argument from standard input (-x), which is why the password form moves
// the key in MIGRATE's single-key form.
//
// The live server is flushed only once the temporary server that answers is
// the one started here and has loaded the dump; any listing, scan or key that
// fails ends the restore with an error. The temporary server is stopped on
// every way out.
const std::string_view kRedisRestoreScript = R"sh(set -eu
d="$1"
port=16379
tcli() { redis-cli -h 127.0.0.1 -p "$port" --no-auth-warning "$@"; }
lcli() { redis-cli -h "$DR_REDIS_HOST" -p "$DR_REDIS_PORT" --no-auth-warning "$@"; }
if [ ! -f "$d/dump.rdb" ]; then
  echo "redis restore: no dump at $d/dump.rdb" >&2
  exit 1
fi
run=$(mktemp -d)
cleanup() {
  tcli SHUTDOWN NOSAVE </dev/null >/dev/null 2>&1 || true
  if [ -s "$run/redis.pid" ]; then kill "$(cat "$run/redis.pid")" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT
conf=
if [ -n "${REDISCLI_AUTH:-}" ]; then
  conf="requirepass \"$(printf '%s' "$REDISCLI_AUTH" | od -An -v -tx1 | tr -d ' \n' | sed 's/../\\x&/g')\""
fi
printf '%s\n' "$conf" | redis-server - --port "$port" --bind 127.0.0.1 --dir "$d" --dbfilename dump.rdb \
  --save '' --appendonly no --daemonize yes --pidfile "$run/redis.pid" --logfile "$run/redis.log" >/dev/null
tries=0
until [ "$(tcli PING </dev/null 2>/dev/null || true)" = PONG ]; do
  tries=$((tries + 1))
  if [ "$tries" -ge 601 ]; then
    echo "temporary redis did not load the dump" >&2
    exit 1
  fi
  sleep 0.2
done
pid=$(cat "$run/redis.pid" 2>/dev/null || true)
srv=$(tcli INFO server </dev/null | sed -n 's/^process_id:\([0-9]*\).*/\1/p')
if [ -z "$pid" ] || [ "$pid" != "$srv" ]; then
  echo "temporary redis did not load the dump: port $port answers for another server" >&2
  exit 1
fi
info=$(tcli INFO keyspace </dev/null)
case "$info" in
  *"# Keyspace"*) ;;
  *) echo "keyspace of temporary redis: $info" >&2; exit 1 ;;
esac
dbs=$(printf '%s\n' "$info" | sed -n 's/^db\([0-9][0-9]*\):.*/\1/p')
ans=$(lcli FLUSHALL </dev/null 2>&1) || true
if [ "$ans" != OK ]; then
  echo "flush live: $ans" >&2
  exit 1
fi
for db in $dbs; do
  tcli -n "$db" --scan </dev/null >"$run/keys"
  while IFS= read -r k; do
    if [ -n "${REDISCLI_AUTH:-}" ]; then
      ans=$(printf '%s' "$REDISCLI_AUTH" |
        tcli -n "$db" -x MIGRATE "$DR_REDIS_HOST" "$DR_REDIS_PORT" "$k" "$db" 10000 COPY REPLACE AUTH 2>&1) || true
    else
      ans=$(tcli -n "$db" MIGRATE "$DR_REDIS_HOST" "$DR_REDIS_PORT" "" "$db" 10000 COPY REPLACE KEYS "$k" \
        </dev/null 2>&1) || true
    fi
    case "$ans" in
      OK|NOKEY) ;;
      *) echo "migrate db $db: $ans" >&2; exit 1 ;;
    esac
  done <"$run/keys"
done
)sh";

}  // namespace detail

namespace {

std::string redisPort(const Target& t) { return std::to_string(t.Port == 0 ? 6379 : t.Port); }

class redisDriver final : public Driver {
 public:
  Result<Commands> Dump(Target target, const std::string& dir) const override {
    toolbox::Command c{.Argv = {"redis-cli", "-h", target.Host, "-p", redisPort(target), "--no-auth-warning", "--rdb",
                                "/work/" + dir + "/dump.rdb"},
                       .Desc = "redis-cli --rdb"};
    if (!target.Password.empty()) c.Env["REDISCLI_AUTH"] = target.Password;
    return Commands{std::move(c)};
  }

  std::string Engine() const override { return "redis"; }

  Result<Commands> Restore(Target target, const std::string& dir) const override {
    toolbox::Command c{.Argv = {"sh", "-c", std::string(detail::kRedisRestoreScript), "redis-restore", "/work/" + dir},
                       .Env = {{"DR_REDIS_HOST", target.Host}, {"DR_REDIS_PORT", redisPort(target)}},
                       .Desc = "redis restore via MIGRATE"};
    if (!target.Password.empty()) c.Env["REDISCLI_AUTH"] = target.Password;
    return Commands{std::move(c)};
  }
};

}  // namespace

const Driver& redisDriverInstance() {
  static const redisDriver driver;
  return driver;
}

}  // namespace tavrin::backup
