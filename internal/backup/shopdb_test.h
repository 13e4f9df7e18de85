// The PostgreSQL side of the DR tests that dump a small shop database,
// change it and bring it back, on the test binary's shared server.
#pragma once

#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "testing/dbserver/postgres.h"

namespace tavrin::backup::testkit {

class ShopDatabases {
 protected:
  // What the superuser reads, or "ERROR " and the error.
  std::string sql(const std::string& db, const std::string& query) const {
    auto r = pg->Psql(db, query);
    return r ? std::string(TrimSpace(*r)) : "ERROR " + r.error().Text();
  }
  // The databases of the server whose names begin with the prefix's staging names.
  std::string stagingCopies(const std::string& prefix) const {
    return sql("postgres",
               "SELECT coalesce(string_agg(datname, ',' ORDER BY datname), '') FROM pg_database "
               "WHERE datname LIKE 's\\_" +
                   prefix + "\\_%'");
  }
  // A fresh database with a table `items` holding these names.
  void freshShop(const std::string& db, const std::vector<std::string>& names) const {
    ASSERT_EQ(sql("postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE); CREATE DATABASE " + db + ";"), "");
    std::string fill = "CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL);";
    for (const auto& n : names) fill += "INSERT INTO items (name) VALUES ('" + n + "');";
    ASSERT_EQ(sql(db, fill), "");
  }
  std::string itemsOf(const std::string& db) const {
    return sql(db, "SELECT string_agg(name, ',' ORDER BY name) FROM items");
  }

  tavrin::testkit::Postgres* pg = nullptr;
};

}  // namespace tavrin::backup::testkit
