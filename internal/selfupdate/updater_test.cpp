// Installing a release from a real HTTP location, start counting, probation,
// rollback and the marker lock, with small shell scripts as agent builds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/selfupdate/detail.h"
#include "internal/selfupdate/selfupdate.h"
#include "testing/releaseserver/release_server.h"
#include "testing/testutil/paths.h"
#include "testing/testutil/process.h"

namespace tavrin::selfupdate {
namespace {

// Private key that signs the test releases; testKey derives from it the public key the updater
// trusts.
const std::string kKeyPem = std::string(testkit::SourceDir()) + "/internal/selfupdate/testdata/test-release-key.pem";
// Asset name for linux/amd64, matching the OS and Arch set in SetUp; the server log checks expect
// a GET for this name.
const std::string kAsset = "tavrin-agent-linux-amd64";

// Returns a sentinel for an absent file, so snapshot comparisons can tell a missing file from an
// empty one.
std::string readOr(const std::string& path, const std::string& missing = "<missing>") {
  auto data = fs::ReadFile(path);
  return data ? *data : missing;
}

using testkit::ClosedPort;
using testkit::ReleaseServer;
using testkit::ToolOutput;

// A fresh directory under the served root and its URL.
std::pair<std::string, std::string> newRelease() {
  // The counter lives for the whole process, so each release gets its own directory on the shared
  // server (rel-1, rel-2, ...). Log searches by path then match only requests for this one
  // release.
  static int count = 0;
  const std::string name = fmt::format("rel-{}", ++count);
  const std::string dir = fs::Join(ReleaseServer::Get().Root(), name);
  EXPECT_TRUE(fs::MkdirAll(dir, 0755));
  // The explicit chmod makes the served directory 0755 whatever mode MkdirAll left it with.
  EXPECT_TRUE(fs::Chmod(dir, 0755));
  // URL() and the name are joined by plain concatenation, so the returned base has no trailing
  // slash.
  return {dir, ReleaseServer::Get().URL() + name};
}

// A shell script that behaves like an agent build in the trial runs.
struct agentScript {
  // Must equal the Command's version (2.0.0 by default), or the trial run reports a version
  // mismatch.
  std::string version = "2.0.0";  // printed by --version
  // Exit status of the --version run; nonzero makes the updater refuse the build as not running.
  int version_exit = 0;
  // Inserted inside single quotes in the script, so it must not contain a quote itself.
  std::string state_dir;  // the self-test passes only with this state directory
  bool self_test_fails = false;
  // Zero, or any value not above the unpadded size plus one, leaves the script unpadded.
  size_t pad_to = 0;  // padded with a comment to this many bytes

  // The script answers --version with the version on stdout and "version trouble" on stderr, then
  // exits with version_exit. self-test succeeds only when self_test_fails is false and the
  // arguments are exactly "--state-dir <state_dir>". Otherwise it echoes the identity error naming
  // $3 and exits 1. Any other first argument exits 2.
  std::string Text() const {
    std::string s = fmt::format(
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "  --version) printf '%s\\n' '{}'; echo 'version trouble' >&2; exit {} ;;\n"
        "  self-test)\n"
        "    if [ {} = 0 ] && [ \"$2\" = --state-dir ] && [ \"$3\" = '{}' ]; then echo ok; exit 0; fi\n"
        "    echo \"self-test: load identity: no identity in $3\" >&2; exit 1 ;;\n"
        "esac\n"
        "exit 2\n",
        version, version_exit, self_test_fails ? 1 : 0, state_dir);
    // The added line is "#", then pad_to - size - 2 x's, then a newline, so the total is exactly
    // pad_to. For example, 300 bytes padded to 4096 adds 3794 x's plus two characters.
    if (pad_to > s.size() + 1) s += "#" + std::string(pad_to - s.size() - 2, 'x') + "\n";
    return s;
  }
};

// How a release directory is made.
struct releaseSpec {
  // Written under sums_name, listed in SHA256SUMS, then renamed to kAsset if the names differ.
  std::string asset{};             // the asset's bytes
  // A name other than kAsset makes the signed list describe a file the updater does not look for.
  std::string sums_name = kAsset;  // the name the checksum list gives it
  // False deletes the asset after the list is made, so the list and signature stay valid but the
  // download gets 404.
  bool serve_asset = true;
  // False deletes SHA256SUMS after it was signed, leaving only the signature.
  bool serve_sums = true;
  bool sign = true;
  std::string sign_key = kKeyPem;
  std::string sig_text{};        // replaces the signature when set
  // Written over the asset after its checksum was taken, so the signed list keeps the original
  // hash.
  std::string tampered_asset{};  // served in place of the asset after the list was made
};

// Each test gets a fresh temporary tree holding an installed 1.0.0 build at bin/tavrin-agent and a
// state directory that does not yet exist. Settings point at both, and the clock is fixed.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is a process-wide singleton; its log is shown if it failed to come up.
    ASSERT_TRUE(ReleaseServer::Get().Up()) << "release server did not start: " << ReleaseServer::Get().Log();
    tmp_ = fs::MakeTempDir("tavrin-selfupdate-").value();
    bin_ = fs::Join({tmp_, "bin", "tavrin-agent"});
    state_ = fs::Join(tmp_, "state");
    ASSERT_TRUE(fs::MkdirAll(fs::Dir(bin_), 0755));
    ASSERT_TRUE(fs::WriteFile(bin_, kOld, 0755));
    // The quarter second means the Deadline equality checks only hold if the marker keeps
    // sub-second precision through encoding and decoding.
    now_ = ParseRFC3339("2030-01-01T00:00:00.25Z").value();
    s_.StateDir = state_;
    s_.Binary = bin_;
    s_.Current = "1.0.0";
    s_.Keys = {testKey()};
    s_.OS = "linux";
    s_.Arch = "amd64";
    // What the Exec hook receives. The trial self-test instead gets the StateDir, as
    // FailuresOfTheSwap shows.
    s_.Args = {"--state-dir", state_};
    s_.Now = [this] { return now_; };
  }
  void TearDown() override { (void)fs::RemoveAll(tmp_); }

