/*
 * Tests the signed platform client against an in-process fake platform that records each request
 * it gets, checks its signature against the agent public key it was given and answers with
 * scripted replies. The fixture makes a fresh ed25519 key for each test and hands its public half
 * to the fake. signedClient builds clients on a frozen clock, so the timestamp header is
 * predictable. Most tests are tables: one walks the signed endpoints, others map each scripted
 * answer to the result the caller sees (record, APIError, named error, error text). Calls that
 * must fail before any network traffic are checked by asserting the fake's request count did not
 * move.
 */
#include "internal/transport/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/testutil/deepjson.h"
#include "testing/testutil/matchers.h"

namespace tavrin::transport {
namespace {

using namespace std::chrono_literals;
using tavrin::testkit::Answer;
using tavrin::testkit::FakePlatform;
using tavrin::testkit::FakePlatformOptions;
using tavrin::testkit::NestedArrays;
using tavrin::testkit::NestedObjects;
using tavrin::testkit::RecordedRequest;
using tavrin::testkit::TextOrPrefix;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whole seconds of the frozen clock; the timestamp header and every expected time text are derived
// from this value.
constexpr int64_t kNowSeconds = 1700000000;
// Expected digest line of a request without a body, as the canonical string comparison of the GET
// test uses it.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Adds 750 ms on purpose: the timestamp header is still expected to be exactly kNowSeconds, so the
// client truncates to whole seconds rather than rounding (750 ms would round up to kNowSeconds +
// 1).
TimePoint fixedNow() { return FromUnixSeconds(kNowSeconds) + std::chrono::milliseconds(750); }

// Parses with ordered_json so keys come back in the order they appear in the text; comparing this
// vector checks the exact key order of a request body, not just which keys are present.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  const auto j = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

class ClientTest : public ::testing::Test {
 protected:
  // Registering the public key with the fake is what lets its signature check pass; without this
  // step every signed request would be answered 401.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(fake_.Start(&err)) << err;
    auto priv = crypto::Ed25519GenerateKey();
    ASSERT_TRUE(priv);
    priv_ = *priv;
    fake_.SetAgentPublicKey(crypto::Ed25519PublicKey(priv_));
  }

  // An empty `base_url` means the shared fake. The 10 s limit stays well above the 200 ms caller
  // deadline used in the cancellation test, so that test's failure comes from the context and not
  // from this client's own timeout.
  Client signedClient(std::string base_url = {}) {
    ClientOptions o;
    o.now = fixedNow;
    o.timeout = 10s;
    Client c(base_url.empty() ? fake_.BaseURL() : std::move(base_url), o);
    c.SetIdentity(fake_.ServerID(), priv_);
    return c;
  }

  // Returns an empty record instead of calling back() on an empty vector, which would be
  // undefined; the EXPECT still fails the test when nothing was recorded.
  RecordedRequest lastRequest() {
    auto all = fake_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }

