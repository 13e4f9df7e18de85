// The install precheck: before an installation that pulls from a private
// registry is deployed on this server for the first time, the agent proves
// that it can log in to that registry. The outcome is kept per installation
// in "precheck.json" and reported to the platform; a failure is reused for a
// while for the same revision hash, so that a revision that keeps failing
// does not log in on every reconcile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/ops/maintenance.h"
#include "internal/agentloop/ops/status.h"
#include "internal/base/time.h"

namespace tavrin::ops {

// How long a failed outcome of the same revision hash is reused.
inline constexpr Duration kInstallPrecheckReuse = std::chrono::minutes(15);
inline constexpr std::string_view kInstallPrecheckFile = "precheck.json";

struct installPrecheckMarker {
  std::string RevisionHash;
  bool Passed = false;
  TimePoint At{};
  bool Reported = false;  // the platform accepted the precheck report
  std::vector<checks::CheckResult> Checks;
  bool operator==(const installPrecheckMarker&) const = default;
};

struct InstallPrecheckDeps {
  // The engine, through the interfaces the precheck uses of it.
  std::shared_ptr<const engine::BundleStore> bundles;
  std::shared_ptr<const engine::InstallationStore> store;
  std::shared_ptr<engine::CheckRuntime> runtime;
  std::shared_ptr<const transport::Client> client;
  std::shared_ptr<const identity::Identity> ident;
  capsDetector detect = detectForChecks;
  NowFunc now = SystemNow;
  Duration checkTimeout = checks::kDefaultCheckTimeout;
  log::Logger log{};  // unset: nothing is logged
};

// Whether the apply may go on; otherwise the status to report.
std::pair<bool, installStatus> runInstallPrecheck(const Context& ctx, const InstallPrecheckDeps& d,
                                                  const revision::Revision& rev);

checks::CheckInput buildInstallCheckInput(const InstallPrecheckDeps& d, const revision::Revision& rev);
// Whether the platform accepted the report.
bool reportInstallPrecheck(const Context& ctx, const InstallPrecheckDeps& d, const revision::Revision& rev,
                           const std::vector<checks::CheckResult>& results);
// Whether the stored outcome cannot be used for the revision at `now`.
bool needsInstallPrecheck(const std::optional<installPrecheckMarker>& stored, const revision::Revision& rev,
                          TimePoint now);
// FAILED with "pre-check failed: " and the first failure's reason.
installStatus failedStatus(const revision::Revision& rev, const std::vector<checks::CheckResult>& results);

// `installations/<installation id>/precheck.json` below the state root; an
// error for an installation id that is not a single path element.
Result<std::string> installPrecheckMarkerRel(const revision::Revision& rev);
std::string encodeInstallPrecheckMarker(const installPrecheckMarker& m);
Result<installPrecheckMarker> decodeInstallPrecheckMarker(std::string_view text);
// A missing, unreadable or unparsable file is an error; callers take every
// error as no stored outcome.
Result<installPrecheckMarker> loadInstallPrecheckMarker(const std::string& root, const revision::Revision& rev);
// Written whole (temporary file and rename), mode 0600, in a directory of
// mode 0700.
[[nodiscard]] Status saveInstallPrecheckMarker(const std::string& root, const revision::Revision& rev,
                                               const installPrecheckMarker& m);

}  // namespace tavrin::ops