  // Computed once per process. For an Ed25519 key the DER public key ends with the raw 32-byte
  // key, which is kept. Shorter tool output yields an empty key.
  static Bytes testKey() {
    static const Bytes key = [] {
      std::string der = ToolOutput({"openssl", "pkey", "-in", kKeyPem, "-pubout", "-outform", "DER"});
      return der.size() >= 32 ? der.substr(der.size() - 32) : Bytes();
    }();
    return key;
  }

  std::string otherKeyPem() {
    const std::string path = fs::Join(tmp_, "other.pem");
    // Generated at most once per test directory. Signing with it gives a well-formed signature
    // from a key the updater does not know.
    if (!fs::Exists(path)) ToolOutput({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path});
    return path;
  }

  // Writes a release as the release tooling would and gives its base URL.
  std::string makeRelease(const releaseSpec& r) {
    auto [dir, url] = newRelease();
    const std::string asset_path = fs::Join(dir, r.sums_name);
    EXPECT_TRUE(fs::WriteFile(asset_path, r.asset, 0644));
    // Running sha256sum inside the directory makes the list give the bare file name, not a path.
    const std::string sums = ToolOutput({"sha256sum", r.sums_name}, dir);
    EXPECT_TRUE(fs::WriteFile(fs::Join(dir, "SHA256SUMS"), sums, 0644));
    if (r.sums_name != kAsset) {
      EXPECT_TRUE(fs::Rename(asset_path, fs::Join(dir, kAsset)));
    }
    if (!r.tampered_asset.empty()) {
      EXPECT_TRUE(fs::WriteFile(fs::Join(dir, kAsset), r.tampered_asset, 0644));
    }
    if (!r.serve_asset) {
      EXPECT_TRUE(fs::Remove(fs::Join(dir, kAsset)));
    }
    if (r.sign) {
      std::string sig = r.sig_text;
      // An empty sig_text means a real signature: pkeyutl -rawin signs the file's bytes directly,
      // and the result is stored base64 with a newline.
      if (sig.empty()) {
        sig = Base64Encode(ToolOutput({"openssl", "pkeyutl", "-sign", "-inkey", r.sign_key, "-rawin", "-in",
                                       fs::Join(dir, "SHA256SUMS")})) +
              "\n";
      }
      EXPECT_TRUE(fs::WriteFile(fs::Join(dir, "SHA256SUMS.sig"), sig, 0644));
    }
    if (!r.serve_sums) {
      EXPECT_TRUE(fs::Remove(fs::Join(dir, "SHA256SUMS")));
    }
    return url;
  }

  // A build whose self-test passes with the fixture's state directory.
  agentScript newBuild() const {
    agentScript a;
    a.state_dir = state_;
    return a;
  }

  // Defaults to operation op-1 asking for 2.0.0, the version newBuild's script prints.
  Command command(const std::string& url, const std::string& version = "2.0.0", const std::string& op = "op-1") {
    return Command{op, "srv-1", version, url, "2031-01-01T00:00:00Z"};
  }

  std::string markerPath() const { return fs::Join(state_, "agent-update.json"); }
  // Puts the updater into a chosen state directly, using the same encoding the updater reads.
  void writeMarker(const Marker& m) {
    ASSERT_TRUE(fs::MkdirAll(state_, 0700));
    ASSERT_TRUE(fs::WriteFile(markerPath(), detail::encodeMarker(m), 0600));
  }
  // Gives nullopt only when the file is absent; a marker that fails to decode fails the test
  // through value().
  std::optional<Marker> readMarker() {
    auto data = fs::ReadFile(markerPath());
    if (!data) return std::nullopt;
    return detail::decodeMarker(*data).value();
  }

  // The files that a refused update must leave as they were.
  struct files {
    // File contents, with "<missing>" for absent files, so equality also catches files appearing
    // or vanishing.
    std::string binary, fresh, previous, failed, marker;
    bool operator==(const files&) const = default;
  };
  files snapshot() const {
    return files{readOr(bin_), readOr(bin_ + ".new"), readOr(bin_ + ".previous"), readOr(bin_ + ".failed"),
                 readOr(markerPath())};
  }

  // The installed build before any update; SetUp writes it and several tests restore it.
  static constexpr std::string_view kOld = "#!/bin/sh\necho 1.0.0\n";
  std::string tmp_, bin_, state_;
  TimePoint now_;
  Settings s_;
};

// ---- Apply ----

TEST_F(UpdaterTest, ApplyInstallsAVerifiedRelease) {
  // With no Exec hook in the settings, a finished install reports ErrRestartRequired rather than
  // success.
  const std::string asset = newBuild().Text();
  const std::string url = makeRelease({.asset = asset});
  BinaryUpdater u(s_);
  // Extra slashes on the base URL check that request paths are normalised.
  auto st = u.Apply(Context::Background(), command(url + "//"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrRestartRequired)) << st.error().Text();

  EXPECT_EQ(readOr(bin_), asset);
  EXPECT_EQ(fs::Mode(bin_).value(), 0755u);
  EXPECT_EQ(readOr(bin_ + ".previous"), kOld);
  EXPECT_FALSE(fs::Exists(bin_ + ".new"));
  EXPECT_FALSE(fs::Exists(bin_ + ".failed"));
  // A fresh marker is PENDING with zero attempts; its deadline is now plus the default ten-minute
  // probation.
  EXPECT_EQ(readMarker(), (Marker{"op-1", "1.0.0", "2.0.0", "PENDING", 0, now_ + std::chrono::minutes(10), ""}));
  EXPECT_EQ(fs::Mode(markerPath()).value(), 0600u);
  EXPECT_EQ(fs::Mode(state_).value(), 0700u);
  // Only the final marker file may remain after the write.
  EXPECT_FALSE(fs::Exists(markerPath() + ".tmp"));
  EXPECT_EQ(u.Marker().value(), readMarker());

  // Trailing slashes of the base location do not reach the request paths.
  const std::string path = url.substr(url.find('/', 7));
  const std::string log = ReleaseServer::Get().Log();
  for (const std::string& file : {std::string("SHA256SUMS"), std::string("SHA256SUMS.sig"), kAsset}) {
    EXPECT_NE(log.find(fmt::format("\"GET {}/{} HTTP/1.1\" 200", path, file)), std::string::npos) << file << "\n"
                                                                                                  << log;
  }
  EXPECT_EQ(log.find(path + "//"), std::string::npos) << log;
}