  FakePlatform fake_;
  Bytes priv_;
  Context ctx_ = Context::Background();
};

// CheckedAt is set to whole seconds, so its encoded time has no fractional part (see the body
// test).
CheckResult sampleCheck() {
  CheckResult c;
  c.ID = "disk";
  c.Name = "Disk space";
  c.Status = "SUCCESS";
  c.Message = "enough";
  c.Remediation = "";
  c.Phase = "PRE";
  c.CheckedAt = FromUnixSeconds(kNowSeconds);
  return c;
}

// `has_body` drives two checks: whether a Content-Type header is present at all, and whether the
// recorded body is empty.
struct EndpointCase {
  std::string name;
  std::string method;
  std::string api_path;
  bool has_body;
  std::function<Status(const Client&, const Context&)> call;
};

// For each endpoint, exactly one request must reach the fake, carry the right method and bare API
// path, verify, and carry the three identity headers.
TEST_F(ClientTest, EverySignedEndpointPassesThePlatformsVerification) {
  // The bundle case reads its bytes back from this registration, so app and version must match the
  // "shop" and "1.2.3" used in that case.
  fake_.AddBundle("shop", "1.2.3", "PK\x03\x04zip");
  InstallationStatus st;
  st.State = InstallationState::Ready;
  st.Revision = "rev-1";
  ProgressEvent ev;
  ev.At = fixedNow();
  ev.Phase = "deploy";
  ev.Level = "info";
  ev.Message = "pulling";
  AgentUpdateResult upd;
  upd.State = AgentUpdateState::Succeeded;
  upd.Version = "1.0.0";
  BreakGlassPromotedReport bg{"pair-1", "2024-01-01T00:00:00Z"};
  DrArtifactReport art;
  art.PairingID = "pair-1";
  DrProbeReport probe;
  probe.PairingID = "pair-1";

  // Lambdas capturing by reference read st, ev, upd, bg, art and probe; they stay valid because
  // all calls run inside this test body.
  const std::vector<EndpointCase> cases = {
      {"heartbeat", "POST", "/agent/v1/heartbeat", true,
       [](const Client& c, const Context& ctx) -> Status {
         HeartbeatRequest r;
         r.AgentVersion = "1.0.0";
         TAVRIN_TRY(c.Heartbeat(ctx, r));
         return {};
       }},
      {"desired state", "GET", "/agent/v1/desired-state", false,
       [](const Client& c, const Context& ctx) -> Status {
         TAVRIN_TRY(c.DesiredState(ctx));
         return {};
       }},
      {"bundle", "GET", "/agent/v1/bundles/shop/1.2.3", false,
       [](const Client& c, const Context& ctx) -> Status {
         TAVRIN_ASSIGN(auto zip, c.GetBundleZip(ctx, "shop", "1.2.3"));
         if (zip != "PK\x03\x04zip") return Fail("wrong bundle bytes");
         return {};
       }},
      {"installation status", "POST", "/agent/v1/installations/inst-1/status", true,
       [&](const Client& c, const Context& ctx) { return c.PostInstallationStatus(ctx, "inst-1", st); }},
      {"progress", "POST", "/agent/v1/installations/inst-1/progress", true,
       [&](const Client& c, const Context& ctx) { return c.PostProgress(ctx, "inst-1", {ev}); }},
      {"installation precheck", "POST", "/agent/v1/installations/inst-1/precheck", true,
       [](const Client& c, const Context& ctx) { return c.PostInstallationPrecheck(ctx, "inst-1", {sampleCheck()}); }},
      {"link status", "POST", "/agent/v1/links/link-9/status", true,
       [](const Client& c, const Context& ctx) {
         return c.PostLinkStatus(ctx, "link-9", R"({"linkId":"link-9","state":"ESTABLISHED"})");
       }},
      {"maintenance precheck", "POST", "/agent/v1/maintenance/op-7/precheck", true,
       [](const Client& c, const Context& ctx) { return c.PostMaintenancePrecheck(ctx, "op-7", {}); }},
      {"maintenance result", "POST", "/agent/v1/maintenance/op-7/result", true,
       [](const Client& c, const Context& ctx) {
         return c.PostMaintenanceResult(ctx, "op-7", "COMPLETED", "done", {sampleCheck()});
       }},
      {"agent update result", "POST", "/agent/v1/agent-updates/op-8/result", true,
       [&](const Client& c, const Context& ctx) { return c.PostAgentUpdateResult(ctx, "op-8", upd); }},
      {"break-glass promoted", "POST", "/agent/v1/dr/break-glass/promoted", true,
       [&](const Client& c, const Context& ctx) { return c.PostBreakGlassPromoted(ctx, bg); }},
      {"DR artifact", "POST", "/agent/v1/dr/artifacts", true,
       [&](const Client& c, const Context& ctx) { return c.PostDrArtifact(ctx, art); }},
      {"DR probe", "POST", "/agent/v1/dr/probes", true,
       [&](const Client& c, const Context& ctx) { return c.PostDrProbe(ctx, probe); }},
  };

  Client client = signedClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clearing before each call lets the size check below prove that one call sends exactly one
    // request, with no retry or redirect.
    fake_.ClearRequests();
    auto st = tc.call(client, ctx_);
    ASSERT_TRUE(st) << st.error().Text();
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.api_path, tc.api_path);
    EXPECT_TRUE(r.verified) << r.verify_error;
    EXPECT_EQ(r.Header("X-Agent-Id"), fake_.ServerID());
    EXPECT_EQ(r.Header("X-Agent-Timestamp"), std::to_string(kNowSeconds));
    // An ed25519 signature is 64 bytes; standard base64 of 64 bytes is ceil(64/3) × 4 = 22 × 4 =
    // 88 characters, padding included.
    EXPECT_EQ(r.Header("X-Agent-Signature").size(), 88u);
    EXPECT_EQ(r.HasHeader("Content-Type"), tc.has_body);
    if (tc.has_body) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    EXPECT_EQ(r.body.empty(), !tc.has_body);
  }
}

