// The session of an operation on a revision (its docker client, scrubber
// and progress events), the compose argument list, the installation's
// environment and its `.env` file, the registry login and the image check.
#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"
#include "valueenv/valueenv.h"

namespace tavrin::docker {

namespace {

// Tool output quoted in a runner's error keeps its last 4000 bytes.
constexpr size_t kDetailBytes = 4000;
constexpr size_t kMaxMessageBytes = 2000;
constexpr size_t kTailLines = 40;

}  // namespace

namespace detail {

dockercli::Runner composeRunner(const std::string& dockerBin, Redactor red) {
  return dockercli::Runner(dockercli::Options{
      .Bin = dockerBin,
      .Shape = {.Cut = dockercli::Quote::Tail,
                .Limit = kDetailBytes,
                // Standard error says why; some tools only print to standard output.
                .From = dockercli::Detail::ErrElseOut,
                .Redact = [red = std::move(red)](std::string_view text) { return red(text); }},
  });
}

Session::Session(const Options& opts, const revision::Revision& rev, engine::Secrets secrets)
    : rev_(rev),
      secrets_(std::move(secrets)),
      red_(secrets_.RedactValues()),
      docker_(composeRunner(opts.DockerBin, red_)),
      progress_(opts.Progress.get()) {}

Session::Session(const Options& opts, const revision::Revision& rev, Redactor red)
    : rev_(rev), red_(std::move(red)), docker_(composeRunner(opts.DockerBin, red_)), progress_(opts.Progress.get()) {}

Result<std::string> Session::run(const Context& ctx, const std::vector<std::string>& args) const {
  return docker_.Run(ctx, dockercli::Call{.Args = args});
}

Result<std::string> Session::runCombined(const Context& ctx, const std::vector<std::string>& args) const {
  return docker_.Run(ctx, dockercli::Call{.Args = args, .Combined = true});
}

Status Session::runStdin(const Context& ctx, const std::string& input, const std::vector<std::string>& args) const {
  TAVRIN_TRY(docker_.Run(ctx, dockercli::Call{.Args = args, .Stdin = input}));
  return {};
}

Result<std::string> Session::compose(const Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& extra) const {
  TAVRIN_ASSIGN(auto args, composeArgs(rev_, dir, extra));
  return run(ctx, args);
}

Result<std::string> Session::composeCombined(const Context& ctx, const std::string& dir,
                                             const std::vector<std::string>& extra) const {
  TAVRIN_ASSIGN(auto args, composeArgs(rev_, dir, extra));
  return runCombined(ctx, args);
}

Result<std::string> Session::composeProjectOnly(const Context& ctx, const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"compose", "-p", Project(rev_.InstallationID)};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(ctx, args);
}

void Session::emit(engine::Phase phase, std::string_view service, engine::Level level, std::string_view message) const {
  if (progress_ == nullptr) return;
  std::string text = cutHeadBytes(red_(message), kMaxMessageBytes);
  progress_->Emit(rev_.InstallationID, phase, std::string(service), level, text);
}

void Session::emitTail(engine::Phase phase, engine::Level level, std::string_view output) const {
  if (progress_ == nullptr) return;
  // Scrub the whole output first: a secret may span lines.
  for (const auto& line : tailLines(red_(output), kTailLines)) emit(phase, "", level, line);
}

Result<std::vector<std::string>> composeArgs(const revision::Revision& rev, const std::string& dir,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"compose", "-p", Project(rev.InstallationID)};
  if (rev.AIEnabled()) {
    args.insert(args.end(), {"--profile", "ai"});
  }
  args.insert(args.end(), {"--env-file", fs::Join(dir, kEnvFile), "-f", fs::Join(dir, "compose.yaml")});
  for (const auto& name : rev.ExternalServices()) {
    TAVRIN_TRY(dockercli::CheckName("external service name", name));
    std::string base = "byo-" + name + ".yaml";
    std::string path = fs::Join(dir, base);
    if (!fs::Exists(path)) {
      return Fail(fmt::format("bundle {}@{} declares no external support for {} ({} missing)", rev.App, rev.Version,
                              Quote(name), base));
    }
    args.insert(args.end(), {"-f", path});
  }
  std::string overlay = fs::Join(dir, kNetworkOverlayFile);
  if (fs::Exists(overlay)) args.insert(args.end(), {"-f", overlay});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

namespace {

// A value as compose must read it back. Unquoted, compose drops blanks at
// either end and a " #" comment, gives a leading quote its quoting meaning
// (swallowing the lines up to the closing one) and expands "$": a secret
// like "pa$s" would reach the container as "pa". Such values are quoted:
// single quotes keep everything literally; a value holding a single quote
// goes in double quotes, where "\", "\"" and "$$" stand for themselves.
std::string envFileValue(const std::string& value) {
  constexpr std::string_view blanks = " \t\r\v\f";
  const bool plain = value.find_first_of("$#'\"\\") == std::string::npos &&
                     (value.empty() || (blanks.find(value.front()) == std::string_view::npos &&
                                        blanks.find(value.back()) == std::string_view::npos));
  if (plain) return value;
  if (value.find('\'') == std::string::npos) return "'" + value + "'";
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::string> renderEnvFile(const EnvTable& env) {
  std::string text;
  for (const auto& [name, value] : env) {  // std::map: ascending byte order
    if (name.empty() || name.find('=') != std::string::npos || name.find('\n') != std::string::npos ||
        value.find('\n') != std::string::npos) {
      return Fail(fmt::format("environment entry {} not representable in env file", Quote(name)));
    }
    text += name;
    text += '=';
    text += envFileValue(value);
    text += '\n';
  }
  return text;
}

Status writeEnvFile(const std::string& path, const EnvTable& env) {
  TAVRIN_ASSIGN(auto text, renderEnvFile(env));
  // It holds unsealed secrets: a fresh temporary file renamed into place, so
  // that a link planted at the name is replaced rather than written through
  // and compose never reads half a file.
  return fs::WriteFileAtomic(path, text, 0600);
}

}  // namespace detail

detail::Session Engine::session(const revision::Revision& rev) const {
  return detail::Session(opts_, rev, engine::Secrets::Open(rev, opts_.EncKey));
}

Result<EnvTable> Engine::Env(const revision::Revision& rev) {
  return buildEnv(rev, engine::Secrets::Open(rev, opts_.EncKey));
}

Result<EnvTable> Engine::buildEnv(const revision::Revision& rev, const engine::Secrets& secrets) const {
  // The registry login reads its password from the environment.
  return engine::BuildEnv(rev, secrets, {.RegistryPasswordInEnv = true, .PublicBaseURL = publicAPIBaseURL(rev)});
}

std::string Engine::publicAPIBaseURL(const revision::Revision& rev) const {
  auto gw = rev.Gateway();
  if (!gw || gw->Host.empty()) return rev.PublicBaseURL;
  std::string tls = detail::acmeDowngraded(opts_.Edge.get(), gw->TLS) ? std::string("NONE") : gw->TLS;
  return valueenv::Origin(tls, gw->Host);
}

Status Engine::registryLogin(const Context& ctx, const detail::Session& s, const EnvTable& env) const {
  const revision::Revision& rev = s.rev();
  if (!rev.HasRegistryAuth()) return {};
  const std::string& registry = rev.RegistryAuth->Registry;
  const std::string& user = rev.RegistryAuth->Username;
  TAVRIN_TRY(detail::checkArgValue("registry host", registry));
  auto it = env.find(std::string(engine::kRegistryPasswordSecret));
  if (it == env.end() || it->second.empty()) {
    s.emit(engine::Phase::Error, "", engine::Level::Error,
           "registry login required but sealed secrets carry no TAVRIN_REGISTRY_PASSWORD");
    return Fail(
        fmt::format("registry login failed for {}: missing sealed {}", registry, engine::kRegistryPasswordSecret));
  }
  s.emit(engine::Phase::Pull, "", engine::Level::Info, fmt::format("authenticating to {} as {}", registry, user));
  // The password goes to the client's standard input only.
  auto st = s.runStdin(ctx, it->second, {"login", registry, "-u", user, "--password-stdin"});
  if (!st) {
    s.emit(engine::Phase::Error, "", engine::Level::Error, "registry login failed for " + registry);
    return Fail(Error(fmt::format("registry login failed for {}: {}", registry, st.error().Text()), st.error()));
  }
  return {};
}

Status Engine::RegistryLogin(const Context& ctx, const revision::Revision& rev) {
  if (!rev.HasRegistryAuth()) return {};
  const detail::Session s = session(rev);
  TAVRIN_ASSIGN(auto env, buildEnv(rev, s.secrets()));
  return registryLogin(ctx, s, env);
}

Status Engine::PullImage(const Context& ctx, const std::string& image) {
  TAVRIN_TRY(detail::checkArgValue("image reference", image));
  TAVRIN_TRY(docker_.Run(ctx, dockercli::Call{.Args = {"manifest", "inspect", image}}));
  return {};
}

}  // namespace tavrin::docker
