// Installation status reports with the ledger of accepted statuses, and the
// ledger of installations removed from this server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/transport/client.h"
#include "internal/transport/records.h"

namespace tavrin::ops {

using routeList = std::vector<transport::RouteStatus>;

// A status as the reconcile builds it; `routes` is present only when the
// engine gave a route list.
struct installStatus {
  transport::InstallationState state = transport::InstallationState::Deploying;
  std::string revision;
  std::string message;
  std::vector<transport::ServiceStatus> services;
  std::optional<routeList> routes;
};

// The last status the platform accepted per installation, in memory.
class StatusLedger {
 public:
  struct entry {
    transport::InstallationStatus status;
    std::optional<routeList> routes;
    bool found = false;
  };
  // A status without a route list leaves the remembered routes alone.
  void record(const std::string& installation, const transport::InstallationStatus& status,
              const std::optional<routeList>& routes);
  entry lookup(const std::string& installation) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, transport::InstallationStatus> last_;
  std::map<std::string, routeList> routes_;
};

// The one way an installation status reaches the platform; best effort. What
// the platform accepted goes into the ledger, when there is one.
class StatusReporter {
 public:
  StatusReporter(std::shared_ptr<const transport::Client> client, std::shared_ptr<StatusLedger> statuses)
      : client_(std::move(client)), statuses_(std::move(statuses)) {}

  void reportStatus(const Context& ctx, const log::Logger& logger, const std::string& installation,
                    transport::InstallationState state, const std::string& revision, const std::string& message,
                    const std::vector<transport::ServiceStatus>& services,
                    const std::optional<routeList>& routes) const;
  void reportStatus(const Context& ctx, const log::Logger& logger, const std::string& installation,
                    const installStatus& st) const {
    reportStatus(ctx, logger, installation, st.state, st.revision, st.message, st.services, st.routes);
  }

  // None when statuses are not remembered.
  const StatusLedger* ledger() const { return statuses_.get(); }

 private:
  std::shared_ptr<const transport::Client> client_;
  std::shared_ptr<StatusLedger> statuses_;
};

// Installations removed from this server: one empty file per installation
// identifier in `dir`. Entries are never deleted by the agent.
class RemovedLedger {
 public:
  explicit RemovedLedger(std::string dir) : dir_(std::move(dir)) {}
  [[nodiscard]] Status mark(const std::string& installation) const;
  bool has(const std::string& installation) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace tavrin::ops