TEST_F(ClientTest, EnrolmentIsUnsignedAndTeachesThePlatformTheKey) {
  FakePlatformOptions o;
  o.server_id = "srv-42";
  o.release_public_key = "cmVsZWFzZQ==";
  // A fake of its own so enrolment sets the server id and release key that the response is checked
  // against; fake_ is not used here.
  FakePlatform fake(o);
  ASSERT_TRUE(fake.Start());
  // No SetIdentity and no fixed clock: enrolment must work on a client that has no identity yet.
  Client client(fake.BaseURL());

  EnrollRequest req;
  req.EnrollmentToken = "tok";
  req.PublicKey = Base64Encode(crypto::Ed25519PublicKey(priv_));
  req.EncryptionPublicKey = Base64Encode(std::string(32, 'x'));
  auto resp = client.Enroll(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->ServerID, "srv-42");
  EXPECT_EQ(resp->PlatformReleasePublicKey, "cmVsZWFzZQ==");

  auto r = fake.WaitForRequest("POST", "/agent/v1/enroll", 1s);
  ASSERT_TRUE(r);
  // `signed_request` is the fake's view; the loop below also checks that none of the identity
  // headers leaked onto the unsigned call.
  EXPECT_FALSE(r->signed_request);
  for (const char* h : {"X-Agent-Id", "X-Agent-Timestamp", "X-Agent-Signature"}) EXPECT_FALSE(r->HasHeader(h)) << h;
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  // The enrolment body keys must appear in exactly this order, not sorted.
  EXPECT_EQ(keysOf(r->body),
            (std::vector<std::string>{"enrollmentToken", "publicKey", "encryptionPublicKey", "capabilities"}));

  // The key learned from the enrolment verifies the next signed call.
  client.SetIdentity(resp->ServerID, priv_);
  ASSERT_TRUE(client.DesiredState(ctx_));
  auto ds = fake.WaitForRequest("GET", "/agent/v1/desired-state", 1s);
  ASSERT_TRUE(ds);
  EXPECT_TRUE(ds->verified) << ds->verify_error;
}

// The base URL carries a path prefix plus a trailing "/". The request must reach the prefixed path
// while the signature covers only the bare API path.
TEST_F(ClientTest, BaseURLWithPathPrefixSignsTheBareAPIPath) {
  FakePlatformOptions o;
  o.prefix = "/platform/api";
  FakePlatform fake(o);
  ASSERT_TRUE(fake.Start());
  fake.SetAgentPublicKey(crypto::Ed25519PublicKey(priv_));
  ClientOptions co;
  co.now = fixedNow;
  Client client(fake.BaseURL() + "/", co);
  client.SetIdentity(fake.ServerID(), priv_);

  ASSERT_TRUE(client.DesiredState(ctx_));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // One "/" between prefix and API path shows the trailing slash was dropped rather than doubled.
  EXPECT_EQ(reqs[0].path, "/platform/api/agent/v1/desired-state");
  EXPECT_TRUE(reqs[0].verified) << reqs[0].verify_error;
  // Verifies the signature independently of the fake: rebuilding the canonical string from the
  // bare path and the frozen seconds must match what was signed.
  auto sig = Base64Decode(reqs[0].Header("X-Agent-Signature"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(crypto::Ed25519PublicKey(priv_),
                                    CanonicalString("GET", "/agent/v1/desired-state", std::to_string(kNowSeconds), ""),
                                    *sig));
}

TEST(CanonicalStringTest, GetWithoutBodyUsesDigestOfZeroBytesAndSignatureVerifies) {
  const std::string canonical = CanonicalString("GET", "/agent/v1/desired-state", "1700000000", "");
  // Four lines joined by "\n" with no trailing newline; the last line is the digest of zero bytes,
  // since the body is empty.
  EXPECT_EQ(canonical, "GET\n/agent/v1/desired-state\n1700000000\n" + kEmptyDigest);

  auto priv = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(priv);
  auto sig64 = Sign(*priv, canonical);
  ASSERT_TRUE(sig64);
  EXPECT_EQ(sig64->size(), 88u);
  auto sig = Base64Decode(*sig64);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(crypto::Ed25519PublicKey(*priv), canonical, *sig));
  // Changing one byte of the message must break verification, so the signature really covers the
  // canonical text.
  EXPECT_FALSE(crypto::Ed25519Verify(crypto::Ed25519PublicKey(*priv), canonical + "x", *sig));
}

