// Apply and its three bodies (up, suspend, remove), bundle staging with the
// digest pin, the applied record and the directory layout.
#include "internal/engine/docker/engine.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bundle/bundle.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/telemetry/telemetry.h"

namespace tavrin::docker {

std::string Project(std::string_view installationID) {
  std::string id;
  for (char c : installationID) {
    if (c != '-') id += c;
  }
  if (id.size() > 8) id.resize(8);
  return "tavrin-" + AsciiLower(id);
}

namespace detail {

namespace {

// The installation id names a directory and, through the project name,
// every container, network and volume of the installation.
Status checkInstallation(const revision::Revision& rev) {
  TAVRIN_TRY(detail::checkPathName("installation id", rev.InstallationID));
  std::string project = Project(rev.InstallationID);
  for (char c : project) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return Fail(
          fmt::format("invalid installation id {}: project name {} may hold only lower-case letters, digits, "
                      "\"_\" and \"-\"",
                      Quote(rev.InstallationID), Quote(project)));
    }
  }
  return {};
}

}  // namespace

// Up and standby need the version's directory; suspend and remove get by
// without one.
Status checkRevision(const revision::Revision& rev, bool needVersion) {
  TAVRIN_TRY(checkInstallation(rev));
  if (needVersion || !rev.Version.empty()) TAVRIN_TRY(detail::checkPathName("bundle version", rev.Version));
  return {};
}

bool pinnedContent(const bundle::Manifest* manifest, const revision::Revision& rev) {
  std::string pin = rev.BundleDigest();
  if (pin.empty()) return true;
  if (manifest == nullptr) return false;
  return bundle::Digest(manifest->Files) == pin;
}

}  // namespace detail

std::string Engine::InstallDir(const revision::Revision& rev) const {
  return engine::InstallDirUnder(StateDir, rev.InstallationID);
}

std::string Engine::BundleDir(const revision::Revision& rev) const { return fs::Join(InstallDir(rev), rev.Version); }

std::vector<std::string> Engine::KnownInstallations() const { return engine::KnownInstallationsUnder(StateDir); }

bool Engine::HasApplied(const revision::Revision& rev) const {
  if (!detail::checkPathName("installation id", rev.InstallationID)) return false;
  return readApplied(rev).has_value();
}

void Engine::logWarn(std::string_view msg, std::initializer_list<log::Attr> attrs) const { Log.Warn(msg, attrs); }

engine::ApplyResult Engine::Apply(const Context& ctx, const revision::Revision& rev) {
  const bool removeOrSuspend = rev.Action == revision::kActionRemove || rev.Action == revision::kActionSuspend;
  if (auto st = detail::checkRevision(rev, !removeOrSuspend); !st) return {{}, st.error()};
  if (rev.Action == revision::kActionRemove) {
    auto st = remove(ctx, rev);
    return {{}, st ? std::nullopt : std::optional<Error>(st.error())};
  }
  if (rev.Action == revision::kActionSuspend) return suspend(ctx, rev);
  if (rev.Standby()) return upStandby(ctx, rev);
  return up(ctx, rev);
}

Result<std::pair<std::string, std::string>> Engine::readApplied(const revision::Revision& rev) const {
  TAVRIN_ASSIGN(auto text, fs::ReadFile(fs::Join(InstallDir(rev), kAppliedFile)));
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Fail("read applied record: not a JSON object");
  auto field = [&](const char* key) -> Result<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail(fmt::format("read applied record: {} is not a text", Quote(key)));
    return it->get<std::string>();
  };
  TAVRIN_ASSIGN(auto revision, field("revision"));
  TAVRIN_ASSIGN(auto hash, field("hash"));
  return std::pair{revision, hash};
}

Status Engine::writeApplied(const revision::Revision& rev) const {
  std::string dir = InstallDir(rev);
  TAVRIN_TRY(fs::MkdirAll(dir, 0700));
  nlohmann::ordered_json doc;
  doc["revision"] = rev.RevisionID;
  doc["hash"] = rev.Hash;
  return fs::WriteFile(fs::Join(dir, kAppliedFile), doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       0600);
}

