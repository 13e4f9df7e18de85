// Records that the fake platform serves in the end-to-end tests of the agent
// binary: the desired state, and the two sides of a PostgreSQL read-only
// link.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/engine/docker/engine.h"
#include "internal/revision/revision.h"
#include "testing/signer/signer.h"
#include "testing/testutil/links.h"

namespace tavrin::cmd {

// The "data" of a desired-state answer: the revision hash and every revision
// as an envelope signed by `release`.
inline std::string desiredStateOf(const testkit::Signer& release, const std::string& hash,
                                  const std::vector<revision::Revision>& revs) {
  nlohmann::json installations = nlohmann::json::array();
  for (const auto& r : revs) {
    const testkit::Envelope e = release.SignRevision(r);
    installations.push_back({{"document", e.Document}, {"signature", e.Signature}});
  }
  return nlohmann::json{{"revisionHash", hash}, {"installations", installations}}.dump();
}

// A link from the "db" service of the provider installation, a PostgreSQL
// server whose administrator password is the secret POSTGRES_PASSWORD, to
// the "web" service of the consumer: read-only on the database "orders" with
// the credential under ORDERS_RO_USER and ORDERS_RO_PASSWORD.
struct OrdersLink {
  std::string linkID{};
  std::string network{};
  std::string provider{}, consumer{};  // installation ids
  std::string alias{};                 // the provider's host name on the link network
  std::int64_t port = 5432;
  std::string adminUser = "postgres";
};

inline revision::Link ordersProviderLink(const OrdersLink& o, bool revoke) {
  revision::Link l = testkit::ProviderLink(o.linkID);
  l.CapabilityID = "cap-orders";
  l.Handler = "postgres-readonly-role";
  l.Generation = revoke ? 2 : 1;
  l.Revoke = revoke;
  l.Alias = o.alias;
  l.Network = o.network;
  l.Endpoint.Port = o.port;
  l.Peer.InstallationID = o.consumer;
  l.Peer.Project = docker::Project(o.consumer);
  l.Params = {{"database", revision::RawJSON{"\"orders\""}}};
  l.CredentialRef = {"ORDERS_RO_USER", "ORDERS_RO_PASSWORD"};
  l.AdminRef = revision::LinkAdminRef{o.adminUser, "", "POSTGRES_PASSWORD"};
  return l;
}

inline revision::Link ordersConsumerLink(const OrdersLink& o) {
  revision::Link l = testkit::ConsumerLink(o.linkID);
  l.ConsumesID = "cap-orders";
  l.Generation = 1;
  l.Network = o.network;
  l.Attach = {"web"};
  l.Peer.InstallationID = o.provider;
  l.Peer.Project = docker::Project(o.provider);
  return l;
}

}  // namespace tavrin::cmd