TEST(CanonicalStringTest, BodyDigestCoversTheExactBytes) {
  // Only the two body bytes "{}" are hashed; any reformatting of the body, even white space, would
  // change this line and the signature.
  EXPECT_EQ(CanonicalString("POST", "/agent/v1/heartbeat", "5", "{}"),
            "POST\n/agent/v1/heartbeat\n5\n44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

// The private key must be 64 bytes; a 5-byte key is refused instead of being padded.
TEST(SignTest, RefusesAKeyOfTheWrongSize) { EXPECT_FALSE(Sign("short", "msg")); }

// What a JSON call makes of each answer.
struct AnswerCase {
  // One scripted answer and its expected outcome; `ok` cases must leave the record at its default
  // value.
  std::string name;
  Answer answer;
  bool ok;
  int api_status;  // -1: no APIError expected
  std::string api_message;
  std::string text;  // expected error text (prefix when ending in "*")
  // When set, the error must match this named error through Is; a null pointer means no named
  // error is expected.
  const Error* named;
};

TEST_F(ClientTest, JSONCallAnswerTable) {
  // `2 << 20` is 2 MiB of payload, twice the 1 MiB read limit, so the body is cut and no longer
  // parses.
  const std::string huge =
      R"({"success":true,"message":"","data":{"revisionHash":")" + std::string(2 << 20, 'a') + R"("}})";
  // A whole envelope of `size` bytes; only its last byte closes it, so a body
  // cut by even one byte no longer parses.
  const auto envelopeOfSize = [](size_t size) {
    const std::string head = R"({"success":true,"message":"","data":{"padding":")";
    const std::string tail = R"("}})";
    // Padding length is size minus head and tail, so the result is exactly `size` bytes; `size`
    // must be at least head plus tail, or the subtraction wraps around.
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  const size_t kMiB = size_t{1} << 20;
  // An oversize answer still keeps its 200 status in APIError, while an answer nested too deep
  // fails decoding without any APIError.
  const std::vector<AnswerCase> cases = {
      {"204 leaves the record empty", Answer::NoContent(), true, -1, "", "", nullptr},
      {"data null leaves the record empty", Answer::Ok("null"), true, -1, "", "", nullptr},
      {"empty 200", Answer::Raw(200, ""), false, 200, "", "platform returned 200: ", nullptr},
      {"non-JSON 200", Answer::Raw(200, "<html>hi</html>", "text/html"), false, 200, "",
       "platform returned 200: ", nullptr},
      {"success false", Answer::Refuse(200, "not now"), false, 200, "not now", "platform returned 200: not now",
       nullptr},
      {"401", Answer::Refuse(401, "bad signature"), false, -1, "", "bad signature: unauthorized", &ErrUnauthorized},
      {"403", Answer::Refuse(403, "server disabled"), false, -1, "", "server disabled: agent blocked by platform",
       &ErrAgentBlocked},
      {"403 non-JSON", Answer::Raw(403, "forbidden", "text/plain"), false, -1, "", ": agent blocked by platform",
       &ErrAgentBlocked},
      {"500 non-JSON", Answer::Raw(500, "boom", "text/plain"), false, 500, "", "platform returned 500: ", nullptr},
      {"404 envelope", Answer::Refuse(404, "no such server"), false, 404, "no such server",
       "platform returned 404: no such server", nullptr},
      {"302 is not success", Answer::Raw(302, R"({"success":true})"), false, 302, "",
       "platform returned 302: ", nullptr},
      // Redirects are not followed: every 3xx, the lowest included, is a refusal.
      {"300 is not success", Answer::Raw(300, R"({"success":true,"message":"choose"})"), false, 300, "choose",
       "platform returned 300: choose", nullptr},
      {"301 is not success", Answer::Raw(301, R"({"success":true})"), false, 301, "",
       "platform returned 301: ", nullptr},
      {"308 is not success", Answer::Raw(308, R"({"success":true,"message":"moved"})"), false, 308, "moved",
       "platform returned 308: moved", nullptr},
      {"data of the wrong shape", Answer::Ok(R"({"revisionHash":5})"), false, -1, "", "decode response data: *",
       nullptr},
      {"answer over 1 MiB is cut", Answer::Raw(200, huge), false, 200, "", "platform returned 200: ", nullptr},
      {"answer of exactly 1 MiB is read", Answer::Raw(200, envelopeOfSize(kMiB)), true, -1, "", "", nullptr},
      {"answer of 1 MiB and one byte is cut", Answer::Raw(200, envelopeOfSize(kMiB + 1)), false, 200, "",
       "platform returned 200: ", nullptr},
      // The envelope is the first level and "data" the second: an unknown
      // key's value may add 254 more.
      {"unknown key nested as deep as allowed", Answer::Ok(R"({"unknown":)" + NestedArrays(254) + "}"), true, -1, "",
       "", nullptr},
      {"unknown key nested one level deeper", Answer::Ok(R"({"unknown":)" + NestedArrays(255) + "}"), false, -1, "",
       "decode response: JSON nested deeper than 256 levels at byte 302", nullptr},
      {"message 100000 arrays deep",
       Answer::Raw(200, R"({"success":true,"message":)" + NestedArrays(100000) + R"(,"data":null})"), false, -1, "",
       "decode response: JSON nested deeper than 256 levels at byte 282", nullptr},
      {"data 100000 objects deep", Answer::Ok(NestedObjects(100000)), false, -1, "",
       "decode response: JSON nested deeper than 256 levels at byte *", nullptr},
      {"refusal nested deep keeps its status", Answer::Raw(500, NestedArrays(100000)), false, 500, "",
       "platform returned 500: ", nullptr},
      {"401 nested deep stays unauthorized", Answer::Raw(401, NestedObjects(100000)), false, -1, "", ": unauthorized",
       &ErrUnauthorized},
  };
  // One client is reused for every case; each Script call replaces the fake's answer for the next
  // desired-state request.
  Client client = signedClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Script("GET", "/agent/v1/desired-state", {tc.answer});
    auto ds = client.DesiredState(ctx_);
    ASSERT_EQ(ds.has_value(), tc.ok) << (ds ? "" : ds.error().Text());
    if (tc.ok) {
      // Every successful case leaves DesiredState at its default: 204, null data, an unknown
      // padding key and an unknown deeply nested key all add nothing.
      EXPECT_EQ(*ds, DesiredState{});
      continue;
    }
    const Error& err = ds.error();
    EXPECT_THAT(err.Text(), TextOrPrefix(tc.text));
    // As yields null when the error carries no APIError, which is what the cases with api_status
    // -1 expect.
    const APIError* api = As<APIError>(err);
    if (tc.api_status < 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, tc.api_status);
      EXPECT_EQ(api->Message, tc.api_message);
    }
    if (tc.named) {
      EXPECT_TRUE(Is(err, *tc.named));
    }
    // Cross-check that 401 and 403 stay apart: each error is checked not to be the other named
    // error, and errors that are neither are checked not to be ErrUnauthorized.
    EXPECT_FALSE(Is(err, tc.named == &ErrUnauthorized ? ErrAgentBlocked : ErrUnauthorized));
  }
}

