/*
 * Tests FakePlatform end to end over loopback HTTP with the real client. Each test starts a
 * server, sends it httpc requests, and checks both the answers and what the fake recorded. The
 * fixture's fake uses default options, so requests that fail verification are refused with 401,
 * and the verification test expects unsigned ones to fail too. Tests that send unsigned requests
 * therefore build their own fake with reject_unverified false. Signatures come from freshly
 * generated ed25519 keys, and several tests number request bodies with RequestCount to show that
 * recorded bodies keep arrival order.
 */
#include "testing/fakeplatform/fake_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/httpc/httpc.h"
#include "internal/sealedbox/sealedbox.h"

namespace tavrin::testkit {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Fixture whose fake_ runs with default options; a failed Start aborts the test before its body
// runs.
class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(fake_.Start(&err)) << err;
  }

  // Sends to fake_ only; on a transport failure it records a non-fatal failure and returns a
  // default Response, so the test goes on and fails on its own status checks.
  httpc::Response send(std::string method, std::string path, std::string body = {}, httpc::Headers headers = {}) {
    httpc::Request req;
    req.method = std::move(method);
    req.url = fake_.BaseURL() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto resp = http_.Do(Context::Background(), req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Text());
    return resp ? *resp : httpc::Response{};
  }

  // Headers signed by `priv` as an agent would sign them.
  static httpc::Headers signedHeaders(const std::string& id, const Bytes& priv, const std::string& method,
                                      const std::string& path, const std::string& body) {
    // A fixed timestamp is enough because max_clock_skew defaults to zero, which turns the skew
    // check off; it also lets headers be built once and reused.
    const std::string ts = "1700000000";
    // The canonical text joins method, path, timestamp and the hex SHA-256 of the body with
    // newlines; the fake must rebuild exactly this, so signing another path alone makes
    // verification fail.
    const std::string canonical = method + "\n" + path + "\n" + ts + "\n" + crypto::Sha256Hex(body);
    auto sig = crypto::Ed25519Sign(priv, canonical);
    EXPECT_TRUE(sig);
    // If signing failed, the expectation above has already failed and an empty signature is sent.
    return {{"X-Agent-Id", id}, {"X-Agent-Timestamp", ts}, {"X-Agent-Signature", Base64Encode(sig ? *sig : "")}};
  }

  // The "data" of the desired state that `fake` serves.
  nlohmann::json desiredOf(const FakePlatform& fake) {
    // Sends no identity headers, so it is only used with fakes made with reject_unverified false;
    // on failure it parses "{}" and yields a null "data".
    httpc::Request req;
    req.method = "GET";
    req.url = fake.BaseURL() + "/agent/v1/desired-state";
    auto resp = http_.Do(Context::Background(), req);
    EXPECT_TRUE(resp);
    return nlohmann::json::parse(resp ? resp->body : "{}")["data"];
  }

  FakePlatform fake_;
  httpc::Client http_;
};

// No enrolment token is expected here, so the token "t" is accepted; the key from "publicKey" then
// verifies the signed heartbeat.
TEST_F(FakePlatformTest, EnrolmentTeachesTheKeyThatLaterSignaturesAreCheckedWith) {
  auto priv = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(priv);
  nlohmann::json enroll = {{"enrollmentToken", "t"}, {"publicKey", Base64Encode(crypto::Ed25519PublicKey(*priv))}};
  auto resp = send("POST", "/agent/v1/enroll", enroll.dump());
  EXPECT_EQ(resp.status, 200);
  auto body = nlohmann::json::parse(resp.body);
  EXPECT_EQ(body["data"]["serverId"], fake_.ServerID());
  EXPECT_EQ(fake_.AgentPublicKey(), crypto::Ed25519PublicKey(*priv));

  const std::string hb = R"({"agentVersion":"1"})";
  resp = send("POST", "/agent/v1/heartbeat", hb,
              signedHeaders(fake_.ServerID(), *priv, "POST", "/agent/v1/heartbeat", hb));
  EXPECT_EQ(resp.status, 200);
  // Verification status is read from the recorded request, since the 200 alone would not show it.
  auto r = fake_.WaitForRequest("POST", "/agent/v1/heartbeat", 1s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->verified) << r->verify_error;
}

