/*
 * Works out where each external ("databases you manage") store is reached and which client image
 * suits its server. resolveExternalStores pairs the DR params with the backup plan by index. For
 * each external store it gets an address from hostEndpoint, which resolves it through a tool
 * container on the store's compose network. It writes that host and port into the plan entry,
 * reads the server version with serverVersion, and lets hostImage replace the entry's image. The
 * version helpers are pure string arithmetic that the prechecks reuse. pgCommand and mysqlCommand
 * build one-statement client commands and pass the password in the environment, not in argv.
 */
#include "internal/agentloop/ops/dr_external.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "internal/base/strings.h"

namespace tavrin::ops {

namespace {

constexpr std::string_view kPostgres = "database/postgres";
constexpr std::string_view kMysql = "database/mysql";
constexpr std::string_view kMongo = "database/mongodb";

// The decimal number at the start of s; its length is put in *len (0: none,
// or too large to be a version number).
std::optional<int> leadingNumber(std::string_view s, size_t* len) {
  // Only ASCII digits are counted, so a sign or a leading space ends the number at length 0;
  // "16-alpine" gives n = 2 and 16.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  *len = n;
  return ParseInt<int>(s.substr(0, n));
}

}  // namespace

bool isExternal(const transport::DrStoreTarget& target) { return target.Net == "external"; }

std::string externalKind(const transport::DrStoreTarget& target) {
  // An explicit Kind wins even when it is none of the three known kinds. An unknown engine gives
  // "", which then matches no kind: externalPort returns 0 and serverVersion fails.
  if (!target.Kind.empty()) return target.Kind;
  if (target.Engine == "postgres") return std::string(kPostgres);
  if (target.Engine == "mysql") return std::string(kMysql);
  if (target.Engine == "mongo") return std::string(kMongo);
  return "";
}

int externalPort(const transport::DrStoreTarget& target) {
  // An explicit port wins; otherwise, for example, Port 0 with Engine "mysql" gives kind
  // "database/mysql" and so 3306.
  if (target.Port != 0) return static_cast<int>(target.Port);
  const std::string kind = externalKind(target);
  if (kind == kPostgres) return 5432;
  if (kind == kMysql) return 3306;
  if (kind == kMongo) return 27017;
  return 0;
}

toolbox::Toolbox hostToolbox(const dockercli::Func& docker, const std::string& image, const std::string& network) {
  // kNetCompose together with Network puts the tool container on the store's compose network;
  // Runner carries the docker client into every command the toolbox runs.
  return toolbox::Toolbox{
      .Image = image, .Net = std::string(toolbox::kNetCompose), .Network = network, .Runner = docker};
}

Result<std::string> hostEndpoint(const Context& ctx, const dockercli::Func& docker, const std::string& clientImage,
                                 bool probe, const transport::DrStoreTarget& target) {
  // Without a network there is no place to run a tool container, so this fails even when a host is
  // given.
  if (target.Network.empty()) return Fail("no compose network to reach the database from");
  // With probe false a given host is returned without running any container; resolveExternalStores
  // calls with false, the reachability precheck with true.
  if (!target.Host.empty() && !probe) return target.Host;
  // Resolve receives the network-gateway lookup as a callback bound to this call's docker client
  // and the target's network, which it captures by reference.
  const hostaddr::GatewayLookup lookup = [&docker, &network = target.Network](const Context& c) {
    return hostaddr::NetworkGateway(c, docker, network);
  };
  return hostaddr::Resolve(ctx, externalKind(target), externalPort(target), target.Host,
                           hostToolbox(docker, clientImage, target.Network), lookup);
}

Status resolveExternalStores(const Context& ctx, const dockercli::Func& docker, backup::Plan& plan,
                             const transport::DrParams& params) {
  // Params and plan stores are paired by position; the shorter list bounds the loop, so surplus
  // entries in either list are left as they are.
  for (size_t i = 0; i < params.Stores.size() && i < plan.Stores.size(); ++i) {
    const transport::DrStoreTarget& target = params.Stores[i];
    if (!isExternal(target)) continue;
    backup::StorePlan& entry = plan.Stores[i];
    auto address = hostEndpoint(ctx, docker, entry.Image, false, target);
    if (!address) {
      // The first store that cannot be reached returns at once; entries earlier in the list keep
      // the host, port and image already written to them.
      return FailWrap(address.error(), fmt::format("database you manage for store {}", Quote(target.Name)));
    }
    entry.Target.Host = *address;
    // The port comes from the target through externalPort, not from entry.Target, so a kind's
    // default applies when the target's port is 0.
    entry.Target.Port = externalPort(target);
    const std::string kind = externalKind(target);
    // A version that cannot be read leaves the image as it is: the work
    // itself says more about a bad credential than this guess could.
    if (auto version = serverVersion(ctx, hostToolbox(docker, entry.Image, target.Network), kind, entry.Target)) {
      entry.Image = hostImage(kind, entry.Image, *version);
    }
  }
  return {};
}

toolbox::Command pgCommand(const std::string& sql, const std::string& desc, const backup::Target& target) {
  // The command connects to the maintenance database "postgres", not an app database; -tAc prints
  // only the bare value of the one statement.
  toolbox::Command c{.Argv = {"psql", "-h", target.Host, "-p", std::to_string(target.Port)}, .Desc = desc};
  if (!target.User.empty()) c.Argv.insert(c.Argv.end(), {"-U", target.User});
  c.Argv.insert(c.Argv.end(), {"-d", "postgres", "-tAc", sql});
  // PGPASSWORD keeps the password out of the argument list.
  if (!target.Password.empty()) c.Env["PGPASSWORD"] = target.Password;
  return c;
}

toolbox::Command mysqlCommand(const std::string& sql, const std::string& desc, const backup::Target& target) {
  // --protocol=TCP makes the client use TCP even for a host such as "localhost", which it would
  // otherwise reach through a local socket.
  std::vector<std::string> args = {"--protocol=TCP", "-h", target.Host, "-P", std::to_string(target.Port)};
  if (!target.User.empty()) args.insert(args.end(), {"-u", target.User});
  // -N and -B drop column headers and give tab-separated lines, so SHOW GRANTS and VERSION() come
  // back as plain text.
  args.insert(args.end(), {"-N", "-B", "-e", sql});
  toolbox::Command c{.Argv = toolbox::ToolChoiceArgv("mariadb", "mysql", args), .Desc = desc};
  if (!target.Password.empty()) c.Env["MYSQL_PWD"] = target.Password;
  return c;
}

Result<std::string> serverVersion(const Context& ctx, const toolbox::Toolbox& tb, const std::string& kind,
                                  const backup::Target& target) {
  toolbox::Command cmd;
  if (kind == kPostgres) {
    cmd = pgCommand("SHOW server_version_num", "server version", target);
  } else if (kind == kMysql) {
    cmd = mysqlCommand("SELECT VERSION()", "server version", target);
  } else if (kind == kMongo) {
    // The MongoDB probe passes no credentials; it sends only the host and port.
    cmd = toolbox::Command{.Argv = {"mongosh", "--host", target.Host, "--port", std::to_string(target.Port), "--quiet",
                                    "--eval", "db.version()"},
                           .Desc = "server version"};
  } else {
    // An unknown kind fails before any container runs; resolveExternalStores then keeps the image.
    return Fail(fmt::format("no version probe for kind {}", Quote(kind)));
  }
  return tb.Output(ctx, cmd).AsResult();
}

// Traces: "10.11.7-MariaDB" reads 10 (len 2), sees '.', and reads minor 11 from "11.7-MariaDB";
// "16-alpine" has no '.' and keeps minor 0; "8." has no digits after the dot, so minor stays 0.
std::optional<versionNumbers> versionParts(std::string_view text) {
  size_t len = 0;
  auto major = leadingNumber(text, &len);
  if (!major) return std::nullopt;
  versionNumbers v{.major = *major};
  if (len < text.size() && text[len] == '.') {
    size_t minorLen = 0;
    auto minor = leadingNumber(text.substr(len + 1), &minorLen);
    if (minor) {
      v.minor = *minor;
    } else if (minorLen > 0) {
      return std::nullopt;  // digits beyond any version number
    }
  }
  return v;
}

imageName splitImage(std::string_view image) {
  // The digest is cut first, so the ':' inside "@sha256:..." is never taken as the start of a tag.
  if (size_t at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const size_t slash = image.rfind('/');
  const size_t colon = image.rfind(':');
  std::string_view repo = image;
  std::string_view tag;
  // For "reg:5000/lib/postgres:16-alpine" the last ':' lies after the last '/', giving tag
  // "16-alpine" and name "postgres". For "reg:5000/postgres" the colon lies before the slash, so
  // there is no tag.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    repo = image.substr(0, colon);
    tag = image.substr(colon + 1);
  }
  if (size_t s = repo.rfind('/'); s != std::string_view::npos) repo = repo.substr(s + 1);
  return imageName{std::string(repo), std::string(tag)};
}

// major 9 with minor 6 gives "9.6"; major 16 gives "16" and ignores the minor.
std::string pgVersion::Text() const { return major >= 10 ? std::to_string(major) : fmt::format("{}.{}", major, minor); }

std::optional<pgVersion> pgServerMajor(std::string_view serverVersionNum) {
  const std::string_view t = TrimSpace(serverVersionNum);
  size_t len = 0;
  auto num = leadingNumber(t, &len);
  // The whole trimmed text must be digits forming a positive number, so "16.4" or "160004 x" is
  // rejected.
  if (!num || len != t.size() || *num < 1) return std::nullopt;
  // 160004 is 16.4; 90624 is 9.6.24.
  if (*num >= 100000) return pgVersion{.major = *num / 10000};
  // For example, 120000 takes the branch above and gives 12, while 90624 gives major 9 and minor
  // 906 % 100 = 6.
  return pgVersion{.major = *num / 10000, .minor = (*num / 100) % 100};
}

int comparePg(const pgVersion& server, const versionNumbers& image) {
  const auto key = [](int major, int minor) {
    // From 10 on the minor is zeroed on both sides, so tag "16.2" equals server 16; below 10
    // server 9.6 against tag 9.5 gives 1.
    return major >= 10 ? versionNumbers{major, 0} : versionNumbers{major, minor};
  };
  const auto a = key(server.major, server.minor);
  const auto b = key(image.major, image.minor);
  // The defaulted <=> on versionNumbers compares major first, then minor.
  return a < b ? -1 : (a == b ? 0 : 1);
}

std::string mysqlFlavour(std::string_view version) {
  // The search is case-insensitive, so "10.11.7-MariaDB" gives "mariadb".
  return AsciiLower(version).find("mariadb") != std::string::npos ? "mariadb" : "mysql";
}

std::string hostImage(const std::string& kind, const std::string& image, const std::string& version) {
  const imageName img = splitImage(image);
  const auto tag = versionParts(img.tag);
  // An image whose tag has no leading number ("latest", or no tag at all) is returned unchanged
  // for every kind.
  if (!tag) return image;
  if (kind == kPostgres) {
    auto server = pgServerMajor(version);
    // Only a newer server replaces the image: server 160004 against postgres:15-alpine gives
    // "postgres:16-alpine", while an older server keeps the given image.
    if (server && comparePg(*server, *tag) > 0) return fmt::format("postgres:{}-alpine", server->Text());
    return image;
  }
  if (kind == kMongo) {
    auto server = versionParts(version);
    // MongoDB compares majors alone: server "7.0.5" against mongo:6 gives "mongo:7".
    if (server && server->major > tag->major) return fmt::format("mongo:{}", server->major);
    return image;
  }
  if (kind == kMysql) {
    auto server = versionParts(version);
    if (!server) return image;
    const std::string flavour = mysqlFlavour(version);
    // A flavour mismatch replaces the image even when the server is older: "10.11.7-MariaDB"
    // against mysql:8.0 gives "mariadb:10.11". The name is compared without its registry path, so
    // "bitnami/mysql" counts as "mysql".
    if (img.name != flavour || *server > *tag) return fmt::format("{}:{}.{}", flavour, server->major, server->minor);
    return image;
  }
  return image;
}

std::string conninfoValue(std::string_view value) {
  // For example, it's becomes 'it\'s', and a backslash is doubled the same way.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string pgDatabaseArg(const std::string& database) {
  const bool conninfo = database.find('=') != std::string::npos || database.starts_with("postgresql://") ||
                        database.starts_with("postgres://");
  return conninfo ? "dbname=" + conninfoValue(database) : database;
}

}  // namespace tavrin::ops