TEST_F(ClientTest, AnswerDataFillsTheRecord) {
  fake_.Script("POST", "/agent/v1/heartbeat",
               {Answer::Ok(R"({"serverStatus":"ONLINE","otlpEndpoint":"http://otel:4318","orgId":"o1",)"
                           R"("orgName":"Org","serverName":"web-1","extra":{"ignored":true}})")});
  // The second HeartbeatRequest field is left empty; the answer's unknown "extra" key must be
  // ignored and not fail decoding.
  auto hb = signedClient().Heartbeat(ctx_, HeartbeatRequest{"1.0.0", std::nullopt});
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_EQ(*hb, (HeartbeatResponse{"ONLINE", "http://otel:4318", "o1", "Org", "web-1"}));
}

TEST_F(ClientTest, BundleAnswerTable) {
  const std::string envelope = R"({"success":true,"message":"","data":null})";
  // Unlike JSON calls, a 200 bundle answer is never parsed: even an envelope comes back as raw
  // bytes. Any other status, 201 and 204 included, is a refusal.
  const std::vector<AnswerCase> cases = {
      {"zip bytes", Answer::Raw(200, std::string("PK\x03\x04\0\x01", 6), "application/zip"), true, -1, "", "", nullptr},
      {"200 with an envelope is returned as bytes", Answer::Raw(200, envelope), true, -1, "", "", nullptr},
      {"204 is not a bundle", Answer::NoContent(), false, 204, "", "platform returned 204: ", nullptr},
      {"success envelope with 201", Answer::Raw(201, envelope), false, 201, "", "platform returned 201: ", nullptr},
      {"404 envelope", Answer::Refuse(404, "bundle not found"), false, 404, "bundle not found",
       "platform returned 404: bundle not found", nullptr},
      {"401", Answer::Refuse(401, "who"), false, -1, "", "who: unauthorized", &ErrUnauthorized},
      {"403", Answer::Refuse(403, "blocked"), false, -1, "", "blocked: agent blocked by platform", &ErrAgentBlocked},
  };
  Client client = signedClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Script("GET", "/agent/v1/bundles/shop/2.0.0", {tc.answer});
    auto zip = client.GetBundleZip(ctx_, "shop", "2.0.0");
    ASSERT_EQ(zip.has_value(), tc.ok) << (zip ? "" : zip.error().Text());
    if (tc.ok) {
      // Byte-exact comparison; the zip case holds an embedded NUL, which is why that body is built
      // with an explicit length of 6.
      EXPECT_EQ(*zip, tc.answer.Body());
      continue;
    }
    EXPECT_EQ(zip.error().Text(), tc.text);
    const APIError* api = As<APIError>(zip.error());
    if (tc.api_status < 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, tc.api_status);
      EXPECT_EQ(api->Message, tc.api_message);
    }
    if (tc.named) {
      EXPECT_TRUE(Is(zip.error(), *tc.named));
    }
  }
  // Only the last bundle request is inspected: a signed GET that verifies and sends no body.
  auto r = lastRequest();
  EXPECT_TRUE(r.verified) << r.verify_error;
  EXPECT_TRUE(r.body.empty());
}

