#include "internal/engine/k8s/engine.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/k8sapi/builders.h"
#include "internal/sealedbox/sealedbox.h"
#include "valueenv/valueenv.h"

namespace tavrin::k8s {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultPollInterval = 5s;

// A revision's app, version and installation id become directory names:
// each must be one path element, so that nothing outside the engine's roots
// is staged over, removed or written.
Status checkPathElement(std::string_view what, std::string_view value) {
  if (!fs::IsSinglePathElement(value)) {
    return Fail(fmt::format("invalid {} {}: must be a single path element", what, Quote(value)));
  }
  return {};
}

}  // namespace

Engine::Engine(Options opts) : opts_(std::move(opts)) {}

Engine::~Engine() = default;

NowFunc Engine::now() const { return opts_.Now ? opts_.Now : NowFunc(SystemNow); }

Result<const k8sapi::Client*> Engine::api(std::string_view op) const {
  if (!opts_.API) return Fail(fmt::format("{}: no cluster client", op));
  return opts_.API.get();
}

bool Engine::pause(const Context& ctx, Duration d) const { return opts_.Sleep ? opts_.Sleep(ctx, d) : ctx.Sleep(d); }

Duration Engine::pollInterval() const {
  return opts_.PollInterval > Duration::zero() ? opts_.PollInterval : kDefaultPollInterval;
}

// ---- Directories and the applied marker ----

std::string Engine::BundleDir(const revision::Revision& rev) const {
  return fs::Join({opts_.BundleRoot, rev.App, rev.Version});
}

std::string Engine::InstallDir(const revision::Revision& rev) const {
  return engine::InstallDirUnder(opts_.StateDir, rev.InstallationID);
}

std::vector<std::string> Engine::KnownInstallations() const { return engine::KnownInstallationsUnder(opts_.StateDir); }

bool Engine::HasApplied(const revision::Revision& rev) const {
  if (!checkPathElement("installation id", rev.InstallationID)) return false;
  return fs::IsRegular(fs::Join(InstallDir(rev), kAppliedFile));
}

Status Engine::markApplied(const revision::Revision& rev) const {
  TAVRIN_TRY(checkPathElement("installation id", rev.InstallationID));
  const std::string dir = InstallDir(rev);
  TAVRIN_TRY(fs::MkdirAll(dir, 0700));
  return fs::WriteFileAtomic(fs::Join(dir, kAppliedFile), rev.RevisionID, 0600);
}

// ---- Images ----

Status Engine::PullImage(const Context&, const std::string&) { return {}; }

Status Engine::RegistryLogin(const Context&, const revision::Revision&) { return {}; }

// ---- Bundle staging ----

std::string Engine::pinnedDigest(const revision::Revision& rev) {
  return rev.Package.K8s ? rev.Package.K8s->Digest : std::string();
}

Result<std::pair<std::string, bundle::Manifest>> Engine::stage(const Context& ctx,
                                                               const revision::Revision& rev) const {
  TAVRIN_TRY(checkPathElement("app", rev.App));
  TAVRIN_TRY(checkPathElement("version", rev.Version));
  const std::string dir = BundleDir(rev);
  const std::string pin = pinnedDigest(rev);
  if (auto m = bundle::VerifyDir(dir, opts_.ReleasePub); m && (pin.empty() || bundle::Digest(m->Files) == pin)) {
    return std::pair{dir, std::move(*m)};
  }
  if (!opts_.Fetch) return Fail(fmt::format("stage bundle {}@{}: no fetcher configured", rev.App, rev.Version));
  // The directory is shared with the operator and may serve a running
  // installation: the new tree is made and checked beside it and only then
  // takes its place, so a failed download or extraction leaves it as it was.
  auto zip = opts_.Fetch->GetBundleZip(ctx, rev.App, rev.Version);
  if (!zip) return FailWrap(zip.error(), fmt::format("download bundle {}@{}", rev.App, rev.Version));
  static std::atomic<uint64_t> stagingSeq{0};
  const std::string beside =
      fs::Join(fs::Dir(dir), fmt::format(".staging-{}-{}-{}", rev.Version, ::getpid(), stagingSeq.fetch_add(1)));
  auto m = bundle::ExtractZip(*zip, beside, opts_.ReleasePub);
  if (!m) return FailWrap(m.error(), fmt::format("bundle {}@{} rejected", rev.App, rev.Version));
  // The revision is signed and its pin names the content to run: other
  // content, signed or not, is not put where the operator would deploy it.
  if (const std::string served = bundle::Digest(m->Files); !pin.empty() && served != pin) {
    Discard(fs::RemoveAll(beside), "a rejected tree beside the bundle is never read");
    return Fail(fmt::format("bundle {}@{} content does not match the digest the revision pins: want {}, served {}",
                            rev.App, rev.Version, pin, served));
  }
  if (auto st = fs::ReplaceDir(beside, dir); !st) {
    Discard(fs::RemoveAll(beside), "a tree that did not take the bundle's place is never read");
    return FailWrap(st.error(), fmt::format("stage bundle {}@{}", rev.App, rev.Version));
  }
  return std::pair{dir, std::move(*m)};
}

