/*
 * Builds the table that maps a handler name to the handler the agent runs. The Registry
 * constructor keys each handler by its own Name() in a sorted map, which then answers For and
 * Names. DefaultRegistry holds one function-local static registry of the twelve built-in handlers,
 * and HandlerFor and KnownHandlers both read it.
 */
#include "internal/link/handlers.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/link/dhis2.h"
#include "internal/link/erpnext.h"
#include "internal/link/keycloak.h"
#include "internal/link/litellm.h"
#include "internal/link/metabase.h"
#include "internal/link/mongo.h"
#include "internal/link/mysql.h"
#include "internal/link/postgres.h"
#include "internal/link/resources.h"
#include "internal/link/solace.h"

namespace tavrin::link {

Registry::Registry(std::vector<std::shared_ptr<const Handler>> handlers) {
  for (auto& h : handlers) {
    std::string name = h->Name();
    // Name() is read before h is moved from. If two handlers share a name, the later one replaces
    // the earlier.
    byName_[std::move(name)] = std::move(h);
  }
}

Result<const Handler*> Registry::For(std::string_view name) const {
  auto it = byName_.find(name);
  // The name is quoted so that an empty name or one with control characters still shows in the
  // text, e.g. no handler "" in this agent version.
  if (it == byName_.end()) return Fail(fmt::format("no handler {} in this agent version", Quote(name)));
  return it->second.get();
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(byName_.size());
  // The map is ordered by std::less on bytes, so names come out ascending, with uppercase before
  // lowercase.
  for (const auto& [name, h] : byName_) names.push_back(name);
  return names;
}

const Registry& DefaultRegistry() {
  // Built on first use, before any lookup can see it, and never changed.
  static const Registry registry({
      std::make_shared<postgresReadOnlyRole>(),
      std::make_shared<metabaseDatabase>(),
      std::make_shared<keycloakOIDCClient>(),
      std::make_shared<litellmVirtualKey>(),
      std::make_shared<erpnextSocialLogin>(),
      std::make_shared<keycloakRealmMail>(),
      std::make_shared<dhis2SystemMail>(),
      std::make_shared<erpnextEmailAccount>(),
      std::make_shared<tavrinResourcesAPIKey>(),
      std::make_shared<solaceClientUsername>(),
      std::make_shared<mongoReadOnlyUser>(),
      std::make_shared<mysqlReadOnlyUser>(),
  });
  return registry;
}

Result<const Handler*> HandlerFor(std::string_view name) { return DefaultRegistry().For(name); }

std::vector<std::string> KnownHandlers() { return DefaultRegistry().Names(); }

}  // namespace tavrin::link
