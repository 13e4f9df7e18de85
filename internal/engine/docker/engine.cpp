// Apply and its three bodies (up, suspend, remove), bundle staging with the
// digest pin, the applied record and the directory layout.
#include "internal/engine/docker/engine.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundle/bundle.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"
#include "internal/engine/promoted.h"
#include "internal/telemetry/telemetry.h"

namespace tavrin::docker {

namespace detail {

namespace {

// Far more than a revision id and hash take; a larger file is not one the
// engine wrote.
constexpr size_t kMaxAppliedBytes = size_t{1} << 20;

// The installation id names a directory and, through the project name,
// every container, network and volume of the installation.
Status checkInstallation(const revision::Revision& rev) {
  // The id must first pass as a path name. After that, each byte of the derived project name must
  // be a lower-case letter, a digit, "_" or "-"; an id that passes the path check but leads to any
  // other byte is still refused.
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
  // A version is checked whenever one is given, even for suspend or remove, because `BundleDir`
  // joins it under the installation directory.
  if (needVersion || !rev.Version.empty()) TAVRIN_TRY(detail::checkPathName("bundle version", rev.Version));
  return {};
}

// An empty pin accepts anything, including a missing manifest. With a pin, a null manifest fails;
// otherwise the digest of the manifest's file list must equal the pin.
bool pinnedContent(const bundle::Manifest* manifest, const revision::Revision& rev) {
  std::string pin = rev.BundleDigest();
  if (pin.empty()) return true;
  if (manifest == nullptr) return false;
  return bundle::Digest(manifest->Files) == pin;
}

// Returns the pair (revision id, hash). A missing or null field reads as an empty string, while a
// field of any other non-text type fails the read.
Result<std::pair<std::string, std::string>> readApplied(const std::string& installDir) {
  // A link there is followed only while it stays in the installation's
  // directory.
  TAVRIN_ASSIGN(auto text, fs::ReadFileInside(installDir, kAppliedFile, kMaxAppliedBytes));
  auto parsed = jsonrec::TryParse(text);
  if (!parsed) return FailWrap(parsed.error(), "read applied record");
  const nlohmann::json& doc = *parsed;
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

// `MkdirAll` comes first because suspend can write the record before any up has created the
// directory. The `replace` handler substitutes bytes that are not valid UTF-8 instead of throwing,
// and the file is written atomically with mode 0600.
Status writeApplied(const std::string& installDir, const revision::Revision& rev) {
  TAVRIN_TRY(fs::MkdirAll(installDir, 0700));
  nlohmann::ordered_json doc;
  doc["revision"] = rev.RevisionID;
  doc["hash"] = rev.Hash;
  return fs::WriteFileAtomic(fs::Join(installDir, kAppliedFile),
                             doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

}  // namespace detail

// The engine's own runner has an empty Redactor and serves calls made outside any revision's
// session, such as `PullImage`.
Engine::Engine(Options opts)
    : opts_(std::move(opts)),
      docker_(detail::composeRunner(opts_.DockerBin, Redactor())),
      wiring_(std::make_unique<detail::EdgeWiring>(opts_)) {}

Engine::~Engine() = default;

std::string Engine::InstallDir(const revision::Revision& rev) const {
  return engine::InstallDirUnder(opts_.StateDir, rev.InstallationID);
}

std::string Engine::BundleDir(const revision::Revision& rev) const { return fs::Join(InstallDir(rev), rev.Version); }

std::vector<std::string> Engine::KnownInstallations() const { return engine::KnownInstallationsUnder(opts_.StateDir); }

// The id is checked before it is used to form a path. HasApplied is true only if the record exists
// and parses.
bool Engine::HasApplied(const revision::Revision& rev) const {
  if (!detail::checkPathName("installation id", rev.InstallationID)) return false;
  return detail::readApplied(InstallDir(rev)).has_value();
}

// Remove and suspend skip the version requirement. Remove reports no services, only an error if
// one occurred. Up and standby need a version that passes `checkPathName`.
engine::ApplyResult Engine::Apply(const Context& ctx, const revision::Revision& rev) {
  const bool removeOrSuspend = rev.Action == revision::kActionRemove || rev.Action == revision::kActionSuspend;
  if (auto st = detail::checkRevision(rev, !removeOrSuspend); !st) return {{}, st.error()};
  const detail::Session s = session(rev);
  if (rev.Action == revision::kActionRemove) {
    auto st = remove(ctx, s);
    return {{}, st ? std::nullopt : std::optional<Error>(st.error())};
  }
  if (rev.Action == revision::kActionSuspend) return suspend(ctx, s);
  // The standby revision that a promote ran on stays listed after it: applied
  // again, it must not fence the app tier that the promote started.
  auto standby = engine::AppliesAsStandby(opts_.StateDir, rev);
  if (!standby) return {{}, standby.error()};
  if (*standby) return upStandby(ctx, s);
  return up(ctx, s);
}

// The directory is removed first so that extraction starts from empty. `ExtractZip` verifies the
// bundle against `ReleasePub`, and a rejection is wrapped with the bundle's app@version.
Result<bundle::Manifest> Engine::fetchBundle(const Context& ctx, const revision::Revision& rev,
                                             const std::string& dir) const {
  TAVRIN_TRY(fs::RemoveAll(dir));
  if (!opts_.Fetch) {
    return Fail(fmt::format("download bundle {}@{}: no bundle fetcher configured", rev.App, rev.Version));
  }
  auto zip = opts_.Fetch->GetBundleZip(ctx, rev.App, rev.Version);
  if (!zip) return FailWrap(zip.error(), fmt::format("download bundle {}@{}", rev.App, rev.Version));
  auto m = bundle::ExtractZip(*zip, dir, opts_.ReleasePub);
  if (!m) return FailWrap(m.error(), fmt::format("bundle {}@{} rejected", rev.App, rev.Version));
  return m;
}

// Returns false when the bundle already on disk verifies and meets the pin, and true after a fresh
// fetch. `up` uses true to add `--force-recreate`.
Result<bool> Engine::stageBundle(const Context& ctx, const revision::Revision& rev, const std::string& dir) const {
  if (auto m = bundle::VerifyDir(dir, opts_.ReleasePub); m && detail::pinnedContent(&*m, rev)) return false;
  TAVRIN_ASSIGN(const bundle::Manifest m, fetchBundle(ctx, rev, dir));
  if (detail::pinnedContent(&m, rev)) return true;
  // The directory stays; the next apply finds the pin unmet and fetches again.
  return Fail(fmt::format("bundle {}@{} content does not match the digest the revision pins: want {}, served {}",
                          rev.App, rev.Version, rev.BundleDigest(), bundle::Digest(m.Files)));
}

// Unlike `stageBundle`, this keeps any directory that verifies and does not check the digest pin.
Result<std::string> Engine::StageBundle(const Context& ctx, const revision::Revision& rev) {
  TAVRIN_TRY(detail::checkRevision(rev, true));
  std::string dir = BundleDir(rev);
  if (bundle::VerifyDir(dir, opts_.ReleasePub)) return dir;
  TAVRIN_TRY(fetchBundle(ctx, rev, dir));
  return dir;
}

// This is the fast path. It needs the applied hash to equal the revision's hash, the directory to
// verify, the pin to hold, and compose to list at least one service, every one of them ready. Any
// miss returns nullopt, and `up` then runs in full.
std::optional<Engine::Services> Engine::appliedAndReady(const Context& ctx, const detail::Session& s,
                                                        const std::string& dir) const {
  const revision::Revision& rev = s.rev();
  auto applied = detail::readApplied(InstallDir(rev));
  if (!applied || applied->second != rev.Hash) return std::nullopt;
  auto m = bundle::VerifyDir(dir, opts_.ReleasePub);
  if (!m || !detail::pinnedContent(&*m, rev)) return std::nullopt;
  auto services = s.services(ctx, dir);
  if (!services || services->empty()) return std::nullopt;
  for (const auto& e : *services) {
    if (!Ready(e.condition())) return std::nullopt;
  }
  return Statuses(*services);
}

// `env` is updated in place, so the values added here reach `registryLogin` later in `up`. The
// `.env` file is rewritten at the end so that compose sees them too.
Status Engine::provisionExternal(const Context& ctx, const detail::Session& s, const std::string& dir,
                                 EnvTable& env) const {
  const revision::Revision& rev = s.rev();
  if (rev.ExternalInfra.empty() || !opts_.Links) return {};
  s.emit(engine::Phase::Provision, "", engine::Level::Info, "preparing existing infrastructure");
  // The project's containers and networks must exist for the provisioning
  // to reach them; nothing runs yet.
  if (auto out = s.composeCombined(ctx, dir, {"create"}); !out) {
    return FailWrap(out.error(), "compose create (for external infrastructure)");
  }
  auto adds = opts_.Links->ProvisionExternal(ctx, Project(rev.InstallationID), rev.ExternalInfra, env);
  if (!adds) {
    // `scrub` is applied to the error before it is emitted or returned, because provisioning
    // worked with the full environment.
    Error err = s.scrub(adds.error());
    s.emit(engine::Phase::Error, "", engine::Level::Error, err.Text());
    return Fail(err);
  }
  for (auto& [name, value] : *adds) env[name] = value;
  return detail::writeEnvFile(fs::Join(dir, kEnvFile), env);
}

// Order of steps: stage, env, `.env` file, networks, external infrastructure, login, compose up,
// health wait, edge wiring, applied record. The record is written last, so a failure at any
// earlier step leaves the old hash in place, the next Apply misses the fast path and `up` runs
// again in full.
engine::ApplyResult Engine::up(const Context& ctx, const detail::Session& s) {
  const revision::Revision& rev = s.rev();
  const std::string dir = BundleDir(rev);

  if (auto ready = appliedAndReady(ctx, s, dir)) {
    // When the revision is already running, only the edge wiring is applied again.
    auto st = wiring_->apply(ctx, rev, s.secrets(), dir);
    return {std::move(*ready), st ? std::nullopt : std::optional<Error>(s.scrub(st.error()))};
  }

  auto fresh = stageBundle(ctx, rev, dir);
  if (!fresh) return {{}, fresh.error()};
  auto env = buildEnv(rev, s.secrets());
  if (!env) return {{}, env.error()};
  if (auto st = detail::writeEnvFile(fs::Join(dir, kEnvFile), *env); !st) return {{}, st.error()};
  if (auto st = detail::prepareNetworks(ctx, s, dir); !st) return {{}, st.error()};
  if (auto st = provisionExternal(ctx, s, dir, *env); !st) return {{}, st.error()};
  if (auto st = registryLogin(ctx, s, *env); !st) return {{}, st.error()};

  s.emit(engine::Phase::Pull, "", engine::Level::Info, "pulling images and starting bundle");
  std::vector<std::string> args = {"up", "-d", "--remove-orphans"};
  // A freshly fetched bundle forces recreation, so containers pick up the new files.
  if (*fresh) args.push_back("--force-recreate");

  auto upSpan = telemetry::StartChild(ctx, "compose.up");
  upSpan->SetAttr("app", rev.App);
  auto out = s.composeCombined(ctx, dir, args);
  if (!out) {
    upSpan->SetError(out.error());
    upSpan->End();
    telemetry::RecordImagePull(opts_.Meter.get(), "error");
    s.emit(engine::Phase::Error, "", engine::Level::Error, "compose up failed");
    s.emitTail(engine::Phase::Error, engine::Level::Error, out.error().Text());
    return {{}, Wrap(out.error(), "compose up")};
  }
  upSpan->End();
  telemetry::RecordImagePull(opts_.Meter.get(), "ok");
  s.emitTail(engine::Phase::Pull, engine::Level::Info, *out);
  s.emit(engine::Phase::Start, "", engine::Level::Info, "containers created and started");

  auto waitSpan = telemetry::StartChild(ctx, "health.wait");
  // A failed wait is returned as is, including whatever services it did report.
  auto waited = detail::HealthWaiter(opts_).waitHealthy(ctx, s, dir);
  if (waited.Err) {
    waitSpan->SetError(*waited.Err);
    waitSpan->End();
    s.emit(engine::Phase::Error, "", engine::Level::Error, "services did not become healthy: " + waited.Err->Text());
    return waited;
  }
  waitSpan->End();

  if (auto st = wiring_->apply(ctx, rev, s.secrets(), dir); !st) {
    Error err = s.scrub(st.error());
    s.emit(engine::Phase::Error, "", engine::Level::Error, "edge routing failed: " + err.Text());
    return {std::move(waited.Services), err};
  }
  // The record follows the wiring, so a routing failure leads to a full up on the next Apply.
  if (auto st = detail::writeApplied(InstallDir(rev), rev); !st) return {std::move(waited.Services), st.error()};
  s.emit(engine::Phase::Ready, "", engine::Level::Info, "all services healthy");
  return {std::move(waited.Services), std::nullopt};
}

engine::ApplyResult Engine::suspend(const Context& ctx, const detail::Session& s) {
  const revision::Revision& rev = s.rev();
  // Edge routes are removed before the containers stop.
  wiring_->remove(ctx, s);
  const std::string dir = BundleDir(rev);
  // If the bundle no longer verifies, the project is stopped by name instead, without reading the
  // compose files.
  if (!bundle::VerifyDir(dir, opts_.ReleasePub)) {
    // Nothing trustworthy to read the project from: address it by name.
    if (auto out = s.composeProjectOnly(ctx, {"stop"}); !out) return {{}, Wrap(out.error(), "compose stop")};
    // The project is stopped all the same; the next deploy of the
    // installation then runs the full up.
    if (auto st = detail::writeApplied(InstallDir(rev), rev); !st) {
      opts_.Log.WarnCtx(ctx, "applied record not written",
                        {{"path", fs::Join(InstallDir(rev), kAppliedFile)}, {"error", st.error()}});
    }
    return {{}, std::nullopt};
  }
  // A stop failure returns before the record is written.
  if (auto out = s.compose(ctx, dir, {"stop"}); !out) return {{}, Wrap(out.error(), "compose stop")};
  if (auto st = detail::writeApplied(InstallDir(rev), rev); !st) return {{}, st.error()};
  // Statuses are read after the stop, so they reflect the stopped containers.
  auto services = s.services(ctx, dir);
  if (!services) return {{}, services.error()};
  return {Statuses(*services), std::nullopt};
}

void Engine::removeExternal(const Context& ctx, const revision::Revision& rev, const engine::Secrets& secrets) const {
  // Without a Links client or any external infrastructure there is nothing to revoke. If the
  // environment cannot be built, the failure is only logged.
  if (!opts_.Links || rev.ExternalInfra.empty()) return;
  auto env = buildEnv(rev, secrets);
  if (!env) {
    opts_.Log.Warn("external credentials left enabled: no env",
                   {{"installation", rev.InstallationID}, {"error", env.error()}});
    return;
  }
  opts_.Links->DeprovisionExternal(ctx, Project(rev.InstallationID), rev.ExternalInfra, *env, rev.RemoveData);
}

// Order of steps: peer links, external credentials, edge routes, then compose down (with -v when
// data is to go). Peers are released and the installation directory deleted only after down
// succeeds; a failed down returns first and leaves the directory in place.
Status Engine::remove(const Context& ctx, const detail::Session& s) {
  const revision::Revision& rev = s.rev();
  removeLinks(ctx, rev, s.secrets());
  removeExternal(ctx, rev, s.secrets());
  wiring_->remove(ctx, s);

  std::vector<std::string> args = {"down"};
  if (rev.RemoveData) args.push_back("-v");
  const std::string dir = BundleDir(rev);
  Result<std::string> down;
  // With no version, or a bundle that does not verify, down is addressed by project name only.
  if (rev.Version.empty() || !bundle::VerifyDir(dir, opts_.ReleasePub)) {
    down = s.composeProjectOnly(ctx, args);
  } else {
    down = s.compose(ctx, dir, args);
    if (!down) {
      // If down from the bundle's files fails, it is retried by project name.
      opts_.Log.Warn("compose down from the bundle failed; retrying by project name", {{"error", down.error()}});
      down = s.composeProjectOnly(ctx, args);
    }
  }
  if (!down) return FailWrap(down.error(), "compose down");
  if (opts_.Links && !rev.ExternalInfra.empty()) opts_.Links->ReleasePeers(ctx, rev.ExternalInfra);
  return fs::RemoveAll(InstallDir(rev));
}

}  // namespace tavrin::docker
