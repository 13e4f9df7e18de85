// The seam between the runtime-neutral agent and the runtimes that carry
// installations: the compose engine of a container host and the Kubernetes
// engine of a cluster.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/revision/revision.h"
#include "internal/transport/records.h"

namespace tavrin::engine {

// The kind of an engine and of a revision's package.
enum class Kind { Compose, K8s };
// "compose" or "k8s".
std::string_view KindName(Kind kind);

// The compose project of an installation on a container host: "tavrin-" and
// the first 8 bytes of the id with every "-" removed, lower-cased. The compose
// engine names its objects with it, and the DR work on the host finds them by
// it.
std::string ComposeProject(std::string_view installationID);

extern const Error ErrUnsupportedPackage;  // "unsupported package type"

// Where an engine downloads a bundle archive from (the platform, in the
// agent).
class BundleFetcher {
 public:
  virtual ~BundleFetcher() = default;
  virtual Result<Bytes> GetBundleZip(const Context& ctx, std::string_view app, std::string_view version) = 0;
};

// One service of an installation as the runtime sees it.
struct ServiceInfo {
  std::string Name;
  std::string State;   // "running", "exited", "pending", ...
  std::string Health;  // "healthy", "unhealthy", ...; may be empty
  int ExitCode = 0;
  bool operator==(const ServiceInfo&) const = default;
};

// The phases and levels of progress events, sent as their upper-case names.
enum class Phase { Provision, Pull, Start, HealthWait, Soak, Ready, Stop, Error, Rollback, Precheck };
enum class Level { Info, Warn, Error };
std::string_view PhaseName(Phase phase);  // "PROVISION", ..., "HEALTH_WAIT", ...
std::string_view LevelName(Level level);  // "INFO", "WARN", "ERROR"

// Where an engine reports what it does. Never fails.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void Emit(const std::string& installation, Phase phase, const std::string& service, Level level,
                    const std::string& message) = 0;
};

// What Apply and PromoteFull give back: the services found, also when the
// operation failed after it got that far. Must be looked at, like a Result.
struct [[nodiscard]] ApplyResult {
  std::vector<transport::ServiceStatus> Services;
  std::optional<Error> Err;
};

// Environment name -> value.
using EnvTable = std::map<std::string, std::string>;

// ---- What each consumer needs of an engine ----

// Carries a revision's action out: REMOVE, SUSPEND, or deploy (as a standby
// of its data tier when the values say so).
class Applier {
 public:
  virtual ~Applier() = default;
  virtual Kind EngineKind() const = 0;
  virtual ApplyResult Apply(const Context& ctx, const revision::Revision& rev) = 0;
};

// Where the engine keeps its installations.
class InstallationStore {
 public:
  virtual ~InstallationStore() = default;
  // The root of every file the engine keeps (the state directory).
  virtual std::string StateRoot() const = 0;
  // Names of the subdirectories of `installations`; empty when unreadable.
  virtual std::vector<std::string> KnownInstallations() const = 0;
};

// What the link manager needs: an installation's environment and the key
// that opens sealed secrets.
class LinkEnvironment {
 public:
  virtual ~LinkEnvironment() = default;
  virtual Result<EnvTable> Env(const revision::Revision& rev) = 0;
  // The X25519 private key that opens sealed secrets; empty when none.
  virtual Bytes EncryptionKey() const = 0;
};

// The routes an engine has published for an installation. No list and no
// error means the engine has nothing to say yet.
class RouteReporter {
 public:
  virtual ~RouteReporter() = default;
  virtual Result<std::optional<std::vector<transport::RouteStatus>>> RouteStates(const Context& ctx,
                                                                                 const revision::Revision& rev) = 0;
};

// One link state read from the runtime, as the platform gets it: the link's
// identifier and its status report already encoded as JSON.
struct LinkReport {
  std::string LinkID;
  std::string StatusJSON;
};

// The link states an engine reads from its own runtime (the cluster engine's
// Link resources).
class LinkStateReporter {
 public:
  virtual ~LinkStateReporter() = default;
  virtual Result<std::vector<LinkReport>> LinkStates(const Context& ctx, const revision::Revision& rev) = 0;
};

// An installation's bundle and directories on this server.
class BundleStore {
 public:
  virtual ~BundleStore() = default;
  // The directory that holds the revision's staged bundle.
  virtual std::string BundleDir(const revision::Revision& rev) const = 0;
  // Whether this server has deployed the revision's installation before.
  virtual bool HasApplied(const revision::Revision& rev) const = 0;
  // `installations/<installation id>` under the state root.
  virtual std::string InstallDir(const revision::Revision& rev) const = 0;
  // Stages the revision's verified bundle unless it is staged already; its
  // directory.
  virtual Result<std::string> StageBundle(const Context& ctx, const revision::Revision& rev) = 0;
};

// What the checks ask of the runtime.
class CheckRuntime {
 public:
  virtual ~CheckRuntime() = default;
  virtual Status PullImage(const Context& ctx, const std::string& image) = 0;
  // Logs in with the revision's own registry auth.
  virtual Status RegistryLogin(const Context& ctx, const revision::Revision& rev) = 0;
  virtual Result<std::vector<ServiceInfo>> ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                         const std::string& bundleDir) = 0;
};

// The engine as disaster recovery sees it: fencing and promotion of an
// installation, and where its files lie.
class DrControl {
 public:
  virtual ~DrControl() = default;
  virtual std::string BundleDir(const revision::Revision& rev) const = 0;
  // Stops the application tier, so that only the data tier keeps running.
  virtual Status FenceAppTier(const Context& ctx, const revision::Revision& rev) = 0;
  // Turns a standby into a full installation.
  virtual ApplyResult PromoteFull(const Context& ctx, const revision::Revision& rev) = 0;
  virtual std::string StateRoot() const = 0;
};

// The contract between the agent and a runtime: the narrow interfaces above,
// each consumer holding only those it uses.
class Engine : public Applier,
               public InstallationStore,
               public LinkEnvironment,
               public BundleStore,
               public CheckRuntime,
               public DrControl {
 public:
  // Optional abilities: none when the engine lacks them.
  virtual RouteReporter* Routes() { return nullptr; }
  virtual LinkStateReporter* OperatorLinks() { return nullptr; }
  // Where the engine reports what it does; none when nowhere.
  virtual engine::ProgressSink* ProgressSink() const = 0;

  // Declared by two of the interfaces above: one implementation serves both,
  // and a call through the whole engine is not ambiguous.
  std::string BundleDir(const revision::Revision& rev) const override = 0;
  std::string StateRoot() const override = 0;
};

// The package kind a revision needs; nullptr means no revision.
Result<Kind> KindOf(const revision::Revision* rev);

// `installations` and the installation id under the state root, and the
// names of the subdirectories of `installations`: shared by both engines.
std::string InstallDirUnder(const std::string& stateRoot, const std::string& installationId);
std::vector<std::string> KnownInstallationsUnder(const std::string& stateRoot);

}  // namespace tavrin::engine
