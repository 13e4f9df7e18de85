/*
 * Checks the wire form of the transport records: key names and order, which empty values are
 * dropped, how times and states are spelled, and that what is written reads back equal. Decoding
 * is probed for tolerated input (missing, null and unknown keys) and for failures that must name
 * the offending key, exceed the nesting limit or reject a top-level non-object. A final case shows
 * invalid UTF-8 is replaced on output. Two helpers wrap EncodeJSON and DecodeJSON so a failure is
 * recorded while the test goes on with a placeholder value.
 */
#include "internal/transport/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testutil/deepjson.h"

namespace tavrin::transport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Relies on the ordered Json type: items() yields keys in insertion order, which is table order,
// so ElementsAre checks wire order and not just presence.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

template <class T>
Json encode(const T& v) {
  // On an encode failure the expectation is recorded and "null" is parsed instead, so the test
  // continues with a null value.
  auto text = EncodeJSON(v);
  EXPECT_TRUE(text);
  return Json::parse(text ? *text : "null");
}

template <class T>
T decode(std::string_view text) {
  // A failed decode logs the error text and returns a default T, so comparisons that follow fail
  // with a readable difference.
  auto v = DecodeJSON<T>(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().Text());
  return v ? *v : T{};
}

TEST(DesiredStateJSON, OptionalKeysMissingAndInstallationsNull) {
  // installations null and the unknown somethingNew key must both be accepted: null leaves the
  // vector empty and unknown keys are skipped.
  auto ds = decode<DesiredState>(R"({"revisionHash":"h1","installations":null,"somethingNew":{"x":1}})");
  EXPECT_EQ(ds.RevisionHash, "h1");
  EXPECT_TRUE(ds.Installations.empty());
  EXPECT_TRUE(ds.PendingMaintenance.empty());
  EXPECT_TRUE(ds.BreakGlass.empty());
  EXPECT_FALSE(ds.AgentUpdate.has_value());

  // An empty object must decode to exactly the default record, so no member gets a non-default
  // value from a missing key.
  EXPECT_EQ(decode<DesiredState>("{}"), DesiredState{});
}

