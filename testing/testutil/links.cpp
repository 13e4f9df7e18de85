/*
 * Builds the two sides of a link record. Both sides get the network transport from side; only the
 * provider also gets the service db and the credential variable names.
 */
#include "testing/testutil/links.h"

#include <utility>

namespace tavrin::testkit {

namespace {

revision::Link side(std::string id, std::string role, std::string kind) {
  revision::Link l;
  l.LinkID = std::move(id);
  l.Role = std::move(role);
  l.Kind = std::move(kind);
  l.Transport = "network";
  return l;
}

}  // namespace

revision::Link ProviderLink(std::string id, std::string kind) {
  revision::Link l = side(std::move(id), "PROVIDER", std::move(kind));
  l.Endpoint.Service = "db";
  l.CredentialRef = {"LINK_USER", "LINK_PASSWORD"};
  return l;
}

revision::Link ConsumerLink(std::string id, std::string kind) {
  return side(std::move(id), "CONSUMER", std::move(kind));
}

}  // namespace tavrin::testkit
