// How a tool container on this machine reaches the test binary's own
// PostgreSQL, MariaDB and Redis servers, as their administrator.
#pragma once

#include <string>
#include <vector>

#include "internal/backup/plan.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/dbserver/redis.h"

namespace tavrin::backup::testkit {

inline Target targetOf(const tavrin::testkit::Postgres& s, std::vector<std::string> databases = {}) {
  return Target{.Host = s.Host(),
                .Port = s.Port(),
                .User = s.Superuser(),
                .Password = s.Password(),
                .Databases = std::move(databases)};
}

inline Target targetOf(const tavrin::testkit::MariaDB& s, std::vector<std::string> databases = {}) {
  return Target{.Host = s.Host(),
                .Port = s.Port(),
                .User = s.Admin(),
                .Password = s.Password(),
                .Databases = std::move(databases)};
}

inline Target targetOf(const tavrin::testkit::Redis& s) {
  return Target{.Host = s.Host(), .Port = s.Port(), .Password = s.Password()};
}

}  // namespace tavrin::backup::testkit
