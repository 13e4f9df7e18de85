// The driver of the engine "mongo": mongodump into a directory tree (with the
// oplog when the server is a replica-set member and the whole server is
// dumped), mongorestore with --drop (replaying the oplog when the dump has
// one).
#include "internal/backup/driver.h"
#include "internal/backup/store_scripts.h"

namespace tavrin::backup {
namespace detail {

// The password never stands among a tool's arguments. mongodump and
// mongorestore read it from a configuration file given on standard input
// (a YAML single-quoted scalar, its quotes doubled); mongosh gets the
// connection without the user and logs in from the evaluated script, which
// reads the password from its environment.
const std::string_view kMongoDumpScript = R"sh(set -eu
out="$1"
shift
probe() {
  host=; port=; user=; adb=
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --host) host="$2"; shift 2 ;;
      --port) port="$2"; shift 2 ;;
      --username) user="$2"; shift 2 ;;
      --authenticationDatabase) adb="$2"; shift 2 ;;
      *) shift ;;
    esac
  done
  DR_MONGO_USER="$user" DR_MONGO_AUTHDB="$adb" mongosh --quiet --host "$host" --port "$port" --eval '
const u = process.env.DR_MONGO_USER;
if (u) {
  const r = db.getSiblingDB(process.env.DR_MONGO_AUTHDB).auth(u, process.env.DR_MONGO_PASSWORD);
  if (!r || r.ok !== 1) throw new Error("authentication failed");
}
print(db.hello().setName ? "rs" : "standalone");'
}
mode=$(probe "$@")
if [ -n "${DR_MONGO_DB+x}" ]; then
  set -- --db "$DR_MONGO_DB" "$@"
elif printf '%s\n' "$mode" | grep -qx rs; then
  set -- --oplog "$@"
fi
if [ -n "${DR_MONGO_PASSWORD+x}" ]; then
  exec mongodump --config=/dev/stdin --out "$out" "$@" <<EOF
password: '$(printf '%s' "$DR_MONGO_PASSWORD" | sed "s/'/''/g")'
EOF
fi
exec mongodump --out "$out" "$@"
)sh";

const std::string_view kMongoRestoreScript = R"sh(set -eu
dir="$1"
shift
if [ -f "$dir/oplog.bson" ]; then
  set -- --oplogReplay "$@"
fi
if [ -n "${DR_MONGO_PASSWORD+x}" ]; then
  exec mongorestore --config=/dev/stdin --drop "$@" "$dir" <<EOF
password: '$(printf '%s' "$DR_MONGO_PASSWORD" | sed "s/'/''/g")'
EOF
fi
exec mongorestore --drop "$@" "$dir"
)sh";

std::vector<std::string> mongoConn(const Target& t) {
  std::vector<std::string> args = {"--host", t.Host, "--port", std::to_string(t.Port == 0 ? 27017 : t.Port)};
  if (!t.User.empty()) {
    args.insert(args.end(),
                {"--username", t.User, "--authenticationDatabase", t.AuthDatabase.empty() ? "admin" : t.AuthDatabase});
  }
  return args;
}

}  // namespace detail

namespace {

std::map<std::string, std::string> mongoPasswordEnv(const Target& t) {
  if (t.User.empty()) return {};
  return {{"DR_MONGO_PASSWORD", t.Password}};
}

// A namespace pattern of mongorestore matching every collection of exactly
// this database: "*" and "\" in the name are escaped, as the tool reads them
// as wildcard and escape.
std::string mongoDatabaseNamespaces(const std::string& db) {
  std::string out;
  for (char c : db) {
    if (c == '*' || c == '\\') out += '\\';
    out += c;
  }
  return out + ".*";
}

class mongoDriver final : public Driver {
 public:
  Result<Commands> Dump(Target target, const std::string& dir) const override {
    // A server the customer manages holds databases that are not the
    // installation's, and its own users and roles: it is dumped database by
    // database, each listed one alone, never whole.
    if (target.HostManaged && target.Databases.size() != 1) {
      Commands out;
      for (const std::string& db : target.Databases) {
        toolbox::Command c = dumpOf(target, dir);
        c.Env["DR_MONGO_DB"] = db;
        c.Desc = "mongodump " + db;
        out.push_back(std::move(c));
      }
      return out;
    }
    toolbox::Command c = dumpOf(target, dir);
    if (target.Databases.size() == 1) c.Env["DR_MONGO_DB"] = target.Databases.front();
    return Commands{std::move(c)};
  }

  std::string Engine() const override { return "mongo"; }

  Result<Commands> Restore(Target target, const std::string& dir) const override {
    std::vector<std::string> argv = scriptArgv(detail::kMongoRestoreScript, "mongo-restore", dir, target);
    if (target.HostManaged) {
      argv.insert(argv.end(), {"--nsExclude", "admin.*", "--nsExclude", "config.*"});
      for (const std::string& db : target.Databases) {
        argv.insert(argv.end(), {"--nsInclude", mongoDatabaseNamespaces(db)});
      }
    }
    return Commands{toolbox::Command{.Argv = std::move(argv), .Env = mongoPasswordEnv(target), .Desc = "mongorestore"}};
  }

 private:
  static toolbox::Command dumpOf(const Target& target, const std::string& dir) {
    return toolbox::Command{.Argv = scriptArgv(detail::kMongoDumpScript, "mongo-dump", dir, target),
                            .Env = mongoPasswordEnv(target),
                            .Desc = "mongodump"};
  }

  // `sh -c <script> <name> /work/<dir> <connection>`.
  static std::vector<std::string> scriptArgv(std::string_view script, const char* name, const std::string& dir,
                                             const Target& target) {
    std::vector<std::string> argv = {"sh", "-c", std::string(script), name, "/work/" + dir};
    const std::vector<std::string> conn = detail::mongoConn(target);
    argv.insert(argv.end(), conn.begin(), conn.end());
    return argv;
  }
};

}  // namespace

const Driver& mongoDriverInstance() {
  static const mongoDriver driver;
  return driver;
}

}  // namespace tavrin::backup