TEST_F(UpdaterTest, ApplyKeepsTheProbationLength) {
  // A positive probation is used as given; a non-positive one such as -1s falls back to ten
  // minutes.
  for (const Duration probation : {Duration(std::chrono::seconds(90)), Duration(std::chrono::seconds(-1))}) {
    s_.Probation = probation;
    (void)fs::Remove(markerPath());
    BinaryUpdater u(s_);
    auto st = u.Apply(Context::Background(), command(makeRelease({.asset = newBuild().Text()})));
    ASSERT_TRUE(Is(st, ErrRestartRequired)) << (st ? "" : st.error().Text());
    const Duration want = probation > Duration::zero() ? probation : Duration(std::chrono::minutes(10));
    EXPECT_EQ(readMarker()->Deadline, now_ + want);
    // Puts the 1.0.0 build back so the next round installs over the same starting binary.
    ASSERT_TRUE(fs::WriteFile(bin_, kOld, 0755));
  }
}

TEST_F(UpdaterTest, ApplyTakesAnAssetOfExactlyTheCap) {
  agentScript build = newBuild();
  build.pad_to = 4096;
  const std::string asset = build.Text();
  // Confirms the padding reached exactly the cap, so the test is about the boundary and not some
  // smaller size.
  ASSERT_EQ(asset.size(), 4096u);
  // The cap equals the asset's size; the refusal case sets it one byte lower.
  s_.MaxAsset = asset.size();
  BinaryUpdater u(s_);
  auto st = u.Apply(Context::Background(), command(makeRelease({.asset = asset})));
  ASSERT_TRUE(Is(st, ErrRestartRequired)) << (st ? "" : st.error().Text());
  EXPECT_EQ(readOr(bin_), asset);
}

TEST_F(UpdaterTest, ApplyEndsWithTheExecStep) {
  struct Case {
    std::optional<Error> exec_err;
    std::string want;  // empty: success
  } cases[] = {
      {std::nullopt, ""},
      {ErrRestartRequired, ErrRestartRequired.Text()},
      {Error("exec format error"),
       "the new agent binary is installed; restart the agent to run it (exec format error)"},
  };
  // Exec gets the installed path and the settings' Args. Its success becomes Apply's success.
  // ErrRestartRequired passes through unchanged, and any other error is wrapped into a message
  // that still counts as ErrRestartRequired.
  for (const auto& c : cases) {
    (void)fs::Remove(markerPath());
    ASSERT_TRUE(fs::WriteFile(bin_, kOld, 0755));
    std::vector<std::string> exec_args;
    std::string exec_path;
    s_.Exec = [&](const std::string& path, const std::vector<std::string>& args) -> Status {
      exec_path = path;
      exec_args = args;
      if (c.exec_err) return Fail(*c.exec_err);
      return {};
    };
    BinaryUpdater u(s_);
    auto st = u.Apply(Context::Background(), command(makeRelease({.asset = newBuild().Text()})));
    EXPECT_EQ(exec_path, bin_);
    EXPECT_EQ(exec_args, s_.Args);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_TRUE(Is(st.error(), ErrRestartRequired));
    }
    // The install is complete before Exec runs, so the marker is PENDING in every case.
    EXPECT_EQ(readMarker()->State, "PENDING");
  }
}

