// The seam between the runtime-neutral agent and the runtimes that carry
// installations: the compose engine of a container host and the Kubernetes
// engine of a cluster.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/revision/revision.h"
#include "internal/transport/records.h"

namespace tavrin::engine {

// "compose" or "k8s": the kind of an engine and of a revision's package.
using Kind = std::string;
inline constexpr const char* kCompose = "compose";
inline constexpr const char* kK8s = "k8s";

extern const Error ErrUnsupportedPackage;  // "unsupported package type"

// One service of an installation as the runtime sees it.
struct ServiceInfo {
  std::string Name;
  std::string State;   // "running", "exited", "pending", ...
  std::string Health;  // "healthy", "unhealthy", ...; may be empty
  int ExitCode = 0;
  bool operator==(const ServiceInfo&) const = default;
};

// Where an engine reports what it does. Never fails.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void Emit(const std::string& installation, const std::string& phase, const std::string& service,
                    const std::string& level, const std::string& message) = 0;
};

// What Apply and PromoteFull give back: the services found, also when the
// operation failed after it got that far.
struct ApplyResult {
  std::vector<transport::ServiceStatus> Services;
  std::optional<Error> Err;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Carries the revision's action out: REMOVE, SUSPEND, or deploy (as a
  // standby of its data tier when the values say so).
  virtual ApplyResult Apply(const Context& ctx, const revision::Revision& rev) = 0;
  virtual std::string BundleDir(const revision::Revision& rev) const = 0;
  // The X25519 private key that opens sealed secrets; empty when none.
  virtual Bytes EncryptionKey() const = 0;
  virtual Result<std::map<std::string, std::string>> Env(const revision::Revision& rev) = 0;
  virtual Status FenceAppTier(const Context& ctx, const revision::Revision& rev) = 0;
  virtual bool HasApplied(const revision::Revision& rev) const = 0;
  // `installations/<installation id>` under the state root.
  virtual std::string InstallDir(const revision::Revision& rev) const = 0;
  // Names of the subdirectories of `installations`; empty when unreadable.
  virtual std::vector<std::string> KnownInstallations() const = 0;
  virtual engine::ProgressSink* ProgressSink() const = 0;
  virtual ApplyResult PromoteFull(const Context& ctx, const revision::Revision& rev) = 0;
  virtual Status PullImage(const Context& ctx, const std::string& image) = 0;
  virtual Status RegistryLogin(const Context& ctx, const revision::Revision& rev) = 0;
  virtual Result<std::vector<ServiceInfo>> ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                         const std::string& bundle_dir) = 0;
  virtual Result<std::string> StageBundle(const Context& ctx, const revision::Revision& rev) = 0;
  virtual std::string StateRoot() const = 0;
};

// The optional route query of an engine; callers test for it at run time
// (dynamic_cast). No list and no error means the engine has nothing to say yet.
class RouteReporter {
 public:
  virtual ~RouteReporter() = default;
  virtual Result<std::optional<std::vector<transport::RouteStatus>>> RouteStates(const Context& ctx,
                                                                                const revision::Revision& rev) = 0;
};

// The package kind a revision needs; nullptr means no revision.
Result<Kind> KindOf(const revision::Revision* rev);

// `installations` and the installation id under the state root, and the
// names of the subdirectories of `installations`: shared by both engines.
std::string InstallDirUnder(const std::string& state_root, const std::string& installation_id);
std::vector<std::string> KnownInstallationsUnder(const std::string& state_root);

}  // namespace tavrin::engine
