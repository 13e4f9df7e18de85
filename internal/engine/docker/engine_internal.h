// The collaborators and helpers behind the compose engine: the session of one
// operation on a revision, the health waits, the edge wiring, and the pure
// pieces (compose arguments, `.env`, overlay, ps parsing, scrubbing, name
// checks). For this package's sources and tests only.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/bundle.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/redact.h"
#include "internal/base/time.h"
#include "internal/dockercli/dockercli.h"
#include "internal/edge/edge.h"
#include "internal/engine/docker/engine.h"
#include "internal/engine/docker/ps.h"
#include "internal/engine/engine.h"
#include "internal/engine/secrets.h"
#include "internal/revision/revision.h"
#include "internal/transport/records.h"

namespace tavrin::docker::detail {

// ---- Scrubbing and name checks ----

// Scrubs tool output before it is quoted anywhere: secret-looking
// assignments NAME=value lose their value, and every secret value of the
// revision is replaced by "***".

// At most `max` bytes from the front, never splitting a UTF-8 sequence.
std::string cutHeadBytes(std::string_view s, size_t max);

// Names that reach paths or docker command lines.
// A single path element that does not begin with "-" and holds no control
// character (installation ids, versions).
Status checkPathName(std::string_view what, std::string_view value);
// A command-line value that cannot be taken for an option: not empty, not
// beginning with "-", no white space or control character (registry hosts,
// image references).
Status checkArgValue(std::string_view what, std::string_view value);

// Checks of a revision before anything reaches the host: the installation id
// (a path element giving a usable project name) and, when needed or given,
// the version.
Status checkRevision(const revision::Revision& rev, bool needVersion);

// Whether a bundle meets the digest that the revision's compose package
// pins: always without a pin, never without a manifest.
bool pinnedContent(const bundle::Manifest* manifest, const revision::Revision& rev);

// ---- What compose ps says ----

// The last `count` non-blank lines of a tool's output.
std::vector<std::string> tailLines(std::string_view text, size_t count);

// ---- One operation on a revision ----

// The compose arguments before `extra`: project, AI profile, env file,
// compose file, the override files of the services the customer provides,
// and the network overlay while it exists.
Result<std::vector<std::string>> composeArgs(const revision::Revision& rev, const std::string& dir,
                                             const std::vector<std::string>& extra);

// The docker client of the engine: failures quote the last 4000 bytes of
// the output (standard error, or standard output when error is blank),
// scrubbed by `red`.
dockercli::Runner composeRunner(const std::string& dockerBin, Redactor red);

// The revision an operation works on, the scrubber of its secrets, the
// docker client that quotes failures through it, and the progress events of
// the installation. Opened once per operation; borrows the revision.
class Session {
 public:
  // Scrubs the tool output of the revision's opened secrets.
  Session(const Options& opts, const revision::Revision& rev, engine::Secrets secrets);
  // Without secrets: scrubs with `red` alone.
  Session(const Options& opts, const revision::Revision& rev, Redactor red);

  const revision::Revision& rev() const { return rev_; }
  const engine::Secrets& secrets() const { return secrets_; }
  const Redactor& redactor() const { return red_; }
  Error scrub(const Error& err) const { return ScrubError(err, red_); }

  // The client's standard output, trimmed (both streams when combined).
  Result<std::string> run(const Context& ctx, const std::vector<std::string>& args) const;
  Result<std::string> runCombined(const Context& ctx, const std::vector<std::string>& args) const;
  Status runStdin(const Context& ctx, const std::string& input, const std::vector<std::string>& args) const;

  // `docker compose` with the files of the bundle in `dir`, or with the
  // project name alone.
  Result<std::string> compose(const Context& ctx, const std::string& dir, const std::vector<std::string>& extra) const;
  Result<std::string> composeCombined(const Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& extra) const;
  Result<std::string> composeProjectOnly(const Context& ctx, const std::vector<std::string>& extra) const;

  // The installation's containers as `compose ps` lists them.
  Result<std::vector<PsEntry>> services(const Context& ctx, const std::string& dir) const;

  // Progress events, scrubbed and cut; nothing without a sink. emitTail
  // sends the last lines of a tool's output, one event each.
  void emit(engine::Phase phase, std::string_view service, engine::Level level, std::string_view message) const;
  void emitTail(engine::Phase phase, engine::Level level, std::string_view output) const;

 private:
  const revision::Revision& rev_;
  engine::Secrets secrets_;
  Redactor red_;
  dockercli::Runner docker_;
  engine::ProgressSink* progress_;
};

// ---- The health waits ----

// Waits for the services of an installation with the engine's clock and
// bounds. Borrows the options.
class HealthWaiter {
 public:
  explicit HealthWaiter(const Options& opts) : opts_(opts) {}

  // The engine's setting, else deploy.json's healthWaitSeconds, else 120 s.
  Duration healthWaitFor(const std::string& dir) const;
  // Until every service is ready in four polls in a row, or the bound
  // passes; gives the last listing either way.
  engine::ApplyResult waitHealthy(const Context& ctx, const Session& s, const std::string& dir) const;
  // Until every listed store service is ready in one poll; a failing
  // listing ends the wait.
  engine::ApplyResult waitStoreTier(const Context& ctx, const Session& s, const std::string& dir,
                                    const std::vector<std::string>& stores) const;