TEST_F(UpdaterTest, RefusalsLeaveEverythingAsItWas) {
  const std::string build = newBuild().Text();
  // The hash the signed list holds for build, used in the checksum-mismatch messages.
  const std::string build_sum = crypto::Sha256Hex(build);
  struct Case {
    std::string name;
    releaseSpec release;
    std::function<void(Settings&, Command&)> change;
    std::function<std::string(const std::string& url)> want;  // the whole error text
  };
  // Builds a script variant by changing one field of the default build.
  auto with = [this](std::function<void(agentScript&)> f) {
    agentScript a = newBuild();
    f(a);
    return a.Text();
  };
  const std::vector<Case> cases = {
      {"no release key",
       {.asset = build},
       [](Settings& s, Command&) { s.Keys.clear(); },
       [](auto&) { return "this agent has no release key to verify a new binary"; }},
      {"same version",
       {.asset = build},
       [](Settings&, Command& c) { c.Version = "1.0.0"; },
       [](auto&) { return "version 1.0.0 is not newer than the running 1.0.0"; }},
      {"older version",
       {.asset = build},
       [](Settings&, Command& c) { c.Version = "0.9.9"; },
       [](auto&) { return "version 0.9.9 is not newer than the running 1.0.0"; }},
      {"target that does not parse",
       {.asset = build},
       [](Settings&, Command& c) { c.Version = "2.0"; },
       [](auto&) { return "version 2.0 is not newer than the running 1.0.0"; }},
      {"no checksum list",
       {.asset = build, .serve_sums = false},
       nullptr,
       [](const std::string& url) { return fmt::format("download {}/SHA256SUMS: HTTP 404", url); }},
      {"unsigned checksum list",
       {.asset = build, .sign = false},
       nullptr,
       [](const std::string& url) { return fmt::format("download {}/SHA256SUMS.sig: HTTP 404", url); }},
      {"signed by another key",
       {.asset = build, .sign_key = otherKeyPem()},
       nullptr,
       [](auto&) { return "SHA256SUMS is not signed by a known agent release key"; }},
      {"signature not base64",
       {.asset = build, .sig_text = "sig?\n"},
       nullptr,
       [](auto&) { return "decode SHA256SUMS.sig: illegal base64 data at input byte 3"; }},
      {"asset missing from the list",
       {.asset = build, .sums_name = "tavrin-agent-linux-arm64"},
       nullptr,
       [](auto&) { return "the release has no tavrin-agent-linux-amd64"; }},
      {"asset not served",
       {.asset = build, .serve_asset = false},
       nullptr,
       [](const std::string& url) { return fmt::format("download {}/{}: HTTP 404", url, kAsset); }},
      {"tampered asset",
       {.asset = build, .tampered_asset = build + "rm -rf /\n"},
       nullptr,
       [&](auto&) {
         // The served bytes' hash is compared against the hash of the untampered build held in the
         // signed list.
         return fmt::format("downloaded binary checksum {} does not match the signed {}",
                            crypto::Sha256Hex(build + "rm -rf /\n"), build_sum);
       }},
      {"asset one byte past the cap",
       {.asset = build},
       [&](Settings& s, Command&) { s.MaxAsset = build.size() - 1; },
       [&](auto&) {
         // The download stops at the cap, so only the first size-1 bytes are hashed, and the error
         // is a checksum mismatch rather than a size error.
         return fmt::format("downloaded binary checksum {} does not match the signed {}",
                            crypto::Sha256Hex(build.substr(0, build.size() - 1)), build_sum);
       }},
      {"prints another version",
       {.asset = with([](agentScript& a) { a.version = "2.0.1"; })},
       nullptr,
       [](auto&) { return "the downloaded binary is version 2.0.1, expected 2.0.0"; }},
      {"version run fails",
       {.asset = with([](agentScript& a) { a.version_exit = 3; })},
       nullptr,
       [](auto&) { return "the new binary does not run: exit status 3: version trouble"; }},
      {"failing self-test",
       {.asset = with([](agentScript& a) { a.self_test_fails = true; })},
       nullptr,
       [this](auto&) {
         // The script echoes its third argument, which shows the trial self-test was given the
         // state directory.
         return fmt::format(
             "the new binary failed its self-test: exit status 1: self-test: load identity: no "
             "identity in {}",
             state_);
       }},
      {"not an executable",
       {.asset = "\x7f"
                 "ELF garbage"},
       nullptr,
       nullptr},
  };
  // An update that can never end stays on disk through a refusal.
  const Marker stale{"op-0", "0.8.0", "0.9.0", "PENDING", 2, now_, ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten each round. From 0.8.0 to 0.9.0, it does not involve the running 1.0.0, so it does
    // not block Apply.
    writeMarker(stale);
    const files before = snapshot();
    // Made after the snapshot, so the snapshot covers only the local files.
    const std::string url = makeRelease(c.release);
    Settings s = s_;
    Command cmd = command(url);
    // Cases without a change use the fixture settings and the default command.
    if (c.change) c.change(s, cmd);
    BinaryUpdater u(s);
    auto st = u.Apply(Context::Background(), cmd);
    ASSERT_FALSE(st);
    if (c.want) {
      EXPECT_EQ(st.error().Text(), c.want(url));
    } else {
      // The case without a want only checks the prefix, since the exec failure's wording comes
      // from the system.
      EXPECT_TRUE(st.error().Text().starts_with("the new binary does not run: ")) << st.error().Text();
    }
    // No refusal asks for a restart, even though ErrRestartRequired is an error too.
    EXPECT_FALSE(Is(st.error(), ErrRestartRequired));
    // All five files, including any .new, .previous or .failed, are exactly as before.
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(UpdaterTest, RefusesWhenTheReleaseCannotBeReached) {
  writeMarker(Marker{"op-0", "0.8.0", "0.9.0", "PENDING", 0, now_, ""});
  const files before = snapshot();
  // ClosedPort gives a port with no listener, so the first download, of SHA256SUMS, fails to
  // connect.
  const std::string url = fmt::format("http://127.0.0.1:{}/rel", ClosedPort());
  BinaryUpdater u(s_);
  auto st = u.Apply(Context::Background(), command(url));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(fmt::format("download {}/SHA256SUMS: Get \"{}/SHA256SUMS\": ", url, url)))
      << st.error().Text();
  EXPECT_EQ(snapshot(), before);

  // A context cancelled before the call must end Apply with ErrCanceled before anything on disk
  // changes.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  st = u.Apply(ctx, command(makeRelease({.asset = newBuild().Text()})));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Text();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(UpdaterTest, AnEarlierUpdateInFlightMakesTheNextWait) {
  const std::string url = makeRelease({.asset = newBuild().Text()});
  // Each marker blocks. The first is PENDING from the running version, and the second is PENDING
  // to it, that is, still on probation. The third is a rollback from the running version that was
  // not yet cleared. Compare the 0.8.0 to 0.9.0 marker, which does not block.
  for (const Marker& m : {Marker{"op-0", "1.0.0", "1.5.0", "PENDING", 0, now_, ""},
                          Marker{"op-0", "0.9.0", "1.0.0", "PENDING", 1, now_, ""},
                          Marker{"op-0", "1.0.0", "1.5.0", "ROLLED_BACK", 3, now_, "version 1.5.0 failed"}}) {
    SCOPED_TRACE(m.State + " " + m.From + " -> " + m.To);
    writeMarker(m);
    const files before = snapshot();
    BinaryUpdater u(s_);
    auto st = u.Apply(Context::Background(), command(url, "2.0.0", "op-1"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(ErrUpdateInFlight)) << st.error().Text();
    EXPECT_EQ(snapshot(), before);
  }
  // Nothing was downloaded.
  EXPECT_EQ(ReleaseServer::Get().Log().find(url.substr(url.find('/', 7)) + "/"), std::string::npos);
  // A marker that cannot be read holds nothing back; the install replaces it.
  ASSERT_TRUE(fs::WriteFile(markerPath(), "{", 0600));
  BinaryUpdater u(s_);
  EXPECT_TRUE(Is(u.Apply(Context::Background(), command(url)), ErrRestartRequired));
  EXPECT_EQ(readMarker()->OpId, "op-1");
}

TEST_F(UpdaterTest, FailuresOfTheSwap) {
  const std::string url = makeRelease({.asset = newBuild().Text()});

  // The marker cannot be written: the state directory is a file.
  {
    Settings s = s_;
    // A regular file stands where the state directory should be, so the marker cannot be created
    // under it.
    s.StateDir = fs::Join(tmp_, "state-file");
    ASSERT_TRUE(fs::WriteFile(s.StateDir, "", 0600));
    agentScript build = newBuild();
    // The trial self-test is given the changed StateDir, so the build must expect it to pass its
    // trial runs and reach the marker step.
    build.state_dir = s.StateDir;
    BinaryUpdater u(s);
    auto st = u.Apply(Context::Background(), command(makeRelease({.asset = build.Text()})));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("record the update: ")) << st.error().Text();
    EXPECT_EQ(readOr(bin_), kOld);
    EXPECT_FALSE(fs::Exists(bin_ + ".new"));
    EXPECT_FALSE(fs::Exists(bin_ + ".previous"));
  }
  // The current build cannot be kept: ".previous" is a directory in use.
  {
    // The entry inside keeps the directory from being replaced or removed as if it were empty.
    ASSERT_TRUE(fs::MkdirAll(fs::Join(bin_ + ".previous", "busy"), 0755));
    BinaryUpdater u(s_);
    auto st = u.Apply(Context::Background(), command(url));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), fmt::format("keep the current binary: link {} {}.previous: file exists", bin_, bin_));
    EXPECT_EQ(readOr(bin_), kOld);
    EXPECT_FALSE(fs::Exists(bin_ + ".new"));
    EXPECT_FALSE(fs::Exists(markerPath()));
    // Removed so the next block can keep the current binary as .previous.
    ASSERT_TRUE(fs::RemoveAll(bin_ + ".previous"));
  }
  // The new build cannot be moved into place: here it vanished after its trial runs.
  {
    Settings s = s_;
    // Wraps the real trial runner and deletes the tested file (bin_.new) after the self-test run,
    // so the file is gone when it is renamed into place.
    s.Run = [](const Context& ctx, const std::string& path, const std::vector<std::string>& args) {
      auto out = RunBinary(ctx, path, args);
      if (args.front() == "self-test") (void)fs::Remove(path);
      return out;
    };
    BinaryUpdater u(s);
    auto st = u.Apply(Context::Background(), command(url));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              fmt::format("install the new binary: rename {}.new {}: no such file or directory", bin_, bin_));
    EXPECT_EQ(readOr(bin_), kOld);
    EXPECT_FALSE(fs::Exists(bin_ + ".previous"));
    EXPECT_FALSE(fs::Exists(markerPath()));
  }
}

