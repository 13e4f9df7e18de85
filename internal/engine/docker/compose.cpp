// The docker runners, the compose argument list, the installation's
// environment and its `.env` file, the registry login and the image check.
#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine.h"
#include "internal/sealedbox/sealedbox.h"
#include "internal/transport/client.h"
#include "valueenv/valueenv.h"

namespace tavrin::docker {

namespace {

// Tool output quoted in a runner's error keeps its last 4000 bytes.
constexpr size_t kDetailBytes = 4000;
constexpr std::string_view kRegistryPassword = "TAVRIN_REGISTRY_PASSWORD";

Error runError(const Error& cause, std::string_view detail, const detail::Redactor& red) {
  std::string text = detail::cutTailBytes(red(detail), kDetailBytes);
  return Error(fmt::format("{}: {}", cause.Text(), text), cause);
}

}  // namespace

std::string Engine::dockerBin() const { return DockerBin.empty() ? "docker" : DockerBin; }

namespace {

// Runs the client bound to the context; the agent's own environment is
// inherited and nothing is added to it.
Result<std::string> spawn(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                          bool combined, std::optional<std::string> input, const detail::Redactor& red) {
  proc::Spec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(bin);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.combined = combined;
  spec.stdin_data = std::move(input);
  proc::Output out;
  auto r = proc::Run(ctx, spec, &out);
  if (r) return TrimSpaceCopy(r->out);
  // Standard error says why; some tools only print to standard output.
  std::string detail = combined ? std::string() : TrimSpaceCopy(out.err);
  if (detail.empty()) detail = TrimSpaceCopy(out.out);
  return Fail(runError(r.error(), detail, red));
}

}  // namespace

Result<std::string> Engine::run(const Context& ctx, const std::vector<std::string>& args,
                                const detail::Redactor& red) const {
  return spawn(ctx, dockerBin(), args, false, std::nullopt, red);
}

Result<std::string> Engine::runCombined(const Context& ctx, const std::vector<std::string>& args,
                                        const detail::Redactor& red) const {
  return spawn(ctx, dockerBin(), args, true, std::nullopt, red);
}

Status Engine::runStdin(const Context& ctx, const std::string& input, const std::vector<std::string>& args,
                        const detail::Redactor& red) const {
  TAVRIN_TRY(spawn(ctx, dockerBin(), args, false, input, red));
  return {};
}

Result<std::vector<std::string>> Engine::composeArgs(const revision::Revision& rev, const std::string& dir,
                                                     const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"compose", "-p", Project(rev.InstallationID)};
  if (rev.AIEnabled()) {
    args.insert(args.end(), {"--profile", "ai"});
  }
  args.insert(args.end(), {"--env-file", fs::Join(dir, kEnvFile), "-f", fs::Join(dir, "compose.yaml")});
  for (const auto& name : rev.ExternalServices()) {
    TAVRIN_TRY(detail::checkDockerName("external service name", name));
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

Result<std::string> Engine::compose(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                    const std::vector<std::string>& extra, const detail::Redactor& red) const {
  TAVRIN_ASSIGN(auto args, composeArgs(rev, dir, extra));
  return run(ctx, args, red);
}

Result<std::string> Engine::composeCombined(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                            const std::vector<std::string>& extra, const detail::Redactor& red) const {
  TAVRIN_ASSIGN(auto args, composeArgs(rev, dir, extra));
  return runCombined(ctx, args, red);
}

Result<std::string> Engine::composeProjectOnly(const Context& ctx, const revision::Revision& rev,
                                               const std::vector<std::string>& extra,
                                               const detail::Redactor& red) const {
  std::vector<std::string> args = {"compose", "-p", Project(rev.InstallationID)};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(ctx, args, red);
}

Result<EnvTable> Engine::buildEnv(const revision::Revision& rev) const {
  EnvTable env;
  for (const auto& [key, raw] : rev.Values) {
    auto text = valueenv::ScalarJSON(raw.Text);
    if (!text) continue;  // null, lists and objects add nothing
    for (auto& [name, value] : valueenv::Assignments(rev.ValueEnv, key, *text)) env[name] = std::move(value);
  }
  if (rev.SecretsRef && !rev.SecretsRef->Sealed.empty()) {
    if (EncKey.empty()) return Fail("revision carries sealed secrets but agent has no encryption key");
    auto secrets = sealedbox::Unseal(rev.SecretsRef->Sealed, EncKey);
    if (!secrets) return FailWrap(secrets.error(), "unseal secrets");
    for (const auto& [key, secret] : *secrets) {
      // Certificates go to the edge proxy, never into the environment.
      if (revision::IsTLSSecretKey(key)) continue;
      for (auto& [name, value] : valueenv::Assignments(rev.ValueEnv, key, secret)) env[name] = std::move(value);
    }
  }
  if (!env.contains("PUBLIC_API_BASE_URL")) {
    std::string url = publicAPIBaseURL(rev);
    if (!url.empty()) env["PUBLIC_API_BASE_URL"] = url;
  }
  if (auto it = env.find("PUBLIC_API_BASE_URL"); it != env.end() && !it->second.empty()) {
    for (auto& [name, value] : valueenv::Derived(std::string(it->second))) env[name] = std::move(value);
  }
  return env;
}

std::string Engine::publicAPIBaseURL(const revision::Revision& rev) const {
  auto gw = rev.Gateway();
  if (!gw || gw->Host.empty()) return rev.PublicBaseURL;
  std::string tls = acmeDowngraded(gw->TLS) ? std::string("NONE") : gw->TLS;
  return valueenv::Origin(tls, gw->Host);
}

detail::Redactor Engine::redactorFor(const revision::Revision& rev) const {
  if (!rev.SecretsRef || rev.SecretsRef->Sealed.empty() || EncKey.empty()) return detail::Redactor();
  auto secrets = sealedbox::Unseal(rev.SecretsRef->Sealed, EncKey);
  if (!secrets) return detail::Redactor();
  std::vector<std::string> values;
  values.reserve(secrets->size());
  for (const auto& [key, value] : *secrets) values.push_back(value);
  return detail::Redactor(values);
}

namespace detail {

Result<std::string> renderEnvFile(const EnvTable& env) {
  std::string text;
  for (const auto& [name, value] : env) {  // std::map: ascending byte order
    if (name.empty() || name.find('=') != std::string::npos || name.find('\n') != std::string::npos ||
        value.find('\n') != std::string::npos) {
      return Fail(fmt::format("environment entry {} not representable in env file", Quote(name)));
    }
    text += name;
    text += '=';
    text += value;
    text += '\n';
  }
  return text;
}

Status writeEnvFile(const std::string& path, const EnvTable& env) {
  TAVRIN_ASSIGN(auto text, renderEnvFile(env));
  return fs::WriteFile(path, text, 0600);
}

}  // namespace detail

Status Engine::registryLogin(const Context& ctx, const revision::Revision& rev, const EnvTable& env,
                             const detail::Redactor& red) const {
  if (!rev.HasRegistryAuth()) return {};
  const std::string& registry = rev.RegistryAuth->Registry;
  const std::string& user = rev.RegistryAuth->Username;
  TAVRIN_TRY(detail::checkArgValue("registry host", registry));
  auto it = env.find(std::string(kRegistryPassword));
  if (it == env.end() || it->second.empty()) {
    emit(rev, engine::Phase::Error, "", engine::Level::Error, "registry login required but sealed secrets carry no TAVRIN_REGISTRY_PASSWORD",
         red);
    return Fail(fmt::format("registry login failed for {}: missing sealed {}", registry, kRegistryPassword));
  }
  emit(rev, engine::Phase::Pull, "", engine::Level::Info, fmt::format("authenticating to {} as {}", registry, user), red);
  // The password goes to the client's standard input only.
  auto st = runStdin(ctx, it->second, {"login", registry, "-u", user, "--password-stdin"}, red);
  if (!st) {
    emit(rev, engine::Phase::Error, "", engine::Level::Error, "registry login failed for " + registry, red);
    return Fail(Error(fmt::format("registry login failed for {}: {}", registry, st.error().Text()), st.error()));
  }
  return {};
}

Status Engine::RegistryLogin(const Context& ctx, const revision::Revision& rev) {
  if (!rev.HasRegistryAuth()) return {};
  TAVRIN_ASSIGN(auto env, buildEnv(rev));
  return registryLogin(ctx, rev, env, redactorFor(rev));
}

Status Engine::PullImage(const Context& ctx, const std::string& image) {
  TAVRIN_TRY(detail::checkArgValue("image reference", image));
  TAVRIN_TRY(run(ctx, {"manifest", "inspect", image}, detail::Redactor()));
  return {};
}

namespace {

class clientFetcher final : public BundleFetcher {
 public:
  explicit clientFetcher(const transport::Client& c) : c_(c) {}
  Result<Bytes> GetBundleZip(const Context& ctx, std::string_view app, std::string_view version) override {
    return c_.GetBundleZip(ctx, app, version);
  }

 private:
  const transport::Client& c_;
};

}  // namespace

std::shared_ptr<BundleFetcher> FetcherFromClient(const transport::Client& client) {
  return std::make_shared<clientFetcher>(client);
}

}  // namespace tavrin::docker
