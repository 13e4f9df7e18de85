/*
 * Runs docker commands for the log shippers through one runner whose errors take a fixed shape,
 * and builds on it. serviceContainer feeds findEndpoint, whose endpoint then picks the toolbox
 * network and decides in reconcileShipper whether a database restart forces a new shipper.
 * reconcileShipper compares the spec label in its run line with the one on the existing container.
 * The rest prepares owner-only files and directories handed to a tool container's account, and
 * backs a log directory up with restic.
 */
#include "internal/backup/shipper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tavrin::backup {

namespace {

// Only the head of standard error is quoted, up to kDockerErrLimit bytes. The prefix is "docker"
// plus the first argument, so {"volume","rm",...} gives "docker volume" and empty args give
// "docker " with a trailing space.
dockercli::ErrorShape dockerShape(const std::vector<std::string>& args) {
  return dockercli::ErrorShape{.Cut = dockercli::Quote::HeadBytes,
                               .Limit = kDockerErrLimit,
                               .From = dockercli::Detail::ErrOnly,
                               .Prefix = "docker " + (args.empty() ? std::string() : args.front())};
}

// A runner is built for each call because its error prefix depends on that call's arguments.
dockercli::Runner dockerRunner(const DockerFunc& hook, const std::vector<std::string>& args) {
  return dockercli::Runner(dockercli::Options{.Exec = hook, .Shape = dockerShape(args)});
}

// The characters ShipperName keeps; every other one becomes "_".
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

Result<std::string> serviceContainer(const Context& ctx, const DockerFunc& hook, const std::string& project,
                                     const std::string& service, bool all) {
  // Without a project there are no compose labels to filter on, so the service name is used as the
  // container name.
  if (project.empty()) return service;
  std::vector<std::string> args = {"ps"};
  if (all) args.push_back("-a");
  // -q prints only ids, one per line, and --no-trunc prints them in full.
  args.insert(args.end(), {"-q", "--no-trunc", "--filter", "label=com.docker.compose.project=" + project, "--filter",
                           "label=com.docker.compose.service=" + service});
  TAVRIN_ASSIGN(const std::string listed, runDocker(ctx, hook, args));
  const std::vector<std::string> ids = Fields(listed);
  // With several matches the first listed wins. With none, the service name is returned, so the
  // docker calls that follow look it up as a container name.
  return ids.empty() ? service : ids.front();
}

std::string ShipperName(std::string_view project, std::string_view store) {
  std::string name = std::string(project) + "-drship-";
  for (char c : store) name += nameChar(c) ? c : '_';
  // Lowering comes after joining, so the project is lowered too: project "Shop" and store
  // "orders/main" give "shop-drship-orders_main".
  return AsciiLower(name);
}

Status checkShipperIDs(std::string_view pairingID, std::string_view store) {
  if (pairingID.empty()) return Fail("a log shipper needs a pairing id");
  TAVRIN_TRY(checkPairingID(pairingID));
  return checkStoreName(store);
}

Status checkShipperDir(std::string_view what, std::string_view dir) {
  // The path must equal its cleaned form. The explicit length 3 puts the NUL byte into the
  // rejected set, which a two-character literal would end before.
  if (dir.empty() || dir.front() != '/' || fs::Clean(dir) != dir ||
      dir.find_first_of(std::string_view(":,\0", 3)) != std::string_view::npos) {
    return Fail(fmt::format("the {} {} is not an absolute, clean path", what, Quote(dir)));
  }
  return {};
}

Result<std::string> runDocker(const Context& ctx, const DockerFunc& hook, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, const std::string& stdin_data) {
  dockercli::Call call{.Args = args, .Env = env};
  // An empty stdin_data means no standard input at all, so an empty input cannot be fed on
  // purpose.
  if (!stdin_data.empty()) call.Stdin = stdin_data;
  return dockerRunner(hook, args).Run(ctx, call);
}

Status freshScratchVolume(const Context& ctx, const DockerFunc& hook, const std::string& name, std::string_view label) {
  // Both are forced: the name that is not there is no error.
  if (auto gone = runDocker(ctx, hook, {"rm", "-f", "-v", "--", name}); !gone) {
    return FailWrap(gone.error(), "remove the scratch container " + Quote(name) + " left by an earlier check");
  }
  // The container goes first because a volume still mounted by a leftover container of the same
  // name could not be removed.
  if (auto gone = runDocker(ctx, hook, {"volume", "rm", "-f", "--", name}); !gone) {
    return FailWrap(gone.error(), "remove the scratch volume " + Quote(name) + " left by an earlier check");
  }
  // A create failure passes through in runDocker's shape, without a wrapping message.
  TAVRIN_TRY(runDocker(ctx, hook, {"volume", "create", "--label", std::string(label), name}));
  return {};
}

DockerFunc shipperDocker(DockerFunc hook) {
  // The hook is moved into the lambda and lives as long as the returned function. Each call gets a
  // runner shaped by its own arguments.
  return [hook = std::move(hook)](const Context& ctx, const dockercli::Call& call) {
    return dockerRunner(hook, call.Args).Exec(ctx, call);
  };
}

// Matches on the message text, ignoring case, because the error carries docker's wording rather
// than a code.
bool noSuchContainer(const Error& err) { return AsciiLower(err.Text()).find("no such container") != std::string::npos; }

std::optional<TimePoint> parseDockerTime(std::string_view text) {
  text = TrimSpace(text);
  // Docker's zero time (year 1) lies outside what a TimePoint holds.
  if (text.empty() || text.starts_with("0001-")) return std::nullopt;
  // A text that does not parse as RFC 3339 also gives none, so callers cannot tell it apart from
  // the zero time.
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

Result<dbEndpoint> findEndpoint(const Context& ctx, const DockerFunc& hook, const std::string& project,
                                const StorePlan& store) {
  // For a container store this names the compose service; on the host network it is the address
  // that tools dial.
  const std::string& service = store.Target.Host;
  if (store.Net == toolbox::kNetHost) {
    return dbEndpoint{.Kind = std::string(kEndpointHost), .Host = service.empty() ? "127.0.0.1" : service};
  }
  // With all=false a stopped service container is not listed, so the service name itself is
  // inspected instead.
  TAVRIN_ASSIGN(const std::string container, serviceContainer(ctx, hook, project, service, false));
  auto answer = runDocker(
      ctx, hook,
      {"inspect", "--type", "container", "-f", "{{.Id}}|{{.State.Running}}|{{.State.StartedAt}}", "--", container});
  if (!answer) return FailWrap(answer.error(), "find the database container " + Quote(service));
  const std::vector<std::string> parts = Split(*answer, "|");
  if (parts.size() != 3) return Fail(fmt::format("unexpected inspect answer for {}: {}", Quote(service), *answer));
  // Any state text other than "true" counts as not running.
  if (parts[1] != "true") return Fail(fmt::format("the database container {} is not running", Quote(service)));
  // Inside the database container's namespace the database answers on loopback, hence the fixed
  // address. The full id becomes the network that tools join.
  return dbEndpoint{.Kind = std::string(kEndpointContainer),
                    .ID = parts[0],
                    .Host = "127.0.0.1",
                    .StartedAt = parseDockerTime(parts[2])};
}

toolbox::Toolbox endpointToolbox(const std::string& image, const dbEndpoint& at, const std::string& workDir,
                                 const DockerFunc& hook) {
  // Net takes the endpoint's kind and Network its id, so a container endpoint puts the toolbox in
  // that container's namespace.
  return toolbox::Toolbox{
      .Image = image, .WorkDir = workDir, .Net = at.Kind, .Network = at.ID, .Runner = shipperDocker(hook)};
}

Result<LoopbackTool> LoopbackToolbox(const Context& ctx, const DockerFunc& hook, const std::string& project,
                                     const StorePlan& store) {
  TAVRIN_ASSIGN(const dbEndpoint at, findEndpoint(ctx, hook, project, store));
  // Unlike endpointToolbox, the hook goes in as given, without shipperDocker's wrapping.
  toolbox::Toolbox box{.Image = store.Image, .Net = at.Kind, .Network = at.ID, .Runner = hook};
  return LoopbackTool{.Box = std::move(box), .Host = at.Host};
}

std::string specHash(const std::vector<std::string>& args, const std::vector<std::string>& envEntries) {
  crypto::Sha256Hasher h;
  // Hashing each string's terminating zero keeps the boundaries between strings apart: {"ab","c"}
  // and {"a","bc"} hash differently.
  for (const std::string& a : args) h.Update(std::string_view(a.c_str(), a.size() + 1));
  for (const std::string& e : envEntries) h.Update(std::string_view(e.c_str(), e.size() + 1));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : h.Finish()) {
    // Each byte gives two digits, high nibble first (0x3f gives "3f"), so the loop stops after six
    // bytes.
    if (out.size() >= 12) break;
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Status reconcileShipper(const Context& ctx, const DockerFunc& hook, const std::string& name,
                        const std::vector<std::string>& runArgs, const std::map<std::string, std::string>& env,
                        const dbEndpoint& at) {
  const std::string specLabel = std::string(kLabelSpec) + "=";
  std::string wanted;
  // The wanted hash is the value of the first run argument that begins with the spec label and
  // "=". When none is found, wanted stays empty.
  for (const std::string& a : runArgs) {
    if (a.starts_with(specLabel)) {
      wanted = a.substr(specLabel.size());
      break;
    }
  }

  // One inspect call returns the running state, the start time and the spec label, joined by '|'.
  auto answer = runDocker(
      ctx, hook,
      {"inspect", "--type", "container", "-f",
       R"({{.State.Running}}|{{.State.StartedAt}}|{{index .Config.Labels ")" + std::string(kLabelSpec) + R"("}})", "--",
       name});
  bool replace = false;
  if (!answer) {
    // A missing container is the expected first-run case and leads to the run below; any other
    // inspect failure stops the call.
    if (!noSuchContainer(answer.error())) return Fail(answer.error());
  } else {
    const std::vector<std::string> parts = Split(*answer, "|");
    // A label value containing '|' splits into more parts and fails here.
    if (parts.size() != 3) return Fail(fmt::format("unexpected inspect answer for {}: {}", name, *answer));
    const std::optional<TimePoint> started = parseDockerTime(parts[1]);
    // The shipper shares the database container's network namespace, which
    // a restart of the database replaces.
    const bool dbRestarted = at.Kind == kEndpointContainer && at.StartedAt && (!started || *at.StartedAt > *started);
    replace = parts[2] != wanted || dbRestarted;
    if (!replace) {
      // A matching container that is running needs nothing; a matching one that is stopped is
      // started in place rather than recreated.
      if (parts[0] == "true") return {};
      TAVRIN_TRY(runDocker(ctx, hook, {"start", "--", name}));
      return {};
    }
    // A container already gone by the time rm runs is tolerated.
    if (auto rm = runDocker(ctx, hook, {"rm", "-f", "-v", "--", name}); !rm && !noSuchContainer(rm.error())) {
      return Fail(rm.error());
    }
  }
  // Reached both when no container existed and after a removal. The env map goes separately from
  // runArgs.
  TAVRIN_TRY(runDocker(ctx, hook, runArgs, env));
  return {};
}

Status writeOwnerOnlyFile(const std::string& path, std::string_view data) {
  // The parent directories are made first so that the file can be written into them.
  TAVRIN_TRY(fs::MkdirAll(fs::Dir(path), 0700));
  return fs::WriteFileAtomic(path, data, 0600);
}

Result<ToolAccount> imageAccount(const Context& ctx, const DockerFunc& hook, const std::string& image) {
  auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
    // Any id below 2^31 (what chown takes without sign trouble).
    auto n = ParseInt<std::int64_t>(TrimSpace(text));
    if (!n || *n < 0 || *n > 0x7fffffff) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  };
  auto configured = runDocker(ctx, hook, {"image", "inspect", "-f", "{{.Config.User}}", "--", image});
  if (configured) {
    const std::string user(TrimSpace(*configured));
    // Each root spelling maps to the default ToolAccount, uid 0 and gid 0.
    if (user.empty() || user == "root" || user == "0" || user == "0:0" || user == "root:root") return ToolAccount{};
    const std::vector<std::string> parts = Split(user, ":");
    // Only "uid:gid" with both parts numeric is taken here. "1000" alone, "app:app" or a failed
    // inspect fall through to running the image.
    if (parts.size() == 2) {
      auto uid = number(parts[0]);
      auto gid = number(parts[1]);
      if (uid && gid) return ToolAccount{.Uid = *uid, .Gid = *gid};
    }
  }
  // A name, or an image not pulled yet: the image says it itself.
  TAVRIN_ASSIGN(
      const std::string ids,
      runDocker(ctx, hook, {"run", "--rm", "--network", "none", "--entrypoint", "sh", image, "-c", "id -u && id -g"}));
  // Exactly two whitespace-separated numbers are expected, such as "999\n999", which gives {999,
  // 999}. The image must provide sh and id.
  const std::vector<std::string> lines = Fields(ids);
  if (lines.size() != 2 || !number(lines[0]) || !number(lines[1])) {
    return Fail(fmt::format("the account of image {} is unclear: id printed {}", Quote(image), Quote(ids)));
  }
  return ToolAccount{.Uid = *number(lines[0]), .Gid = *number(lines[1])};
}

Status handToAccount(const std::string& path, const ToolAccount& who, mode_t mode) {
  // The mode is applied for every account, root included.
  if (::chmod(path.c_str(), mode) != 0) return Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  // With uid 0 the ownership is left alone, even if Gid is not 0.
  if (who.Uid == 0) return {};
  struct stat st{};
  // lstat and lchown act on a symlink at path itself, not on its target.
  if (::lstat(path.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  // No chown is attempted when owner and group already match.
  if (st.st_uid == who.Uid && st.st_gid == who.Gid) return {};
  if (::lchown(path.c_str(), who.Uid, who.Gid) != 0) {
    return Fail(
        fmt::format("hand {} to the container's account {}:{}: {}", path, who.Uid, who.Gid, std::strerror(errno)));
  }
  return {};
}

Status accountDir(const std::string& path, const ToolAccount& who) {
  TAVRIN_TRY(fs::MkdirAll(path, 0700));
  // The mode is applied again because MkdirAll may find an existing directory.
  return handToAccount(path, who, 0700);
}

Result<std::string> backupLog(const Context& ctx, const Restic& restic, const std::string& hostDir,
                              const std::string& mountPath, const std::vector<std::string>& tags) {
  TAVRIN_ASSIGN(const std::vector<std::string> args, backupArgs(mountPath, tags));
  // hostDir is mounted read-only at mountPath.
  toolbox::TextResult res = restic.execFlags(ctx, {}, {{hostDir, mountPath + ":ro"}}, args);
  // Any result that is not ok fails, even one whose output names a snapshot.
  if (!res.ok()) return Fail(res.status.error());
  return ParseSnapshotID(res.text);
}

Result<std::int64_t> LocalKeepMB(std::int64_t gb) {
  if (gb < 0 || gb > kMaxLocalKeepGB) {
    return Fail(fmt::format("walKeepSizeGb {} is out of range: 0 to {}", gb, kMaxLocalKeepGB));
  }
  // For example, 2 gives 2048, and kMaxLocalKeepGB (2097151) gives 2147482624, which is still
  // below 2^31-1.
  return gb * 1024;
}

}  // namespace tavrin::backup