Result<bundle::Manifest> Engine::fetchBundle(const Context& ctx, const revision::Revision& rev,
                                             const std::string& dir) const {
  TAVRIN_TRY(fs::RemoveAll(dir));
  if (!Fetch) {
    return Fail(fmt::format("download bundle {}@{}: no bundle fetcher configured", rev.App, rev.Version));
  }
  auto zip = Fetch->GetBundleZip(ctx, rev.App, rev.Version);
  if (!zip) return FailWrap(zip.error(), fmt::format("download bundle {}@{}", rev.App, rev.Version));
  auto m = bundle::ExtractZip(*zip, dir, ReleasePub);
  if (!m) return FailWrap(m.error(), fmt::format("bundle {}@{} rejected", rev.App, rev.Version));
  return m;
}

Result<bool> Engine::stageBundle(const Context& ctx, const revision::Revision& rev, const std::string& dir) const {
  if (auto m = bundle::VerifyDir(dir, ReleasePub); m && detail::pinnedContent(&*m, rev)) return false;
  TAVRIN_ASSIGN(const bundle::Manifest m, fetchBundle(ctx, rev, dir));
  if (detail::pinnedContent(&m, rev)) return true;
  // The directory stays; the next apply finds the pin unmet and fetches again.
  return Fail(fmt::format("bundle {}@{} content does not match the digest the revision pins: want {}, served {}",
                          rev.App, rev.Version, rev.BundleDigest(), bundle::Digest(m.Files)));
}

Result<std::string> Engine::StageBundle(const Context& ctx, const revision::Revision& rev) {
  TAVRIN_TRY(detail::checkRevision(rev, true));
  std::string dir = BundleDir(rev);
  if (bundle::VerifyDir(dir, ReleasePub)) return dir;
  TAVRIN_TRY(fetchBundle(ctx, rev, dir));
  return dir;
}

std::optional<Engine::Services> Engine::appliedAndReady(const Context& ctx, const revision::Revision& rev,
                                                        const std::string& dir, const detail::Redactor& red) const {
  auto applied = readApplied(rev);
  if (!applied || applied->second != rev.Hash) return std::nullopt;
  auto m = bundle::VerifyDir(dir, ReleasePub);
  if (!m || !detail::pinnedContent(&*m, rev)) return std::nullopt;
  auto services = ps(ctx, rev, dir, red);
  if (!services || services->empty()) return std::nullopt;
  for (const auto& s : *services) {
    if (!detail::healthReady(s.Health)) return std::nullopt;
  }
  return *services;
}

Status Engine::provisionExternal(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                 EnvTable& env, const detail::Redactor& red) const {
  if (rev.ExternalInfra.empty() || !Links) return {};
  emit(rev, engine::Phase::Provision, "", engine::Level::Info, "preparing existing infrastructure", red);
  // The project's containers and networks must exist for the provisioning
  // to reach them; nothing runs yet.
  if (auto out = composeCombined(ctx, rev, dir, {"create"}, red); !out) {
    return FailWrap(out.error(), "compose create (for external infrastructure)");
  }
  auto adds = Links->ProvisionExternal(ctx, Project(rev.InstallationID), rev.ExternalInfra, env);
  if (!adds) {
    Error err = detail::scrubError(adds.error(), red);
    emit(rev, engine::Phase::Error, "", engine::Level::Error, err.Text(), red);
    return Fail(err);
  }
  for (auto& [name, value] : *adds) env[name] = value;
  return detail::writeEnvFile(fs::Join(dir, kEnvFile), env);
}

