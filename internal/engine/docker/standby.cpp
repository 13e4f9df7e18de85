// Store-tier standby, fencing of the app tier and promotion to the full
// stack.
//
// A standby runs only the services that hold the installation's data (the
// services of the stores in its backup spec); its app tier stays stopped and
// it has no routes. The promotion starts everything from the bundle that was
// staged before; it is also what the local break-glass command runs, with an
// engine that has no platform client, edge proxy or progress sink.
#include <fmt/format.h>

#include <algorithm>

#include "bundle/bundle.h"
#include "internal/backup/backupjson.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"
#include "internal/engine/promoted.h"

namespace tavrin::docker {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Service names go onto the compose command line after the options: one
// that looked like an option, or held anything but a plain name, would change
// what the command does.
Status checkServiceNames(const std::vector<std::string>& names) {
  for (const auto& n : names) TAVRIN_TRY(dockercli::CheckName("service name", n));
  return {};
}

}  // namespace

namespace detail {

Result<std::vector<std::string>> standbyServices(const std::string& dir) {
  auto spec = backup::ParseDir(dir);
  if (!spec) {
    if (Is(spec.error(), backup::ErrNoBackupSpec)) return std::vector<std::string>{};
    return Fail(spec.error());
  }
  std::vector<std::string> out;
  for (const auto& store : spec->Stores) {
    if (!store.Service.empty()) out.push_back(store.Service);
  }
  return out;
}

Result<std::vector<std::string>> storeServices(const Context& ctx, const Session& s, const std::string& dir) {
  TAVRIN_ASSIGN(auto stores, standbyServices(dir));
  if (stores.empty() || s.rev().ExternalServices().empty()) return stores;
  // The override files of the services the customer provides may take a
  // store service out of the project; such a store is not part of the tier.
  auto out = s.compose(ctx, dir, {"config", "--services"});
  if (!out) return FailWrap(out.error(), "compose config");
  const auto listed = Fields(*out);
  std::vector<std::string> kept;
  for (const auto& name : stores) {
    if (contains(listed, name)) kept.push_back(name);
  }
  return kept;
}

Status startServices(const Context& ctx, const Session& s, const std::string& dir,
                     const std::vector<std::string>& names) {
  if (names.empty()) return {};
  TAVRIN_TRY(checkServiceNames(names));
  std::vector<std::string> args = {"up", "-d", "--no-deps"};
  args.insert(args.end(), names.begin(), names.end());
  TAVRIN_TRY(s.composeCombined(ctx, dir, args));
  return {};
}

Status stopServices(const Context& ctx, const Session& s, const std::string& dir,
                    const std::vector<std::string>& names) {
  if (names.empty()) return {};
  TAVRIN_TRY(checkServiceNames(names));
  std::vector<std::string> args = {"stop"};
  args.insert(args.end(), names.begin(), names.end());
  TAVRIN_TRY(s.composeCombined(ctx, dir, args));
  return {};
}

Status stopAppTier(const Context& ctx, const Session& s, const std::string& dir, const std::vector<std::string>& keep) {
  TAVRIN_ASSIGN(auto services, s.services(ctx, dir));
  std::vector<std::string> stop;
  for (const auto& e : services) {
    const Condition c = e.condition();
    if (contains(keep, e.Service) || c == Condition::Exited || c == Condition::Complete) continue;
    if (!contains(stop, e.Service)) stop.push_back(e.Service);  // one entry per service, not per replica
  }
  if (stop.empty()) return {};
  s.emit(engine::Phase::Stop, "", engine::Level::Info, "standby: stopping app tier (" + Join(stop, ", ") + ")");
  return stopServices(ctx, s, dir, stop);
}

}  // namespace detail

Status Engine::StartServices(const Context& ctx, const revision::Revision& rev, const std::vector<std::string>& names) {
  TAVRIN_TRY(detail::checkRevision(rev, true));
  return detail::startServices(ctx, session(rev), BundleDir(rev), names);
}

Status Engine::StopServices(const Context& ctx, const revision::Revision& rev, const std::vector<std::string>& names) {
  TAVRIN_TRY(detail::checkRevision(rev, true));
  return detail::stopServices(ctx, session(rev), BundleDir(rev), names);
}