// ---- Start counting, probation, rollback ----

TEST_F(UpdaterTest, FourStartsWithoutConfirmationRollBack) {
  const std::string asset = newBuild().Text();
  {
    BinaryUpdater u(s_);
    // Installs the 2.0.0 build and leaves a PENDING marker from 1.0.0 with zero attempts.
    ASSERT_TRUE(Is(u.Apply(Context::Background(), command(makeRelease({.asset = asset}))), ErrRestartRequired));
  }
  // The old process goes on: its own start check leaves the marker alone.
  {
    BinaryUpdater old(s_);
    const std::string before = readOr(markerPath());
    // A start by the version the marker came from neither counts an attempt nor rolls back.
    EXPECT_TRUE(old.Startup());
    EXPECT_EQ(readOr(markerPath()), before);
  }
  // Starts of the new version.
  Settings s = s_;
  s.Current = "2.0.0";
  // Each start of 2.0.0 adds one attempt while the new binary stays in place.
  for (int start = 1; start <= 3; ++start) {
    BinaryUpdater u(s);
    ASSERT_TRUE(u.Startup()) << start;
    EXPECT_EQ(readMarker()->Attempts, start);
    EXPECT_EQ(readMarker()->State, "PENDING");
    EXPECT_EQ(readOr(bin_), asset);
  }
  // The fourth start finds three attempts and rolls back. The old build is restored, the new one
  // is kept as .failed, and the marker becomes ROLLED_BACK with the count and deadline unchanged.
  BinaryUpdater u(s);
  auto st = u.Startup();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrRestartRequired)) << st.error().Text();
  EXPECT_EQ(readMarker(), (Marker{"op-1", "1.0.0", "2.0.0", "ROLLED_BACK", 3, now_ + std::chrono::minutes(10),
                                  "version 2.0.0 failed to start 3 times"}));
  EXPECT_EQ(readOr(bin_), kOld);
  EXPECT_EQ(readOr(bin_ + ".failed"), asset);
  EXPECT_FALSE(fs::Exists(bin_ + ".previous"));

  // Further starts of either version leave a rolled-back marker alone.
  for (const std::string& version : {std::string("1.0.0"), std::string("2.0.0")}) {
    // A ROLLED_BACK marker is left for Clear; Startup of either version passes without touching
    // it.
    Settings again = s_;
    again.Current = version;
    BinaryUpdater b(again);
    const std::string before = readOr(markerPath());
    EXPECT_TRUE(b.Startup());
    EXPECT_EQ(readOr(markerPath()), before);
  }
}