TEST(DesiredStateJSON, FullDocumentDecodesAndRoundTrips) {
  // Covers every received record at least once, with env listed as B before A to show the sorted
  // output below.
  const std::string text = R"({
    "revisionHash": "abc",
    "installations": [{"document": "ZG9j", "signature": "c2ln"}],
    "pendingMaintenance": [{
      "opId": "op-1", "installationId": "inst-1", "type": "SNAPSHOT", "phase": "EXECUTE",
      "params": {
        "toVersion": "2.0.0",
        "toRequirements": {"sizing": "M", "cpuCores": 2, "memGiB": 4.5},
        "dr": {
          "pairingId": "pair-1", "epoch": 3, "snapshotId": "snap",
          "repo": {"url": "s3:bucket/x", "password": "pw", "env": {"B": "2", "A": "1"}, "objectLock": true,
                   "objectLockDays": 7},
          "stores": [{"name": "db", "engine": "postgres", "image": "postgres:16", "net": "compose", "host": "db",
                      "port": 5432, "databases": ["app", "audit"]}],
          "files": ["uploads"],
          "assertions": [{"kind": "rows", "engine": "postgres", "query": "select 1", "min": 1}],
          "retention": {"keepAllHours": 24, "compact": true}
        }
      },
      "toRevision": {"document": "cmV2", "signature": "c2ln"}
    }],
    "breakGlass": [{"document": "dG9r", "signature": "c2ln"}],
    "agentUpdate": {"opId": "up-1", "document": "dXA=", "signature": "c2ln"}
  })";
  auto ds = decode<DesiredState>(text);
  ASSERT_EQ(ds.Installations.size(), 1u);
  EXPECT_EQ(ds.Installations[0], (RevisionEnvelope{"ZG9j", "c2ln"}));
  ASSERT_EQ(ds.PendingMaintenance.size(), 1u);
  const auto& pm = ds.PendingMaintenance[0];
  EXPECT_EQ(pm.OpId, "op-1");
  EXPECT_EQ(pm.Type, "SNAPSHOT");
  ASSERT_TRUE(pm.ToRevision);
  EXPECT_EQ(pm.ToRevision->Document, "cmV2");
  ASSERT_TRUE(pm.Params.ToRequirements);
  // The integer 2 reads into CPUCores as 2.0, an absent diskGiB stays unset and an absent
  // keepDailyDays reads as 0.
  EXPECT_EQ(pm.Params.ToRequirements->CPUCores, 2.0);
  EXPECT_EQ(pm.Params.ToRequirements->MemGiB, 4.5);
  EXPECT_FALSE(pm.Params.ToRequirements->DiskGiB);
  ASSERT_TRUE(pm.Params.Dr);
  const auto& dr = *pm.Params.Dr;
  EXPECT_EQ(dr.Epoch, 3);
  EXPECT_EQ(dr.Repo.Env.at("A"), "1");
  EXPECT_TRUE(dr.Repo.ObjectLock);
  EXPECT_EQ(dr.Repo.ObjectLockDays, 7);
  ASSERT_EQ(dr.Stores.size(), 1u);
  EXPECT_EQ(dr.Stores[0].Port, 5432);
  EXPECT_THAT(dr.Stores[0].Databases, ElementsAre("app", "audit"));
  ASSERT_TRUE(dr.Retention);
  EXPECT_EQ(dr.Retention->KeepAllHours, 24);
  EXPECT_EQ(dr.Retention->KeepDailyDays, 0);
  ASSERT_EQ(ds.BreakGlass.size(), 1u);
  ASSERT_TRUE(ds.AgentUpdate);
  EXPECT_EQ(ds.AgentUpdate->OpId, "up-1");

  // What the fake platform serves comes back unchanged.
  auto again = decode<DesiredState>(*EncodeJSON(ds));
  // Encoding the decoded state and decoding again must give an equal value.
  EXPECT_EQ(again, ds);
  // Maps go out with sorted keys.
  EXPECT_THAT(keysOf(encode(dr.Repo)["env"]), ElementsAre("A", "B"));
}

TEST(DesiredStateJSON, WrongTypesAreErrorsNamingTheKey) {
  struct Case {
    std::string text;
    std::string key;
  };
  // Each case puts a wrong type at a different depth, and the message must quote the innermost
  // key. An object for installations shows a list is required; 1.5 for epoch shows a float is
  // refused where an integer is expected.
  for (const auto& tc : std::vector<Case>{
           {R"({"revisionHash": 5})", "\"revisionHash\""},
           {R"({"installations": {}})", "\"installations\""},
           {R"({"installations": [{"document": true}]})", "\"document\""},
           {R"({"pendingMaintenance": [{"params": {"dr": {"epoch": "3"}}}]})", "\"epoch\""},
           {R"({"pendingMaintenance": [{"params": {"dr": {"epoch": 1.5}}}]})", "\"epoch\""},
           {R"({"agentUpdate": []})", "\"agentUpdate\""},
       }) {
    SCOPED_TRACE(tc.text);
    auto v = DecodeJSON<DesiredState>(tc.text);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().Text(), HasSubstr(tc.key));
  }
  // A top-level string fails the object check before any key is read; "{" fails in parsing.
  auto top = DecodeJSON<DesiredState>(R"("text")");
  ASSERT_FALSE(top);
  EXPECT_THAT(top.error().Text(), HasSubstr("expected object"));
  EXPECT_FALSE(DecodeJSON<DesiredState>("{"));
}

TEST(DesiredStateJSON, NestingBeyondTheLimitIsADecodeError) {
  auto nested = [](size_t depth) { return R"({"x":)" + testkit::NestedArrays(depth) + "}"; };
  // The enclosing object counts as one level, so 255 nested arrays stay within the 256-level limit
  // and 256 go over.
  EXPECT_TRUE(DecodeJSON<DesiredState>(nested(255)));
  auto deep = DecodeJSON<DesiredState>(nested(256));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "parse error at byte 261: JSON nested deeper than 256 levels");
  // A far deeper text is refused as well.
  EXPECT_FALSE(DecodeJSON<DesiredState>(nested(100000)));
}

