// The link manager of a compose host: one sweep per poll pairs the two sides
// of every link, joins them on the link network, runs each side's handler,
// reports each side's state, remembers what it applied in a marker per link,
// probes database links now and then, and tears revoked links down.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/redact.h"
#include "internal/base/time.h"
#include "internal/link/docker.h"
#include "internal/link/handlers.h"
#include "internal/link/report.h"
#include "internal/revision/revision.h"
#include "internal/telemetry/telemetry.h"
#include "internal/toolbox/toolbox.h"

namespace tavrin::link {

// The environment of an installation, with its secrets unsealed.
using EnvFunc = std::function<Result<Table>(const std::string& installationID)>;
// The client image of a link or infrastructure kind; empty for none.
using ImageFunc = std::function<std::string(const std::string& kind)>;
// Opens a sealed text.
using UnsealFunc = std::function<Result<Table>(const std::string& sealed)>;

// The client image of each link or infrastructure kind; it lives with the
// tool containers, below the link manager.
using toolbox::DefaultToolboxImage;

inline constexpr Duration kDefaultProbeInterval = std::chrono::seconds(300);
inline constexpr Duration kDefaultProbeTimeout = std::chrono::seconds(60);
inline constexpr Duration kDefaultResolveTimeout = std::chrono::seconds(120);

namespace detail {

// The two sides of one link id within one sweep.
struct pair {
  std::optional<revision::Link> provider{};
  std::optional<revision::Link> consumer{};
  std::string providerInstall{};
  std::string consumerInstall{};
  bool suspended = false;
};

// The pairs of a revision table, by link id.
std::map<std::string, pair> collectPairs(const std::map<std::string, revision::Revision>& revisions);

// The probe of a database kind: a login with the link's own user and one
// trivial query. None for a kind without one.
std::optional<toolbox::Command> linkProbeCommand(const std::string& kind, const std::string& user,
                                                 const std::string& password, const Request& req);

// The administrator credential that an admin reference names in `env`.
Credential adminFromRef(const std::optional<revision::LinkAdminRef>& ref, const Table& env);
// The link credential under the reference's keys; a missing key gives "".
Credential credentialFrom(const Table& env, const revision::LinkCredentialRef& ref);
// The "username" and "password" of an unsealed credential; a missing one is "".
Credential unsealedCredential(const Table& opened);

// What a side's own record tells its handler, with no channel to reach the
// service yet.
Request requestFrom(const revision::Link& rec, const Credential& link, const Table& env);

// Masks the request's passwords (link, administrator, previous) and
// secret-looking assignments.
Redactor redactorFor(const Request& req);

}  // namespace detail

// Built anew for every poll (and once by the compose engine for removals);
// fields are set before the first call. A manager must not run two sweeps at
// once.
class Manager {
 public:
  // Link markers live in its sub-directory "links".
  std::string StateDir{};
  link::Docker Docker{};
  // None: every report counts as delivered.
  std::shared_ptr<link::Reporter> Reporter{};
  log::Logger Log = log::NewStderrLogger();
  // Needed by Reconcile.
  EnvFunc EnvFor{};
  // Unset means DefaultToolboxImage.
  ImageFunc ToolboxImage{};
  // Put as Runner into every toolbox handed to a handler; unset runs docker.
  dockercli::Func ToolboxRunner{};
  // Opens the sealed administrator credential of an outside provider.
  UnsealFunc Unseal{};
  // Borrowed; none records nothing.
  telemetry::LinkRecorder* Meter = nullptr;
  // Zero or less: 300 s.
  Duration ProbeInterval{0};
  // Unset: the system clock.
  NowFunc Now{};
  // Unset: the handlers this agent carries.
  const link::Registry* Handlers = nullptr;
  // Limits of one probe and of resolving an outside service's address; zero
  // or less means the defaults above. Both also end with the sweep's context.
  Duration ProbeTimeout{0};
  Duration ResolveTimeout{0};

  // One sweep over the revisions (installation id -> revision). Every
  // failure is logged; none ends the sweep.
  void Reconcile(const Context& ctx, const std::map<std::string, revision::Revision>& revisions);
  // Revokes and forgets every link of an installation that is being
  // removed; `env` is the revision's environment.
  void TeardownRevision(const Context& ctx, const revision::Revision& rev, const Table& env);

  // ---- Package internals: used by this package's files and tests ----
  TimePoint now() const;
  std::string markersDir() const;
  std::string imageFor(const std::string& kind) const;
  Result<const Handler*> handlerFor(std::string_view name) const;
  Result<Table> envFor(const std::string& installationID) const;

  // Sends one status; false when it did not reach the platform.
  bool reportOK(const Context& ctx, const std::string& linkID, const StatusReport& report) const;

  // Request assembly for a side whose other side is on this server, and
  // for one whose other side is on another server.
  Result<Request> request(const Context& ctx, const detail::pair& p, std::string_view role, const Credential& link,
                          const Table& env, const revision::Link& own, Table exports) const;
  Result<Request> remoteRequest(const revision::Link& rec, const Credential& link, const Table& env) const;
  Result<Credential> externalAdmin(const revision::Link& rec) const;
  // A tool container on a named network; a name is checked first, as it
  // reaches docker's command line.
  Result<toolbox::Toolbox> toolboxOn(const std::string& image, const std::string& network) const;
  // The tool container of a side on the link network; none for another
  // transport or a kind without a client image.
  Result<std::optional<toolbox::Toolbox>> networkToolbox(const revision::Link& rec) const;
  Result<std::string> externalHost(const Context& ctx, const toolbox::Toolbox& toolbox,
                                   const revision::Link& rec) const;

  Status reconcileOne(const Context& ctx, const detail::pair& p);
  Status reconcileRemote(const Context& ctx, const detail::pair& p, const revision::Link& rec);
  void reportOneSided(const Context& ctx, const detail::pair& p) const;
  Result<ApplyResult> applyProvider(const Context& ctx, const detail::pair& p, const Credential& link,
                                    const Table& env) const;
  Status applyConsumer(const Context& ctx, const detail::pair& p, const Credential& link, const Table& exports) const;
  Status wireNetwork(const Context& ctx, const detail::pair& p) const;
  // Revokes one side; the teardown goes on whatever happens, so a failure
  // is only logged, scrubbed of the request's passwords.
  void revokeLogged(const Context& ctx, const Handler& h, const Request& req, std::string_view failed,
                    const std::string& linkID) const;
  // Takes both sides' containers off the link network (the provider's
  // record must be there); failures are only logged.
  void detachAll(const Context& ctx, const detail::pair& p) const;
  // Marker changes that the sweep goes on from whatever happens: a failure is
  // logged with the file's path and is never the link's error.
  void writeMarkerLogged(const Context& ctx, const std::string& dir, const detail::marker& m) const;
  void removeMarkerLogged(const Context& ctx, const std::string& linkID) const;
  // Remembers the side as established under `hash`, probed now.
  Status markEstablished(const std::string& dir, const revision::Link& rec, const std::string& hash, Table exports,
                         bool reported) const;
  void fail(const Context& ctx, std::string_view role, const Error& err, const revision::Link& rec,
            const std::string& hash) const;
  Status teardown(const Context& ctx, const detail::pair& p, const Credential& link, const Table& env) const;
  void probeIfDue(const Context& ctx, const detail::pair& p, const std::string& dir, const detail::marker& m);

  // Provider installations probed in the current sweep.
  std::set<std::string> probedThisSweep{};
};

}  // namespace tavrin::link