TEST_F(UpdaterTest, StartupWithoutAPendingUpdate) {
  BinaryUpdater u(s_);
  EXPECT_TRUE(u.Startup());
  // With no marker, Startup creates nothing, not even the state directory.
  EXPECT_FALSE(fs::Exists(markerPath()));
  EXPECT_FALSE(fs::Exists(state_));

  ASSERT_TRUE(fs::MkdirAll(state_, 0700));
  // Attempts given as a string makes the decoder fail with the field named in its error.
  ASSERT_TRUE(fs::WriteFile(markerPath(), R"({"state":"PENDING","attempts":"1"})", 0600));
  auto st = u.Startup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "parse agent-update.json: attempts: expected integer, got string");
  EXPECT_EQ(readOr(bin_), kOld);
}

// Something planted at the marker's name is refused at once: a link could
// pass another file off as the marker, and a FIFO would hold the reading
// task until some writer came.
TEST_F(UpdaterTest, TheMarkerIsReadOnlyFromARegularFile) {
  ASSERT_TRUE(fs::MkdirAll(state_, 0700));
  // Were it read, this marker's probation would be over.
  const std::string elsewhere = fs::Join(tmp_, "elsewhere.json");
  // To 1.0.0 is the running version and the deadline is an hour past, so reading this file would
  // report expired probation.
  const std::string expired =
      detail::encodeMarker(Marker{"op-x", "0.9.0", "1.0.0", "PENDING", 1, now_ - std::chrono::hours(1), ""});
  ASSERT_TRUE(fs::WriteFile(elsewhere, expired, 0600));
  struct Case {
    std::string name;
    std::function<int()> plant;
    std::string error;
  } cases[] = {
      {"symbolic link", [&] { return ::symlink(elsewhere.c_str(), markerPath().c_str()); },
       "open " + markerPath() + ": too many levels of symbolic links"},
      {"FIFO", [&] { return ::mkfifo(markerPath().c_str(), 0600); }, "read " + markerPath() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(markerPath());
    ASSERT_EQ(c.plant(), 0);
    BinaryUpdater u(s_);
    // Read on another thread with a timeout, so a reader blocked opening the FIFO fails the test
    // instead of hanging it.
    auto read = std::async(std::launch::async, [&] { return u.Marker(); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go, so that the test can end.
      const int fd = ::open(markerPath().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      FAIL() << "reading the marker did not return";
    }
    auto m = read.get();
    EXPECT_FALSE(m);
    if (!m) {
      EXPECT_EQ(m.error().Text(), c.error);
    }
    // The planted file was never taken as the marker, so nothing counts as expired and the target
    // file is unchanged.
    EXPECT_FALSE(u.ProbationExpired());
    EXPECT_EQ(readOr(bin_), kOld);
    EXPECT_EQ(readOr(elsewhere), expired);
  }
}

TEST_F(UpdaterTest, ProbationEndsStrictlyAfterTheDeadline) {
  // The deadline is the fixed now_; each case's clock is offset from it.
  const TimePoint deadline = now_;
  struct Case {
    std::string name;
    std::optional<Marker> marker;
    Duration at;  // now, relative to the deadline
    bool expired;
  } cases[] = {
      {"before", Marker{"op", "0.9.0", "1.0.0", "PENDING", 1, deadline, ""}, -std::chrono::nanoseconds(1), false},
      {"at", Marker{"op", "0.9.0", "1.0.0", "PENDING", 1, deadline, ""}, Duration::zero(), false},
      {"after", Marker{"op", "0.9.0", "1.0.0", "PENDING", 1, deadline, ""}, std::chrono::nanoseconds(1), true},
      {"rolled back", Marker{"op", "0.9.0", "1.0.0", "ROLLED_BACK", 1, deadline, "x"}, std::chrono::hours(24), false},
      {"for another version", Marker{"op", "1.0.0", "2.0.0", "PENDING", 0, deadline, ""}, std::chrono::hours(24),
       false},
      {"no marker", std::nullopt, std::chrono::hours(24), false},
  };
  // Expired means a PENDING marker whose target is the running version (1.0.0) and a clock
  // strictly past the deadline. One nanosecond before or exactly at the deadline is still within
  // probation.
  for (const auto& c : cases) {
    (void)fs::Remove(markerPath());
    if (c.marker) writeMarker(*c.marker);
    Settings s = s_;
    // Captures the case by reference; the updater is used only within this iteration.
    s.Now = [&] { return deadline + c.at; };
    BinaryUpdater u(s);
    EXPECT_EQ(u.ProbationExpired(), c.expired) << c.name;
  }
  // An unparsable marker reads as not expired, since ProbationExpired gives only a bool.
  ASSERT_TRUE(fs::WriteFile(markerPath(), "not json", 0600));
  Settings s = s_;
  s.Now = [&] { return deadline + std::chrono::hours(24); };
  EXPECT_FALSE(BinaryUpdater(s).ProbationExpired());
}

TEST_F(UpdaterTest, ProbationRollback) {
  const std::string asset = newBuild().Text();
  {
    BinaryUpdater u(s_);
    ASSERT_TRUE(Is(u.Apply(Context::Background(), command(makeRelease({.asset = asset}))), ErrRestartRequired));
  }
  Settings s = s_;
  s.Current = "2.0.0";
  // One millisecond past the ten-minute deadline set by the install.
  s.Now = [this] { return now_ + std::chrono::minutes(10) + std::chrono::milliseconds(1); };
  BinaryUpdater u(s);
  // This start records attempt 1, which the rolled-back marker keeps.
  ASSERT_TRUE(u.Startup());
  ASSERT_TRUE(u.ProbationExpired());
  const std::string reason = "the new version could not reach the platform within its probation window";
  // The caller's reason becomes the marker's message, and success is reported as
  // ErrRestartRequired.
  auto st = u.Rollback(reason);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrRestartRequired));
  EXPECT_EQ(readMarker(),
            (Marker{"op-1", "1.0.0", "2.0.0", "ROLLED_BACK", 1, now_ + std::chrono::minutes(10), reason}));
  EXPECT_EQ(readOr(bin_), kOld);
  EXPECT_EQ(readOr(bin_ + ".failed"), asset);
  // Once rolled back, the marker no longer counts for probation.
  EXPECT_FALSE(u.ProbationExpired());
}

TEST_F(UpdaterTest, RollbackFailures) {
  BinaryUpdater u(s_);
  auto st = u.Rollback("why");
  ASSERT_FALSE(st);
  // Without any marker there is nothing to restore.
  EXPECT_EQ(st.error().Text(), "no update to roll back");

  const Marker m{"op-1", "1.0.0", "2.0.0", "PENDING", 2, now_, ""};
  writeMarker(m);
  const files before = snapshot();
  st = u.Rollback("why");
  ASSERT_FALSE(st);
  // The missing .previous is found before anything moves. The error wraps the stat failure and
  // keeps ErrNotExist visible through Is.
  EXPECT_EQ(st.error().Text(), fmt::format("cannot roll back, {0}.previous is missing: stat {0}.previous: no such file "
                                           "or directory",
                                           bin_));
  EXPECT_TRUE(Is(st.error(), ErrNotExist));
  EXPECT_EQ(snapshot(), before);

  // ".previous" cannot take the executable's place: its own first step is undone.
  ASSERT_TRUE(fs::MkdirAll(bin_ + ".previous", 0755));
  st = u.Rollback("why");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            fmt::format("restore the previous binary: rename {0}.previous {0}: not a directory", bin_));
  // The current binary is back and no .failed remains, so the step taken before the failed rename
  // was reversed.
  EXPECT_EQ(readOr(bin_), kOld);
  EXPECT_FALSE(fs::Exists(bin_ + ".failed"));
  EXPECT_EQ(readMarker(), m);

  // A JSON array rather than an object fails parsing before any file moves.
  ASSERT_TRUE(fs::WriteFile(markerPath(), "[]", 0600));
  st = u.Rollback("why");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "parse agent-update.json: not a JSON object");
}