TEST(InstallationStatusJSON, OmitsEmptyMessageServicesAndRoutes) {
  InstallationStatus st;
  st.State = InstallationState::Ready;
  st.Revision = "rev-1";
  // Only the two Key entries appear while message, services and routes are empty.
  EXPECT_EQ(*EncodeJSON(st), R"({"state":"READY","revision":"rev-1"})");

  st.Message = "all good";
  st.Services = {{"web", "healthy"}};
  // The three routes exercise each optional key on its own: neither reason nor insecure, reason
  // only, then insecure only.
  st.Routes = {{"shop.example", true, "", false},
               {"api.example", false, "waiting for certificate", false},
               {"plain.example", true, "", true}};
  Json j = encode(st);
  EXPECT_THAT(keysOf(j), ElementsAre("state", "revision", "message", "services", "routes"));
  EXPECT_EQ(j["services"][0], Json::parse(R"({"name":"web","health":"healthy"})"));
  EXPECT_THAT(keysOf(j["routes"][0]), ElementsAre("host", "routed"));
  EXPECT_THAT(keysOf(j["routes"][1]), ElementsAre("host", "routed", "reason"));
  EXPECT_THAT(keysOf(j["routes"][2]), ElementsAre("host", "routed", "insecure"));
  EXPECT_EQ(j["routes"][2]["insecure"], true);
  // The encoded status reads back equal, including routes whose keys were left out.
  EXPECT_EQ(decode<InstallationStatus>(j.dump()), st);
}