 private:
  TimePoint now() const;
  // False when the context ended first.
  bool sleep(const Context& ctx, Duration d) const;
  Duration pause(Duration fallback) const;

  const Options& opts_;
};

// ---- The .env file and the applied record ----

// The text of `.env`: sorted lines NAME=value, or an error naming the first
// entry that cannot be written.
Result<std::string> renderEnvFile(const EnvTable& env);
Status writeEnvFile(const std::string& path, const EnvTable& env);

// The record of the last revision applied, in an installation's directory:
// its revision id and hash.
Result<std::pair<std::string, std::string>> readApplied(const std::string& installDir);
Status writeApplied(const std::string& installDir, const revision::Revision& rev);

// ---- Networks ----

// The overlay table: service -> network -> alias ("" for none).
using OverlayTable = std::map<std::string, std::map<std::string, std::string>>;
OverlayTable overlayTable(const revision::Revision& rev, const std::vector<std::string>& allServices);
std::string renderOverlay(const OverlayTable& table);
// The overlay text; empty when no service is attached anywhere.
std::string networkOverlay(const revision::Revision& rev, const std::vector<std::string>& allServices);
// Refuses names that could not stand in the overlay or on a docker command
// line.
Status checkOverlayNames(const OverlayTable& table);
// Writes the bundle's network overlay afresh (or leaves none) and creates
// the shared networks it names.
Status prepareNetworks(const Context& ctx, const Session& s, const std::string& dir);
Status ensureNetwork(const Context& ctx, const Session& s, const std::string& name);

// ---- Store-tier standby ----

// The store services of a bundle: the service of every store of its backup
// spec that names one, in store order. None without a backup spec.
Result<std::vector<std::string>> standbyServices(const std::string& dir);
// The store services that are part of the project (the customer's override
// files may take one out).
Result<std::vector<std::string>> storeServices(const Context& ctx, const Session& s, const std::string& dir);
// Starts the named services without their dependencies, or stops them;
// each must be a plain service name, and an empty list does nothing.
Status startServices(const Context& ctx, const Session& s, const std::string& dir,
                     const std::vector<std::string>& names);
Status stopServices(const Context& ctx, const Session& s, const std::string& dir,
                    const std::vector<std::string>& names);
// Stops every service that runs and is not in `keep`.
Status stopAppTier(const Context& ctx, const Session& s, const std::string& dir, const std::vector<std::string>& keep);

// ---- Edge wiring ----

// What the edge labels of the compose file say of one service.
struct serviceWiring {
  std::string Role;  // empty without a role label
  int Port = 0;      // 0 without a usable port label
  bool operator==(const serviceWiring&) const = default;
};

// A domain that gets no route, and why.
struct skippedRoute {
  std::string Host;
  std::string Reason;
  bool operator==(const skippedRoute&) const = default;
};

// Routes to publish and domains left out, each in domain order.
struct RouteSet {
  std::vector<edge::Route> Routes;
  std::vector<skippedRoute> Skipped;
};

// Service name -> wiring, for the services that carry at least one of the
// two edge labels. A line scan of the compose file, not a YAML reading: only
// labels written as list items (quoted or not) are seen.
std::map<std::string, serviceWiring> parseComposeWiring(std::string_view composeText);
// Every domain of the revision as a route to its service's first container,
// or as a skipped route with the reason.
RouteSet resolveRouteSet(const revision::Revision& rev, std::string_view composeText);

// Whether an "ACME" route is served over plain HTTP: the edge has no ACME
// e-mail. Without an edge nothing is downgraded.
bool acmeDowngraded(const edge::Edge* proxy, std::string_view tlsMode);

// The routes of installations through the edge proxy, and what became of
// each domain since the process started. Borrows the options.
class EdgeWiring {
 public:
  explicit EdgeWiring(const Options& opts) : opts_(opts) {}

  // Publishes the routes of the revision's domains (the bundle in `dir`
  // says which service serves each), stores their certificates and attaches
  // the edge to the project; empties the route file when none is left.
  Status apply(const Context& ctx, const revision::Revision& rev, const engine::Secrets& secrets,
               const std::string& dir);
  // Takes the installation's routes and certificates away and detaches the
  // edge. Failures are only logged, scrubbed.
  void remove(const Context& ctx, const Session& s);
  // The state of each domain of the revision as the last wiring left it;
  // nothing before a first wiring or without domains.
  std::optional<std::vector<transport::RouteStatus>> states(const revision::Revision& rev) const;

 private:
  // Stores the certificates of the "BYO" routes that the sealed secrets
  // hold; the other "BYO" routes are skipped until theirs arrives.
  Result<RouteSet> attachCertificates(const revision::Revision& rev, const engine::Secrets& secrets,
                                      std::vector<edge::Route> routes) const;
  // Replaces the installation's entry of the skip table.
  void record(const revision::Revision& rev, const std::vector<skippedRoute>& skipped);
  void logSkipped(const revision::Revision& rev, const std::vector<skippedRoute>& skipped) const;

  const Options& opts_;
  // installation id -> host -> reason of the routes skipped by the last
  // wiring of that installation since the process started.
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> skips_;
};

}  // namespace tavrin::docker::detail