engine::ApplyResult Engine::upStandby(const Context& ctx, const detail::Session& s) {
  const revision::Revision& rev = s.rev();
  const std::string dir = BundleDir(rev);

  // A directory that verifies is used as it is, whatever digest the
  // revision pins; anything else is fetched again.
  if (auto staged = StageBundle(ctx, rev); !staged) return {{}, staged.error()};

  auto env = buildEnv(rev, s.secrets());
  if (!env) return {{}, env.error()};
  if (auto st = detail::writeEnvFile(fs::Join(dir, kEnvFile), *env); !st) return {{}, st.error()};
  if (auto st = provisionExternal(ctx, s, dir, *env); !st) return {{}, st.error()};
  if (auto st = registryLogin(ctx, s, *env); !st) return {{}, st.error()};

  auto stores = detail::storeServices(ctx, s, dir);
  if (!stores) return {{}, Wrap(stores.error(), "standby: read backup spec")};

  if (stores->empty()) {
    if (rev.ExternalInfra.empty()) return {{}, Error("standby: backup.json declares no store services to start")};
    // Every store lives on infrastructure outside the project: there is no
    // store tier to start, only the app tier to keep down.
    if (auto st = detail::stopAppTier(ctx, s, dir, {}); !st) return {{}, Wrap(st.error(), "standby: stop app tier")};
    wiring_->remove(ctx, s);
    if (auto st = detail::writeApplied(InstallDir(rev), rev); !st) return {{}, st.error()};
    s.emit(engine::Phase::Ready, "", engine::Level::Info,
           "standby: every store is on a database you manage; app tier suspended");
    return {{}, std::nullopt};
  }

  s.emit(engine::Phase::Pull, "", engine::Level::Info,
         "standby: starting store tier only (" + Join(*stores, ", ") + ")");
  if (auto st = detail::startServices(ctx, s, dir, *stores); !st) {
    s.emit(engine::Phase::Error, "", engine::Level::Error, "standby store tier failed to start");
    s.emitTail(engine::Phase::Error, engine::Level::Error, st.error().Text());
    return {{}, Wrap(st.error(), "standby up")};
  }
  if (auto st = detail::stopAppTier(ctx, s, dir, *stores); !st) {
    return {{}, Wrap(st.error(), "standby: stop app tier")};
  }
  wiring_->remove(ctx, s);

  auto waited = detail::HealthWaiter(opts_).waitStoreTier(ctx, s, dir, *stores);
  if (waited.Err) return waited;
  if (auto st = detail::writeApplied(InstallDir(rev), rev); !st) return {std::move(waited.Services), st.error()};
  s.emit(engine::Phase::Ready, "", engine::Level::Info, "standby store tier up; app tier suspended");
  return waited;
}

Status Engine::FenceAppTier(const Context& ctx, const revision::Revision& rev) {
  TAVRIN_TRY(detail::checkRevision(rev, true));
  const std::string dir = BundleDir(rev);
  const detail::Session s = session(rev);
  TAVRIN_ASSIGN(auto stores, detail::storeServices(ctx, s, dir));
  // Before anything stops: a fenced installation that kept the record would
  // get its app tier back from the next apply of the revision it runs.
  if (Status st = engine::DropPromoted(opts_.StateDir, rev); !st) return FailWrap(st.error(), "fence");
  wiring_->remove(ctx, s);
  TAVRIN_ASSIGN(auto services, s.services(ctx, dir));
  std::vector<std::string> stop;
  for (const auto& e : services) {
    // Whatever its state: an exited app service must not come back on its
    // own while the installation is fenced.
    if (!contains(stores, e.Service) && !contains(stop, e.Service)) stop.push_back(e.Service);
  }
  if (stop.empty()) return {};
  s.emit(engine::Phase::Stop, "", engine::Level::Info, "fence: stopping app tier");
  return detail::stopServices(ctx, s, dir, stop);
}

engine::ApplyResult Engine::PromoteFull(const Context& ctx, const revision::Revision& rev) {
  if (auto st = detail::checkRevision(rev, true); !st) return {{}, st.error()};
  const std::string dir = BundleDir(rev);
  const detail::Session s = session(rev);
  // Never staged here (the break-glass command has no platform to fetch
  // from), but never run from files that the release key does not vouch for
  // either.
  if (auto m = bundle::VerifyDir(dir, opts_.ReleasePub); !m) {
    return {{}, Wrap(m.error(), fmt::format("staged bundle {}@{} does not verify", rev.App, rev.Version))};
  }

  s.emit(engine::Phase::Pull, "", engine::Level::Info, "promote: starting full stack");
  if (auto out = s.composeCombined(ctx, dir, {"up", "-d"}); !out) {
    s.emit(engine::Phase::Error, "", engine::Level::Error, "promote: full stack failed to start");
    s.emitTail(engine::Phase::Error, engine::Level::Error, out.error().Text());
    return {{}, out.error()};
  }
  auto services = s.services(ctx, dir);
  if (!services) return {{}, services.error()};
  if (auto st = detail::writeApplied(InstallDir(rev), rev); !st) return {Statuses(*services), st.error()};
  if (auto st = engine::RecordPromoted(opts_.StateDir, rev); !st) return {Statuses(*services), st.error()};
  s.emit(engine::Phase::Ready, "", engine::Level::Info, "promote: full stack up");
  return {Statuses(*services), std::nullopt};
}

}  // namespace tavrin::docker
