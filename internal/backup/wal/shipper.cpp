/*
 * Implements the Shipper: it checks its names and paths, writes the libpq pass file and builds the
 * pg_receivewal container's run line with a hash of its definition. It runs psql, listing and
 * deletion commands through docker in the store's tool image. ensure is the entry: checkNames,
 * then finding the database endpoint, then ensureAt. ensureAt sets up the slot and cap, hands the
 * WAL directory and pass file to the image's account, and reconciles the receiver container.
 * status, walFiles and pruneLocal are the read and delete steps a ship runs after ensure.
 */
#include "internal/backup/wal/shipper.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::wal {

// Each backslash or colon gets a backslash before it, one character at a time: user "admin" and
// password "pw:1" give "*:*:*:admin:pw\:1" and a line feed.
std::string pgpassLine(std::string_view user, std::string_view password) {
  auto escaped = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == ':') out += '\\';
      out += c;
    }
    return out;
  };
  return "*:*:*:" + escaped(user) + ":" + escaped(password) + "\n";
}

std::string ShipDir(std::string_view stateDir, std::string_view pairingID, std::string_view store) {
  return fs::Join({stateDir, "dr", "ship", pairingID, store});
}

std::int64_t Shipper::keepMB() const { return KeepSizeMB > 0 ? KeepSizeMB : kDefaultKeepMB; }

// LocalCapMB when positive, else keepMB, so by default the local cap follows the slot's keep size.
std::int64_t Shipper::localCapBytes() const { return capBytes(LocalCapMB > 0 ? LocalCapMB : keepMB()); }

std::string Shipper::passFile() const {
  if (!PassFile.empty()) return PassFile;
  // A relative WAL directory yields no pass file, and writePassFile then fails.
  if (WalMount.starts_with("/")) return fs::Join(fs::Dir(WalMount), "pgpass");
  return "";
}

Status Shipper::checkNames() const {
  TAVRIN_TRY(backup::checkShipperIDs(PairingID, Store.Spec.Name));
  TAVRIN_TRY(backup::checkShipperDir("WAL directory", WalMount));
  // The directory is the shipper's own: a drop deletes whatever it holds.
  const std::string own = "/" + fs::Join({"dr", "ship", PairingID, Store.Spec.Name, "wal"});
  if (!WalMount.ends_with(own)) {
    return Fail(
        fmt::format("the WAL directory {} is not the shipper's own (<state directory>{})", Quote(WalMount), own));
  }
  if (!PassFile.empty()) TAVRIN_TRY(backup::checkShipperDir("pass file", PassFile));
  // An image starting with "-", such as "--privileged", would be read by docker as an option in
  // the run lines built from it.
  if (Store.Image.empty() || Store.Image.starts_with("-")) {
    return Fail(fmt::format("store {} has no usable tool image {}", Quote(Store.Spec.Name), Quote(Store.Image)));
  }
  return {};
}

Status Shipper::writePassFile() const {
  const std::string path = passFile();
  if (path.empty()) return Fail("the WAL shipper needs a password file on the agent's disk");
  return backup::writeOwnerOnlyFile(path, pgpassLine(Store.Target.User, Store.Target.Password));
}

Result<std::string> Shipper::docker(const Context& ctx, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const std::string& stdin_data) const {
  return backup::runDocker(ctx, Docker, args, env, stdin_data);
}

std::map<std::string, std::string> Shipper::pgEnv(const dbEndpoint& at) const {
  std::map<std::string, std::string> env = {
      {"PGHOST", at.Host},
      {"PGPORT", std::to_string(Store.Target.Port != 0 ? Store.Target.Port : 5432)},
  };
  if (!Store.Target.User.empty()) env["PGUSER"] = Store.Target.User;
  if (!Store.Target.Password.empty()) env["PGPASSWORD"] = Store.Target.Password;
  return env;
}

toolbox::Toolbox Shipper::toolbox(const dbEndpoint& at, const std::string& workDir) const {
  return backup::endpointToolbox(Store.Image, at, workDir, Docker);
}

Result<std::string> Shipper::psqlScript(const Context& ctx, const dbEndpoint& at, const std::string& script,
                                        const std::string& desc) const {
  return toolbox(at, "").Output(ctx, {.Argv = kPsqlArgs, .Env = pgEnv(at), .Stdin = script, .Desc = desc}).AsResult();
}