TEST_F(FakePlatformTest, SecretsAreSealedToTheEncryptionKeyOfTheEnrolment) {
  // Sealing needs an encryption key, and none exists before enrolment.
  EXPECT_EQ(fake_.SealForAgent({{"db.password", "s3cret"}}), std::nullopt) << "no key known yet";
  auto sign = crypto::Ed25519GenerateKey();
  auto enc = crypto::X25519GenerateKey();
  ASSERT_TRUE(sign && enc);
  const Bytes encPub = crypto::X25519PublicKey(*enc).value();
  nlohmann::json enroll = {{"enrollmentToken", "t"},
                           {"publicKey", Base64Encode(crypto::Ed25519PublicKey(*sign))},
                           {"encryptionPublicKey", Base64Encode(encPub)}};
  EXPECT_EQ(send("POST", "/agent/v1/enroll", enroll.dump()).status, 200);
  EXPECT_EQ(fake_.AgentEncryptionKey(), encPub);

  // The empty value checks that empty secrets survive sealing and unsealing unchanged.
  const std::map<std::string, std::string> secrets = {{"db.password", "s3cret"}, {"repo.recipient.ops", ""}};
  auto sealed = fake_.SealForAgent(secrets);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealedbox::Unseal(*sealed, *enc).value_or(std::map<std::string, std::string>{}), secrets);
  auto other = crypto::X25519GenerateKey();
  ASSERT_TRUE(other);
  // Unsealing with an unrelated X25519 key must fail, which shows the table is bound to the
  // enrolled key.
  EXPECT_FALSE(sealedbox::Unseal(*sealed, *other)) << "sealed to another key";
}

// A fresh fake starts at zero requests, so each body carries its own position: artifacts get 0 and
// 2, probes get 1.
TEST_F(FakePlatformTest, DisasterRecoveryReportsAreKeptInOrder) {
  FakePlatformOptions o;
  o.reject_unverified = false;
  FakePlatform fake(o);
  ASSERT_TRUE(fake.Start());
  // The first artifact post gets 500 and the second gets the last scripted answer, while probes,
  // being unscripted, get the default 200.
  fake.Script("POST", "/agent/v1/dr/artifacts", {Answer::Refuse(500, "down"), Answer::Ok()});
  std::vector<int> statuses;
  for (const char* path : {"/agent/v1/dr/artifacts", "/agent/v1/dr/probes", "/agent/v1/dr/artifacts"}) {
    httpc::Request req;
    req.method = "POST";
    req.url = fake.BaseURL() + path;
    req.body = std::string(R"({"n":")") + std::to_string(fake.RequestCount()) + "\"}";
    auto resp = http_.Do(Context::Background(), req);
    ASSERT_TRUE(resp);
    statuses.push_back(resp->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 200, 200}));
  // The refused first post is still kept, because the record holds every body received, not only
  // accepted ones.
  EXPECT_EQ(fake.DrArtifacts(), (std::vector<std::string>{R"({"n":"0"})", R"({"n":"2"})"}));
  EXPECT_EQ(fake.DrProbes(), (std::vector<std::string>{R"({"n":"1"})"}));
}

// Each case clears the record first, so exactly one recorded request belongs to it.
TEST_F(FakePlatformTest, FailedVerificationIsRecordedAndRefused) {
  auto priv = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(priv);
  fake_.SetAgentPublicKey(crypto::Ed25519PublicKey(*priv));
  const std::string path = "/agent/v1/desired-state";
  struct Case {
    std::string name;
    httpc::Headers headers;
    std::string error;
  };
  auto good = signedHeaders(fake_.ServerID(), *priv, "GET", path, "");
  auto wrongPath = signedHeaders(fake_.ServerID(), *priv, "GET", "/agent/v1/heartbeat", "");
  // Right key but a foreign agent id: the id check fails before the signature is considered.
  auto wrongID = signedHeaders("someone-else", *priv, "GET", path, "");
  const std::vector<Case> cases = {
      {"unsigned", {}, "missing X-Agent-Id header"},
      {"signature over another path", wrongPath, "signature does not verify"},
      {"another agent id", wrongID, "unknown agent id \"someone-else\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.ClearRequests();
    auto resp = send("GET", path, "", tc.headers);
    EXPECT_EQ(resp.status, 401);
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].verified);
    EXPECT_EQ(reqs[0].verify_error, tc.error);
  }
  // Earlier refusals leave nothing behind that blocks a correctly signed request.
  EXPECT_EQ(send("GET", path, "", good).status, 200);
}

TEST_F(FakePlatformTest, ScriptedAnswersComeInOrderAndTheLastOneStays) {
  FakePlatformOptions o;
  o.reject_unverified = false;
  FakePlatform fake(o);
  ASSERT_TRUE(fake.Start());
  // Three answers for four requests: the fourth repeats Ok.
  fake.Script("POST", "/agent/v1/heartbeat",
              {Answer::Refuse(503, "busy"), Answer::Raw(418, "teapot", "text/plain"), Answer::Ok(R"({"n":3})")});
  httpc::Request req;
  req.method = "POST";
  req.url = fake.BaseURL() + "/agent/v1/heartbeat";
  req.body = "{}";
  std::vector<int> statuses;
  std::string last;
  for (int i = 0; i < 4; ++i) {
    auto resp = http_.Do(Context::Background(), req);
    ASSERT_TRUE(resp);
    statuses.push_back(resp->status);
    last = resp->body;
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 418, 200, 200}));
  // Compared byte for byte: the envelope keeps the order success, message, data, with no spaces,
  // and data_json is inserted as raw JSON.
  EXPECT_EQ(last, R"({"success":true,"message":"","data":{"n":3}})");
  EXPECT_TRUE(fake.WaitUntil([](const auto& reqs) { return reqs.size() == 4; }, 1s));
}

