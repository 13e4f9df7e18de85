/*
 * Drives Manager::Reconcile and Manager::TeardownRevision in a small world: revisions for a
 * providing and a consuming installation, recording handlers whose results the tests set, a
 * scripted docker runner, a recording reporter and a clock. A sweep takes the revision map, wires
 * the link network through docker, calls the handlers' Apply or Revoke, sends status reports, and
 * writes or removes one marker file per link under stateDir/links. The tests check each of these
 * outputs: handler calls, reports, docker command lines, the marker's fields and the logged
 * warnings. Each sweep gets a fresh Manager, so the markers on disk carry all state from one sweep
 * to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/link/manager.h"
#include "internal/link/testutil_test.h"

namespace tavrin::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::CapturingLog;
using testutil::RecordingHandler;
using testutil::RecordingReporter;
using testutil::ScriptedDocker;
using testutil::TempDir;

// Both sides' records use this id, so they share the single marker file links/lnk-1.json.
constexpr std::string_view kLink = "lnk-1";

// Provider side at generation 3; its Peer.EdgePort 18081 becomes the consumer's API base port, and
// docker connects the provider container under its alias db-lnk1.
revision::Link sweepProvider() {
  revision::Link l = testkit::ProviderLink(std::string(kLink), "test/kind");
  l.CapabilityID = "cap-provider";
  l.Handler = "rec-provider";
  l.Generation = 3;
  l.Alias = "db-lnk1";
  l.Network = "tavrin-link-lnk1";
  l.Endpoint.Port = 5432;
  l.Peer.InstallationID = "inst-c";
  l.Peer.Project = "tavrin-cons";
  l.Peer.EdgePort = 18081;
  // Params hold raw JSON text; the consumer's request receives these same params.
  l.Params = {{"database", testutil::raw("\"app\"")}};
  return l;
}

// Consumer side at generation 7, attached to web and worker, which gives one network connect per
// service; its credential is read through the names LINK_USER and LINK_PASSWORD, found in inst-p's
// environment.
revision::Link sweepConsumer() {
  revision::Link l = testkit::ConsumerLink(std::string(kLink), "test/kind");
  l.CapabilityID = "cap-consumer";
  l.Handler = "rec-consumer";
  l.Generation = 7;
  l.Network = "tavrin-link-lnk1";
  l.Attach = {"web", "worker"};
  l.Peer.InstallationID = "inst-p";
  l.Peer.Project = "tavrin-prov";
  l.Peer.EdgePort = 18080;
  l.CredentialRef = {"LINK_USER", "LINK_PASSWORD"};
  return l;
}

revision::Revision revisionWith(std::string id, std::vector<revision::Link> links, std::string action = "APPLY") {
  revision::Revision r;
  r.InstallationID = std::move(id);
  r.Links = std::move(links);
  r.Action = std::move(action);
  return r;
}

// One sweep's world: two installations, recording handlers, a scripted
// docker, a reporter and a clock the test moves.
class SweepFixture : public ::testing::Test {
 protected:
  // The provider handler's result; currentHash assumes this same "reader" and "s3cret-pass"
  // credential.
  SweepFixture() {
    provider->result.Exports = {{"host", "db-lnk1"}, {"username", "reader"}};
    provider->result.Secrets = {{"password", "s3cret-pass"}};
  }

  // A fresh Manager over the shared state directory, docker, reporter and log; EnvFor fails for an
  // installation missing from envs, and Now returns the clock the test moves.
  Manager manager() {
    Manager m;
    m.StateDir = stateDir;
    m.Docker.Runner = docker.Func();
    m.Reporter = reporter;
    m.Log = log::Logger(logs);
    m.EnvFor = [this](const std::string& id) -> Result<Table> {
      auto it = envs.find(id);
      if (it == envs.end()) return Fail("no revision for installation " + id);
      return it->second;
    };
    m.ToolboxImage = [](const std::string&) { return std::string(); };
    m.Handlers = &registry;
    m.Now = [this] { return clock; };
    return m;
  }

  std::map<std::string, revision::Revision> both(revision::Link p = sweepProvider(),
                                                 revision::Link c = sweepConsumer()) {
    return {{"inst-p", revisionWith("inst-p", {std::move(p)})}, {"inst-c", revisionWith("inst-c", {std::move(c)})}};
  }

  std::string markersDir() const { return fs::Join(stateDir, "links"); }
  std::optional<detail::marker> marker() const { return detail::readMarker(markersDir(), std::string(kLink)); }
  void putMarker(const detail::marker& m) { ASSERT_TRUE(detail::writeMarker(markersDir(), m)); }
  // A marker whose AppliedHash equals this counts as matching the present record; any other hash
  // marks the link as changed.
  std::string currentHash(const revision::Link& rec) const { return SpecHash("reader", "s3cret-pass", rec); }

  // "provider apply", "consumer revoke", ...
  std::vector<std::string> calls() const {
    // Lists all provider calls before all consumer calls, whatever order they were made in, so
    // expected lists say nothing about interleaving.
    std::vector<std::string> out;
    for (const auto& [who, book] : {std::pair{"provider", provider}, std::pair{"consumer", consumer}}) {
      for (const auto& c : book->calls) out.push_back(std::string(who) + " " + c.Op);
    }
    return out;
  }
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& s : reporter->sent) {
      // E.g. "PROVIDER FAILED provider says no", or "PROVIDER ESTABLISHED" when there is no
      // message.
      out.push_back(s.Status.Role + " " + s.Status.State + (s.Status.Message.empty() ? "" : " " + s.Status.Message));
    }
    return out;
  }
  void clearRecords() {
    provider->calls.clear();
    consumer->calls.clear();
    reporter->Clear();
    docker.Clear();
  }

  TempDir dir;
  std::string stateDir = dir.path();
  std::shared_ptr<RecordingHandler::Book> provider = std::make_shared<RecordingHandler::Book>();
  std::shared_ptr<RecordingHandler::Book> consumer = std::make_shared<RecordingHandler::Book>();
  Registry registry{{std::make_shared<RecordingHandler>("rec-provider", provider),
                     std::make_shared<RecordingHandler>("rec-consumer", consumer)}};
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<CapturingLog> logs = std::make_shared<CapturingLog>();
  ScriptedDocker docker;
  std::map<std::string, Table> envs = {
      {"inst-p", {{"LINK_USER", "reader"}, {"LINK_PASSWORD", "s3cret-pass"}}},
      {"inst-c", {{"APP_URL", "http://app"}}},
  };
  TimePoint clock = FromUnixSeconds(1'800'000'000);
};

// Every transition of a link side in one sweep.
TEST_F(SweepFixture, StateTransitions) {
  // The Remote variants set PeerRemote on the one record present, so that side is handled without
  // its peer's revision.
  enum class Sides { Both, ConsumerOnly, ProviderOnly, RemoteProvider, RemoteConsumer };
  struct Case {
    std::string name;
    Sides sides = Sides::Both;
    std::optional<std::string> markerState{};  // none: no marker before the sweep
    bool markerCurrent = true;                 // its hash is that of the present record
    bool markerReported = true;
    bool providerRevoke = false;
    bool consumerRevoke = false;
    bool providerFails = false;
    bool consumerFails = false;
    // Returns true for a report the reporter refuses, which leaves it undelivered.
    std::function<bool(const StatusReport&)> refuse{};
    std::vector<std::string> wantCalls{};
    std::vector<std::string> wantReports{};
    std::optional<std::string> wantMarker{};  // its state after the sweep; none: no marker
    bool wantReported = true;
    // The marker's generation after the sweep: 3 for the provider's, 7 when the consumer's result
    // was recorded last.
    std::int64_t wantGeneration = 3;
  };
  auto refuseAll = [](const StatusReport&) { return true; };
  auto refuseProviderEstablished = [](const StatusReport& r) {
    return r.Role == "PROVIDER" && r.State == "ESTABLISHED";
  };
  auto refuseRevoked = [](const StatusReport& r) { return r.State == "REVOKED"; };
  const std::vector<std::string> applied = {"PROVIDER ESTABLISHED", "CONSUMER ESTABLISHED"};
  const std::vector<std::string> bothApply = {"provider apply", "consumer apply"};

  // Notable cases: a refused REVOKED report keeps the marker so the teardown runs again, while a
  // revoked remote side drops its marker even when every report is refused; a consumer's revoke
  // flag alone does nothing; and a consumer failure leaves the marker FAILED at the consumer's
  // generation 7.
  const std::vector<Case> cases = {
      {.name = "new link: both sides applied",
       .wantCalls = bothApply,
       .wantReports = applied,
       .wantMarker = "ESTABLISHED"},
      {.name = "failed link: applied again, no back-off",
       .markerState = "FAILED",
       .wantCalls = bothApply,
       .wantReports = applied,
       .wantMarker = "ESTABLISHED"},
      {.name = "consumer without its peer waits",
       .sides = Sides::ConsumerOnly,
       .wantReports = {"CONSUMER ESTABLISHING waiting for peer"}},
      {.name = "provider without its peer waits",
       .sides = Sides::ProviderOnly,
       .wantReports = {"PROVIDER ESTABLISHING waiting for peer"}},
      {.name = "unchanged established link: nothing", .markerState = "ESTABLISHED", .wantMarker = "ESTABLISHED"},
      {.name = "unreported establishment is sent again",
       .markerState = "ESTABLISHED",
       .markerReported = false,
       .wantReports = {"PROVIDER ESTABLISHED"},
       .wantMarker = "ESTABLISHED"},
      {.name = "establishment refused again stays unreported",
       .markerState = "ESTABLISHED",
       .markerReported = false,
       .refuse = refuseAll,
       .wantReports = {"PROVIDER ESTABLISHED"},
       .wantMarker = "ESTABLISHED",
       .wantReported = false},
      {.name = "changed link: applied again",
       .markerState = "ESTABLISHED",
       .markerCurrent = false,
       .wantCalls = bothApply,
       .wantReports = applied,
       .wantMarker = "ESTABLISHED"},
      {.name = "provider fails",
       .providerFails = true,
       .wantCalls = {"provider apply"},
       .wantReports = {"PROVIDER FAILED provider says no"},
       .wantMarker = "FAILED"},
      {.name = "changed established link whose apply fails",
       .markerState = "ESTABLISHED",
       .markerCurrent = false,
       .providerFails = true,
       .wantCalls = {"provider apply"},
       .wantReports = {"PROVIDER FAILED provider says no"},
       .wantMarker = "FAILED"},
      {.name = "consumer fails, provider stays established",
       .consumerFails = true,
       .wantCalls = bothApply,
       .wantReports = {"PROVIDER ESTABLISHED", "CONSUMER FAILED consumer says no"},
       .wantMarker = "FAILED",
       .wantGeneration = 7},
      {.name = "undelivered provider report is remembered",
       .refuse = refuseProviderEstablished,
       .wantCalls = bothApply,
       .wantReports = applied,
       .wantMarker = "ESTABLISHED",
       .wantReported = false},
      {.name = "revoked provider tears both sides down",
       .markerState = "ESTABLISHED",
       .providerRevoke = true,
       .wantCalls = {"provider revoke", "consumer revoke"},
       .wantReports = {"PROVIDER REVOKED", "CONSUMER REVOKED"}},
      {.name = "unacknowledged teardown keeps the marker",
       .markerState = "ESTABLISHED",
       .providerRevoke = true,
       .refuse = refuseRevoked,
       .wantCalls = {"provider revoke", "consumer revoke"},
       .wantReports = {"PROVIDER REVOKED", "CONSUMER REVOKED"},
       .wantMarker = "ESTABLISHED"},
      {.name = "revoke flag of the consumer alone does nothing",
       .markerState = "ESTABLISHED",
       .consumerRevoke = true,
       .wantMarker = "ESTABLISHED"},
      {.name = "remote provider applied alone",
       .sides = Sides::RemoteProvider,
       .wantCalls = {"provider apply"},
       .wantReports = {"PROVIDER ESTABLISHED"},
       .wantMarker = "ESTABLISHED"},
      {.name = "unchanged remote provider: nothing",
       .sides = Sides::RemoteProvider,
       .markerState = "ESTABLISHED",
       .wantMarker = "ESTABLISHED"},
      {.name = "failed remote provider with an unchanged spec: applied again",
       .sides = Sides::RemoteProvider,
       .markerState = "FAILED",
       .wantCalls = {"provider apply"},
       .wantReports = {"PROVIDER ESTABLISHED"},
       .wantMarker = "ESTABLISHED"},
      {.name = "changed remote provider: applied again",
       .sides = Sides::RemoteProvider,
       .markerState = "ESTABLISHED",
       .markerCurrent = false,
       .wantCalls = {"provider apply"},
       .wantReports = {"PROVIDER ESTABLISHED"},
       .wantMarker = "ESTABLISHED"},
      {.name = "failed remote consumer with an unchanged spec: applied again",
       .sides = Sides::RemoteConsumer,
       .markerState = "FAILED",
       .wantCalls = {"consumer apply"},
       .wantReports = {"CONSUMER ESTABLISHED"},
       .wantMarker = "ESTABLISHED",
       .wantGeneration = 7},
      {.name = "remote provider fails",
       .sides = Sides::RemoteProvider,
       .providerFails = true,
       .wantCalls = {"provider apply"},
       .wantReports = {"PROVIDER FAILED provider says no"},
       .wantMarker = "FAILED"},
      {.name = "remote consumer applied alone",
       .sides = Sides::RemoteConsumer,
       .wantCalls = {"consumer apply"},
       .wantReports = {"CONSUMER ESTABLISHED"},
       .wantMarker = "ESTABLISHED",
       .wantGeneration = 7},
      {.name = "revoked remote side forgets even unacknowledged",
       .sides = Sides::RemoteConsumer,
       .markerState = "ESTABLISHED",
       .consumerRevoke = true,
       .refuse = refuseAll,
       .wantCalls = {"consumer revoke"},
       .wantReports = {"CONSUMER REVOKED"}},
  };

  // The fixture is shared by all cases, so every piece of state a case sets is reset here first.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh state directory, so no marker outlives its case.
    TempDir caseDir;
    stateDir = caseDir.path();
    // RemoteConsumer overwrites inst-c's environment, so it is restored first.
    envs["inst-c"] = {{"APP_URL", "http://app"}};
    clearRecords();
    provider->applyError.reset();
    consumer->applyError.reset();
    if (tc.providerFails) provider->applyError = Error("provider says no");
    if (tc.consumerFails) consumer->applyError = Error("consumer says no");
    reporter->refuse = tc.refuse;

    revision::Link p = sweepProvider();
    revision::Link c = sweepConsumer();
    p.Revoke = tc.providerRevoke;
    c.Revoke = tc.consumerRevoke;
    std::map<std::string, revision::Revision> revs;
    // The record whose generation and hash the pre-sweep marker and the final hash check use; the
    // consumer's for RemoteConsumer.
    const revision::Link* present = &p;
    switch (tc.sides) {
      case Sides::Both:
        revs = both(p, c);
        break;
      case Sides::ConsumerOnly:
        revs = {{"inst-c", revisionWith("inst-c", {c})}};
        break;
      case Sides::ProviderOnly:
        revs = {{"inst-p", revisionWith("inst-p", {p})}};
        break;
      case Sides::RemoteProvider:
        p.PeerRemote = true;
        revs = {{"inst-p", revisionWith("inst-p", {p})}};
        break;
      case Sides::RemoteConsumer:
        c.PeerRemote = true;
        // With no provider in the sweep, the remote consumer carries the exports itself.
        c.Exports = {{"host", "db.remote"}};
        // The credential names LINK_USER and LINK_PASSWORD must now resolve in inst-c's own
        // environment.
        envs["inst-c"] = envs["inst-p"];
        revs = {{"inst-c", revisionWith("inst-c", {c})}};
        present = &c;
        break;
    }
    if (tc.markerState) {
      detail::marker m;
      m.LinkID = std::string(kLink);
      // The marker takes the present side's generation, 3 or 7.
      m.Generation = present->Generation;
      // Any hash other than currentHash makes the marker stale.
      m.AppliedHash = tc.markerCurrent ? currentHash(*present) : std::string(64, '0');
      m.State = *tc.markerState;
      m.Exports = {{"host", "db-lnk1"}};
      m.Reported = tc.markerReported;
      m.LastProbeAt = clock;
      putMarker(m);
    }

    Manager m = manager();
    m.Reconcile(Context::Background(), revs);

    EXPECT_THAT(calls(), ElementsAreArray(tc.wantCalls));
    EXPECT_THAT(reports(), ElementsAreArray(tc.wantReports));
    auto after = marker();
    // Cases that expect no marker check only that it is absent.
    if (!tc.wantMarker) {
      EXPECT_FALSE(after.has_value());
      continue;
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->State, *tc.wantMarker);
    EXPECT_EQ(after->Reported, tc.wantReported);
    EXPECT_EQ(after->Generation, tc.wantGeneration);
    // Only an established marker must carry the present record's hash.
    if (after->State == "ESTABLISHED") {
      EXPECT_EQ(after->AppliedHash, currentHash(*present));
    }
  }
}

// The consumer's Exports are the provider's exports overlaid with its secrets, while the reports
// and the marker carry exports only.
TEST_F(SweepFixture, ConsumerGetsProviderExportsAndSecretsNeverStored) {
  provider->result.Exports = {{"host", "db-lnk1"}, {"password", "exported-value"}};
  provider->result.Secrets = {{"password", "s3cret-pass"}, {"token", "t0ken-value"}};
  Manager m = manager();
  m.Reconcile(Context::Background(), both());

  ASSERT_EQ(consumer->calls.size(), 1u);
  const Request& creq = consumer->calls[0].Req;
  // The secret "s3cret-pass" replaces the exported "exported-value" under "password", and "token"
  // comes from the secrets alone.
  EXPECT_EQ(creq.Exports, (Table{{"host", "db-lnk1"}, {"password", "s3cret-pass"}, {"token", "t0ken-value"}}));
  // The provider's endpoint, alias and parameters; its own peer and capability.
  EXPECT_EQ(creq.Role, "CONSUMER");
  EXPECT_EQ(creq.Endpoint.Service, "db");
  EXPECT_EQ(creq.Alias, "db-lnk1");
  EXPECT_EQ(creq.Params, sweepProvider().Params);
  EXPECT_EQ(creq.CapabilityID, "cap-consumer");
  EXPECT_EQ(creq.Peer.Project, "tavrin-prov");
  EXPECT_EQ(creq.Credential, (Credential{"reader", "s3cret-pass"}));
  ASSERT_TRUE(creq.API.has_value());
  EXPECT_EQ(creq.API->BaseURL, "http://127.0.0.1:18081");
  EXPECT_FALSE(creq.Toolbox.has_value());

  ASSERT_EQ(provider->calls.size(), 1u);
  const Request& preq = provider->calls[0].Req;
  EXPECT_TRUE(preq.Exports.empty());
  ASSERT_TRUE(preq.API.has_value());
  EXPECT_EQ(preq.API->BaseURL, "http://127.0.0.1:18080");

  ASSERT_EQ(reporter->sent.size(), 2u);
  EXPECT_EQ(reporter->sent[0].Status.Exports, provider->result.Exports);
  // The consumer's ESTABLISHED report carries no exports.
  EXPECT_TRUE(reporter->sent[1].Status.Exports.empty());
  auto text = fs::ReadFile(fs::Join(markersDir(), "lnk-1.json"));
  ASSERT_TRUE(text);
  // The marker file is read as raw text, so a secret in any field would show here.
  EXPECT_THAT(*text, Not(HasSubstr("s3cret-pass")));
  EXPECT_THAT(*text, Not(HasSubstr("t0ken-value")));
  // The marker keeps the provider's exports, the exported "password" included, and this sweep's
  // clock as LastProbeAt.
  EXPECT_EQ(marker()->Exports, provider->result.Exports);
  EXPECT_EQ(marker()->LastProbeAt, clock);
}

// After the first sweep wires the network, docker answers every create and connect with an
// "already exists" failure; a hundred later sweeps repeat the same four commands, treat those
// failures as done, call no handler, report nothing and log no warning.
TEST_F(SweepFixture, UnchangedLinksRejoinTheNetworkAndCallNothing) {
  Manager m = manager();
  m.Reconcile(Context::Background(), both());
  // Container names follow project-service-1, and the provider joins under its alias so consumers
  // reach it as db-lnk1.
  const std::vector<std::string> wiring = {
      "network create --driver bridge tavrin-link-lnk1",
      "network connect --alias db-lnk1 tavrin-link-lnk1 tavrin-prov-db-1",
      "network connect tavrin-link-lnk1 tavrin-cons-web-1",
      "network connect tavrin-link-lnk1 tavrin-cons-worker-1",
  };
  EXPECT_THAT(docker.Lines(), ElementsAreArray(wiring));

  // From here on every create and connect fails with exit status 1 and docker's "already exists"
  // text.
  docker.On(
      {{"network", "create"}, "Error response from daemon: network with name tavrin-link-lnk1 already exists", 1});
  docker.On(
      {{"network", "connect"}, "Error response from daemon: endpoint with name x already exists in network y", 1});
  for (int sweep = 0; sweep < 100; ++sweep) {
    clearRecords();
    // Moving the clock a second per sweep still brings no handler call.
    clock += 1s;
    Manager again = manager();
    again.Reconcile(Context::Background(), both());
    // ASSERT stops at the first sweep that differs, instead of piling up a hundred failures.
    ASSERT_THAT(docker.Lines(), ElementsAreArray(wiring));
    ASSERT_THAT(calls(), IsEmpty());
    ASSERT_THAT(reporter->sent, IsEmpty());
  }
  EXPECT_THAT(logs->All(), Not(HasSubstr("WARN")));
}

// Each docker failure fails the link before any handler runs: one FAILED report, a FAILED marker
// with the same message and no LastProbeAt, and a WARN log line.
TEST_F(SweepFixture, NetworkFailuresFailTheLink) {
  struct Case {
    std::string name;
    ScriptedDocker::Rule rule;
    revision::Link provider = sweepProvider();
    std::string wantMessage;
    std::vector<std::string> wantDocker;
  };
  // An empty service gives the container name "tavrin-prov--1", which docker then reports as
  // missing.
  revision::Link noService = sweepProvider();
  noService.Endpoint.Service = "";
  revision::Link badAlias = sweepProvider();
  // An alias starting with "-" is rejected before docker sees it; the rule for "nothing" matches
  // no command, so only the network create runs.
  badAlias.Alias = "-x";
  const std::vector<Case> cases = {
      {"create refused",
       {{"network", "create"}, "permission denied", 1},
       sweepProvider(),
       "create link network: docker network: exit status 1: permission denied",
       {"network create --driver bridge tavrin-link-lnk1"}},
      {"address pools exhausted",
       {{"network", "create"},
        "could not find an available, non-overlapping IPv4 address pool among the defaults to assign to the network: "
        "all Predefined Address Pools have been fully subnetted",
        1},
       sweepProvider(),
       "create link network: this server has no address space left for another network: docker's default pools "
       "are fully subnetted. Each installation uses one network and each connection adds another, so a stock "
       "daemon runs out at about 32. Widen default-address-pools in /etc/docker/daemon.json and restart docker: "
       "docker network: exit status 1: could not find an available, non-overlapping IPv4 address pool among the "
       "defaults to assign to the network: all Predefined Address Pools have been fully subnetted",
       {"network create --driver bridge tavrin-link-lnk1"}},
      {"second consumer service",
       {{"network", "connect", "tavrin-link-lnk1", "tavrin-cons-web-1"}, "No such container: tavrin-cons-web-1", 1},
       sweepProvider(),
       "attach consumer web: docker network: exit status 1: No such container: tavrin-cons-web-1",
       {"network create --driver bridge tavrin-link-lnk1",
        "network connect --alias db-lnk1 tavrin-link-lnk1 tavrin-prov-db-1",
        "network connect tavrin-link-lnk1 tavrin-cons-web-1"}},
      {"provider without endpoint service",
       {{"network", "connect", "--alias", "db-lnk1", "tavrin-link-lnk1", "tavrin-prov--1"},
        "Error: No such container: tavrin-prov--1",
        1},
       noService,
       "attach provider: docker network: exit status 1: Error: No such container: tavrin-prov--1",
       {"network create --driver bridge tavrin-link-lnk1",
        "network connect --alias db-lnk1 tavrin-link-lnk1 tavrin-prov--1"}},
      {"alias that docker would take for an option",
       {{"nothing"}, "", 0},
       badAlias,
       "attach provider: invalid network alias \"-x\": only letters, digits, \".\", \"_\" and \"-\" are allowed, "
       "and it must begin with a letter, a digit or \"_\"",
       {"network create --driver bridge tavrin-link-lnk1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedDocker scripted;
    scripted.On(tc.rule);
    clearRecords();
    Manager m = manager();
    m.Docker.Runner = scripted.Func();
    // both(tc.provider) pairs the case's provider record with the usual consumer.
    m.Reconcile(Context::Background(), both(tc.provider));
    // Commands stop at the failing one; e.g. a refused connect of web leaves worker unattempted.
    EXPECT_THAT(scripted.Lines(), ElementsAreArray(tc.wantDocker));
    EXPECT_THAT(calls(), IsEmpty());
    ASSERT_EQ(reporter->sent.size(), 1u);
    EXPECT_EQ(reporter->sent[0].Status.State, "FAILED");
    EXPECT_EQ(reporter->sent[0].Status.Message, tc.wantMessage);
    ASSERT_TRUE(marker());
    EXPECT_EQ(marker()->Message, tc.wantMessage);
    EXPECT_EQ(marker()->State, "FAILED");
    EXPECT_FALSE(marker()->LastProbeAt.has_value());
    EXPECT_THAT(logs->All(), HasSubstr("WARN link reconcile failed link=lnk-1 error=" + tc.wantMessage));
  }
}

// A revoked link whose teardown cannot finish keeps its marker and sends no report, and the next
// sweep repeats the whole teardown.
TEST_F(SweepFixture, TeardownDetachesRemovesAndForgets) {
  Manager first = manager();
  first.Reconcile(Context::Background(), both());
  ASSERT_TRUE(marker());
  revision::Link p = sweepProvider();
  p.Revoke = true;

  // The network cannot go yet: nothing is reported and the marker stays.
  clearRecords();
  // Only network rm fails, which stops the teardown short of the reports and the marker removal.
  ScriptedDocker busy;
  busy.On(
      {{"network", "rm"}, "Error response from daemon: error while removing network: network has active endpoints", 1});
  Manager second = manager();
  second.Docker.Runner = busy.Func();
  // The same records with the provider revoked; the consumer record is unchanged.
  second.Reconcile(Context::Background(), both(p));
  // Even a revoking sweep first creates and connects the network, then disconnects every container
  // before removing the network.
  EXPECT_THAT(busy.Lines(),
              ElementsAre("network create --driver bridge tavrin-link-lnk1",
                          "network connect --alias db-lnk1 tavrin-link-lnk1 tavrin-prov-db-1",
                          "network connect tavrin-link-lnk1 tavrin-cons-web-1",
                          "network connect tavrin-link-lnk1 tavrin-cons-worker-1",
                          "network disconnect tavrin-link-lnk1 tavrin-prov-db-1",
                          "network disconnect tavrin-link-lnk1 tavrin-cons-web-1",
                          "network disconnect tavrin-link-lnk1 tavrin-cons-worker-1", "network rm tavrin-link-lnk1"));
  // Both handlers' Revoke run even though the network removal then fails.
  EXPECT_THAT(calls(), ElementsAre("provider revoke", "consumer revoke"));
  EXPECT_THAT(reporter->sent, IsEmpty());
  EXPECT_TRUE(marker());
  EXPECT_THAT(logs->All(), HasSubstr("remove link network: docker network: exit status 1: Error response"));

  // Next sweep: the whole teardown again, and now it completes; detaches
  // of containers already gone count as done.
  clearRecords();
  // The fixture's own docker now answers disconnects with "not connected", which counts as done,
  // and network rm goes through.
  docker.On({{"network", "disconnect"}, "Error response from daemon: container x is not connected to network y", 1});
  Manager third = manager();
  third.Reconcile(Context::Background(), both(p));
  EXPECT_THAT(calls(), ElementsAre("provider revoke", "consumer revoke"));
  EXPECT_THAT(reports(), ElementsAre("PROVIDER REVOKED", "CONSUMER REVOKED"));
  // The consumer's REVOKED report carries the consumer record's generation 7.
  EXPECT_EQ(reporter->sent[1].Status.Generation, 7);
  EXPECT_FALSE(marker());
}

TEST_F(SweepFixture, FailuresOfOneLinkLeaveTheOthersAlone) {
  // A bad link id, a provider whose environment is missing, and a good link.
  revision::Link evil = sweepProvider();
  // "../evil" is rejected as a link id, so no marker leaves the links directory; joined there it
  // would have landed at stateDir/evil.json, checked below.
  evil.LinkID = "../evil";
  revision::Link evilC = sweepConsumer();
  evilC.LinkID = "../evil";
  revision::Link orphan = sweepProvider();
  // lnk-orphan's provider record belongs to inst-gone, which envs lacks, so EnvFor fails and that
  // link is skipped.
  orphan.LinkID = "lnk-orphan";
  revision::Link orphanC = sweepConsumer();
  orphanC.LinkID = "lnk-orphan";
  std::map<std::string, revision::Revision> revs = {
      {"inst-p", revisionWith("inst-p", {evil, sweepProvider()})},
      {"inst-c", revisionWith("inst-c", {evilC, sweepConsumer(), orphanC})},
      {"inst-gone", revisionWith("inst-gone", {orphan})},
  };
  Manager m = manager();
  m.Reconcile(Context::Background(), revs);
  EXPECT_THAT(calls(), ElementsAre("provider apply", "consumer apply"));
  EXPECT_THAT(reports(), ElementsAre("PROVIDER ESTABLISHED", "CONSUMER ESTABLISHED"));
  EXPECT_TRUE(marker());
  EXPECT_FALSE(fs::Exists(fs::Join(stateDir, "evil.json")));
  const std::string all = logs->All();
  EXPECT_THAT(all, HasSubstr("WARN link reconcile failed link=../evil error=invalid link id \"../evil\""));
  EXPECT_THAT(all, HasSubstr("WARN link reconcile failed link=lnk-orphan error=provider env: no revision for "
                             "installation inst-gone"));
  auto listed = fs::ReadDir(markersDir());
  ASSERT_TRUE(listed);
  // Only the good link leaves a marker.
  EXPECT_THAT(*listed, ElementsAre("lnk-1.json"));
}

TEST_F(SweepFixture, ARevisionTableWithoutLinksTouchesNoMarker) {
  Manager m = manager();
  m.Reconcile(Context::Background(), {{"inst-p", revisionWith("inst-p", {})}});
  // Without links, no markers directory is created at all.
  EXPECT_FALSE(fs::Exists(markersDir()));
  EXPECT_THAT(reporter->sent, IsEmpty());
  EXPECT_THAT(docker.Lines(), IsEmpty());
}

// The SUSPEND action on the consumer's installation holds back neither side.
TEST_F(SweepFixture, SuspendedInstallationsStillHaveTheirLinksApplied) {
  auto revs = both();
  revs["inst-c"].Action = "SUSPEND";
  Manager m = manager();
  m.Reconcile(Context::Background(), revs);
  EXPECT_THAT(calls(), ElementsAre("provider apply", "consumer apply"));
  EXPECT_EQ(marker()->State, "ESTABLISHED");
}

// TeardownRevision takes one installation's revision and its environment: only the provider record
// reaches a handler's Revoke, two REVOKED reports go out, PROVIDER then CONSUMER, each link's
// network is removed, and each marker is forgotten even when a network removal fails.
TEST_F(SweepFixture, TeardownRevisionRevokesProviderLinksOnly) {
  ScriptedDocker scripted;
  // Removing lnk-b's network fails as if endpoints remained.
  scripted.On({{"network", "rm", "tavrin-link-b"}, "network tavrin-link-b has active endpoints", 1});
  revision::Link p = sweepProvider();
  revision::Link cB = sweepConsumer();
  cB.LinkID = "lnk-b";
  cB.Network = "tavrin-link-b";
  revision::Revision rev = revisionWith("inst-p", {p, cB});
  // Both links start with an ESTABLISHED marker, so each removal can be seen.
  for (const std::string& id : {std::string("lnk-1"), std::string("lnk-b")}) {
    detail::marker mk;
    mk.LinkID = id;
    mk.State = "ESTABLISHED";
    putMarker(mk);
  }
  Manager m = manager();
  m.Docker.Runner = scripted.Func();
  m.ToolboxImage = DefaultToolboxImage;
  m.TeardownRevision(Context::Background(), rev, envs["inst-p"]);

  ASSERT_EQ(provider->calls.size(), 1u);
  EXPECT_TRUE(consumer->calls.empty());
  const Request& req = provider->calls[0].Req;
  EXPECT_EQ(req.Role, "PROVIDER");
  EXPECT_EQ(req.Credential, (Credential{"reader", "s3cret-pass"}));
  EXPECT_FALSE(req.API.has_value());
  EXPECT_TRUE(req.CapabilityID.empty());
  EXPECT_FALSE(req.Toolbox.has_value());  // no client image for "test/kind"
  EXPECT_THAT(scripted.Lines(), ElementsAre("network rm tavrin-link-lnk1", "network rm tavrin-link-b"));
  EXPECT_THAT(reports(), ElementsAre("PROVIDER REVOKED", "CONSUMER REVOKED"));
  // The failed removal of lnk-b's network is only logged, and its marker is removed all the same.
  EXPECT_THAT(logs->All(), HasSubstr("WARN link network removal failed link=lnk-b"));
  EXPECT_FALSE(marker());
  EXPECT_FALSE(detail::readMarker(markersDir(), "lnk-b"));
}

// Marker changes that the sweep goes on from, when a file or a directory is
// in the way or the markers directory goes away mid-sweep: each is logged
// with the file's path, and the reports go out as they would.
TEST_F(SweepFixture, MarkerChangesThatFailAreLogged) {
  // Swaps the markers directory for an empty file, so the next marker write fails with "not a
  // directory".
  const auto replaceDirWithFile = [this] {
    EXPECT_TRUE(fs::RemoveAll(markersDir()));
    EXPECT_TRUE(fs::WriteFile(markersDir(), "", 0600));
  };
  // The marker path that every expected log line names.
  const std::string file = fs::Join(stateDir, "links/lnk-1.json");
  const std::string notADir = "error=mkdir " + markersDir() + ": not a directory";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<void(Manager&)> run;
    std::vector<std::string> wantReports;
    std::string wantLog;
  };
  const std::vector<Case> cases = {
      {"a failed apply with a file where the directory belongs",
       [&] {
         provider->applyError = Error("provider says no");
         // A file at the markers directory's path: the FAILED marker cannot be written, yet the
         // FAILED report still goes out.
         ASSERT_TRUE(fs::WriteFile(markersDir(), "", 0600));
       },
       [&](Manager& m) { m.Reconcile(Context::Background(), both()); },
       {"PROVIDER FAILED provider says no"},
       "WARN link marker write failed link=lnk-1 path=" + file + " " + notADir},
      {"a report delivered again while the directory goes away",
       [&] {
         detail::marker m;
         m.LinkID = std::string(kLink);
         m.AppliedHash = currentHash(sweepProvider());
         m.State = "ESTABLISHED";
         m.Reported = false;
         m.LastProbeAt = clock;
         putMarker(m);
         // Runs while the re-sent report is delivered: it breaks the directory, then accepts the
         // report, so the write that would mark it reported fails.
         reporter->refuse = [&](const StatusReport&) {
           replaceDirWithFile();
           return false;
         };
       },
       [&](Manager& m) { m.Reconcile(Context::Background(), both()); },
       {"PROVIDER ESTABLISHED"},
       "WARN link marker write failed link=lnk-1 path=" + file + " " + notADir},
      {"a removal with a directory in the marker's place",
       [&] { ASSERT_TRUE(fs::MkdirAll(fs::Join(file, "inside"), 0700)); },
       [&](Manager& m) {
         m.TeardownRevision(Context::Background(), revisionWith("inst-p", {sweepProvider()}), envs["inst-p"]);
       },
       {"PROVIDER REVOKED"},
       "WARN link marker removal failed link=lnk-1 path=" + file + " error=remove " + file + ": is a directory"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts without a markers directory.
    ASSERT_TRUE(fs::RemoveAll(markersDir()));
    clearRecords();
    provider->applyError.reset();
    reporter->refuse = nullptr;
    // A new log for each case; manager() reads the logs pointer when it is called, so this must
    // come before it.
    logs = std::make_shared<CapturingLog>();
    tc.setup();
    Manager m = manager();
    tc.run(m);
    EXPECT_THAT(reports(), ElementsAreArray(tc.wantReports));
    // Contains matches a whole log line, so the path and the error must appear exactly.
    EXPECT_THAT(logs->Lines(), ::testing::Contains(tc.wantLog));
  }
}

}  // namespace
}  // namespace tavrin::link
