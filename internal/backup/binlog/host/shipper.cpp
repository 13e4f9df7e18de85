#include "internal/backup/binlog/host/shipper.h"

#include <fmt/format.h>

#include "internal/backup/binlog/image.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

// Line 1 lists the received binlogs as "<digit count> <sequence> <name>"
// with the sequence's leading zeros dropped, so that a plain sort orders them
// by sequence number (past 999999 the names grow a digit and their text order
// is no longer the binlog order), ties by name.
const std::string_view kResumeScript =
    R"(f=$(ls -1 /binlog | grep -E '^[A-Za-z0-9_.-]+\.[0-9]{6,}$' | awk -F. '{ n = $NF; sub(/^0+/, "", n); printf "%09d %s %s\n", length(n), n, $0 }' | LC_ALL=C sort | tail -n 1 | cut -d' ' -f3-)
[ -n "$f" ] || f="$1"
shift
exec "$@" "$f")";

std::string BinlogShipDir(std::string_view stateDir, std::string_view pairingID, std::string_view store) {
  return fs::Join({stateDir, "dr", "ship", pairingID, store});
}

std::int64_t BinlogShipper::localCapBytes() const {
  return LocalCapMB >= 1 ? LocalCapMB * 1048576 : kDefaultLocalCapBytes;
}

std::string BinlogShipper::optionFile() const {
  if (!OptionFile.empty()) return OptionFile;
  return fs::Join(fs::Dir(Dir), "my.cnf");
}

std::string BinlogShipper::port() const { return std::to_string(Store.Target.Port != 0 ? Store.Target.Port : 3306); }

Status BinlogShipper::checkNames() const {
  TAVRIN_TRY(backup::checkShipperIDs(PairingID, Store.Spec.Name));
  TAVRIN_TRY(backup::checkShipperDir("binlog directory", Dir));
  // The directory is the shipper's own: a drop deletes whatever it holds.
  const std::string own = "/" + fs::Join({"dr", "ship", PairingID, Store.Spec.Name, "binlog"});
  if (!Dir.ends_with(own)) {
    return Fail(fmt::format("the binlog directory {} is not the shipper's own (<state directory>{})", Quote(Dir), own));
  }
  if (!OptionFile.empty()) TAVRIN_TRY(backup::checkShipperDir("option file", OptionFile));
  if (Store.Image.empty() || Store.Image.starts_with("-")) {
    return Fail(fmt::format("store {} has no usable tool image {}", Quote(Store.Spec.Name), Quote(Store.Image)));
  }
  return {};
}

Status BinlogShipper::writeOptionFile(const dbEndpoint& at) const {
  TAVRIN_TRY(checkOptionValues(Store.Spec.Name, at.Host, port(), Store.Target.User));
  return backup::writeOwnerOnlyFile(optionFile(),
                                    optionFileContent(at.Host, port(), Store.Target.User, Store.Target.Password));
}

Result<std::string> BinlogShipper::docker(const Context& ctx, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env,
                                          const std::string& stdin_data) const {
  return backup::runDocker(ctx, Docker, args, env, stdin_data);
}

std::pair<toolbox::Toolbox, toolbox::Command> BinlogShipper::client(const dbEndpoint& at) const {
  std::vector<std::string> args = {"--protocol=TCP", "-h", at.Host, "-P", port()};
  if (!Store.Target.User.empty()) args.insert(args.end(), {"-u", Store.Target.User});
  args.insert(args.end(), {"-N", "-B"});
  toolbox::Command cmd;
  // MariaDB images ship "mariadb", older and MySQL images only "mysql".
  cmd.Argv = toolbox::ToolChoiceArgv("mariadb", "mysql", args);
  if (!Store.Target.Password.empty()) cmd.Env["MYSQL_PWD"] = Store.Target.Password;
  return {backup::endpointToolbox(Store.Image, at, "", Docker), std::move(cmd)};
}

Result<binlogServer> BinlogShipper::server(const Context& ctx, const dbEndpoint& at) const {
  auto [box, cmd] = client(at);
  cmd.Stdin = std::string(kBinlogStatusSQL);
  cmd.Desc = "dr binlog status";
  auto status = box.Output(ctx, cmd).AsResult();
  if (status) return parseBinlogServer(*status);
  // SHOW BINARY LOGS fails when binary logging is off: say so rather than
  // quote the client.
  cmd.Stdin = std::string(kBinlogSettingsSQL);
  cmd.Desc = "dr binlog settings";
  if (auto settings = box.Output(ctx, cmd).AsResult(); settings && logBinOff(*settings)) {
    return Fail(std::string(kLogBinOff));
  }
  return FailWrap(status.error(), "read the primary's binary logs");
}