TEST_F(FakePlatformTest, PendingMaintenanceIsServedInsideTheDesiredStateAndItsPostsAreKept) {
  FakePlatformOptions o;
  o.reject_unverified = false;
  FakePlatform fake(o);
  ASSERT_TRUE(fake.Start());
  // Until SetPendingMaintenance is called, the desired state's own pendingMaintenance is served as
  // given.
  fake.SetDesiredState(R"({"revisionHash":"h1","installations":[],"pendingMaintenance":[{"opId":"old"}]})");
  auto desired = [&] { return desiredOf(fake); };
  EXPECT_EQ(desired()["pendingMaintenance"][0]["opId"], "old");

  fake.SetPendingMaintenance(R"([{"opId":"op-1","type":"UPGRADE"}])");
  const auto served = desired();
  // Replacing one key keeps the rest of the desired state, such as revisionHash.
  EXPECT_EQ(served["revisionHash"], "h1");
  EXPECT_EQ(served["pendingMaintenance"], nlohmann::json::parse(R"([{"opId":"op-1","type":"UPGRADE"}])"));
  // Passing an empty text restores the list that the desired state itself holds.
  fake.SetPendingMaintenance("");
  EXPECT_EQ(desired()["pendingMaintenance"][0]["opId"], "old");

  fake.Script("POST", "/agent/v1/maintenance/op-1/result", {Answer::Refuse(500, "down"), Answer::Ok()});
  // The three desired() calls above already made RequestCount 3, so the bodies read 3, 4, 5 and 6
  // in turn.
  for (const char* path : {"/agent/v1/maintenance/op-1/precheck", "/agent/v1/maintenance/op-1/result",
                           "/agent/v1/maintenance/op-1/result", "/agent/v1/maintenance/op-2/result"}) {
    httpc::Request req;
    req.method = "POST";
    req.url = fake.BaseURL() + path;
    req.body = std::string(R"({"n":")") + std::to_string(fake.RequestCount()) + "\"}";
    // Only transport success is asserted; the refused 500 post must still appear among the
    // results.
    ASSERT_TRUE(http_.Do(Context::Background(), req));
  }
  EXPECT_EQ(fake.MaintenancePrechecks("op-1"), (std::vector<std::string>{R"({"n":"3"})"}));
  EXPECT_EQ(fake.MaintenanceResults("op-1"), (std::vector<std::string>{R"({"n":"4"})", R"({"n":"5"})"}));
  EXPECT_EQ(fake.MaintenanceResults("op-2"), (std::vector<std::string>{R"({"n":"6"})"}));
}

TEST_F(FakePlatformTest, PrefixIsRequiredAndStripped) {
  FakePlatformOptions o;
  // The slash is normalised: "base/" mounts at "/base", as the EndsWith check shows.
  o.prefix = "base/";
  o.reject_unverified = false;
  FakePlatform fake(o);
  ASSERT_TRUE(fake.Start());
  EXPECT_THAT(fake.BaseURL(), ::testing::EndsWith("/base"));

  httpc::Request req;
  req.url = fake.BaseURL() + "/agent/v1/desired-state";
  auto in = http_.Do(Context::Background(), req);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200);
  req.url = "http://127.0.0.1:" + std::to_string(fake.Port()) + "/agent/v1/desired-state";
  auto out = http_.Do(Context::Background(), req);
  ASSERT_TRUE(out);
  // Outside the prefix the answer is 404, but the request is still recorded, with an empty
  // api_path.
  EXPECT_EQ(out->status, 404);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].api_path, "/agent/v1/desired-state");
  EXPECT_EQ(reqs[1].api_path, "");
}

TEST_F(FakePlatformTest, BundlesAreServedByAppAndVersion) {
  FakePlatformOptions o;
  o.reject_unverified = false;
  FakePlatform fake(o);
  ASSERT_TRUE(fake.Start());
  // The length argument keeps the embedded NUL, which a C-string constructor would stop at, so the
  // bytes must come back unaltered.
  fake.AddBundle("shop", "1.0.0", std::string("PK\0\1", 4));
  httpc::Request req;
  req.url = fake.BaseURL() + "/agent/v1/bundles/shop/1.0.0";
  auto hit = http_.Do(Context::Background(), req);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->body, std::string("PK\0\1", 4));
  req.url = fake.BaseURL() + "/agent/v1/bundles/shop/2.0.0";
  auto miss = http_.Do(Context::Background(), req);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
}

