// The parts of the built-in checks that they share, and the judging function
// of each, exposed for this package's registry and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "pkg/checks/checks.h"

namespace tavrin::checks::detail {

// The pseudo op type of the checks that run only when a bundle declares them.
inline constexpr std::string_view kDeclaredOnly = "@declared";

// What every built-in check is besides its judgement, and the builders of
// its results.
struct base {
  std::string id;
  std::string name;
  std::string phase;
  std::vector<std::string> ops;  // op types, "*", or the single kDeclaredOnly

  // True when an op is "*" or equals `op` exactly.
  bool AppliesTo(std::string_view op) const;
  // A result of this check made now (UTC).
  CheckResult result(std::string_view status, std::string message, std::string remediation) const;
  CheckResult ok(std::string message) const;
  CheckResult warn(std::string message, std::string remediation = {}) const;
  CheckResult fail(std::string message, std::string remediation = {}) const;
};

// The judgement of one built-in check.
using RunFunc = CheckResult (*)(const base& b, const Context& ctx, const CheckInput& in);

// Pre checks.
CheckResult installationStateCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult diskSpaceCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult memoryCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult dbReachableCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult registryAuthCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult imagePullableCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult bundleSignatureCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult sizingFitsServerCheck(const base& b, const Context& ctx, const CheckInput& in);
// Declared-only checks.
CheckResult minFromVersionCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult servicePreconditionsCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult resourceFloorCheck(const base& b, const Context& ctx, const CheckInput& in);
// Post checks.
CheckResult servicesHealthyCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult gatewaySmokeCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult versionAssertionCheck(const base& b, const Context& ctx, const CheckInput& in);
CheckResult migrationCompleteCheck(const base& b, const Context& ctx, const CheckInput& in);

// How the gateway probe is made; the check uses the defaults.
struct ProbeOptions {
  // Connection, TLS handshake, redirects and response headers together.
  Duration limit = std::chrono::seconds(8);
  // PEM of the only trusted roots; empty means the system's.
  std::string ca_pem;
};
CheckResult gatewaySmoke(const base& b, const Context& ctx, const CheckInput& in, const ProbeOptions& opts);

// ---- Shared by the checks ----

struct sizing {
  uint64_t ramBytes = 0;
  int64_t cpuCores = 0;
};
// The profile of a name, trimmed and lower-cased; none for an unknown name.
std::optional<sizing> profileFor(std::string_view name);

// "1.5 GiB", "12 MiB", "1048575 B".
std::string humanBytes(uint64_t n);
// The bytes of every non-directory below `path`, symbolic links not followed;
// unreadable entries count as nothing. 0 for an empty path.
int64_t dirSize(const std::string& path);
// A number as %g prints it: shortest form, exponent from 1e+06 and below 1e-04.
std::string formatG(double v);
// "2 cores / 4.0 GiB": the CPU and memory needs that are set.
std::string describeNeed(const Requirements& r);

bool looksLikeDB(std::string_view name);
bool looksLikeMigration(std::string_view name);

// Service readiness: health neither "unhealthy" nor "starting", and health
// "healthy" or state "running".
bool ready(const ServiceState& s);
// A one-shot service that exited with code 0.
bool settledOneShot(const ServiceState& s);
// "running/unhealthy", "exited".
std::string condition(const ServiceState& s);

// Version texts as ordered lists of signed integers.
Result<std::vector<int64_t>> versionSegments(std::string_view version);
// -1 when a is older than b, 0 when equal, 1 when newer.
Result<int> compareVersions(std::string_view a, std::string_view b);

// Readers of a declared entry's params. Their errors carry a paramErr and
// read "param \"key\": why".
struct paramErr {
  std::string key;
  std::string why;
};
Result<std::string> paramString(const ParamMap* params, const std::string& key);
Result<std::vector<std::string>> paramStrings(const ParamMap* params, const std::string& key);
struct floatParam {
  double value = 0;
  bool present = false;
};
Result<floatParam> paramFloat(const ParamMap* params, const std::string& key);

// The runner's own FAILED result for a check that gave none of its own.
CheckResult errored(const Check& check, std::string message);

}  // namespace tavrin::checks::detail
