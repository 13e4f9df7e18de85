// Outside infrastructure of a compose installation: before its services come
// up, the owner and databases on each database server it uses (outside, or
// lent by a sibling installation) and the bucket user on a lent object
// store, giving the connection environment its services need; on removal
// those credentials disabled or dropped; once its project is down, the
// lending siblings let go.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/link/manager.h"
#include "internal/revision/revision.h"

namespace tavrin::link {

// The three operations over a link manager's Docker, Log, ToolboxImage,
// ToolboxRunner and Unseal; it keeps nothing between calls. The manager is
// borrowed and must outlive the provisioner.
class Provisioner {
 public:
  explicit Provisioner(const Manager& m) : m_(m) {}

  // Provisions every entry in order and gives the variables to add to the
  // installation's environment (a later entry's value wins). The first
  // failure ends it: "external <key>: <cause>"; entries before stay
  // provisioned.
  Result<Table> ProvisionExternal(const Context& ctx, const std::string& project,
                                  const std::vector<revision::ExternalInfra>& infra, const Table& env) const;
  // Disables (with `drop`: drops) the owners and bucket users. Failures are
  // warnings; every entry is tried.
  void DeprovisionExternal(const Context& ctx, const std::string& project,
                           const std::vector<revision::ExternalInfra>& infra, const Table& env, bool drop) const;
  // Detaches the lending containers and removes their share networks.
  // Failures are warnings.
  void ReleasePeers(const Context& ctx, const std::vector<revision::ExternalInfra>& infra) const;

 private:
  Result<Table> provisionOne(const Context& ctx, const std::string& project, const revision::ExternalInfra& e,
                             const Table& env) const;
  Status joinPeer(const Context& ctx, const revision::Peer& peer) const;
  Result<Table> provisionBucketUser(const Context& ctx, const revision::ExternalInfra& e, const Table& env) const;
  Result<Table> provisionOwner(const Context& ctx, const revision::ExternalInfra& e, const std::string& network,
                               const Table& env) const;
  Status deprovisionOne(const Context& ctx, const std::string& project, const revision::ExternalInfra& e,
                        const Table& env, bool drop) const;
  Status removeBucketUser(const Context& ctx, const revision::ExternalInfra& e, const Table& env, bool drop) const;

  const Manager& m_;
};

}  // namespace tavrin::link