Result<std::string> Engine::StageBundle(const Context& ctx, const revision::Revision& rev) {
  TAVRIN_ASSIGN(auto staged, stage(ctx, rev));
  return std::move(staged.first);
}

// ---- The environment ----

std::string Engine::publicBaseURL(const revision::Revision& rev) {
  if (auto gw = rev.Gateway(); gw && !gw->Host.empty()) return valueenv::Origin(gw->TLS, gw->Host);
  return rev.PublicBaseURL;
}

Status Engine::addSecretEnv(const revision::Revision& rev, const valueenv::Mapping& mapping, EnvTable& env) const {
  if (!rev.SecretsRef || rev.SecretsRef->Sealed.empty()) return {};
  if (opts_.EncKey.empty()) return Fail("revision carries sealed secrets but agent has no encryption key");
  auto secrets = sealedbox::Unseal(rev.SecretsRef->Sealed, opts_.EncKey);
  if (!secrets) return FailWrap(secrets.error(), "unseal secrets");
  for (const auto& [name, value] : *secrets) {
    // Certificates become TLS Secrets, the registry password the pull Secret.
    if (revision::IsTLSSecretKey(name) || name == kRegistryPasswordSecret) continue;
    for (auto& [k, v] : valueenv::Assignments(mapping, name, value)) env[k] = std::move(v);
  }
  return {};
}

Result<EnvTable> Engine::Env(const revision::Revision& rev) {
  EnvTable env;
  for (const auto& [key, raw] : rev.Values) {
    if (key == kStandbyValue) continue;
    auto text = valueenv::ScalarJSON(raw.Text);
    if (!text) continue;  // lists, maps and null give nothing
    for (auto& [k, v] : valueenv::Assignments(rev.ValueEnv, key, *text)) env[k] = std::move(v);
  }
  TAVRIN_TRY(addSecretEnv(rev, rev.ValueEnv, env));
  if (!env.contains("PUBLIC_API_BASE_URL")) {
    if (std::string url = publicBaseURL(rev); !url.empty()) env["PUBLIC_API_BASE_URL"] = std::move(url);
  }
  if (auto it = env.find("PUBLIC_API_BASE_URL"); it != env.end() && !it->second.empty()) {
    for (auto& [k, v] : valueenv::Derived(std::string(it->second))) env[k] = std::move(v);
  }
  return env;
}

// ---- The cluster ----

Result<std::string> Engine::namespaceFor(const Context& ctx, const revision::Revision& rev) const {
  const std::string name = InstallationName(rev);
  TAVRIN_ASSIGN(const k8sapi::Client* api, api(fmt::format("resolve namespace for {}", name)));
  auto body = api->Get(ctx, k8sapi::kInstallationsPath, name);
  if (!body) {
    if (!Is(body.error(), k8sapi::ErrNotFound)) {
      return FailWrap(body.error(), fmt::format("resolve namespace for {}", name));
    }
    return rev.Namespace.empty() ? DefaultNamespace(rev) : rev.Namespace;
  }
  std::string ns;
  try {
    const nlohmann::json doc = jsonrec::Parse(*body);
    if (!doc.is_object()) throw jsonrec::DecodeError(fmt::format("expected object, got {}", doc.type_name()));
    nlohmann::json spec;
    if (auto it = doc.find("spec"); it != doc.end()) spec = *it;
    if (!spec.is_null() && !spec.is_object()) {
      throw jsonrec::DecodeError(fmt::format("spec: expected object, got {}", spec.type_name()));
    }
    if (spec.is_object()) jsonrec::Get(spec, "namespace", ns, jsonrec::Style{});
  } catch (const std::exception& e) {
    return FailWrap(Error(jsonrec::ErrorText(e)), fmt::format("decode installation {}", name));
  }
  // An Installation without a namespace runs in one of its own name.
  return ns.empty() ? name : ns;
}

Status Engine::waitGone(const Context& ctx, std::string_view collection, std::string_view name) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api(fmt::format("wait for {} to go", name)));
  TAVRIN_ASSIGN(bool gone, PollUntil(
                               ctx, pollInterval(), kGoneTimeout,
                               [&] {
                                 auto got = api->Get(ctx, collection, name);
                                 // Another failure is no answer: keep looking.
                                 return !got && Is(got.error(), k8sapi::ErrNotFound);
                               },
                               now(), opts_.Sleep));
  if (!gone) return Fail(fmt::format("{} is still there after {}", name, FormatDuration(kGoneTimeout)));
  return {};
}

Status Engine::deleteAndWait(const Context& ctx, std::string_view collection, std::string_view name) const {
  TAVRIN_ASSIGN(const k8sapi::Client* api, api(fmt::format("delete {}", name)));
  TAVRIN_TRY(api->Delete(ctx, collection, name));
  return waitGone(ctx, collection, name);
}

}  // namespace tavrin::k8s
