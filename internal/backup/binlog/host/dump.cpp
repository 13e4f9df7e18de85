// The base of a MariaDB stream store: a dump of the whole primary in one
// consistent transaction, with the binlog coordinates it stands at, from
// which a replay of the shipped binlogs starts.
#include <fmt/format.h>

#include "internal/backup/binlog/basemeta.h"
#include "internal/backup/binlog/host/shipper.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

// Runs the dump (its file is the first argument), then prints the commented
// coordinates line that --master-data=2 writes; a dump without one fails.
constexpr std::string_view kDumpScript = R"(set -e
f="$1"; shift
"$@"
grep -m1 -E '^-- CHANGE (MASTER|REPLICATION SOURCE) TO' "$f")";

}  // namespace

// Builds the mariadb-dump command line, the name of its result file, and its environment for one
// host.
BinlogShipper::dumpLine BinlogShipper::baseDumpArgs(const std::string& host) const {
  dumpLine line;
  line.Args = {"mariadb-dump", "--protocol=TCP", "-h", host, "-P", port()};
  // The user flag is added only when the target has one; otherwise mariadb-dump's default applies.
  if (!Store.Target.User.empty()) line.Args.insert(line.Args.end(), {"-u", Store.Target.User});
  // --single-transaction takes the dump from one consistent snapshot. --master-data=2 writes the
  // binlog coordinates as a commented CHANGE MASTER line, which kDumpScript greps for.
  line.Args.insert(line.Args.end(),
                   {"--single-transaction", "--master-data=2", "--routines", "--triggers", "--events"});
  // Named databases give databases.sql; with none, the whole instance goes to instance.sql. The
  // same name goes into the base metadata.
  if (!Store.Target.Databases.empty()) {
    line.Args.push_back("--databases");
    line.Args.insert(line.Args.end(), Store.Target.Databases.begin(), Store.Target.Databases.end());
    line.File = "databases.sql";
  } else {
    line.Args.push_back("--all-databases");
    line.File = "instance.sql";
  }
  line.Args.push_back("--result-file=/work/" + Store.Spec.Name + "/" + line.File);
  // The password reaches the client through MYSQL_PWD, not argv, so it never appears on a command
  // line.
  if (!Store.Target.Password.empty()) line.Env["MYSQL_PWD"] = Store.Target.Password;
  return line;
}

// Ensures the shipper first. If the primary purged a binlog the shipper had not fully received, no
// dump is taken, since replay from the base could not reach the present.
Result<backup::Base> BinlogShipper::baseDump(const Context& ctx, const std::string& workDir) const {
  TAVRIN_ASSIGN(const ensured e, ensure(ctx));
  const std::string& store = Store.Spec.Name;
  if (!e.Purged.empty()) {
    return Fail(fmt::format("the primary purged {} before the shipper had all of it; slotLost={}", e.Purged, store));
  }
  const dumpLine dump = baseDumpArgs(e.Endpoint.Host);
  const toolbox::Toolbox box = backup::endpointToolbox(e.Image, e.Endpoint, workDir, Docker);
  // In the script, "base" is $0 and the result file path is $1, shifted off before "$@" runs the
  // dump arguments that follow.
  std::vector<std::string> argv = {"sh", "-c", std::string(kDumpScript), "base", "/work/" + store + "/" + dump.File};
  argv.insert(argv.end(), dump.Args.begin(), dump.Args.end());
  TAVRIN_ASSIGN(const std::string printed,
                box.Output(ctx, {.Argv = argv, .Env = dump.Env, .Desc = "mariadb-dump " + store}).AsResult());
  // The grep output is the only text printed, and the binlog file and position are read from it.
  TAVRIN_ASSIGN(const binlogCoordinates at, ParseBinlogCoordinates(printed));

  const binlogBaseMeta meta = newBaseMeta(store, e.Primary.Version, at.File, at.Pos, dump.File);
  // The metadata is piped on stdin into cat so that it lands next to the dump.
  TAVRIN_TRY(box.Output(ctx, {.Argv = {"sh", "-c", R"(cat > "$1")", "meta",
                                       "/work/" + store + "/" + std::string(backup::kBaseMetaFile)},
                              .Stdin = encodeBaseMeta(meta),
                              .Desc = "base metadata " + store})
                 .AsResult());
  // The base starts from the metadata's position, in the file:pos form the tests compare against.
  return backup::Base{.Store = store, .StartLSN = meta.Position};
}

// One base source per shipper. Each Take lambda holds its own copy of the shipper, captured by
// value, so it stays valid whatever becomes of the vector.
std::vector<backup::BaseSource> BinlogBaseSources(const std::vector<BinlogShipper>& shippers) {
  std::vector<backup::BaseSource> out;
  for (const BinlogShipper& s : shippers) {
    out.push_back(backup::BaseSource{
        .Store = s.Store.Spec.Name,
        .Image = s.Store.Image,
        .Docker = s.Docker,
        .Take = [s](const Context& ctx, const std::string& workDir) { return s.baseDump(ctx, workDir); }});
  }
  return out;
}

}  // namespace tavrin::binlog