// ---- Clearing and the rolled-back record ----

TEST_F(UpdaterTest, ClearRemembersRolledBackOperations) {
  BinaryUpdater u(s_);
  // Clearing with no marker succeeds.
  EXPECT_TRUE(u.Clear());  // nothing to clear

  writeMarker(Marker{"op-ok", "0.9.0", "1.0.0", "PENDING", 1, now_, ""});
  EXPECT_TRUE(u.Clear());
  EXPECT_FALSE(fs::Exists(markerPath()));
  EXPECT_EQ(u.Marker().value(), std::nullopt);
  // Clearing a PENDING marker adds nothing to the rolled-back record.
  EXPECT_EQ(u.RolledBack("op-ok").value(), std::nullopt);

  writeMarker(Marker{"op-bad", "1.0.0", "2.0.0", "ROLLED_BACK", 3, now_, "version 2.0.0 failed to start 3 times"});
  // RolledBack consults only the record; a ROLLED_BACK marker counts only once Clear has stored
  // it.
  EXPECT_EQ(u.RolledBack("op-bad").value(), std::nullopt);  // not before the platform took it
  EXPECT_TRUE(u.Clear());
  EXPECT_FALSE(fs::Exists(markerPath()));
  const RolledBackUpdate want{"op-bad", "2.0.0", "version 2.0.0 failed to start 3 times"};
  EXPECT_EQ(u.RolledBack("op-bad").value(), want);
  // A new updater reads the same answer from the record file.
  EXPECT_EQ(BinaryUpdater(s_).RolledBack("op-bad").value(), want);  // kept on disk
  const std::string record = fs::Join(state_, "agent-update-rolled-back.json");
  EXPECT_EQ(fs::Mode(record).value(), 0600u);
  EXPECT_EQ(readOr(record),
            R"({"rolledBack":[{"opId":"op-bad","to":"2.0.0","message":"version 2.0.0 failed to start 3 times"}]})");

  // The same operation rolled back again is kept once, with its last reason.
  writeMarker(Marker{"op-bad", "1.0.0", "2.0.0", "ROLLED_BACK", 1, now_, "again"});
  EXPECT_TRUE(u.Clear());
  EXPECT_EQ(u.RolledBack("op-bad").value()->Message, "again");
  EXPECT_EQ(readOr(record), R"({"rolledBack":[{"opId":"op-bad","to":"2.0.0","message":"again"}]})");
}

TEST_F(UpdaterTest, ARolledBackOperationIsNeverInstalledAgain) {
  BinaryUpdater u(s_);
  writeMarker(Marker{"op-bad", "1.0.0", "2.0.0", "ROLLED_BACK", 3, now_, "version 2.0.0 failed to start 3 times"});
  ASSERT_TRUE(u.Clear());
  const std::string url = makeRelease({.asset = newBuild().Text()});
  const files before = snapshot();
  // The op id is found in the record, so Apply refuses with ErrRolledBack before any download or
  // file change.
  auto st = u.Apply(Context::Background(), command(url, "2.0.0", "op-bad"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrRolledBack)) << st.error().Text();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(ReleaseServer::Get().Log().find(url.substr(url.find('/', 7)) + "/"), std::string::npos);
  // A new operation for the same version is the platform's new decision.
  EXPECT_TRUE(Is(u.Apply(Context::Background(), command(url, "2.0.0", "op-new")), ErrRestartRequired));
}

TEST_F(UpdaterTest, TheRolledBackRecordKeepsTheLatestTwenty) {
  BinaryUpdater u(s_);
  // After the 20th clear op-1 is still present. The 21st pushes the oldest out, leaving op-2
  // through op-21.
  for (int i = 1; i <= 21; ++i) {
    writeMarker(Marker{fmt::format("op-{}", i), "1.0.0", "2.0.0", "ROLLED_BACK", 3, now_, ""});
    ASSERT_TRUE(u.Clear());
    if (i == 20) {
      EXPECT_TRUE(u.RolledBack("op-1").value().has_value());
    }
  }
  EXPECT_EQ(u.RolledBack("op-1").value(), std::nullopt);
  EXPECT_TRUE(u.RolledBack("op-2").value().has_value());
  EXPECT_TRUE(u.RolledBack("op-21").value().has_value());
}