TEST(ProgressEventJSON, UTCFractionalTimeAndNoServiceKeyWhenEmpty) {
  ProgressEvent ev;
  // 500 ms past a whole second must be written as .5, showing trailing zeros are trimmed.
  ev.At = FromUnixSeconds(1714557600) + std::chrono::milliseconds(500);
  ev.Phase = "pull";
  ev.Level = "info";
  ev.Message = "pulling";
  EXPECT_EQ(*EncodeJSON(ev), R"({"at":"2024-05-01T10:00:00.5Z","phase":"pull","level":"info","message":"pulling"})");

  ev.Service = "web";
  // A whole-second time is written with no fraction at all.
  ev.At = FromUnixSeconds(1714557600);
  Json j = encode(ev);
  EXPECT_THAT(keysOf(j), ElementsAre("at", "phase", "service", "level", "message"));
  EXPECT_EQ(j["at"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(decode<ProgressEvent>(j.dump()), ev);

  // A time written with an offset is read as the same instant.
  EXPECT_EQ(decode<ProgressEvent>(R"({"at":"2024-05-01T12:00:00+02:00"})").At, FromUnixSeconds(1714557600));
  // Text that is not a time fails to decode.
  EXPECT_FALSE(DecodeJSON<ProgressEvent>(R"({"at":"yesterday"})"));
}

TEST(CheckResultJSON, EveryKeyInOrder) {
  CheckResult c;
  c.ID = "disk";
  c.Status = "WARN";
  c.Phase = "POST";
  // 123450 µs must be written as .12345; every key is sent even though name, message and
  // remediation were never set.
  c.CheckedAt = FromUnixSeconds(1714557600) + std::chrono::microseconds(123450);
  Json j = encode(c);
  EXPECT_THAT(keysOf(j), ElementsAre("id", "name", "status", "message", "remediation", "phase", "checkedAt"));
  EXPECT_EQ(j["checkedAt"], "2024-05-01T10:00:00.12345Z");
  EXPECT_EQ(decode<CheckResult>(j.dump()), c);
}

TEST(DrArtifactReportJSON, TimelineSentOnlyWhenPositive) {
  DrArtifactReport r;
  r.PairingID = "p";
  r.SourceInstallationID = "i";
  r.Epoch = 2;
  r.Kind = "WAL_SEGMENT";
  r.DataClass = "db";
  r.ObjectKey = "snap1";
  EXPECT_THAT(keysOf(encode(r)),
              ElementsAre("pairingId", "sourceInstallationId", "epoch", "kind", "dataClass", "objectKey"));
  // Both 0 and -1 are dropped by notPositive.
  r.Timeline = 0;
  EXPECT_FALSE(encode(r).contains("timeline"));
  r.Timeline = -1;
  EXPECT_FALSE(encode(r).contains("timeline"));

  r.Timeline = 3;
  r.LagBytes = 0;  // present: a measured lag of zero is news
  r.Store = "db";
  r.WalStatus = "streaming";
  Json j = encode(r);
  // store comes before timeline because the table orders it so, though it was assigned later.
  EXPECT_THAT(keysOf(j), ElementsAre("pairingId", "sourceInstallationId", "epoch", "kind", "dataClass", "objectKey",
                                     "store", "timeline", "lagBytes", "walStatus"));
  EXPECT_EQ(j["timeline"], 3);
  EXPECT_EQ(j["lagBytes"], 0);
  EXPECT_EQ(decode<DrArtifactReport>(j.dump()), r);
}

TEST(DrProbeReportJSON, StoresNullWhenAbsentAndEmptyListKept) {
  DrProbeReport r;
  r.PairingID = "p";
  r.SourceInstallationID = "i";
  r.Epoch = 1;
  // With Stores unset the key is still sent, as null, and reads back as unset.
  EXPECT_EQ(*EncodeJSON(r), R"({"pairingId":"p","sourceInstallationId":"i","epoch":1,"stores":null})");
  EXPECT_FALSE(decode<DrProbeReport>(*EncodeJSON(r)).Stores.has_value());

  r.Stores.emplace();
  // An engaged empty list is sent as [] rather than null.
  EXPECT_EQ(encode(r)["stores"], Json::array());

  DrProbeStore s;
  s.Name = "db";
  s.Engine = "postgres";
  r.Stores->push_back(s);
  EXPECT_THAT(keysOf(encode(r)["stores"][0]), ElementsAre("name", "engine"));

  // Absent flags and counts stay out; false and zero that were measured go in.
  s.ReplicationRole = false;
  s.FreeWalSenders = 0;
  s.SizeBytes = 1024;
  s.ReplicationSetup = "loopback";
  Json j = encode(s);
  // Keys follow table order, not the order the test assigned them.
  EXPECT_THAT(keysOf(j),
              ElementsAre("name", "engine", "sizeBytes", "freeWalSenders", "replicationRole", "replicationSetup"));
  EXPECT_EQ(j["replicationRole"], false);
  EXPECT_EQ(decode<DrProbeStore>(j.dump()), s);
}

TEST(SentRecordsJSON, KeyNamesAndOmissions) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  HeartbeatRequest hb;
  hb.AgentVersion = "1.2.3";
  AgentUpdateResult upd{AgentUpdateState::Failed, "1.2.4", ""};
  AgentUpdateResult updMsg{AgentUpdateState::Failed, "1.2.4", "checksum mismatch"};
  BreakGlassPromotedReport bg{"pair-1", "2024-05-01T10:00:00Z"};
  // Exact texts: the heartbeat drops unset capabilities and the agent update shows message only
  // when non-empty.
  const std::vector<Case> cases = {
      {"heartbeat without capabilities", *EncodeJSON(hb), R"({"agentVersion":"1.2.3"})"},
      {"agent update without message", *EncodeJSON(upd), R"({"state":"FAILED","version":"1.2.4"})"},
      {"agent update with message", *EncodeJSON(updMsg),
       R"({"state":"FAILED","version":"1.2.4","message":"checksum mismatch"})"},
      {"break-glass promoted", *EncodeJSON(bg), R"({"pairingId":"pair-1","promotedAt":"2024-05-01T10:00:00Z"})"},
      {"revision envelope", *EncodeJSON(RevisionEnvelope{"ZA==", "cw=="}), R"({"document":"ZA==","signature":"cw=="})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, tc.want);
  }

  // An engaged, nearly empty Capabilities is sent as an object.
  hb.Capabilities.emplace();
  hb.Capabilities->Arch = "amd64";
  Json j = encode(hb);
  EXPECT_THAT(keysOf(j), ElementsAre("agentVersion", "capabilities"));
  EXPECT_TRUE(j["capabilities"].is_object());

  EnrollRequest er;
  er.EnrollmentToken = "t";
  // All four keys are sent even though only the token was set.
  EXPECT_THAT(keysOf(encode(er)), ElementsAre("enrollmentToken", "publicKey", "encryptionPublicKey", "capabilities"));
}

TEST(ReceivedRecordsJSON, MissingKeysLeaveFieldsEmpty) {
  // A missing platformReleasePublicKey reads as empty, and orgName null reads as empty just like
  // the absent keys.
  EXPECT_EQ(decode<EnrollResponse>(R"({"serverId":"s1"})"), (EnrollResponse{"s1", ""}));
  EXPECT_EQ(decode<HeartbeatResponse>(R"({"serverStatus":"ONLINE","orgName":null})"),
            (HeartbeatResponse{"ONLINE", "", "", "", ""}));
  // installationId and params are absent: params stays default and toRevision stays unset.
  auto pm = decode<PendingMaintenance>(R"({"opId":"o","type":"RETRY","phase":"PRECHECK"})");
  EXPECT_EQ(pm.OpId, "o");
  EXPECT_EQ(pm.Params, MaintenanceParams{});
  EXPECT_FALSE(pm.ToRevision);
}

TEST(StatesJSON, NamesBothWays) {
  // Each listed name must map both ways: encoding gives the name and decoding the name gives the
  // state.
  const std::vector<std::pair<InstallationState, std::string>> installation = {
      {InstallationState::Deploying, "DEPLOYING"},
      {InstallationState::Ready, "READY"},
      {InstallationState::Degraded, "DEGRADED"},
      {InstallationState::Failed, "FAILED"},
      {InstallationState::Removed, "REMOVED"},
      {InstallationState::Suspended, "SUSPENDED"},
      {InstallationState::StandbyAgentDB, "STANDBY_AGENT_DB"},
  };
  for (const auto& [state, name] : installation) {
    SCOPED_TRACE(name);
    InstallationStatus st;
    st.State = state;
    EXPECT_EQ(encode(st)["state"], name);
    EXPECT_EQ(decode<InstallationStatus>(R"({"state":")" + name + R"("})").State, state);
  }
  const std::vector<std::pair<AgentUpdateState, std::string>> update = {
      {AgentUpdateState::InProgress, "IN_PROGRESS"},
      {AgentUpdateState::Succeeded, "SUCCEEDED"},
      {AgentUpdateState::Failed, "FAILED"},
      {AgentUpdateState::RolledBack, "ROLLED_BACK"},
  };
  for (const auto& [state, name] : update) {
    SCOPED_TRACE(name);
    AgentUpdateResult r;
    r.State = state;
    EXPECT_EQ(encode(r)["state"], name);
    EXPECT_EQ(decode<AgentUpdateResult>(R"({"state":")" + name + R"("})").State, state);
  }

  // Names are case sensitive ("ready" is refused), an empty name is refused with the same message
  // and a number fails the string check.
  struct Bad {
    std::string text;
    std::string want;
  } bad[] = {
      {R"({"state":"ready"})", "unknown installation state \"ready\""},
      {R"({"state":""})", "unknown installation state \"\""},
      {R"({"state":1})", "expected string"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto st = DecodeJSON<InstallationStatus>(b.text);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr(b.want));
  }
  // The agent-update codec reports its own kind of state in the message.
  auto upd = DecodeJSON<AgentUpdateResult>(R"({"state":"DONE"})");
  ASSERT_FALSE(upd);
  EXPECT_THAT(upd.error().Text(), HasSubstr("unknown agent update state \"DONE\""));
}

TEST(CapabilitiesJSON, OmissionRulesAndKeyOrder) {
  // A default Capabilities keeps its Key entries with zero or empty values and drops every
  // OmitEmpty one.
  EXPECT_EQ(*EncodeJSON(Capabilities{}),
            R"({"runtime":"","arch":"","cpuCores":0,"memoryBytes":0,"diskBytes":0,"publicIps":[],"agentVersion":""})");

  Capabilities full;
  full.Runtime = "KUBERNETES";
  full.RuntimeVersion = "rv";
  full.Arch = "arm64";
  full.CPUCores = 8;
  full.MemoryBytes = 1;
  full.DiskBytes = 2;
  full.PublicIPs = {"203.0.113.7"};
  full.PublicAddress = "203.0.113.7";
  full.AgentVersion = "1.2.3";
  full.LinkHandlers = {"a", "b"};
  full.FsType = "xfs";
  full.FsSnapshot = true;
  full.SnapshotTooling = "t";
  full.AccessPath = "cluster";
  full.ClockMeasured = true;
  full.ClockSynced = true;
  full.ClockSkewSecs = 0.25;
  // An engine with an empty version is written without a version key.
  full.Engines = {{"mongo", ""}, {"redis", "7"}};
  full.K8s = K8sInfo{.ServerVersion = "v1.30.2",
                     .StorageClasses = {"fast"},
                     .DefaultStorageClass = "fast",
                     .VolumeSnapshots = true,
                     .IngressClasses = {"traefik"},
                     .GatewayClasses = {"gw"},
                     .CertManager = true,
                     .IngressAddress = "203.0.113.7",
                     .Nodes = 2,
                     .NodeArchitectures = {"amd64"},
                     .AllocatableCPUMillis = 5500,
                     .AllocatableMemoryBytes = 17180917760ull};
  const std::string want =
      R"({"runtime":"KUBERNETES","runtimeVersion":"rv","arch":"arm64","cpuCores":8,"memoryBytes":1,"diskBytes":2,)"
      R"("publicIps":["203.0.113.7"],"publicAddress":"203.0.113.7","agentVersion":"1.2.3","linkHandlers":["a","b"],)"
      R"("fsType":"xfs","fsSnapshot":true,"snapshotTooling":"t","accessPath":"cluster","clockMeasured":true,)"
      R"("clockSynced":true,"clockSkewSeconds":0.25,"engines":[{"engine":"mongo"},{"engine":"redis","version":"7"}],)"
      R"("k8s":{"serverVersion":"v1.30.2","storageClasses":["fast"],"defaultStorageClass":"fast","volumeSnapshots":true,)"
      R"("ingressClasses":["traefik"],"gatewayClasses":["gw"],"certManager":true,"ingressAddress":"203.0.113.7",)"
      R"("nodes":2,"nodeArchitectures":["amd64"],"allocatableCpuMillis":5500,"allocatableMemoryBytes":17180917760}})";
  EXPECT_EQ(*EncodeJSON(full), want);
  // Decoding the exact expected text gives back the same value.
  EXPECT_EQ(decode<Capabilities>(want), full);

  Capabilities empty_cluster;
  // An engaged default K8sInfo is written as an empty object, since every K8sInfo entry is
  // OmitEmpty.
  empty_cluster.K8s = K8sInfo{};
  EXPECT_THAT(*EncodeJSON(empty_cluster), HasSubstr(R"("k8s":{})"));
}

TEST(DumpJSON, InvalidUTF8IsReplacedNotFatal) {
  // The literal is split so the hex escape ends at \xff and the following b is not read as a
  // further hex digit.
  ServiceStatus s{std::string("we\xff"
                              "b"),
                  "ok"};
  auto text = EncodeJSON(s);
  ASSERT_TRUE(text);
  // The invalid byte becomes the three-byte UTF-8 form of U+FFFD while its neighbours stay as they
  // were.
  EXPECT_THAT(*text, HasSubstr("we\xEF\xBF\xBD"
                               "b"));
}

}  // namespace
}  // namespace tavrin::transport