Shipper::runLine Shipper::receiverArgs(const dbEndpoint& at) const {
  runLine line;
  line.Env = pgEnv(at);
  // The password leaves the environment and reaches the receiver only through the pass file
  // mounted read-only at kPassMount, so a changed password leaves the run line and its hash as
  // they were.
  line.Env.erase("PGPASSWORD");
  line.Env["PGPASSFILE"] = std::string(kPassMount);

  // What the container is: its network, connection, mounts, image and
  // command. The definition hash covers exactly these.
  std::vector<std::string> spec = {
      "--network", at.Kind == backup::kEndpointHost ? std::string(backup::kEndpointHost) : "container:" + at.ID};
  // The flags name the variables only ("-e", "PGHOST"); the values travel in line.Env, and the
  // hash takes them in through EnvAssignments, so a new port or host still changes it.
  const std::vector<std::string> flags = dockercli::EnvFlags(line.Env);
  spec.insert(spec.end(), flags.begin(), flags.end());
  spec.insert(spec.end(), {"-v", passFile() + ":" + std::string(kPassMount) + ":ro", "-v", WalMount + ":/wal",
                           Store.Image, "pg_receivewal", "-w", "-D", "/wal", "--slot", slot(), "--synchronous"});
  const std::string hash = backup::specHash(spec, dockercli::EnvAssignments(line.Env));

  // The spec label carries the hash that reconcileShipper compares with the running container's
  // label to keep or replace it.
  line.Args = {"run",       "-d",
               "--name",    containerName(),
               "--restart", "unless-stopped",
               "--label",   std::string(backup::kLabelRole) + "=" + std::string(backup::kRoleShipper),
               "--label",   std::string(backup::kLabelPairing) + "=" + PairingID,
               "--label",   std::string(backup::kLabelStore) + "=" + Store.Spec.Name,
               "--label",   std::string(backup::kLabelSpec) + "=" + hash};
  line.Args.insert(line.Args.end(), spec.begin(), spec.end());
  return line;
}

Result<dbEndpoint> Shipper::ensure(const Context& ctx) const {
  // Names first: a bad name fails before any docker call is made or any directory is created.
  TAVRIN_TRY(checkNames());
  TAVRIN_ASSIGN(const dbEndpoint at, backup::findEndpoint(ctx, Docker, Project, Store));
  TAVRIN_TRY(ensureAt(ctx, at));
  return at;
}

Status Shipper::ensureAt(const Context& ctx, const dbEndpoint& at) const {
  // Slot and WAL cap are set up on the primary before the receiver, which streams over that slot,
  // is run.
  if (auto st = psqlScript(ctx, at, SetupScript(PairingID, keepMB()), "dr slot and cap"); !st) {
    return FailWrap(st.error(), "replication slot " + slot());
  }
  // Only the agent and the receiver's account may read the WAL and the
  // password; the receiver runs as the store image's own account, which need
  // not be root.
  TAVRIN_ASSIGN(const backup::ToolAccount receiver, backup::imageAccount(ctx, Docker, Store.Image));
  TAVRIN_TRY(backup::accountDir(WalMount, receiver));
  // Anew on every call: the store's password may have changed.
  TAVRIN_TRY(writePassFile());
  // Handed over after every write, since the file is written anew each time.
  TAVRIN_TRY(backup::handToAccount(passFile(), receiver, 0600));
  const runLine line = receiverArgs(at);
  // Last, so the container is started only once slot, directory and pass file are in place.
  return backup::reconcileShipper(ctx, Docker, containerName(), line.Args, line.Env, at);
}

Result<slotStatus> Shipper::status(const Context& ctx, const dbEndpoint& at) const {
  std::vector<std::string> argv = kPsqlArgs;
  argv.insert(argv.end(), {"-c", SlotStatusQuery(slot())});
  TAVRIN_ASSIGN(const std::string out,
                toolbox(at, "").Output(ctx, {.Argv = argv, .Env = pgEnv(at), .Desc = "dr slot status"}).AsResult());
  return parseSlotStatus(slot(), out);
}

Result<walListing> Shipper::walFiles(const Context& ctx) const {
  // The listing runs in a throwaway container of the store image, with the WAL mounted read-only.
  auto out =
      docker(ctx, {"run", "--rm", "-v", WalMount + ":/wal:ro", Store.Image, "sh", "-c", std::string(kWalListScript)});
  if (!out) return FailWrap(out.error(), "list the received WAL");
  return parseWalList(*out);
}

Status Shipper::pruneLocal(const Context& ctx, const std::vector<std::string>& names) const {
  // No names, no container run.
  if (names.empty()) return {};
  // "--" ends rm's options so no name is read as one; each name becomes a path below /wal.
  std::vector<std::string> args = {"run", "--rm", "-v", WalMount + ":/wal", Store.Image, "rm", "-f", "--"};
  for (const std::string& n : names) args.push_back("/wal/" + n);
  TAVRIN_TRY(docker(ctx, args));
  return {};
}

}  // namespace tavrin::wal