TEST_F(FakePlatformTest, WaitForRequestSeesARequestMadeLater) {
  FakePlatformOptions o;
  o.reject_unverified = false;
  FakePlatform fake(o);
  ASSERT_TRUE(fake.Start());
  // With no request yet, the wait runs out after 20ms and gives none.
  EXPECT_FALSE(fake.WaitForRequest("GET", "/agent/v1/desired-state", 20ms));
  std::thread t([&] {
    httpc::Request req;
    req.url = fake.BaseURL() + "/agent/v1/desired-state";
    (void)http_.Do(Context::Background(), req);
  });
  // Blocks until the thread's request is recorded; the thread is joined before r is checked.
  auto r = fake.WaitForRequest("GET", "/agent/v1/desired-state", 5s);
  t.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->signed_request);
}

TEST_F(FakePlatformTest, StopCutsADelayedAnswerShort) {
  FakePlatformOptions o;
  o.reject_unverified = false;
  // Stop is called directly, and the destructor later finds the server already stopped.
  auto fake = std::make_unique<FakePlatform>(o);
  ASSERT_TRUE(fake->Start());
  // The 60s delay keeps the request pending long enough for Stop to interrupt it.
  fake->Script("GET", "/agent/v1/desired-state", {Answer::Ok().WithDelay(60s)});
  httpc::Request req;
  req.url = fake->BaseURL() + "/agent/v1/desired-state";
  std::thread t([&] { (void)http_.Do(Context::Background(), req); });
  // Waiting until the request is recorded ensures Stop arrives while the answer is held back.
  ASSERT_TRUE(fake->WaitForRequest("GET", "/agent/v1/desired-state", 5s));
  const auto start = std::chrono::steady_clock::now();
  fake->Stop();
  t.join();
  // steady_clock measures the elapsed time, so wall-clock changes cannot affect it; the client's
  // result is ignored because only the return time matters.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(FakePlatformTest, AnAgentUpdateIsServedUntilItsFinalResultIsAccepted) {
  FakePlatformOptions o;
  o.reject_unverified = false;
  FakePlatform fake(o);
  ASSERT_TRUE(fake.Start());
  fake.SetDesiredState(R"({"revisionHash":"h1","installations":[]})");
  fake.SetPendingMaintenance(R"([{"opId":"m-1"}])");
  fake.SetAgentUpdate(R"({"opId":"op-1","document":"ZG9j","signature":"c2ln"})");
  auto desired = [&] { return desiredOf(fake); };
  auto post = [&](const std::string& op, const std::string& state) {
    httpc::Request req;
    req.method = "POST";
    req.url = fake.BaseURL() + "/agent/v1/agent-updates/" + op + "/result";
    req.body = nlohmann::json{{"state", state}, {"version", "2.0.0"}}.dump();
    ASSERT_TRUE(http_.Do(Context::Background(), req));
  };
  // The update envelope and the pending maintenance list are both spliced into the same desired
  // state.
  EXPECT_EQ(desired()["agentUpdate"]["opId"], "op-1");
  EXPECT_EQ(desired()["pendingMaintenance"][0]["opId"], "m-1");

  // Neither a result on its way, nor one of another operation, nor a final
  // result the platform refused ends it.
  fake.Script("POST", "/agent/v1/agent-updates/op-1/result",
              {Answer::Ok(), Answer::Refuse(503, "busy"), Answer::Refuse(200, "not now"), Answer::NoContent()});
  post("op-1", "IN_PROGRESS");
  post("op-2", "SUCCEEDED");
  post("op-1", "SUCCEEDED");
  post("op-1", "SUCCEEDED");
  EXPECT_EQ(desired()["agentUpdate"]["opId"], "op-1");
  // The fourth scripted answer, a 204 with no envelope, counts as accepted and ends serving.
  post("op-1", "SUCCEEDED");
  EXPECT_FALSE(desired().contains("agentUpdate"));
  // Removing agentUpdate leaves the rest of the desired state intact.
  EXPECT_EQ(desired()["revisionHash"], "h1");

  // The script's last answer, NoContent, keeps answering, so each of these final states is
  // accepted and removes the re-armed update.
  for (const char* state : {"FAILED", "ROLLED_BACK"}) {
    SCOPED_TRACE(state);
    fake.SetAgentUpdate(R"({"opId":"op-1","document":"ZG9j","signature":"c2ln"})");
    post("op-1", state);
    EXPECT_FALSE(desired().contains("agentUpdate"));
  }
}

}  // namespace
}  // namespace tavrin::testkit
