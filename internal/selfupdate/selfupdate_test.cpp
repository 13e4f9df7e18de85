// Update commands, version order, checksum lists, release keys and the
// marker's form.
#include "internal/selfupdate/selfupdate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/selfupdate/detail.h"
#include "testing/testutil/paths.h"

namespace tavrin::selfupdate {
namespace {

// Path of the PEM private key in the test data; its public half is what the linked test key
// library must supply, both to ReleaseKeys and to ForThisProcess.
const std::string kTestKeyPem =
    std::string(testkit::SourceDir()) + "/internal/selfupdate/testdata/test-release-key.pem";

// The raw public key of a PEM private key, as openssl gives it.
Bytes publicKeyOfPem(const std::string& pem_path) {
  // Runs openssl to turn the private key into its public key, in DER form, on standard output.
  proc::Spec spec;
  spec.argv = {"openssl", "pkey", "-in", pem_path, "-pubout", "-outform", "DER"};
  auto out = proc::Run(Context::Background(), spec);
  // A failed run is reported here, but the function still returns, giving an empty key that the
  // callers' size and equality checks then reject.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
  if (!out || out->out.size() < 32) return {};
  // An Ed25519 public key in DER form ends with the 32 raw key bytes, so the tail of the output is
  // the key itself; output under 32 bytes yields an empty key instead.
  return out->out.substr(out->out.size() - 32);
}

// ---- Update commands ----

struct commandCase {
  std::string name{};
  // The raw bytes that are base64-encoded and signed, unless doc_b64 or sig_b64 overrides one of
  // them.
  std::string doc{};       // the JSON document signed
  std::string doc_b64{};   // replaces the encoded document when set
  std::string sig_b64{};   // replaces the signature when set
  // When set, the signature comes from the second generated key, which ParseCommand is never
  // given.
  bool other_key = false;  // signed with a key that is not pinned
  bool no_pinned_key = false;
  // When both err and err_prefix are empty, the case must parse into the one expected Command.
  std::string err{};         // the whole error, or empty for success
  std::string err_prefix{};  // or its beginning
};

// Each case breaks one thing, so its error shows which check catches it. "version not text" lacks
// a serverId and still fails on the version's type, which shows that field types are read before
// the server is matched.
TEST(ParseCommandTest, VerifiesInOrder) {
  const Bytes priv = crypto::Ed25519GenerateKey().value();
  const Bytes pub = crypto::Ed25519PublicKey(priv);
  const Bytes other = crypto::Ed25519GenerateKey().value();
  // The clock stands at 2030-01-01T00:00:00Z and the default expiry is one second later, so the
  // base document is still live; an expiry equal to now already counts as expired.
  const TimePoint now = ParseRFC3339("2030-01-01T00:00:00Z").value();
  // Builds a command for this server ("srv-1"), appending `extra` inside the object and taking
  // `expires` as the expiry text.
  auto doc = [](std::string_view extra, std::string_view expires = "2030-01-01T00:00:01Z") {
    return fmt::format(
        R"({{"opId":"op-1","serverId":"srv-1","version":"2.0.0","baseUrl":"https://rel/x","expiresAt":"{}"{}}})",
        expires, extra);
  };
  // The extra "unknown" member must be ignored, not rejected.
  const std::string ok = doc(R"(,"unknown":{"a":1})");
  const std::vector<commandCase> cases = {
      {.name = "valid, unknown keys ignored", .doc = ok},
      {.name = "no pinned key",
       .doc = ok,
       .no_pinned_key = true,
       .err = "no pinned platform release key to verify the update command"},
      {.name = "document not base64",
       .doc = ok,
       .doc_b64 = "!!!!",
       .err = "decode update command: illegal base64 data at input byte 0"},
      {.name = "signature not base64",
       .doc = ok,
       .sig_b64 = "a!",
       .err_prefix = "decode update command signature: illegal base64 data"},
      {.name = "signed by another key",
       .doc = ok,
       .other_key = true,
       .err = "update command signature verification failed"},
      {.name = "signature of other bytes",
       .doc = ok,
       .sig_b64 = Base64Encode(std::string(64, 'x')),
       .err = "update command signature verification failed"},
      {.name = "not JSON", .doc = "opId=op-1", .err = "parse update command: invalid JSON"},
      {.name = "not an object", .doc = "[1]", .err = "parse update command: not a JSON object"},
      {.name = "nested too deep",
       .doc = doc(R"(,"unknown":)" + std::string(100000, '[') + std::string(100000, ']')),
       .err = "parse update command: parse error at byte 379: JSON nested deeper than 256 levels"},
      {.name = "version not text", .doc = R"({"version":2})", .err = "parse update command: version is not a string"},
      {.name = "other server",
       .doc =
           R"({"opId":"op-1","serverId":"srv-2","version":"2.0.0","baseUrl":"u","expiresAt":"2031-01-01T00:00:00Z"})",
       .err = "update command is for server srv-2, not this one"},
      {.name = "server id differs in case",
       .doc =
           R"({"opId":"op-1","serverId":"SRV-1","version":"2.0.0","baseUrl":"u","expiresAt":"2031-01-01T00:00:00Z"})",
       .err = "update command is for server SRV-1, not this one"},
      {.name = "no expiry",
       .doc = R"({"opId":"op-1","serverId":"srv-1","version":"2.0.0","baseUrl":"u"})",
       .err_prefix = "update command has no valid expiry: "},
      {.name = "expiry not a time", .doc = doc("", "tomorrow"), .err_prefix = "update command has no valid expiry: "},
      {.name = "expires now", .doc = doc("", "2030-01-01T00:00:00Z"), .err = "update command has expired"},
      {.name = "expired", .doc = doc("", "2029-12-31T23:59:59Z"), .err = "update command has expired"},
      {.name = "no operation",
       .doc = R"({"serverId":"srv-1","version":"2.0.0","baseUrl":"u","expiresAt":"2031-01-01T00:00:00Z"})",
       .err = "update command is missing its operation, version or download location"},
      {.name = "no version",
       .doc = R"({"opId":"o","serverId":"srv-1","version":null,"baseUrl":"u","expiresAt":"2031-01-01T00:00:00Z"})",
       .err = "update command is missing its operation, version or download location"},
      {.name = "no location",
       .doc = R"({"opId":"o","serverId":"srv-1","version":"2.0.0","expiresAt":"2031-01-01T00:00:00Z"})",
       .err = "update command is missing its operation, version or download location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty doc_b64 or sig_b64 means "compute it". The signature always covers c.doc, so
    // "signature of other bytes" supplies 64 bytes of 'x', an Ed25519 signature's length, which
    // then fails verification.
    const std::string doc_b64 = c.doc_b64.empty() ? Base64Encode(c.doc) : c.doc_b64;
    const std::string sig_b64 =
        c.sig_b64.empty() ? Base64Encode(crypto::Ed25519Sign(c.other_key ? other : priv, c.doc).value()) : c.sig_b64;
    // "srv-1" is this server's id; the "server id differs in case" case shows the match is exact,
    // not case-folded.
    auto cmd = ParseCommand(doc_b64, sig_b64, c.no_pinned_key ? "" : pub, "srv-1", now);
    if (c.err.empty() && c.err_prefix.empty()) {
      ASSERT_TRUE(cmd.has_value()) << cmd.error().Text();
      // The expiry comes back as the text that was given, not as a reformatted time.
      EXPECT_EQ(*cmd, (Command{"op-1", "srv-1", "2.0.0", "https://rel/x", "2030-01-01T00:00:01Z"}));
      continue;
    }
    ASSERT_FALSE(cmd.has_value());
    if (!c.err.empty()) {
      EXPECT_EQ(cmd.error().Text(), c.err);
    }
    // Prefix checks cover errors whose tail comes from a lower layer, such as the base64 decoder
    // or the time parser.
    if (!c.err_prefix.empty()) {
      EXPECT_TRUE(cmd.error().Text().starts_with(c.err_prefix)) << cmd.error().Text();
    }
  }
}

// ---- Version order ----

TEST(NewerTest, OrdersVersions) {
  // a is the candidate and b the running version; newer is the expected result of Newer(a, b).
  struct Case {
    std::string a, b;
    bool newer;
  } cases[] = {
      {"1.4.0", "1.4.0-rc.2", true},
      {"1.4.0-rc.2", "1.4.0", false},
      {"1.4.0", "1.3.9", true},
      {"1.3.9", "1.4.0", false},
      {"1.4.0-rc.2", "1.4.0-rc.1", false},  // pre-releases of one core are equal
      {"1.4.0-rc.1", "1.4.0-rc.2", false},
      {"v1.4.0+7", "1.4.0", false},
      {"1.4.0", "v1.4.0+7", false},
      {"1.4.0", "1.4.0", false},
      {"10.0.0", "9.99.99", true},
      {"1.10.0", "1.9.0", true},
      {"2.0.1", "2.0.0", true},
      {" 1.5.0\n", "1.4.0", true},
      {"1.4", "1.0.0", false},  // invalid target: never newer
      {"1.4.0-", "1.0.0", false},
      {"1.4.0.1", "1.0.0", false},
      {"+1.4.0", "1.0.0", false},
      {"vv1.4.0", "1.0.0", false},
      {"1.-4.0", "1.0.0", false},
      {"1.+4.0", "1.0.0", false},
      {"1.4.x", "1.0.0", false},
      {"18446744073709551616.0.0", "1.0.0", false},
      {"", "1.0.0", false},
      {"0.0.1", "dev", true},  // any valid target is newer than an invalid running version
      {"0.0.1-rc.1", "", true},
      {"dev", "dev", false},
  };
  // A release outranks its own pre-releases. A leading "v", build metadata after '+', and
  // surrounding white space are ignored. Parts compare as numbers, so 1.10.0 beats 1.9.0. A part
  // past 2^64 - 1, such as 18446744073709551616, makes the version invalid.
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << Quote(c.a) << " newer than " << Quote(c.b);
  }
}

TEST(NewerTest, ParsesVersions) {
  using detail::parseVersion;
  using V = detail::version;
  // The fifth field is 1 for a plain release and 0 when a pre-release part follows the core, as
  // this line and the next show.
  EXPECT_EQ(parseVersion("1.2.3"), (V{true, 1, 2, 3, 1}));
  EXPECT_EQ(parseVersion("v1.2.3-beta.1+build.5"), (V{true, 1, 2, 3, 0}));
  // Leading and trailing white space and leading zeros are accepted: "01.002" reads as 1 and 2.
  EXPECT_EQ(parseVersion("  v01.002.3  "), (V{true, 1, 2, 3, 1}));
  // Everything after the first '-' is the pre-release part, so a second '-' inside it is allowed.
  EXPECT_EQ(parseVersion("1.2.3-a-b"), (V{true, 1, 2, 3, 0}));
  // The largest 64-bit value still parses; the next one up, tried in NewerTest, is invalid.
  EXPECT_EQ(parseVersion("18446744073709551615.0.0"), (V{true, 18446744073709551615u, 0, 0, 1}));
  // Exactly three numeric parts are needed, a '-' must be followed by text, and nothing but white
  // space may trail the version.
  for (std::string_view bad : {"1.2", "1.2.3.", ".1.2", "1..2", "1.2.3-", "a.b.c", "1.2.3 4", "-1.2.3", "v"}) {
    EXPECT_FALSE(parseVersion(bad).valid) << bad;
  }
}

// ---- Checksum lists ----

TEST(ChecksumListTest, FindsTheAssetDigest) {
  const std::string asset = "tavrin-agent-linux-amd64";
  const std::string d1(64, 'a'), d2(64, 'b');
  // 64 << 10 is 65536, a line of exactly 64 KiB.
  const std::string long_line = std::string(size_t{64} << 10, 'x');
  // want is the digest expectedSum should return, or nullopt when no usable line names the asset.
  struct Case {
    std::string name, sums;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", d1 + "  " + asset + "\n", d1},
      {"binary-mode star", d1 + " *" + asset + "\n", d1},
      {"upper-case digest", std::string(64, 'A') + "  " + asset + "\n", d1},
      {"last line without newline", d2 + "  other\n" + d1 + "  " + asset, d1},
      {"carriage returns", d2 + "  other\r\n" + d1 + "  " + asset + "\r\n", d1},
      {"tabs and spaces", "\t" + d1 + " \t " + asset + "  \n", d1},
      {"three fields skipped", d2 + "  " + asset + " extra\n" + d1 + "  " + asset + "\n", d1},
      {"one field skipped", asset + "\n", std::nullopt},
      {"first match wins", d1 + "  " + asset + "\n" + d2 + "  " + asset + "\n", d1},
      {"only one star removed", d1 + "  **" + asset + "\n", std::nullopt},
      {"name must be exact", d1 + "  " + asset + ".exe\n" + d1 + "  ./" + asset + "\n", std::nullopt},
      {"other assets only", d1 + "  tavrin-agent-linux-arm64\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"a line of 64 KiB is read on", long_line + "\n" + d1 + "  " + asset + "\n", d1},
      {"a longer line ends the list", long_line + "x\n" + d1 + "  " + asset + "\n", std::nullopt},
      {"lines before a long one count", d1 + "  " + asset + "\n" + long_line + "x\n", d1},
  };
  // A line counts only with exactly two fields: a 64-digit hex digest and the asset name, with at
  // most one leading '*' stripped. Digests come back in lower case, so the upper-case line yields
  // d1. Names compare exactly, the first match wins, and a line over 64 KiB stops the scan, while
  // lines before it still count.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::expectedSum(c.sums, asset), c.want) << c.name;
  }
}

// Only k2 signs, so a key list passes only if it contains k2's public key.
TEST(ChecksumListTest, VerifiesTheSignature) {
  const Bytes k1 = crypto::Ed25519GenerateKey().value();
  const Bytes k2 = crypto::Ed25519GenerateKey().value();
  const std::string sums = std::string(64, 'a') + "  tavrin-agent-linux-amd64\n";
  const std::string sig2 = Base64Encode(crypto::Ed25519Sign(k2, sums).value());
  const std::vector<Bytes> both = {crypto::Ed25519PublicKey(k1), crypto::Ed25519PublicKey(k2)};

  EXPECT_TRUE(detail::verifySums(sums, sig2, both));
  // White space around the base64 signature is trimmed before decoding.
  EXPECT_TRUE(detail::verifySums(sums, " \n" + sig2 + "\r\n\t", both));  // white space around it

  auto st = detail::verifySums(sums, sig2, {crypto::Ed25519PublicKey(k1)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "SHA256SUMS is not signed by a known agent release key");
  // The list's bytes are verified exactly, so one appended space breaks the signature.
  st = detail::verifySums(sums + " ", sig2, both);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "SHA256SUMS is not signed by a known agent release key");
  // An empty key list fails with the same message as a wrong key.
  st = detail::verifySums(sums, sig2, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "SHA256SUMS is not signed by a known agent release key");
  // Byte 3 of "not a signature" is its first space.
  st = detail::verifySums(sums, "not a signature", both);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "decode SHA256SUMS.sig: illegal base64 data at input byte 3");
}

// ---- Release keys ----

TEST(ReleaseKeysTest, DecodesTheKeyTexts) {
  // Each key text must decode to exactly 32 bytes; duplicates are kept, as this list of two equal
  // keys shows.
  const std::string good = Base64Encode(std::string(32, '\x05'));
  const std::string_view ok[] = {good, good};
  auto keys = detail::decodeReleaseKeys(ok);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::vector<Bytes>{std::string(32, '\x05'), std::string(32, '\x05')}));
  // An empty list is not an error and decodes to no keys.
  EXPECT_TRUE(detail::decodeReleaseKeys({}).value().empty());

  const std::string short_key = Base64Encode(std::string(31, '\x05'));
  const std::string long_key = Base64Encode(std::string(33, '\x05'));
  // Malformed base64, 31 or 33 bytes, and an empty text each fail. The error quotes the offending
  // text, and the good key before it does not save the list.
  for (std::string_view bad : {std::string_view("not base64!"), std::string_view(short_key), std::string_view(long_key),
                               std::string_view("")}) {
    const std::string_view list[] = {good, bad};
    auto r = detail::decodeReleaseKeys(list);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), fmt::format("invalid embedded release key {}", Quote(bad)));
  }
}