TEST_F(ClientTest, SignedCallWithoutIdentitySendsNothing) {
  // No SetIdentity: each signed call must fail locally with the same text before any request is
  // made.
  Client client(fake_.BaseURL());
  const std::vector<std::pair<std::string, std::function<Status()>>> calls = {
      {"desired state",
       [&]() -> Status {
         TAVRIN_TRY(client.DesiredState(ctx_));
         return {};
       }},
      {"heartbeat",
       [&]() -> Status {
         TAVRIN_TRY(client.Heartbeat(ctx_, HeartbeatRequest{}));
         return {};
       }},
      {"bundle",
       [&]() -> Status {
         TAVRIN_TRY(client.GetBundleZip(ctx_, "a", "1"));
         return {};
       }},
      {"status", [&] { return client.PostInstallationStatus(ctx_, "i", InstallationStatus{}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto st = call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "client has no identity for signed request");
  }
  // Zero recorded requests proves the identity check happens before anything goes on the wire.
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(ClientTest, UnsafePathElementsAreRefusedBeforeAnyRequest) {
  Client client = signedClient();
  // Covers empty, dot segments, separators, query and fragment marks, percent escapes, white
  // space, an embedded NUL (explicit length 3, or the literal would end at the NUL), newline and
  // DEL.
  const std::vector<std::string> bad = {
      "", ".", "..", "a/b", "../etc", "a?x=1", "a#f", "a%2Fb", "a b", "a\tb", std::string("a\0b", 3), "a\nb", "\x7f"};
  // Each bad value is fed to every identifier-taking call and to both bundle parameters; the error
  // text names which identifier was refused.
  for (const auto& id : bad) {
    SCOPED_TRACE(::testing::PrintToString(id));
    auto st = client.PostInstallationStatus(ctx_, id, InstallationStatus{});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith("invalid installation id "));
    EXPECT_FALSE(client.PostProgress(ctx_, id, {}));
    EXPECT_FALSE(client.PostInstallationPrecheck(ctx_, id, {}));
    auto link = client.PostLinkStatus(ctx_, id, "{}");
    ASSERT_FALSE(link);
    EXPECT_THAT(link.error().Text(), StartsWith("invalid link id "));
    EXPECT_FALSE(client.PostMaintenancePrecheck(ctx_, id, {}));
    EXPECT_FALSE(client.PostMaintenanceResult(ctx_, id, "FAILED", "", {}));
    EXPECT_FALSE(client.PostAgentUpdateResult(ctx_, id, AgentUpdateResult{}));
    auto app = client.GetBundleZip(ctx_, id, "1.0.0");
    ASSERT_FALSE(app);
    EXPECT_THAT(app.error().Text(), StartsWith("invalid bundle app "));
    auto ver = client.GetBundleZip(ctx_, "shop", id);
    ASSERT_FALSE(ver);
    EXPECT_THAT(ver.error().Text(), StartsWith("invalid bundle version "));
  }
  // No request reached the fake for any of the bad identifiers.
  EXPECT_EQ(fake_.RequestCount(), 0u);

  // Ordinary identifiers pass untouched.
  for (const std::string good : {"0b6f5d1e-3c1a-4e0a-9d2b-7f1e2a3b4c5d", "v1.2.3+build.7", "my_app"}) {
    EXPECT_TRUE(CheckPathElement("id", good)) << good;
  }
}

TEST_F(ClientTest, BodiesAreBuiltAsDocumented) {
  Client client = signedClient();

  ASSERT_TRUE(client.PostMaintenanceResult(ctx_, "op-1", "FAILED", "disk full", {sampleCheck()}));
  auto r = lastRequest();
  // The maintenance result body keys come out sorted: checks, message, state.
  EXPECT_EQ(keysOf(r.body), (std::vector<std::string>{"checks", "message", "state"}));
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["state"], "FAILED");
  EXPECT_EQ(body["message"], "disk full");
  ASSERT_EQ(body["checks"].size(), 1u);
  // A time at whole seconds is encoded with no fractional part.
  EXPECT_EQ(body["checks"][0]["checkedAt"], "2023-11-14T22:13:20Z");

  ASSERT_TRUE(client.PostMaintenancePrecheck(ctx_, "op-1", {}));
  // An empty check vector encodes as an empty array, not as null.
  EXPECT_EQ(lastRequest().body, R"({"checks":[]})");

  // An outcome without check results sends null; with them, the same body as
  // the plain result report.
  ASSERT_TRUE(client.PostMaintenanceOutcome(ctx_, "op-1", "FAILED", "no target", std::nullopt));
  // The outcome call posts to the same result path as PostMaintenanceResult; only the handling of
  // missing checks differs.
  r = lastRequest();
  EXPECT_EQ(r.api_path, "/agent/v1/maintenance/op-1/result");
  EXPECT_EQ(r.body, R"({"checks":null,"message":"no target","state":"FAILED"})");
  ASSERT_TRUE(client.PostMaintenanceOutcome(ctx_, "op-1", "COMPLETED", "", std::vector<CheckResult>{}));
  EXPECT_EQ(lastRequest().body, R"({"checks":[],"message":"","state":"COMPLETED"})");
  // An operation id holding "/" is refused, just as on the other id-taking calls.
  EXPECT_FALSE(client.PostMaintenanceOutcome(ctx_, "op/1", "FAILED", "", std::nullopt));

  ProgressEvent ev;
  // 120 ms after the whole second; the expected text ".12Z" shows trailing zeros of the fraction
  // are dropped.
  ev.At = FromUnixSeconds(kNowSeconds) + std::chrono::milliseconds(120);
  ev.Phase = "pull";
  ev.Level = "info";
  ev.Message = "pulling image";
  ASSERT_TRUE(client.PostProgress(ctx_, "inst-1", {ev}));
  EXPECT_EQ(lastRequest().body,
            R"({"events":[{"at":"2023-11-14T22:13:20.12Z","phase":"pull","level":"info","message":"pulling image"}]})");

  // The link report goes out byte for byte as the link package encoded it.
  const std::string report = R"({ "linkId": "l-1", "side": "PROVIDER" })";
  // The spaces inside the report survive, so the report is sent byte for byte and not re-encoded;
  // the signature still verifies over those exact bytes.
  ASSERT_TRUE(client.PostLinkStatus(ctx_, "l-1", report));
  EXPECT_EQ(lastRequest().body, report);
  EXPECT_TRUE(lastRequest().verified);

  const size_t before = fake_.RequestCount();
  // Invalid JSON is refused with an encode error, and the unchanged count shows no request was
  // sent.
  auto bad = client.PostLinkStatus(ctx_, "l-1", "{not json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("encode request: "));
  EXPECT_EQ(fake_.RequestCount(), before);
}

TEST_F(ClientTest, CancellationAndTimeLimit) {
  Client client = signedClient();
  auto [cancelled, cancel] = WithCancel(ctx_);
  // Cancelled before the call, so the error must be ErrCanceled.
  cancel();
  auto st = client.DesiredState(cancelled);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Text();

  // A platform that does not answer within the caller's deadline.
  fake_.Script("GET", "/agent/v1/desired-state", {Answer::Ok().WithDelay(30s)});
  // The 30 s delay outlasts the 200 ms caller deadline; release() frees the timer after the call
  // returns.
  auto [short_ctx, release] = WithTimeout(ctx_, 200ms);
  auto slow = client.DesiredState(short_ctx);
  release();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().Text();
  // A deadline failure is a transport error, not a platform refusal, so it carries no APIError.
  EXPECT_EQ(As<APIError>(slow.error()), nullptr);
}

TEST_F(ClientTest, AnswerCutShortIsATransportFailure) {
  // The fake stops the answer early; the broken read must surface as a transport failure with no
  // APIError, unlike an oversize body, which keeps its 200 status.
  fake_.Script("GET", "/agent/v1/desired-state", {Answer::Ok(R"({"revisionHash":"abc"})").CutAfter(12)});
  auto st = signedClient().DesiredState(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(As<APIError>(st.error()), nullptr) << st.error().Text();
}

TEST_F(ClientTest, WrongKeyFailsThePlatformsCheck) {
  auto other = crypto::Ed25519GenerateKey();
  ASSERT_TRUE(other);
  ClientOptions o;
  o.now = fixedNow;
  Client client(fake_.BaseURL(), o);
  // The fake still holds the public key from SetUp, so a signature made with this other key cannot
  // verify.
  client.SetIdentity(fake_.ServerID(), *other);
  auto st = client.DesiredState(ctx_);
  ASSERT_FALSE(st);
  // The fake answers 401 for the failed check, which the client maps to ErrUnauthorized.
  EXPECT_TRUE(Is(st.error(), ErrUnauthorized));
  auto r = lastRequest();
  EXPECT_FALSE(r.verified);
  // The fake's own record names the reason, confirming the 401 came from the signature check and
  // not from anything else.
  EXPECT_EQ(r.verify_error, "signature does not verify");
}

}  // namespace
}  // namespace tavrin::transport