std::vector<std::string> ReceiverArgs(std::string_view pairingID, std::string_view store) {
  return {"mariadb-binlog",
          "--defaults-extra-file=" + std::string(kOptionMount),
          "--read-from-remote-server",
          "--raw",
          "--stop-never",
          fmt::format("--stop-never-slave-server-id={}", BinlogServerID(pairingID, store)),
          "--result-file=" + std::string(kBinlogMount) + "/"};
}

Result<localListing> BinlogShipper::localFiles() const { return binlog::localFiles(Dir); }

std::vector<std::string> BinlogShipper::shipperArgs(const dbEndpoint& at, const std::string& image,
                                                    const std::string& start) const {
  // What the container is: its network, mounts, image and command. The
  // definition hash covers exactly these with the address the option file
  // names.
  const std::vector<std::string> spec = {
      "--network", at.Kind == backup::kEndpointHost ? std::string(backup::kEndpointHost) : "container:" + at.ID,
      "-v",        optionFile() + ":" + std::string(kOptionMount) + ":ro",
      "-v",        Dir + ":" + std::string(kBinlogMount),
      image,       "sh",
      "-c",        std::string(kResumeScript),
      "drship"};
  const std::vector<std::string> clientArgs = ReceiverArgs(PairingID, Store.Spec.Name);
  std::vector<std::string> hashed = spec;
  hashed.insert(hashed.end(), clientArgs.begin(), clientArgs.end());
  hashed.insert(hashed.end(), {"host=" + at.Host, "port=" + port()});
  const std::string hash = backup::specHash(hashed, {});

  std::vector<std::string> args = {
      "run",       "-d",
      "--name",    containerName(),
      "--restart", "unless-stopped",
      "--label",   std::string(backup::kLabelRole) + "=" + std::string(backup::kRoleShipper),
      "--label",   std::string(backup::kLabelPairing) + "=" + PairingID,
      "--label",   std::string(backup::kLabelStore) + "=" + Store.Spec.Name,
      "--label",   std::string(backup::kLabelSpec) + "=" + hash};
  args.insert(args.end(), spec.begin(), spec.end());
  args.push_back(start);
  args.insert(args.end(), clientArgs.begin(), clientArgs.end());
  return args;
}

Result<ensured> BinlogShipper::ensure(const Context& ctx) const {
  if (!Dir.starts_with("/")) return Fail("the binlog shipper needs a directory on the agent's disk");
  TAVRIN_TRY(checkNames());
  ensured out;
  TAVRIN_ASSIGN(out.Endpoint, backup::findEndpoint(ctx, Docker, Project, Store));
  TAVRIN_ASSIGN(out.Primary, server(ctx, out.Endpoint));
  out.Image = BinlogImage(Store.Image, out.Primary.Version);
  TAVRIN_ASSIGN(const localListing received, localFiles());
  std::string start = out.Primary.current();
  if (!received.Files.empty()) {
    start = received.Files.back().Name;
    if (!out.Primary.has(start)) {
      // What came between the newest received binlog and the primary's
      // oldest is gone: left exactly as it is for the ship to report.
      out.Purged = start;
      return out;
    }
  }
  // Only the agent and the receiver's account may read the binlogs (they
  // hold the store's data) and the password; the receiver runs as its
  // image's own account, which need not be root.
  TAVRIN_ASSIGN(const backup::ToolAccount receiver, backup::imageAccount(ctx, Docker, out.Image));
  TAVRIN_TRY(backup::accountDir(Dir, receiver));
  // Anew on every call: the store's password may have changed.
  TAVRIN_TRY(writeOptionFile(out.Endpoint));
  TAVRIN_TRY(backup::handToAccount(optionFile(), receiver, 0600));
  TAVRIN_TRY(backup::reconcileShipper(ctx, Docker, containerName(), shipperArgs(out.Endpoint, out.Image, start), {},
                                      out.Endpoint));
  return out;
}

Result<localListing> BinlogShipper::waitLocal(const Context& ctx) const {
  const TimePoint deadline = SystemNow() + (ReceiveWait > Duration::zero() ? ReceiveWait : kReceiveWait);
  for (;;) {
    TAVRIN_ASSIGN(localListing got, localFiles());
    if (!got.Files.empty() || SystemNow() >= deadline) return got;
    if (!ctx.Sleep(kReceivePoll)) return Fail(ctx.Err().value_or(ErrCanceled));
  }
}

}  // namespace tavrin::binlog