// This test program links the test key library in place of the built-in keys,
// as the agent built for end-to-end tests does.
TEST(ReleaseKeysTest, KeyLibraryReplacesTheBuiltInKeys) {
  // The size check catches a failed openssl run before the comparison.
  const Bytes pub = publicKeyOfPem(kTestKeyPem);
  ASSERT_EQ(pub.size(), 32u);
  // Exactly one key, the test key, is present, so no built-in key survives the replacement.
  EXPECT_EQ(ReleaseKeys().value(), std::vector<Bytes>{pub});
}

TEST(ReleaseKeysTest, ForThisProcess) {
  const std::vector<std::string> args = {"--state-dir", "/var/lib/x"};
  // Builds the updater for the running executable from the state directory, the current version
  // and the arguments to restart with.
  auto u = ForThisProcess("/var/lib/x", "1.2.3", args);
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  auto* b = dynamic_cast<BinaryUpdater*>(u->get());
  ASSERT_NE(b, nullptr);
  // realpath allocates its result when given a null buffer, which is why it is freed below.
  char* real = ::realpath("/proc/self/exe", nullptr);
  ASSERT_NE(real, nullptr);
  // The executable is recorded by its resolved path, not by the /proc link.
  EXPECT_EQ(b->settings().Binary, real);
  std::free(real);
  EXPECT_EQ(b->settings().StateDir, "/var/lib/x");
  EXPECT_EQ(b->settings().Current, "1.2.3");
  EXPECT_EQ(b->settings().Args, args);
  EXPECT_EQ(b->settings().Keys, std::vector<Bytes>{publicKeyOfPem(kTestKeyPem)});
  EXPECT_EQ(b->settings().OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(b->settings().Arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(b->settings().Arch, "arm64");
#endif
  // No HTTP client, clock or probation is set, so BinaryUpdater falls back to a fresh client with
  // a 300-second timeout, the system clock and kDefaultProbation.
  EXPECT_FALSE(b->settings().HTTP);
  EXPECT_FALSE(b->settings().Now);
  EXPECT_EQ(b->settings().Probation, Duration::zero());
}

TEST(ReleaseKeysTest, ArtifactName) {
  // Names follow tavrin-agent-<os>-<arch>, with ".exe" added for windows.
  EXPECT_EQ(ArtifactName("linux", "amd64"), "tavrin-agent-linux-amd64");
  EXPECT_EQ(ArtifactName("linux", "arm64"), "tavrin-agent-linux-arm64");
  EXPECT_EQ(ArtifactName("windows", "amd64"), "tavrin-agent-windows-amd64.exe");
}

// ---- The marker ----

// Sets the local zone for one test.
class zoneScope {
 public:
  // Saves any existing TZ so the destructor can put it back; tzset makes the new zone apply to
  // later local-time conversions.
  explicit zoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the saved TZ, or removes it if none was set, then reapplies the zone with tzset.
  ~zoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset before the scope began.
  std::optional<std::string> old_;
};

TEST(MarkerFormTest, WritesCompactJSONWithALocalDeadline) {
  // Half a second past 22:13:20 UTC, to show that fractional seconds are kept.
  const TimePoint t = ParseRFC3339("2023-11-14T22:13:20.5Z").value();
  Marker m{"op-1", "1.0.0", "2.0.0", "PENDING", 0, t, ""};
  {
    // In UTC the deadline ends in "Z", and the empty message is left out of the JSON.
    zoneScope utc("UTC0");
    EXPECT_EQ(detail::encodeMarker(m), R"({"opId":"op-1","from":"1.0.0","to":"2.0.0","state":"PENDING","attempts":0,)"
                                       R"("deadline":"2023-11-14T22:13:20.5Z"})");
  }
  // In POSIX TZ form, "IST-5:30" means five and a half hours ahead of UTC, so 22:13:20 UTC is
  // written as 03:43:20 the next day with a +05:30 offset.
  zoneScope india("IST-5:30");
  m.State = "ROLLED_BACK";
  m.Attempts = 3;
  m.Message = "version 2.0.0 failed to start 3 times";
  // One extra nanosecond shows the fraction is written with up to nine digits and trailing zeros
  // dropped: .5 here, .500000001 below.
  m.Deadline = t + std::chrono::nanoseconds(1);
  const std::string text = detail::encodeMarker(m);
  EXPECT_EQ(text,
            R"({"opId":"op-1","from":"1.0.0","to":"2.0.0","state":"ROLLED_BACK","attempts":3,)"
            R"("deadline":"2023-11-15T03:43:20.500000001+05:30","message":"version 2.0.0 failed to start 3 times"})");
  // Decoding gives back the same marker, the nanosecond included.
  EXPECT_EQ(detail::decodeMarker(text).value(), m);
  // A whole-second deadline is written with no fraction at all.
  m.Deadline = ParseRFC3339("2023-11-14T22:13:20Z").value();
  EXPECT_EQ(detail::decodeMarker(detail::encodeMarker(m)).value(), m);
  EXPECT_NE(detail::encodeMarker(m).find(R"("deadline":"2023-11-15T03:43:20+05:30")"), std::string::npos);
}

TEST(MarkerFormTest, RefusesMalformedMarkers) {
  // err is the whole expected error, or empty when only the failure itself is checked.
  struct Case {
    std::string text, err;
  } cases[] = {
      {R"({"opId":"op-1",)", ""},
      {"[]", "not a JSON object"},
      {std::string(300, '[') + std::string(300, ']'), "parse error at byte 257: JSON nested deeper than 256 levels"},
      {R"({"attempts":"3"})", "attempts: expected integer, got string"},
      {R"({"attempts":4294967296})", "attempts: integer out of range"},
      {R"({"state":1})", "state: expected string, got number"},
      {R"({"deadline":"soon"})", ""},
  };
  for (const auto& c : cases) {
    auto m = detail::decodeMarker(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    if (!c.err.empty()) {
      EXPECT_EQ(m.error().Text(), c.err);
    }
    // Deadline errors carry the field name as a prefix, like the other field errors here.
    if (c.text.find("deadline") != std::string::npos) {
      EXPECT_TRUE(m.error().Text().starts_with("deadline: "));
    }
  }
  // Missing keys read as empty.
  EXPECT_EQ(detail::decodeMarker("{}").value(), Marker{});
}

// A PENDING marker is in flight while the running version is its source or its target. Both
// ROLLED_BACK markers here are in flight, even the one naming neither version, and the DONE marker
// is not.
TEST(MarkerFormTest, InFlight) {
  struct Case {
    std::string state, from, to;
    bool in_flight;
  } cases[] = {
      {"PENDING", "1.0.0", "2.0.0", true},   // installed, waits for the restart
      {"PENDING", "0.9.0", "1.0.0", true},   // the running version waits for its confirmation
      {"PENDING", "0.8.0", "0.9.0", false},  // names neither: can never end
      {"ROLLED_BACK", "1.0.0", "2.0.0", true}, {"ROLLED_BACK", "0.8.0", "0.9.0", true},
      {"DONE", "1.0.0", "2.0.0", false},
  };
  for (const auto& c : cases) {
    // Only state, from and to vary; the operation id, attempts, deadline and message stay fixed.
    Marker m{"op", c.from, c.to, c.state, 0, {}, ""};
    // "1.0.0" is the running version that each marker is judged against.
    EXPECT_EQ(InFlight(m, "1.0.0"), c.in_flight) << c.state << " " << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace tavrin::selfupdate
