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
#include "internal/engine/docker/engine.h"

namespace tavrin::docker {

namespace {

constexpr Duration kDefaultStorePoll = std::chrono::seconds(2);

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Service names go onto the compose command line after the options: one
// that looked like an option, or held anything but a plain name, would change
// what the command does.
Status checkServiceNames(const std::vector<std::string>& names) {
  for (const auto& n : names) TAVRIN_TRY(detail::checkDockerName("service name", n));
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

}  // namespace detail

Result<std::vector<std::string>> Engine::storeServices(const Context& ctx, const revision::Revision& rev,
                                                       const std::string& dir, const detail::Redactor& red) const {
  TAVRIN_ASSIGN(auto stores, detail::standbyServices(dir));
  if (stores.empty() || rev.ExternalServices().empty()) return stores;
  // The override files of the services the customer provides may take a
  // store service out of the project; such a store is not part of the tier.
  auto out = compose(ctx, rev, dir, {"config", "--services"}, red);
  if (!out) return FailWrap(out.error(), "compose config");
  const auto listed = Fields(*out);
  std::vector<std::string> kept;
  for (const auto& s : stores) {
    if (contains(listed, s)) kept.push_back(s);
  }
  return kept;
}

Status Engine::startServices(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                             const std::vector<std::string>& names, const detail::Redactor& red) const {
  if (names.empty()) return {};
  TAVRIN_TRY(checkServiceNames(names));
  std::vector<std::string> args = {"up", "-d", "--no-deps"};
  args.insert(args.end(), names.begin(), names.end());
  TAVRIN_TRY(composeCombined(ctx, rev, dir, args, red));
  return {};
}

Status Engine::stopServices(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                            const std::vector<std::string>& names, const detail::Redactor& red) const {
  if (names.empty()) return {};
  TAVRIN_TRY(checkServiceNames(names));
  std::vector<std::string> args = {"stop"};
  args.insert(args.end(), names.begin(), names.end());
  TAVRIN_TRY(composeCombined(ctx, rev, dir, args, red));
  return {};
}

Status Engine::StartServices(const Context& ctx, const revision::Revision& rev,
                             const std::vector<std::string>& names) {
  TAVRIN_TRY(detail::checkRevision(rev, true));
  return startServices(ctx, rev, BundleDir(rev), names, redactorFor(rev));
}

Status Engine::StopServices(const Context& ctx, const revision::Revision& rev, const std::vector<std::string>& names) {
  TAVRIN_TRY(detail::checkRevision(rev, true));
  return stopServices(ctx, rev, BundleDir(rev), names, redactorFor(rev));
}

Status Engine::stopAppTier(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                           const std::vector<std::string>& keep, const detail::Redactor& red) const {
  TAVRIN_ASSIGN(auto services, ps(ctx, rev, dir, red));
  std::vector<std::string> stop;
  for (const auto& s : services) {
    if (contains(keep, s.Name) || s.Health == "exited" || s.Health == "complete") continue;
    if (!contains(stop, s.Name)) stop.push_back(s.Name);  // one entry per service, not per replica
  }
  if (stop.empty()) return {};
  emit(rev, engine::Phase::Stop, "", engine::Level::Info, "standby: stopping app tier (" + Join(stop, ", ") + ")", red);
  return stopServices(ctx, rev, dir, stop, red);
}

engine::ApplyResult Engine::waitStoreTier(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                          const std::vector<std::string>& stores,
                                          const detail::Redactor& red) const {
  const TimePoint deadline = now() + healthWaitFor(dir);
  const Duration pause = PollInterval > Duration::zero() ? PollInterval : kDefaultStorePoll;
  Services kept;
  for (;;) {
    auto listing = ps(ctx, rev, dir, red);
    if (!listing) return {kept, listing.error()};
    kept.clear();
    for (const auto& s : *listing) {
      if (contains(stores, s.Name)) kept.push_back(s);
    }
    const bool ready = !kept.empty() && std::all_of(kept.begin(), kept.end(), [](const transport::ServiceStatus& s) {
      return detail::healthReady(s.Health);
    });
    if (ready) return {kept, std::nullopt};
    if (now() > deadline) return {kept, Error("standby store tier did not become healthy")};
    if (!sleep(ctx, pause)) return {kept, ctx.Err().value_or(ErrCanceled)};
  }
}

engine::ApplyResult Engine::upStandby(const Context& ctx, const revision::Revision& rev) {
  const std::string dir = BundleDir(rev);
  const auto red = redactorFor(rev);

  // A directory that verifies is used as it is, whatever digest the
  // revision pins; anything else is fetched again.
  if (auto staged = StageBundle(ctx, rev); !staged) return {{}, staged.error()};

  auto env = buildEnv(rev);
  if (!env) return {{}, env.error()};
  if (auto st = detail::writeEnvFile(fs::Join(dir, kEnvFile), *env); !st) return {{}, st.error()};
  if (auto st = provisionExternal(ctx, rev, dir, *env, red); !st) return {{}, st.error()};
  if (auto st = registryLogin(ctx, rev, *env, red); !st) return {{}, st.error()};

  auto stores = storeServices(ctx, rev, dir, red);
  if (!stores) return {{}, Wrap(stores.error(), "standby: read backup spec")};

  if (stores->empty()) {
    if (rev.ExternalInfra.empty()) return {{}, Error("standby: backup.json declares no store services to start")};
    // Every store lives on infrastructure outside the project: there is no
    // store tier to start, only the app tier to keep down.
    if (auto st = stopAppTier(ctx, rev, dir, {}, red); !st) return {{}, Wrap(st.error(), "standby: stop app tier")};
    removeEdge(ctx, rev);
    if (auto st = writeApplied(rev); !st) return {{}, st.error()};
    emit(rev, engine::Phase::Ready, "", engine::Level::Info, "standby: every store is on a database you manage; app tier suspended", red);
    return {{}, std::nullopt};
  }

  emit(rev, engine::Phase::Pull, "", engine::Level::Info, "standby: starting store tier only (" + Join(*stores, ", ") + ")", red);
  if (auto st = startServices(ctx, rev, dir, *stores, red); !st) {
    emit(rev, engine::Phase::Error, "", engine::Level::Error, "standby store tier failed to start", red);
    emitTail(rev, engine::Phase::Error, engine::Level::Error, st.error().Text(), red);
    return {{}, Wrap(st.error(), "standby up")};
  }
  if (auto st = stopAppTier(ctx, rev, dir, *stores, red); !st) {
    return {{}, Wrap(st.error(), "standby: stop app tier")};
  }
  removeEdge(ctx, rev);

  auto waited = waitStoreTier(ctx, rev, dir, *stores, red);
  if (waited.Err) return waited;
  if (auto st = writeApplied(rev); !st) return {std::move(waited.Services), st.error()};
  emit(rev, engine::Phase::Ready, "", engine::Level::Info, "standby store tier up; app tier suspended", red);
  return waited;
}

Status Engine::FenceAppTier(const Context& ctx, const revision::Revision& rev) {
  TAVRIN_TRY(detail::checkRevision(rev, true));
  const std::string dir = BundleDir(rev);
  const auto red = redactorFor(rev);
  TAVRIN_ASSIGN(auto stores, storeServices(ctx, rev, dir, red));
  removeEdge(ctx, rev);
  TAVRIN_ASSIGN(auto services, ps(ctx, rev, dir, red));
  std::vector<std::string> stop;
  for (const auto& s : services) {
    // Whatever its state: an exited app service must not come back on its
    // own while the installation is fenced.
    if (!contains(stores, s.Name) && !contains(stop, s.Name)) stop.push_back(s.Name);
  }
  if (stop.empty()) return {};
  emit(rev, engine::Phase::Stop, "", engine::Level::Info, "fence: stopping app tier", red);
  return stopServices(ctx, rev, dir, stop, red);
}

engine::ApplyResult Engine::PromoteFull(const Context& ctx, const revision::Revision& rev) {
  if (auto st = detail::checkRevision(rev, true); !st) return {{}, st.error()};
  const std::string dir = BundleDir(rev);
  const auto red = redactorFor(rev);
  // Never staged here (the break-glass command has no platform to fetch
  // from), but never run from files that the release key does not vouch for
  // either.
  if (auto m = bundle::VerifyDir(dir, ReleasePub); !m) {
    return {{}, Wrap(m.error(), fmt::format("staged bundle {}@{} does not verify", rev.App, rev.Version))};
  }

  emit(rev, engine::Phase::Pull, "", engine::Level::Info, "promote: starting full stack", red);
  if (auto out = composeCombined(ctx, rev, dir, {"up", "-d"}, red); !out) {
    emit(rev, engine::Phase::Error, "", engine::Level::Error, "promote: full stack failed to start", red);
    emitTail(rev, engine::Phase::Error, engine::Level::Error, out.error().Text(), red);
    return {{}, out.error()};
  }
  auto services = ps(ctx, rev, dir, red);
  if (!services) return {{}, services.error()};
  if (auto st = writeApplied(rev); !st) return {std::move(*services), st.error()};
  emit(rev, engine::Phase::Ready, "", engine::Level::Info, "promote: full stack up", red);
  return {std::move(*services), std::nullopt};
}

}  // namespace tavrin::docker
