// Databases that a customer runs outside the installation's compose project
// ("databases you manage"). The agent reaches them only from throw-away tool
// containers on the compose network the store names: it finds the address
// at which such a container reaches the server, and picks a client image
// that can talk to the server's version and flavour. The client command
// lines and version readings here serve the DR prechecks and the DR probe
// too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/backup/plan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dockercli/dockercli.h"
#include "internal/hostaddr/hostaddr.h"
#include "internal/toolbox/toolbox.h"
#include "internal/transport/records.h"

namespace tavrin::ops {

// Whether a store target is a database the customer runs outside the
// compose project.
bool isExternal(const transport::DrStoreTarget& target);
// The target's kind, or the one its engine implies ("database/postgres",
// "database/mysql", "database/mongodb"); empty for another engine.
std::string externalKind(const transport::DrStoreTarget& target);
// The target's port, or its kind's default (0 for a kind without one).
int externalPort(const transport::DrStoreTarget& target);

// In what follows, `docker` is the docker client of the tool containers and
// of the network look-up; unset, the `docker` command line.

// A tool container of `image` on the compose network `network`.
toolbox::Toolbox hostToolbox(const dockercli::Func& docker, const std::string& image, const std::string& network);

// An address at which a container on the target's network reaches the
// database. A given host is taken as it is unless `probe` asks that it be
// tried too; otherwise the host gateway and the network's gateway are tried
// in turn with the kind's own reachability probe.
Result<std::string> hostEndpoint(const Context& ctx, const dockercli::Func& docker, const std::string& clientImage,
                                 bool probe, const transport::DrStoreTarget& target);

// Completes the plan's entries of the external targets in place: the
// address and port they are reached at, and a client image that suits the
// server (a failed version reading keeps the image). The first store that
// cannot be reached ends it with "database you manage for store <name>: ...".
[[nodiscard]] Status resolveExternalStores(const Context& ctx, const dockercli::Func& docker, backup::Plan& plan,
                                           const transport::DrParams& params);

// psql running one statement in the database "postgres" of the target.
toolbox::Command pgCommand(const std::string& sql, const std::string& desc, const backup::Target& target);
// The mariadb client (the mysql one in a MySQL image) running one statement.
toolbox::Command mysqlCommand(const std::string& sql, const std::string& desc, const backup::Target& target);

// The server's version text as its kind reports it: server_version_num,
// VERSION() or db.version().
Result<std::string> serverVersion(const Context& ctx, const toolbox::Toolbox& tb, const std::string& kind,
                                  const backup::Target& target);

// The leading major and optional minor number of a version text ("10.11.7-
// MariaDB" gives 10 and 11, "16-alpine" 16 and 0); none without a leading
// number.
struct versionNumbers {
  int major = 0;
  int minor = 0;
  auto operator<=>(const versionNumbers&) const = default;
};
std::optional<versionNumbers> versionParts(std::string_view text);

// An image reference's name (the last path element of its repository,
// without registry) and tag. The tag follows the last ":" after the last
// "/", so a registry's port is never read as a tag; a digest is dropped.
struct imageName {
  std::string name;
  std::string tag;
};
imageName splitImage(std::string_view image);

// A PostgreSQL server's version from its server_version_num: the major from
// version 10 on; major and minor before it (9.6), where the second number
// still named a major release.
struct pgVersion {
  int major = 0;
  int minor = 0;  // only before version 10
  // "16", or "9.6" before version 10.
  std::string Text() const;
};
std::optional<pgVersion> pgServerMajor(std::string_view serverVersionNum);
// Orders a server version against an image tag's numbers: from version 10
// on by major alone, before it by major and minor.
int comparePg(const pgVersion& server, const versionNumbers& image);

// "mariadb" when the version text says MariaDB, else "mysql".
std::string mysqlFlavour(std::string_view version);

// The client image for a server of that version: the given one, unless the
// server is newer than the image's tag (or, for MySQL and MariaDB, of the
// other flavour); then the standard image of the server's version. An image
// without a numeric tag ("latest") is always kept.
std::string hostImage(const std::string& kind, const std::string& image, const std::string& version);

// A text for a libpq connection string: quoted, with quotes and backslashes
// escaped, so that no value can add a parameter of its own.
std::string conninfoValue(std::string_view value);
// What psql's -d gets for a database name: the name itself, or a quoted
// "dbname=" string where the name would otherwise be read as a connection
// string.
std::string pgDatabaseArg(const std::string& database);

}  // namespace tavrin::ops