engine::ApplyResult Engine::up(const Context& ctx, const revision::Revision& rev) {
  const std::string dir = BundleDir(rev);
  const auto red = redactorFor(rev);

  if (auto ready = appliedAndReady(ctx, rev, dir, red)) {
    auto st = applyEdge(ctx, rev, dir);
    return {std::move(*ready), st ? std::nullopt : std::optional<Error>(detail::scrubError(st.error(), red))};
  }

  auto fresh = stageBundle(ctx, rev, dir);
  if (!fresh) return {{}, fresh.error()};
  auto env = buildEnv(rev);
  if (!env) return {{}, env.error()};
  if (auto st = detail::writeEnvFile(fs::Join(dir, kEnvFile), *env); !st) return {{}, st.error()};
  if (auto st = prepareNetworks(ctx, rev, dir, red); !st) return {{}, st.error()};
  if (auto st = provisionExternal(ctx, rev, dir, *env, red); !st) return {{}, st.error()};
  if (auto st = registryLogin(ctx, rev, *env, red); !st) return {{}, st.error()};

  emit(rev, engine::Phase::Pull, "", engine::Level::Info, "pulling images and starting bundle", red);
  std::vector<std::string> args = {"up", "-d", "--remove-orphans"};
  if (*fresh) args.push_back("--force-recreate");

  auto upSpan = telemetry::StartChild(ctx, "compose.up");
  upSpan->SetAttr("app", rev.App);
  auto out = composeCombined(ctx, rev, dir, args, red);
  if (!out) {
    upSpan->SetError(out.error());
    upSpan->End();
    telemetry::RecordImagePull(Meter.get(), "error");
    emit(rev, engine::Phase::Error, "", engine::Level::Error, "compose up failed", red);
    emitTail(rev, engine::Phase::Error, engine::Level::Error, out.error().Text(), red);
    return {{}, Wrap(out.error(), "compose up")};
  }
  upSpan->End();
  telemetry::RecordImagePull(Meter.get(), "ok");
  emitTail(rev, engine::Phase::Pull, engine::Level::Info, *out, red);
  emit(rev, engine::Phase::Start, "", engine::Level::Info, "containers created and started", red);

  auto waitSpan = telemetry::StartChild(ctx, "health.wait");
  auto waited = waitHealthy(ctx, rev, dir, red);
  if (waited.Err) {
    waitSpan->SetError(*waited.Err);
    waitSpan->End();
    emit(rev, engine::Phase::Error, "", engine::Level::Error, "services did not become healthy: " + waited.Err->Text(), red);
    return waited;
  }
  waitSpan->End();

  if (auto st = applyEdge(ctx, rev, dir); !st) {
    Error err = detail::scrubError(st.error(), red);
    emit(rev, engine::Phase::Error, "", engine::Level::Error, "edge routing failed: " + err.Text(), red);
    return {std::move(waited.Services), err};
  }
  if (auto st = writeApplied(rev); !st) return {std::move(waited.Services), st.error()};
  emit(rev, engine::Phase::Ready, "", engine::Level::Info, "all services healthy", red);
  return {std::move(waited.Services), std::nullopt};
}

engine::ApplyResult Engine::suspend(const Context& ctx, const revision::Revision& rev) {
  removeEdge(ctx, rev);
  const std::string dir = BundleDir(rev);
  const auto red = redactorFor(rev);
  if (!bundle::VerifyDir(dir, ReleasePub)) {
    // Nothing trustworthy to read the project from: address it by name.
    if (auto out = composeProjectOnly(ctx, rev, {"stop"}, red); !out) return {{}, Wrap(out.error(), "compose stop")};
    (void)writeApplied(rev);
    return {{}, std::nullopt};
  }
  if (auto out = compose(ctx, rev, dir, {"stop"}, red); !out) return {{}, Wrap(out.error(), "compose stop")};
  if (auto st = writeApplied(rev); !st) return {{}, st.error()};
  auto services = ps(ctx, rev, dir, red);
  if (!services) return {{}, services.error()};
  return {std::move(*services), std::nullopt};
}

void Engine::removeExternal(const Context& ctx, const revision::Revision& rev) const {
  if (!Links || rev.ExternalInfra.empty()) return;
  auto env = buildEnv(rev);
  if (!env) {
    logWarn("external credentials left enabled: no env",
            {{"installation", rev.InstallationID}, {"error", env.error()}});
    return;
  }
  Links->DeprovisionExternal(ctx, Project(rev.InstallationID), rev.ExternalInfra, *env, rev.RemoveData);
}

Status Engine::remove(const Context& ctx, const revision::Revision& rev) {
  const auto red = redactorFor(rev);
  removeLinks(ctx, rev);
  removeExternal(ctx, rev);
  removeEdge(ctx, rev);

  std::vector<std::string> args = {"down"};
  if (rev.RemoveData) args.push_back("-v");
  const std::string dir = BundleDir(rev);
  Result<std::string> down;
  if (rev.Version.empty() || !bundle::VerifyDir(dir, ReleasePub)) {
    down = composeProjectOnly(ctx, rev, args, red);
  } else {
    down = compose(ctx, rev, dir, args, red);
    if (!down) {
      logWarn("compose down from the bundle failed; retrying by project name", {{"error", down.error()}});
      down = composeProjectOnly(ctx, rev, args, red);
    }
  }
  if (!down) return FailWrap(down.error(), "compose down");
  if (Links && !rev.ExternalInfra.empty()) Links->ReleasePeers(ctx, rev.ExternalInfra);
  return fs::RemoveAll(InstallDir(rev));
}

}  // namespace tavrin::docker