TEST_F(UpdaterTest, AnUnreadableRolledBackRecordStartsAfresh) {
  const std::string record = fs::Join(state_, "agent-update-rolled-back.json");
  ASSERT_TRUE(fs::MkdirAll(state_, 0700));
  // Truncated JSON makes RolledBack report a parse error rather than "not rolled back".
  ASSERT_TRUE(fs::WriteFile(record, "{\"rolledBack\":", 0600));
  BinaryUpdater u(s_);
  auto r = u.RolledBack("op-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("parse agent-update-rolled-back.json: ")) << r.error().Text();

  writeMarker(Marker{"op-1", "1.0.0", "2.0.0", "ROLLED_BACK", 3, now_, "x"});
  // Clear still succeeds, replacing the unreadable record with one holding only op-1.
  EXPECT_TRUE(u.Clear());
  EXPECT_EQ(u.RolledBack("op-1").value(), (RolledBackUpdate{"op-1", "2.0.0", "x"}));

  // A record that cannot be replaced keeps the marker, so the result is
  // reported again and the clear retried.
  ASSERT_TRUE(fs::Remove(record));
  // A non-empty directory at the record's path cannot be replaced, so Clear fails.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(record, "busy"), 0700));
  writeMarker(Marker{"op-2", "1.0.0", "2.0.0", "ROLLED_BACK", 3, now_, "x"});
  EXPECT_FALSE(u.Clear());
  // The marker stays when the record cannot be written, so the result is not lost.
  EXPECT_TRUE(fs::Exists(markerPath()));
}

TEST_F(UpdaterTest, WhatTheRolledBackRecordsReaderSays) {
  const std::string record = fs::Join(state_, "agent-update-rolled-back.json");
  ASSERT_TRUE(fs::MkdirAll(state_, 0700));
  struct Case {
    std::string text;
    std::string err;  // empty: reads, without op-1
  } cases[] = {
      {"[]", "parse agent-update-rolled-back.json: not a JSON object"},
      {R"({"rolledBack":{}})", "parse agent-update-rolled-back.json: rolledBack: expected array, got object"},
      {R"({"rolledBack":[{"opId":"op-2"},{"opId":1}]})",
       "parse agent-update-rolled-back.json: rolledBack[1].opId: expected string, got number"},
      {R"({"rolledBack":null})", ""},
      {R"({"other":[1]})", ""},
  };
  BinaryUpdater u(s_);
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::WriteFile(record, c.text, 0600));
    auto r = u.RolledBack("op-1");
    if (c.err.empty()) {
      EXPECT_EQ(r.value(), std::nullopt) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST_F(UpdaterTest, HoldKeepsTheOtherTaskOut) {
  // A PENDING marker gives the other thread's Clear something to remove.
  writeMarker(Marker{"op-1", "0.9.0", "1.0.0", "PENDING", 1, now_, ""});
  BinaryUpdater u(s_);
  std::atomic<bool> cleared = false;
  // Declared outside the block so the thread is joined only after the hold is released; joining
  // inside the block would wait on a Clear that cannot run yet.
  std::jthread other;
  {
    auto hold = u.Hold();
    // The holder may call the updater itself.
    ASSERT_TRUE(u.Marker().value().has_value());
    other = std::jthread([&] {
      EXPECT_TRUE(u.Clear());
      cleared = true;
    });
    // The pause gives the other thread time; if Clear were not held back it would have finished by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cleared);
    EXPECT_TRUE(fs::Exists(markerPath()));
  }
  other.join();
  EXPECT_TRUE(cleared);
  EXPECT_FALSE(fs::Exists(markerPath()));
}

// ---- Trial runs ----

TEST_F(UpdaterTest, RunBinary) {
  const std::string script = fs::Join(tmp_, "tool");
  ASSERT_TRUE(fs::WriteFile(script,
                            "#!/bin/sh\n"
                            "read line && echo \"stdin: $line\"\n"
                            "case \"$1\" in\n"
                            "  ok) echo \"out $2\"; echo 'noise' >&2 ;;\n"
                            "  fail) echo partial; echo '  it broke  ' >&2; exit 4 ;;\n"
                            "  hang) exec sleep 30 ;;\n"
                            "esac\n",
                            0755));
  // Only stdout is returned. The script's read finds no input, so no "stdin:" line appears, and
  // the stderr noise is dropped.
  EXPECT_EQ(RunBinary(Context::Background(), script, {"ok", "two words"}).value(), "out two words\n");

  auto r = RunBinary(Context::Background(), script, {"fail"});
  ASSERT_FALSE(r.has_value());
  // The error is the exit status plus stderr with its spaces trimmed; the "partial" on stdout is
  // not included.
  EXPECT_EQ(r.error().Text(), "exit status 4: it broke");
  EXPECT_NE(As<proc::ExitError>(r.error()), nullptr);

  // The 200 ms deadline kills the sleeping child. The error then has the signal text and an empty
  // stderr, and the call ends well before the 30-second sleep.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  r = RunBinary(ctx, script, {"hang"});
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: killed: ");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A program that cannot be started fails without an ExitError, so callers can tell it apart from
  // a nonzero exit.
  r = RunBinary(Context::Background(), fs::Join(tmp_, "missing"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(As<proc::ExitError>(r.error()));
}

TEST(ExecSelfTest, OnlyAsksForARestart) {
  // The call returns, so the test process was not replaced, and it asks for a restart whatever
  // program it is given.
  auto st = ExecSelf("/usr/bin/false", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrRestartRequired));
}

}  // namespace
}  // namespace tavrin::selfupdate
