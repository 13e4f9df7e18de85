// Checks: small named tests that look at one installation before ("PRE") or
// after ("POST") a lifecycle change and answer with exactly one result. The
// registry holds the built-in checks in their run order and selects them by
// phase and operation type, or binds the entries of a bundle's prechecks.json
// to them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/capabilities/capabilities.h"
#include "internal/transport/records.h"
#include "pkg/checks/prechecks_file.h"

namespace tavrin::checks {

// Phases.
inline constexpr std::string_view kPre = "PRE";
inline constexpr std::string_view kPost = "POST";
// Statuses. Only FAILED stops anything; WARN counts as passing.
inline constexpr std::string_view kSuccess = "SUCCESS";
inline constexpr std::string_view kWarn = "WARN";
inline constexpr std::string_view kFailed = "FAILED";

inline constexpr uint64_t kMiB = uint64_t(1) << 20;
inline constexpr uint64_t kGiB = uint64_t(1) << 30;

// A figure in `unit`s as bytes, fractions of a byte cut. A figure that is not
// above zero (or not a number) has no byte count and gives 0; one beyond
// every byte count gives the largest.
uint64_t BytesOf(double units, uint64_t unit);

// The outcome of one check, exactly as the platform receives it.
using CheckResult = transport::CheckResult;

// The server's capabilities; the only place this package names the record.
using Capabilities = capabilities::Capabilities;

// The resource numbers of a target version; zero means no requirement.
struct Requirements {
  std::string Sizing;
  double CPUCores = 0;
  uint64_t MemBytes = 0;
  uint64_t DiskBytes = 0;
  bool operator==(const Requirements&) const = default;
};

// One service as the runtime reports it.
struct ServiceState {
  std::string Name;
  std::string State;   // "running", "exited", "pending", ...
  std::string Health;  // "healthy", "unhealthy", "starting" or empty
  int ExitCode = 0;
  bool operator==(const ServiceState&) const = default;
};

// What checks may ask of the engine. Several checks call one runtime at the
// same time, so implementations must accept concurrent calls.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual Status PullImage(const Context& ctx, const std::string& image) = 0;
  virtual Status RegistryLogin(const Context& ctx, const std::string& host, const std::string& user) = 0;
  // The installation's services, in the engine's order.
  virtual Result<std::vector<ServiceState>> ServiceHealth(const Context& ctx) = 0;
};

// Everything a check may use. Copies share the runtime and the params, which
// checks only read.
struct CheckInput {
  std::string Op;  // "UPGRADE", "SCALE", "RECONFIGURE", "RETRY"; empty for the install precheck
  std::string InstallationID;
  std::string ComposeDir;   // bundle directory of the revision looked at; empty when none
  std::string InstallDir;   // the installation's directory under the state directory
  std::string ToBundleDir;  // staged bundle of the target; empty when none
  std::string FromVersion;
  std::string ToVersion;
  std::string FromSizing;
  std::string ToSizing;
  std::optional<Requirements> ToRequirements;
  std::string GatewayHost;   // host of the revision's first "gateway" domain
  std::string GatewayTLS;    // that domain's tls value
  std::string RegistryHost;  // set only with registry auth naming a registry
  std::string RegistryUser;
  Capabilities Caps;  // MemoryBytes and DiskBytes: 0 means not measured
  Bytes ReleasePub;   // the pinned 32-byte release key
  std::shared_ptr<checks::Runtime> Runtime;
  // The params of the declared entry being run; null when a built-in check
  // runs as itself.
  std::shared_ptr<const ParamMap> Params;
};

// One pre or post check.
class Check {
 public:
  virtual ~Check() = default;
  virtual bool AppliesTo(std::string_view op) const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Phase() const = 0;
  // Never fails: every problem met becomes the result.
  virtual CheckResult Run(const Context& ctx, CheckInput in) const = 0;
};

// Shared, because a check abandoned by the runner may outlive its registry.
using CheckPtr = std::shared_ptr<const Check>;

// A result made now (UTC).
CheckResult NewResult(std::string id, std::string name, std::string_view phase, std::string_view status,
                      std::string message, std::string remediation);

// True when no result is FAILED; an empty list passes.
bool Passed(const std::vector<CheckResult>& results);

// An ordered list of checks: the order is the run order and the order of the
// results. Copies share the checks.
class Registry {
 public:
  void Register(CheckPtr check);
  const std::vector<CheckPtr>& Checks() const { return checks_; }

  // The checks of the phase that apply to the op, in registry order.
  std::vector<CheckPtr> Select(std::string_view phase, std::string_view op) const;
  // The checks of the phase whose id is listed; unknown ids are ignored.
  std::vector<CheckPtr> SelectIDs(std::string_view phase, const std::vector<std::string>& ids) const;
  // The declared entries of `spec` (may be null) of the phase that apply to
  // the op, each bound to its built-in check, in file order. An entry naming
  // a check this registry lacks fails the selection, whatever phase and op.
  Result<std::vector<CheckPtr>> SelectSpec(const Spec* spec, std::string_view phase, std::string_view op) const;
  // Select followed by SelectSpec; SelectSpec's error alone when it fails.
  Result<std::vector<CheckPtr>> SelectDeclared(const Spec* spec, std::string_view phase, std::string_view op) const;

 private:
  std::vector<CheckPtr> checks_;
};

Registry NewRegistry();
// A fresh registry of the fifteen built-in checks, in run order.
Registry Default();

}  // namespace tavrin::checks
