// The edge reverse proxy: one Traefik container per compose host, in front of
// every installation. The agent keeps the container running with the settings
// below, writes one route file per installation into a directory that Traefik
// watches, and stores the certificates that installations bring themselves.
//
// Route files are built from hosts, container names and paths that reach us
// from revisions and bundles. Each route is checked before it is written; a
// route that could break out of its YAML scalar or routing rule is refused on
// its own (reported in `Rejected` with the reason) and the installation's
// other routes are still published.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dockercli/dockercli.h"

namespace tavrin::edge {

// The container label that carries the hash of the edge's settings.
inline constexpr std::string_view kConfigHashLabel = "io.tavrin.edge.config-hash";

// TLS modes of a route. Any other mode is served as plain HTTP.
inline constexpr std::string_view kTLSBYO = "BYO";
inline constexpr std::string_view kTLSACME = "ACME";
inline constexpr std::string_view kTLSNone = "NONE";

// The edge's settings, fixed for the life of the process.
struct Options {
  std::string StateDir{};   // the edge keeps its files under StateDir/edge
  std::string AcmeEmail{};  // ACME account e-mail; empty disables ACME
  std::string Name{};       // container name
  int HTTPPort = 0;         // host port published to the container's port 80
  int HTTPSPort = 0;        // host port published to the container's port 443
  std::string DockerBin{};  // program name of the container runtime's client
  std::string Image{};      // the proxy image
};

// One public host name routed to one container.
struct Route {
  std::string Host{};              // the public host name
  std::string ServiceContainer{};  // reachable by name on the installation's compose network
  int Port = 0;                    // the container port to forward to
  std::string TLS{};               // "BYO", "ACME", or anything else for plain HTTP
  std::string CertFile{};          // for "BYO": the certificate's path inside the edge container
  std::string KeyFile{};           // for "BYO": the key's path inside the edge container
};

// A route left out of a route file because it failed its checks.
struct RejectedRoute {
  std::string Host{};    // as given (may be the offending text itself)
  std::string Reason{};  // e.g. "invalid host \"a b\": ..."
};

// The text of a route file and what became of the routes.
struct Rendered {
  std::string Text{};
  // Hosts with TLS "ACME" served over plain HTTP because ACME is disabled,
  // in route order.
  std::vector<std::string> InsecureHosts{};
  // Refused routes: those failing CheckRoute, in the order given, then those
  // whose router name another route of the installation already took, in
  // host order. "BYO" routes without certificate paths are not listed: they
  // are simply not served yet. Callers report these as skipped routes with
  // the reason; the other routes are in Text.
  std::vector<RejectedRoute> Rejected{};
};

// What WriteDynamicConfig reports besides failure.
struct Published {
  std::vector<std::string> InsecureHosts{};
  std::vector<RejectedRoute> Rejected{};
};

// Certificate paths inside the edge container.
struct CertPaths {
  std::string CertFile{};
  std::string KeyFile{};
};

class Edge {
 public:
  explicit Edge(Options opts);

  const Options& options() const { return opts_; }
  bool AcmeEnabled() const { return !opts_.AcmeEmail.empty(); }

  // Makes the edge container exist, run and match the desired settings:
  // runs it when missing, starts it when stopped, replaces it when its
  // settings hash differs.
  Status EnsureEdge(const Context& ctx) const;

  // Writes the installation's route file (edge/dynamic/<id>.yml, 0644) with
  // every route that passes its checks. Fails only when the file cannot be
  // written or the installation id cannot name a file; refused routes are
  // reported in the result and do not stop the others.
  Result<Published> WriteDynamicConfig(std::string_view installation_id, const std::vector<Route>& routes) const;

  // Empties the installation's route file (it is never deleted); nothing to
  // do when there is none.
  Status RemoveDynamicConfig(std::string_view installation_id) const;

  // Stores one certificate pair as edge/certs/<id>-<role>.crt and .key (both
  // 0600) and gives their paths inside the container.
  Result<CertPaths> WriteCertificate(std::string_view installation_id, std::string_view role, std::string_view cert_pem,
                                     std::string_view key_pem) const;

  // Deletes every certificate file of the installation.
  Status RemoveCertificates(std::string_view installation_id) const;

  // Attaches the edge to, or detaches it from, <project>_default. Already
  // attached, and not attached or network gone, count as success.
  Status ConnectNetwork(const Context& ctx, std::string_view project) const;
  Status DisconnectNetwork(const Context& ctx, std::string_view project) const;

  // Host paths of the edge's directories (absolute).
  std::string DynamicDir() const;
  std::string CertsDir() const;
  std::string AcmeDir() const;

  // The hash of the settings the container must carry, Traefik's arguments
  // and the full `docker` argument list (after the program name) that runs
  // the container with the given hash.
  std::string DesiredHash() const;
  std::vector<std::string> TraefikArgs() const;
  std::vector<std::string> RunArgs(std::string_view hash) const;

 private:
  Result<std::string> docker(const Context& ctx, const std::vector<std::string>& args) const;
  std::string edgeDir() const;

  Options opts_;
  dockercli::Runner docker_;  // failures quote the client's whole output
};

Edge New(Options opts);

// The route file text for an installation: routers, the redirect middleware
// when needed, services and BYO certificates. Pure.
Rendered RenderDynamicConfig(std::string_view installation_id, const std::vector<Route>& routes, bool acme_enabled);

// Lower-case hex SHA-256 of the texts joined by single zero bytes.
std::string ConfigHash(const std::vector<std::string>& texts);

// Whether a route may go into a route file: a DNS name or IP literal as
// host, a container name, a port in 1..65535 and, for "BYO", absolute
// certificate paths of plain characters. The error text says what is wrong.
Status CheckRoute(const Route& r);

// Whether an installation id can name the installation's route file: a
// single token of ASCII letters, digits, ".", "_" and "-" that begins with a
// letter or digit.
Status CheckInstallationId(std::string_view id);

namespace detail {
// Every character that is not an ASCII letter or digit becomes one "-"; a
// character of several bytes counts once.
std::string sanitize(std::string_view s);
}  // namespace detail

}  // namespace tavrin::edge
