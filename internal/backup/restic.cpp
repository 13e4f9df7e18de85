#include "internal/backup/restic.h"

#include <fmt/format.h>

#include <optional>

#include "internal/base/files.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"
#include "internal/dockercli/dockercli.h"

namespace tavrin::backup {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// The length of the UTF-8 sequence at s[i]; an invalid byte counts alone.
size_t sequenceLength(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Every character (not byte) outside [a-zA-Z0-9_.-] becomes one "_".
std::string replaceUnsafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (isNameChar(s[i])) {
      out += s[i++];
      continue;
    }
    out += '_';
    i += sequenceLength(s, i);
  }
  return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The user information's password of a repository address ("scheme://user:pw@host"),
// or empty.
std::string_view urlPassword(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view info = rest.substr(0, at);
  const size_t colon = info.find(':');
  if (colon == std::string_view::npos) return {};
  return info.substr(colon + 1);
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// A name that becomes one path element or part of a restic tag: no "/" (a
// path), no "," (restic splits tags at it), no leading "-" (an option), not
// "." or "..".
bool safeElement(std::string_view s) {
  if (s == "." || s == "..") return false;
  if (!s.empty() && s.front() == '-') return false;
  return s.find_first_of(std::string_view("/,\0", 3)) == std::string_view::npos;
}

// The container path of a volume below `base`; refused when the label would
// step out of it.
Result<std::string> volumeMount(const FileVolume& v, std::string_view base) {
  const std::string label = fileMountLabel(v.Label);
  if (!safeElement(label)) return Fail(fmt::format("file volume label {} is not a safe name", Quote(v.Label)));
  // A colon would change what docker's -v flag mounts.
  if (v.Source.empty() || v.Source.find_first_of(std::string_view(":\0", 2)) != std::string::npos) {
    return Fail(fmt::format("file volume source {} cannot be mounted", Quote(v.Source)));
  }
  return std::string(base) + label;
}

}  // namespace

std::string Restic::image() const { return Image.empty() ? std::string(kDefaultResticImage) : Image; }

std::string Restic::repoTarget() const { return RepoURL.empty() ? std::string(kRepoMount) : RepoURL; }

std::string maskRepoURL(std::string_view url) {
  std::string_view pw = urlPassword(url);
  if (pw.empty()) return std::string(url);
  const size_t at = static_cast<size_t>(pw.data() - url.data());
  return std::string(url.substr(0, at)) + "***" + std::string(url.substr(at + pw.size()));
}

std::string Restic::scrub(std::string_view text) const {
  std::string out(text);
  // The address whole first: a short password is masked there too.
  if (!RepoURL.empty()) replaceAll(out, RepoURL, maskRepoURL(RepoURL));
  std::vector<std::string> secrets = SecretValues(BackendEnv);
  secrets.push_back(Password);
  if (std::string_view pw = urlPassword(RepoURL); !pw.empty()) secrets.emplace_back(pw);
  return Redactor(secrets)(out);
}

std::map<std::string, std::string> Restic::stepEnv() const {
  std::map<std::string, std::string> env = {{"RESTIC_PASSWORD", Password}};
  for (const auto& [name, value] : BackendEnv) env[name] = value;
  env[std::string(kRepoVariable)] = repoTarget();
  return env;
}

Step Restic::CallStep(const std::vector<std::string>& args) const { return CallStep("restic", args); }

Step Restic::CallStep(std::string name, const std::vector<std::string>& args) const {
  Step s{.Name = std::move(name), .Image = image(), .Argv = {"restic"}, .Env = stepEnv()};
  s.Argv.insert(s.Argv.end(), args.begin(), args.end());
  return s;
}

toolbox::TextResult Restic::execFlags(const Context& ctx, const std::vector<std::string>& extra, const MountSet& mounts,
                                      const std::vector<std::string>& args) const {
  std::vector<std::string> dargs = {"run", "--rm"};
  dargs.insert(dargs.end(), extra.begin(), extra.end());
  std::map<std::string, std::string> env;
  if (!RepoURL.empty()) {
    env = BackendEnv;
  } else {
    dargs.insert(dargs.end(), {"-v", RepoDir + ":" + std::string(kRepoMount)});
  }
  env["RESTIC_PASSWORD"] = Password;
  env[std::string(kRepoVariable)] = repoTarget();
  const std::vector<std::string> envFlags = dockercli::EnvFlags(env);
  dargs.insert(dargs.end(), envFlags.begin(), envFlags.end());
  for (const auto& [host, container] : mounts) dargs.insert(dargs.end(), {"-v", host + ":" + container});
  dargs.push_back(image());
  dargs.insert(dargs.end(), args.begin(), args.end());

  const dockercli::Call call{.Args = std::move(dargs), .Env = std::move(env), .Combined = true};
  dockercli::ErrorShape shape{
      .Cut = dockercli::Quote::Head,
      .Limit = toolbox::kToolOutputLimit,
      .Redact = [this](std::string_view s) { return scrub(s); },
      .Prefix = scrub("restic [" + Join(args, " ") + "]"),
  };
  dockercli::Outcome o = docker(ctx, call, dockercli::Options{.Shape = std::move(shape)});
  return toolbox::TextResult{.text = std::move(o.Printed.Out), .status = std::move(o.Exit)};
}

dockercli::Outcome Restic::docker(const Context& ctx, const dockercli::Call& call, dockercli::Options opts) const {
  return Runner ? Runner(ctx, call) : dockercli::Runner(std::move(opts)).Exec(ctx, call);
}

toolbox::TextResult Restic::Call(const Context& ctx, const std::vector<std::string>& args) const {
  return execFlags(ctx, {}, {}, args);
}

CallFunc Restic::Caller() const {
  return [r = *this](const Context& ctx, const std::vector<std::string>& args) { return r.Call(ctx, args); };
}

Status Restic::EnsureRepo(const Context& ctx) const {
  // Any failure to read the config (no repository yet, or an empty
  // directory) leads to init, and a real problem shows there. Init finding a
  // repository already there means the repository could not be opened
  // (a wrong password, say): that failure is the one to report.
  toolbox::TextResult opened = Call(ctx, {"cat", "config"});
  if (!opened.ok()) {
    toolbox::TextResult init = Call(ctx, {"init"});
    if (!init.ok()) {
      if (init.status.error().Text().find(std::string(kRepoExists)) != std::string::npos) {
        return FailWrap(opened.status.error(), "open repository");
      }
      return Fail(init.status.error());
    }
  }
  return ensureRecipients(ctx);
}

Status Restic::ensureRecipients(const Context& ctx) const {
  if (Recipients.empty()) return {};
  toolbox::TextResult listed = Call(ctx, {"key", "list"});
  if (!listed.ok()) return FailWrap(listed.status.error(), "restic key list");
  std::set<std::string> users = parseKeyUsers(listed.text);

  std::string keyDir = KeyDir;
  struct TempDir {
    std::string path;
    ~TempDir() {
      if (!path.empty()) Discard(fs::RemoveAll(path), "each key file in it is removed and checked below");
    }
  } temp;
  if (keyDir.empty()) {
    TAVRIN_ASSIGN(temp.path, fs::MakeTempDir("restic-keys"));
    keyDir = temp.path;
  } else {
    TAVRIN_TRY(fs::MkdirAll(keyDir, 0700));
  }

  for (const RecipientKey& rk : Recipients) {
    if (rk.Name.empty()) continue;
    // The key is added under the name the key list can show back: a blank
    // in the name would split it there, and the key would be added again
    // on every call.
    const std::string user = keyUserName(rk.Name);
    if (users.contains(user)) continue;
    const std::string keyFile = fs::Join(keyDir, user);
    TAVRIN_TRY(fs::WriteFile(keyFile, rk.Password, 0600));
    toolbox::TextResult added = execFlags(
        ctx, {}, {{keyDir, "/keys:ro"}},
        {"key", "add", "--user", user, "--host", std::string(kRecipientHost), "--new-password-file", "/keys/" + user});
    const Status removed = fs::Remove(keyFile);
    if (!added.ok()) return FailWrap(added.status.error(), "restic key add " + Quote(rk.Name));
    // The file holds the recipient's password: one left behind is a failure.
    if (!removed && !Is(removed.error(), ErrNotExist)) {
      return FailWrap(removed.error(), "restic key add " + Quote(rk.Name));
    }
    users.insert(user);
  }
  return {};
}

std::set<std::string> parseKeyUsers(std::string_view output) {
  std::set<std::string> users;
  const std::vector<std::string> lines = Split(output, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> f = Fields(lines[i]);
    if (f.size() < 2) continue;
    std::string_view trimmed = TrimSpace(lines[i]);
    if (trimmed.find_first_not_of('-') == std::string_view::npos) continue;
    if (i == 0 && (f[1] == "User" || f[0] == "ID")) continue;
    users.insert(f[1]);
  }
  return users;
}

std::string keyUserName(std::string_view name) { return replaceUnsafe(name); }

std::string fileMountLabel(std::string_view label) {
  const size_t b = label.find_first_not_of('/');
  if (b == std::string_view::npos) return "root";
  const size_t e = label.find_last_not_of('/');
  return replaceUnsafe(label.substr(b, e - b + 1));
}

namespace {

std::optional<std::string_view> findSavedID(std::string_view output) {
  constexpr std::string_view kHead = "snapshot ";
  constexpr std::string_view kTail = " saved";
  for (size_t pos = output.find(kHead); pos != std::string_view::npos; pos = output.find(kHead, pos + 1)) {
    const size_t start = pos + kHead.size();
    size_t end = start;
    while (end < output.size() && isHex(output[end])) ++end;
    if (end - start >= 6 && output.substr(end).starts_with(kTail)) return output.substr(start, end - start);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> ParseSnapshotID(std::string_view output) {
  if (auto id = findSavedID(output)) return std::string(*id);
  return Fail("restic: no snapshot id in output: " + toolbox::quoteToolOutput(output));
}

Result<std::string> Restic::savedID(std::string_view output) const {
  if (auto id = findSavedID(output)) return std::string(*id);
  return Fail("restic: no snapshot id in output: " + toolbox::quoteToolOutput(scrub(output)));
}

Result<std::vector<std::string>> backupArgs(std::string_view path, const std::vector<std::string>& tags) {
  std::vector<std::string> args = {"backup", "--host", std::string(kAgentHost), std::string(path)};
  for (const auto& t : tags) {
    TAVRIN_TRY(checkTag(t));
    args.insert(args.end(), {"--tag", t});
  }
  return args;
}

Result<std::string> Restic::BackupDir(const Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& tags) const {
  TAVRIN_ASSIGN(const std::vector<std::string> args, backupArgs("/snap", tags));
  toolbox::TextResult res = execFlags(ctx, {}, {{dir, "/snap"}}, args);
  if (!res.ok()) return Fail(res.status.error());
  return savedID(res.text);
}

Status Restic::restoreTo(const Context& ctx, const std::string& id, const std::string& dir,
                         const std::vector<std::string>& include) const {
  TAVRIN_TRY(checkSnapshotID(id));
  std::vector<std::string> args = {"restore", id, "--target", "/out"};
  for (const auto& p : include) args.insert(args.end(), {"--include", p});
  return execFlags(ctx, {}, {{dir, "/out"}}, args).status;
}

Result<std::string> Restic::backupVolumes(const Context& ctx, const std::vector<FileVolume>& volumes,
                                          const std::vector<std::string>& tags) const {
  if (volumes.empty()) return Fail("restic: no file sources to back up");
  MountSet mounts;
  for (const FileVolume& v : volumes) {
    TAVRIN_ASSIGN(std::string at, volumeMount(v, "/files/"));
    mounts[v.Source] = at + ":ro";
  }
  TAVRIN_ASSIGN(const std::vector<std::string> args, backupArgs("/files", tags));
  toolbox::TextResult res = execFlags(ctx, {}, mounts, args);
  if (!res.ok()) return Fail(res.status.error());
  return savedID(res.text);
}

Status Restic::ensureProjectVolume(const Context& ctx, const FileVolume& v) const {
  auto run = [&](std::vector<std::string> args) {
    return docker(ctx, dockercli::Call{.Args = std::move(args), .Combined = true}, {});
  };
  if (run({"volume", "inspect", "-f", "{{.Name}}", v.Source}).Exit) return {};
  dockercli::Outcome made = run({"volume", "create", "--label", "com.docker.compose.project=" + v.Project, "--label",
                                 "com.docker.compose.volume=" + v.Label, v.Source});
  if (!made.Exit) return FailWrap(made.Exit.error(), "make the file volume " + Quote(v.Source));
  return {};
}

Status Restic::restoreVolumes(const Context& ctx, const std::string& id, const std::vector<FileVolume>& volumes) const {
  if (volumes.empty()) return Fail("restic: no file targets to restore");
  TAVRIN_TRY(checkSnapshotID(id));
  MountSet mounts;
  for (const FileVolume& v : volumes) {
    TAVRIN_ASSIGN(std::string at, volumeMount(v, "/out/files/"));
    mounts[v.Source] = at;
  }
  for (const FileVolume& v : volumes) {
    if (v.Project.empty() || v.Source.starts_with('/')) continue;
    // The name and label reach docker as values of their own; a name that
    // could read as a flag is refused.
    if (!safeElement(v.Source)) return Fail(fmt::format("file volume {} is not a volume name", Quote(v.Source)));
    TAVRIN_TRY(ensureProjectVolume(ctx, v));
  }
  return execFlags(ctx, {}, mounts, {"restore", id, "--target", "/out"}).status;
}

Status checkPairingID(std::string_view id) {
  if (!safeElement(id)) return Fail(fmt::format("pairing id {} is not a safe name", Quote(id)));
  return {};
}

Status checkStoreName(std::string_view name) {
  if (name.empty() || !safeElement(name)) return Fail(fmt::format("store name {} is not a safe name", Quote(name)));
  return {};
}

Status checkTag(std::string_view tag) {
  if (tag.empty() || !safeElement(tag)) return Fail(fmt::format("snapshot tag {} is not a safe tag", Quote(tag)));
  return {};
}

Status checkSnapshotID(std::string_view id) {
  if (id.empty() || id.front() == '-') return Fail(fmt::format("snapshot id {} is not valid", Quote(id)));
  return {};
}

}  // namespace tavrin::backup
