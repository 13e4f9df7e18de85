// The per-poll link step: the operator's link states of cluster-packaged
// installations, then one sweep of the link manager over the compose ones.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/agentloop/poll_step.h"
#include "internal/base/log.h"
#include "internal/engine/engine.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/client.h"

namespace tavrin::agentloop {

using EnvTable = std::map<std::string, std::string>;

// One sweep of the link manager over the compose-packaged revisions of a poll.
class LinkSweeper {
 public:
  virtual ~LinkSweeper() = default;
  virtual void Reconcile(const Context& ctx, const RevisionTable& revisions) = 0;
};

// What a per-poll link manager is built from.
struct LinkSweepSetup {
  std::string StateDir;                 // link markers live under it
  const transport::Client* Reporter{};  // posts link status reports
  log::Logger Log;
  telemetry::LinkRecorder* Meter{};
  // The environment of an installation of this poll's compose revisions.
  std::function<Result<EnvTable>(const std::string& installation)> EnvFor;
  // Opens a sealed text with the engine's present encryption key.
  std::function<Result<EnvTable>(const std::string& sealed)> Unseal;
};
// Builds the manager of one poll; none means no sweep runs.
using LinkSweeperFactory = std::function<std::unique_ptr<LinkSweeper>(LinkSweepSetup)>;

// The revisions whose package is compose; those whose kind cannot be told are
// left out.
RevisionTable composeRevisions(const RevisionTable& revisions);

class LinksStep final : public PollStep {
 public:
  struct Deps {
    std::shared_ptr<engine::LinkEnvironment> env;
    std::shared_ptr<const engine::InstallationStore> store;
    std::shared_ptr<engine::LinkStateReporter> operatorLinks;  // none: the engine reads no link states
    std::shared_ptr<const transport::Client> client;
    std::shared_ptr<telemetry::Meter> meter;
    log::Logger log;
    LinkSweeperFactory newLinkSweeper;  // unset: no sweep runs
  };
  explicit LinksStep(Deps deps) : d_(std::move(deps)) {}

  // Every installation of the poll, also those under a maintenance execute.
  void Run(const Context& ctx, PollRound& round) override;

  void reconcileLinks(const Context& ctx, const RevisionTable& current);
  void reportOperatorLinks(const Context& ctx, const RevisionTable& current);
  // The pieces of a per-poll link manager.
  LinkSweepSetup linkSetupFor(std::shared_ptr<const RevisionTable> compose) const;

 private:
  Deps d_;
};

}  // namespace tavrin::agentloop
