/*
 * Tests the bundle contract end to end. Each case builds a signed archive or directory, either
 * with the test kit's BundleBuilder or with a zip assembled by hand here. It then runs ExtractZip,
 * VerifyDir, ReadManifest, Digest or the detail helpers and compares the exact error text, file
 * bytes and modes. The fixture gives each test a fresh temporary directory and an Ed25519 key
 * derived from a fixed seed, so signatures repeat from run to run, and every call verifies against
 * that key's public half. Failure cases also assert that the target directory is gone afterwards.
 */
#include "bundle/bundle.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "testing/bundlezip/bundlezip.h"
#include "testing/testutil/matchers.h"

namespace tavrin::bundle {
namespace {

using tavrin::testkit::BuildZip;
using tavrin::testkit::BundleBuilder;
using tavrin::testkit::DirEntry;
using tavrin::testkit::FileEntry;
using tavrin::testkit::SymlinkEntry;
using ::tavrin::testkit::TextOrPrefix;
using tavrin::testkit::ZipEntry;
using tavrin::testkit::ZipMethod;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Per-test state: a temporary root under which all paths are built, plus the signing key pair used
// by every builder and every verification call.
class BundleTest : public ::testing::Test {
 protected:
  // The umask is pinned to 022 first so that expected modes such as 0755 and 0644 do not depend on
  // the umask the test runner started with.
  void SetUp() override {
    ::umask(022);
    auto d = fs::MakeTempDir("bundle-test-");
    ASSERT_TRUE(d) << d.error().Text();
    tmp_ = *d;
    // Thirty-two bytes of 0x07 as seed give the same private key on every run, so any signature a
    // test produces can be reproduced.
    auto k = crypto::Ed25519KeyFromSeed(std::string(32, '\x07'));
    ASSERT_TRUE(k) << k.error().Text();
    priv_ = *k;
    pub_ = crypto::Ed25519PublicKey(priv_);
  }
  // The result is ignored because a failed cleanup should not turn a passed test into a failure.
  void TearDown() override { (void)fs::RemoveAll(tmp_); }

  std::string path(std::string_view rel) const { return fs::Join(tmp_, rel); }
  // On a build error this records a non-fatal failure and returns empty bytes; ExtractZip then
  // refuses those as an unopenable archive, so the test still stops on its own checks.
  Bytes zip(const BundleBuilder& b) const {
    auto z = b.Build(priv_);
    EXPECT_TRUE(z) << z.error().Text();
    return z ? *z : Bytes();
  }
  // A read error comes back as its text in angle brackets rather than as a failure, so a missing
  // file shows up as a readable mismatch in the EXPECT that compares it.
  std::string read(std::string_view rel) const {
    auto r = fs::ReadFile(path(rel));
    return r ? *r : "<" + r.error().Text() + ">";
  }
  // lstat reports a link's own mode rather than its target's, and the 07777 mask keeps the
  // permission, setuid, setgid and sticky bits while dropping the file-type bits.
  mode_t modeOf(std::string_view rel) const {
    struct stat st{};
    EXPECT_EQ(::lstat(path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }

  std::string tmp_;
  Bytes priv_;
  Bytes pub_;
};

// Gives a success a fixed text, so comparing against an expected error prints a clear difference
// instead of reading the error of a value.
std::string errText(const Result<Manifest>& r) { return r ? std::string("<no error>") : r.error().Text(); }

// The requested modes are not kept as given. The 0644 default and 0600 both come out 0644, while
// 0750 and even 0001 (execute for others only) come out 0755. Directories, including the target
// itself, are 0755.
TEST_F(BundleTest, ExtractWritesContentWithModesAndReturnsManifest) {
  BundleBuilder b("shop", "2.3.4");
  b.CreatedAt("2024-05-06T07:08:09Z")
      .Image("registry.example/shop:2.3.4")
      .Image("postgres:16")
      .AddFile("compose.yaml", "services: {}\n")
      .AddFile("config/app/settings.ini", "x=1\n", 0600, ZipMethod::Store)
      .AddFile("bin/run.sh", "#!/bin/sh\n", 0750)
      .AddFile("bin/other", "o", 0001)
      .AddFile("empty", "");
  // The 0600 file is also stored uncompressed, so both the Store and the default method go through
  // the same write path.
  auto m = ExtractZip(zip(b), path("out"), pub_);
  ASSERT_TRUE(m) << m.error().Text();

  EXPECT_EQ(m->Name, "shop");
  EXPECT_EQ(m->Version, "2.3.4");
  EXPECT_EQ(m->CreatedAt, "2024-05-06T07:08:09Z");
  EXPECT_EQ(m->Images, (std::vector<std::string>{"registry.example/shop:2.3.4", "postgres:16"}));
  EXPECT_EQ(m->Files, b.ManifestFiles());

  EXPECT_EQ(read("out/compose.yaml"), "services: {}\n");
  EXPECT_EQ(read("out/config/app/settings.ini"), "x=1\n");
  EXPECT_EQ(read("out/empty"), "");

  struct ModeCase {
    const char* rel;
    mode_t want;
  };
  for (const ModeCase& c : {ModeCase{"out/compose.yaml", 0644}, ModeCase{"out/config/app/settings.ini", 0644},
                            ModeCase{"out/bin/run.sh", 0755}, ModeCase{"out/bin/other", 0755},
                            ModeCase{"out/config", 0755}, ModeCase{"out/config/app", 0755}, ModeCase{"out", 0755}}) {
    EXPECT_EQ(modeOf(c.rel), c.want) << c.rel;
  }
  // What ExtractZip accepted, VerifyDir accepts alike.
  auto again = VerifyDir(path("out"), pub_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *m);
}

// Every refused name is quoted back raw in the error. Names that resolve to the target itself
// ("a/..", ".", "") count as escapes just like names that resolve above it.
TEST_F(BundleTest, ExtractRefusesHostileEntriesAndRemovesTarget) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want;
  };
  // With unixMode false the entry carries no Unix mode, and the escape check must still catch its
  // name.
  ZipEntry dosMade = FileEntry("../dos", "x");
  dosMade.unixMode = false;
  // The last case shows that a name that both escapes and is a link reports the escape, so the
  // name check runs before the type check.
  const std::vector<Case> cases = {
      {"parent", {FileEntry("../evil", "x")}, "archive entry escapes bundle dir: ../evil"},
      {"nested parent", {FileEntry("a/../../evil", "x")}, "archive entry escapes bundle dir: a/../../evil"},
      {"resolves to target", {FileEntry("a/..", "x")}, "archive entry escapes bundle dir: a/.."},
      {"dot", {FileEntry(".", "x")}, "archive entry escapes bundle dir: ."},
      {"empty name", {FileEntry("", "x")}, "archive entry escapes bundle dir: "},
      {"after good entries",
       {FileEntry("ok.txt", "x"), FileEntry("d/ok", "y"), FileEntry("d/../../x", "z")},
       "archive entry escapes bundle dir: d/../../x"},
      {"made by MS-DOS", {dosMade}, "archive entry escapes bundle dir: ../dos"},
      {"symlink", {SymlinkEntry("link", "/etc/passwd")}, "archive contains symlink: link"},
      {"symlink to sibling", {FileEntry("a", "x"), SymlinkEntry("sub/b", "../a")}, "archive contains symlink: sub/b"},
      {"escape checked before symlink", {SymlinkEntry("../link", "x")}, "archive entry escapes bundle dir: ../link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same target, so each iteration first refills it with a stale file to
    // show that a failure removes the whole target, not just what the archive wrote.
    const std::string target = path("t/bundle");
    // Whatever the target held before is gone after a failure.
    ASSERT_TRUE(fs::MkdirAll(target, 0755));
    ASSERT_TRUE(fs::WriteFile(target + "/old", "old", 0644));
    auto m = ExtractZip(BuildZip(c.entries), target, pub_);
    EXPECT_EQ(errText(m), c.want);
    EXPECT_FALSE(fs::Exists(target));
    // The parent of the target survives; only the target itself is removed.
    EXPECT_TRUE(fs::IsDir(path("t")));
    EXPECT_FALSE(fs::Exists(path("t/evil")));
    EXPECT_FALSE(fs::Exists(path("evil")));
  }
}

// Even under umask 077 every directory, including the newly created parent, comes out 0755 and
// every file 0644 or 0755. Modes are therefore set explicitly rather than left to the umask.
TEST_F(BundleTest, ExtractSetsExactModesUnderAStrictUmask) {
  BundleBuilder b;
  b.AddFile("compose.yaml", "services: {}\n")
      .AddFile("a/b/c.txt", "c", 0600)
      .AddFile("bin/run.sh", "#!/bin/sh\n", 0700);
  const Bytes archive = zip(b);
  // The old umask is restored before the first ASSERT, so an early return on failure cannot leave
  // 077 in force for later tests.
  const mode_t old = ::umask(077);
  auto m = ExtractZip(archive, path("parent/out"), pub_);
  ::umask(old);
  ASSERT_TRUE(m) << m.error().Text();
  struct ModeCase {
    const char* rel;
    mode_t want;
  };
  for (const ModeCase& c :
       {ModeCase{"parent", 0755}, ModeCase{"parent/out", 0755}, ModeCase{"parent/out/a", 0755},
        ModeCase{"parent/out/a/b", 0755}, ModeCase{"parent/out/bin", 0755}, ModeCase{"parent/out/a/b/c.txt", 0644},
        ModeCase{"parent/out/bin/run.sh", 0755}, ModeCase{"parent/out/compose.yaml", 0644},
        ModeCase{"parent/out/manifest.json", 0644}, ModeCase{"parent/out/manifest.sig", 0644}}) {
    EXPECT_EQ(modeOf(c.rel), c.want) << c.rel;
  }
}

// One entry of a zip assembled by hand: the body as it is stored.
struct RawZipEntry {
  std::string name;
  std::string body;
  uint16_t method;  // 0 stored, 8 deflated
  uint32_t crc;
  uint32_t size;  // uncompressed
};

// Zip fields are little-endian: the low byte is written first.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Lays out each local header followed by its body, then a central directory that repeats the same
// fields plus the local offset, then the end record. Nothing is compressed here, so each body must
// already be in the form its method names. Entry counts and offsets are truncated to the 16- and
// 32-bit field widths.
Bytes assembleZip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const RawZipEntry& e : entries) {
    // The offset is captured before the local header is written, because the central record must
    // point at that header.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // One writer serves both header kinds so their shared fields cannot drift apart; only the
    // central kind adds the made-by version, the comment, disk and attribute fields, and the
    // offset.
    auto header = [&](std::string& to, bool isCentral) {
      put32(to, isCentral ? 0x02014b50 : 0x04034b50);
      if (isCentral) put16(to, (3 << 8) | 20);  // made by Unix
      put16(to, 20);
      put16(to, 0);
      put16(to, e.method);
      put16(to, 0);
      put16(to, (44 << 9) | (1 << 5) | 2);
      put32(to, e.crc);
      put32(to, static_cast<uint32_t>(e.body.size()));
      put32(to, e.size);
      put16(to, static_cast<uint16_t>(e.name.size()));
      put16(to, 0);
      if (isCentral) {
        put16(to, 0);
        put16(to, 0);
        put16(to, 0);
        // The external attributes carry the Unix mode of a regular 0644 file in their upper 16
        // bits.
        put32(to, 0100644u << 16);
        put32(to, offset);
      }
      to += e.name;
    };
    header(out, false);
    out += e.body;
    header(central, true);
  }
  // The central directory begins right after the last local body, and the end record must name
  // this offset for a reader to find it.
  const uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  // End record: both disk numbers are 0, the entry count appears twice, followed by the central
  // directory's size and offset and an empty comment.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

// A zlib CRC-32 seeded with 0, the value a zip header stores for the uncompressed bytes.
uint32_t crcOf(std::string_view data) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Method 0 (stored), so the body is the data itself and the compressed and uncompressed sizes are
// equal.
RawZipEntry storedEntry(std::string name, std::string data) {
  const uint32_t crc = crcOf(data);
  const uint32_t size = static_cast<uint32_t>(data.size());
  return RawZipEntry{std::move(name), std::move(data), 0, crc, size};
}

// Files larger than the process may write while the guard stands: a write
// past the limit fails (EFBIG) instead of reaching the disk.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, so crossing the limit makes the write fail
  // rather than kill the test process. Only the soft limit changes; the hard limit is left as it
  // was. ok() reports whether setrlimit accepted the new value.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  // Restores the limit first and the signal handler second, so no write between the two steps can
  // be over the limit while the signal is live.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

// 40 entries of 60 MiB of zeros deflate to about 2.4 MB. With a manifest
// signed by another key, or signed but listing none of them, nothing is
// unpacked: the archive is refused before any entry is read, and no file
// larger than the manifest (well under the 1 MiB the test lets the process
// write) is written.
TEST_F(BundleTest, ExtractRefusesAHostileArchiveBeforeUnpackingAnything) {
  // Each entry is 60 MiB, under the 64 MiB kMaxEntryBytes, so the per-entry size limit is not what
  // stops these archives; the manifest checks are.
  constexpr size_t kEntries = 40;
  constexpr size_t kEntryBytes = 60u << 20;
  // The 60 MiB are fed in chunks of one zeroed MiB.
  std::string packed(1u << 20, '\0');
  std::string digest;
  uint32_t crc = 0;
  {
    const std::string zeros(1u << 20, '\0');
    crypto::Sha256Hasher hasher;
    z_stream z{};
    // A window bits value of -15 gives raw deflate with no zlib header or trailer, the form a zip
    // entry with method 8 holds.
    ASSERT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    // Runs 60 times. The SHA-256 and the CRC are fed the same chunks, so the signed digest and the
    // header CRC are both true for the entry.
    for (size_t done = 0; done < kEntryBytes; done += zeros.size()) {
      hasher.Update(zeros);
      crc = static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(zeros.size());
      // On the 60th pass done is 59 MiB, and 59 + 1 reaches 60 MiB, so only that pass sends
      // Z_FINISH. Z_STREAM_END then also proves the whole output fit into the buffer.
      const bool last = done + zeros.size() >= kEntryBytes;
      ASSERT_EQ(deflate(&z, last ? Z_FINISH : Z_NO_FLUSH), last ? Z_STREAM_END : Z_OK);
      ASSERT_EQ(z.avail_in, 0u);
    }
    packed.resize(z.total_out);
    deflateEnd(&z);
    digest = HexEncode(hasher.Finish());
  }
  std::string listed;
  std::vector<RawZipEntry> content;
  // All 40 entries share one packed body. Names run f00 to f39, and `listed` gathers their JSON
  // members with commas between them.
  for (size_t i = 0; i < kEntries; ++i) {
    const std::string name = fmt::format("f{:02}", i);
    listed += fmt::format("{}\"{}\":\"{}\"", i == 0 ? "" : ",", name, digest);
    content.push_back(RawZipEntry{name, packed, 8, crc, static_cast<uint32_t>(kEntryBytes)});
  }
  // The manifest and its signature come first as stored entries, so they sit ahead of every
  // content entry in the archive.
  auto archiveOf = [&](const std::string& manifest, std::string_view key) {
    auto sig = crypto::Ed25519Sign(key, manifest);
    EXPECT_TRUE(sig);
    std::vector<RawZipEntry> entries = {storedEntry("manifest.json", manifest),
                                        storedEntry("manifest.sig", Base64Encode(sig ? *sig : Bytes()))};
    entries.insert(entries.end(), content.begin(), content.end());
    return assembleZip(entries);
  };
  const Bytes otherKey = crypto::Ed25519KeyFromSeed(std::string(32, '\x09')).value();
  struct Case {
    const char* name;
    Bytes archive;
    std::string want;
  };
  // The first case fails on the signature. The second has a valid signature, but its empty file
  // map makes the first content entry, f00, unsigned.
  const std::vector<Case> cases = {
      {"signed by another key", archiveOf(R"({"name":"app","files":{)" + listed + "}}", otherKey),
       "manifest signature verification failed"},
      {"signed, listing none of the entries", archiveOf(R"({"name":"app","files":{}})", priv_),
       "unsigned file present in bundle: f00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Under 3 MiB on disk while declaring 40 × 60 MiB, which shows how small these archives are
    // next to what they claim.
    EXPECT_LT(c.archive.size(), 3u << 20);
    // Starts as a failure so the result can outlive the scope that holds the file-size guard.
    Result<Manifest> m = Fail("not run");
    {
      // The guard covers only the ExtractZip call. An ASSERT failure inside the scope still
      // unwinds the guard and restores the old limit.
      FileSizeLimit limit(1u << 20);
      ASSERT_TRUE(limit.ok());
      m = ExtractZip(c.archive, path("out"), pub_);
    }
    EXPECT_EQ(errText(m), c.want);
    EXPECT_FALSE(fs::Exists(path("out")));
  }
}

// "a/../b" is cleaned to "b" before any directory is made, so no "a" appears. AddMissingFile signs
// b without writing an entry for it, and the raw entry supplies the bytes.
TEST_F(BundleTest, ExtractCleansInnerParentSegments) {
  BundleBuilder b;
  b.AddMissingFile("b", "content of b").AddRawEntry(FileEntry("a/../b", "content of b"));
  auto m = ExtractZip(zip(b), path("out"), pub_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(read("out/b"), "content of b");
  EXPECT_FALSE(fs::Exists(path("out/a")));
}

// Directory entries are skipped before any name check. That is why "../outside" raises no escape
// error, and why the trailing-slash entry without Unix mode creates nothing.
TEST_F(BundleTest, ExtractSkipsDirectoryEntries) {
  ZipEntry dosDir = FileEntry("dosdir/", "");
  dosDir.unixMode = false;
  BundleBuilder b;
  b.AddRawEntry(DirEntry("sub"))
      .AddRawEntry(DirEntry("../outside"))  // skipped before any other test
      .AddRawEntry(dosDir)
      .AddFile("sub/x", "x");
  auto m = ExtractZip(zip(b), path("out"), pub_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(fs::Exists(path("outside")));
  EXPECT_FALSE(fs::Exists(path("out/dosdir")));
  EXPECT_EQ(read("out/sub/x"), "x");
}

// The first block shows the limit is inclusive: an entry of exactly kMaxEntryBytes unpacks in
// full.
TEST_F(BundleTest, ExtractEntrySizeLimit) {
  // Zeros deflate to almost nothing, so the archives stay small; the entries
  // are built in place to keep copies of 64 MiB to a minimum.
  {
    BundleBuilder b;
    b.AddFile("big", std::string(kMaxEntryBytes, '\0'));
    auto m = ExtractZip(zip(b), path("ok"), pub_);
    ASSERT_TRUE(m) << m.error().Text();
    struct stat st{};
    ASSERT_EQ(::stat(path("ok/big").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kMaxEntryBytes);
    ASSERT_TRUE(fs::RemoveAll(path("ok")));
  }
  // A signed bundle that lists an entry one byte too large: an honest header
  // is refused before anything is read; behind a lying header, the limit
  // holds on the bytes read.
  BundleBuilder b;
  b.AddFile("small", "s").AddFile("big", std::string(kMaxEntryBytes + 1, '\0'));
  auto entries = b.Entries(priv_);
  ASSERT_TRUE(entries) << entries.error().Text();
  // The entries are changed in place and stay changed. With lie set, "big" declares 1 byte, so
  // only counting the bytes actually read can catch that it is 64 MiB + 1.
  for (const bool lie : {false, true}) {
    SCOPED_TRACE(lie ? "lying header" : "honest header");
    for (ZipEntry& e : *entries) {
      if (e.name == "big" && lie) e.declaredSize = 1;
    }
    auto m = ExtractZip(BuildZip(*entries), path("over"), pub_);
    EXPECT_EQ(errText(m), "archive entry too large: big");
    EXPECT_FALSE(fs::Exists(path("over")));
  }
}

// Each case starts from z.txt and a.txt. "later duplicate replaces the signed bytes" appends an
// unsigned raw z.txt after the signed one; the later entry wins, so the hash check fails.
// Upper-case digests fail because the comparison is case-sensitive, and a.txt is reported first,
// as the sorted order implies.
TEST_F(BundleTest, ExtractVerifiesAgainstTheManifest) {
  struct Case {
    const char* name;
    std::function<void(BundleBuilder&)> build;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"missing signed file", [](BundleBuilder& b) { b.AddMissingFile("gone.txt", "g"); },
       "signed file missing from bundle: gone.txt"},
      {"extra unsigned file", [](BundleBuilder& b) { b.AddUnsignedFile("extra.txt", "e"); },
       "unsigned file present in bundle: extra.txt"},
      {"top-level exempt files",
       [](BundleBuilder& b) {
         b.AddUnsignedFile(".env", "A=1").AddUnsignedFile("tavrin-networks.yaml", "networks: {}");
       },
       ""},
      {"env in a subdirectory", [](BundleBuilder& b) { b.AddUnsignedFile("sub/.env", "A=1"); },
       "unsigned file present in bundle: sub/.env"},
      {"later duplicate wins",
       [](BundleBuilder& b) { b.AddRawEntry(FileEntry("a.txt", "old")).AddFile("a.txt", "new"); }, ""},
      {"later duplicate replaces the signed bytes", [](BundleBuilder& b) { b.AddRawEntry(FileEntry("z.txt", "old")); },
       "file hash mismatch for z.txt"},
      {"upper-case digests", [](BundleBuilder& b) { b.UpperCaseDigests(); }, "file hash mismatch for a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleBuilder b;
    b.AddFile("z.txt", "zz").AddFile("a.txt", "aa");
    c.build(b);
    const std::string target = path("out");
    auto m = ExtractZip(zip(b), target, pub_);
    // A success is checked again through VerifyDir and then removed, because the next case reuses
    // the same target.
    if (c.want.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_TRUE(VerifyDir(target, pub_));
      (void)fs::RemoveAll(target);
    } else {
      EXPECT_EQ(errText(m), c.want);
      EXPECT_FALSE(fs::Exists(target));
    }
  }
  // The last duplicate's bytes are what ends up on disk.
  BundleBuilder b;
  b.AddRawEntry(FileEntry("a.txt", "old")).AddFile("a.txt", "new");
  ASSERT_TRUE(ExtractZip(zip(b), path("dup"), pub_));
  EXPECT_EQ(read("dup/a.txt"), "new");
}

// Files left in a reused target are verified like extracted ones, so the stale file counts as
// unsigned, and the failure removes the stale file along with the rest.
TEST_F(BundleTest, ExtractIntoReusedTargetSeesItsOldFiles) {
  BundleBuilder b;
  b.AddFile("a.txt", "a");
  ASSERT_TRUE(fs::MkdirAll(path("out/stale"), 0755));
  ASSERT_TRUE(fs::WriteFile(path("out/stale/file"), "left over", 0644));
  EXPECT_EQ(errText(ExtractZip(zip(b), path("out"), pub_)), "unsigned file present in bundle: stale/file");
  EXPECT_FALSE(fs::Exists(path("out")));
}

TEST_F(BundleTest, ExtractDoesNotWriteThroughLinksInReusedTarget) {
  ASSERT_TRUE(fs::MkdirAll(path("outside"), 0755));
  ASSERT_TRUE(fs::WriteFile(path("outside/victim"), "precious", 0644));
  ASSERT_TRUE(fs::WriteFile(path("outside/hardlinked"), "precious", 0644));

  // A file entry over a symbolic link and a hard link replaces the link.
  ASSERT_TRUE(fs::MkdirAll(path("out"), 0755));
  // A symbolic link and a hard link to outside files stand where the archive's files will go; the
  // checks below show both links are replaced, not written through.
  ASSERT_EQ(::symlink(path("outside/victim").c_str(), path("out/a.txt").c_str()), 0);
  ASSERT_EQ(::link(path("outside/hardlinked").c_str(), path("out/b.txt").c_str()), 0);
  BundleBuilder b;
  b.AddFile("a.txt", "mine").AddFile("b.txt", "mine too");
  auto m = ExtractZip(zip(b), path("out"), pub_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(read("out/a.txt"), "mine");
  EXPECT_EQ(read("outside/victim"), "precious");
  EXPECT_EQ(read("outside/hardlinked"), "precious");
  ASSERT_TRUE(fs::RemoveAll(path("out")));

  // A linked directory is not entered.
  ASSERT_TRUE(fs::MkdirAll(path("out"), 0755));
  // The link stands where the archive needs directory "sub", so mkdir fails rather than following
  // it, and the target is removed.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("out/sub").c_str()), 0);
  BundleBuilder d;
  d.AddFile("sub/victim", "mine");
  auto r = ExtractZip(zip(d), path("out"), pub_);
  EXPECT_THAT(errText(r), StartsWith("mkdir " + path("out/sub") + ": "));
  EXPECT_EQ(read("outside/victim"), "precious");
  EXPECT_FALSE(fs::Exists(path("out")));
}

// The bad inputs are: half an archive, one byte short, empty bytes, and plain text. Each fails
// while opening, and even the parent "x" is never created, so the archive is opened before the
// target.
TEST_F(BundleTest, ExtractFailsToOpenBadArchives) {
  BundleBuilder b;
  b.AddFile("a.txt", std::string(4096, 'a'));
  const Bytes whole = zip(b);
  for (const Bytes& bad :
       {whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() - 1), Bytes(), Bytes("not a zip at all")}) {
    auto m = ExtractZip(bad, path("x/out"), pub_);
    EXPECT_THAT(errText(m), StartsWith("open bundle archive: "));
    EXPECT_FALSE(fs::Exists(path("x")));
  }
}

// The entry is stored uncompressed so its bytes appear verbatim in the archive and one of them can
// be flipped; only the failure is checked, not its text.
TEST_F(BundleTest, ExtractCorruptEntryFails) {
  BundleBuilder b;
  b.AddFile("a.txt", std::string(1000, 'q'), 0644, ZipMethod::Store);
  Bytes z = zip(b);
  const size_t at = z.find(std::string(100, 'q'));
  ASSERT_NE(at, std::string::npos);
  z[at] = 'r';  // the stored CRC no longer matches
  auto m = ExtractZip(z, path("out"), pub_);
  EXPECT_FALSE(m);
  EXPECT_FALSE(fs::Exists(path("out")));
}

// The parent is a regular file, so creating the target fails. Nothing is removed in that case, and
// the file keeps its content.
TEST_F(BundleTest, ExtractTargetCreationFailureRemovesNothing) {
  ASSERT_TRUE(fs::WriteFile(path("file"), "f", 0644));
  BundleBuilder b;
  auto m = ExtractZip(zip(b), path("file/out"), pub_);
  EXPECT_THAT(errText(m), StartsWith("mkdir "));
  EXPECT_EQ(read("file"), "f");
}

// VerifyDir over a directory written straight from a builder, then changed.
TEST_F(BundleTest, VerifyDirCases) {
  // A trailing "*" in want is matched as a prefix via TextOrPrefix. emptyKey passes an empty
  // public key instead of the fixture's key.
  struct Case {
    const char* name;
    std::function<void(BundleBuilder&)> build;
    std::function<void(const std::string& dir)> change;
    std::string want;  // empty: success; a trailing "*" matches a prefix
    bool emptyKey = false;
  };
  // Returns a change step that writes one file, creating its parent directories first.
  auto write = [](const std::string& rel, std::string data) {
    return [rel, data](const std::string& dir) {
      ASSERT_TRUE(fs::MkdirAll(fs::Dir(fs::Join(dir, rel)), 0755));
      ASSERT_TRUE(fs::WriteFile(fs::Join(dir, rel), data, 0644));
    };
  };
  auto nothing = [](BundleBuilder&) {};
  auto none = [](const std::string&) {};
  // Copied into a local so the lambdas below can capture the key by value.
  const Bytes priv = priv_;
  // manifest.json replaced by `json`, properly signed.
  auto signedManifest = [priv](std::string json) {
    return [priv, json](const std::string& dir) {
      ASSERT_TRUE(fs::WriteFile(dir + "/manifest.json", json, 0644));
      auto sig = crypto::Ed25519Sign(priv, json);
      ASSERT_TRUE(sig);
      ASSERT_TRUE(fs::WriteFile(dir + "/manifest.sig", Base64Encode(*sig), 0644));
    };
  };
  // A file outside the bundle, with its digest, so the escape cases can sign a path whose bytes
  // really exist.
  const std::string outside = path("outside.txt");
  ASSERT_TRUE(fs::WriteFile(outside, "o", 0644));
  const std::string oDigest = crypto::Sha256Hex("o");
  const std::string aDigest = crypto::Sha256Hex("aa");

  const std::vector<Case> cases = {
      {"intact", nothing, none, ""},
      {"signed file absent", [](BundleBuilder& b) { b.AddMissingFile("gone.txt", "g"); }, none,
       "signed file missing from bundle: gone.txt"},
      {"file added on disk", nothing, write("new.txt", "n"), "unsigned file present in bundle: new.txt"},
      {"file changed on disk", nothing, write("z.txt", "changed"), "file hash mismatch for z.txt"},
      {"top-level .env and network overlay", nothing,
       [&](const std::string& d) {
         write(".env", "A=1")(d);
         write("tavrin-networks.yaml", "n")(d);
       },
       ""},
      {".env below the top", nothing, write("conf/.env", "A=1"), "unsigned file present in bundle: conf/.env"},
      {"manifest.sig below the top", nothing, write("conf/manifest.sig", "x"),
       "unsigned file present in bundle: conf/manifest.sig"},
      {"upper-case digests", [](BundleBuilder& b) { b.UpperCaseDigests(); }, none, "file hash mismatch for a.txt"},
      {"manifest byte changed", nothing,
       [](const std::string& d) {
         auto m = fs::ReadFile(d + "/manifest.json");
         ASSERT_TRUE(m);
         std::string s = *m;
         // Upper-casing one byte of the first "app" changes the manifest without re-signing it.
         s[s.find("app")] = 'A';
         ASSERT_TRUE(fs::WriteFile(d + "/manifest.json", s, 0644));
       },
       "manifest signature verification failed"},
      {"white space around the signature", nothing,
       [](const std::string& d) {
         auto s = fs::ReadFile(d + "/manifest.sig");
         ASSERT_TRUE(s);
         // Whitespace on both sides of the signature is trimmed before decoding, so this still
         // verifies.
         ASSERT_TRUE(fs::WriteFile(d + "/manifest.sig", " \n\t" + *s + "\r\n\n  ", 0644));
       },
       ""},
      {"signature not base64", nothing, write("manifest.sig", "!!!"), "decode signature: *"},
      {"signature too short", nothing, write("manifest.sig", Base64Encode("short")),
       "manifest signature verification failed"},
      {"signature by another key", nothing,
       [](const std::string& d) {
         auto other = crypto::Ed25519KeyFromSeed(std::string(32, '\x09'));
         auto m = fs::ReadFile(d + "/manifest.json");
         ASSERT_TRUE(other && m);
         auto sig = crypto::Ed25519Sign(*other, *m);
         ASSERT_TRUE(sig);
         ASSERT_TRUE(fs::WriteFile(d + "/manifest.sig", Base64Encode(*sig), 0644));
       },
       "manifest signature verification failed"},
      {"no pinned key", nothing, none, "no valid release key pinned", true},
      {"no pinned key, signature checked for form first", nothing, write("manifest.sig", "!!!"), "decode signature: *",
       true},
      {"no manifest", nothing, [](const std::string& d) { ASSERT_TRUE(fs::Remove(d + "/manifest.json")); },
       "read manifest: open *"},
      {"no signature", nothing, [](const std::string& d) { ASSERT_TRUE(fs::Remove(d + "/manifest.sig")); },
       "read signature: open *"},
      {"manifest not JSON", nothing, signedManifest("{"), "parse manifest: *"},
      {"manifest files of the wrong type", nothing, signedManifest(R"({"files":{"a.txt":1}})"), "parse manifest: *"},
      {"manifest nested 100000 deep", nothing,
       signedManifest(R"({"images":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       "parse manifest: [json.exception.parse_error.101] parse error at byte 266: JSON nested deeper than 256 levels"},
      {"manifest path outside the bundle", nothing,
       signedManifest(R"({"files":{"a.txt":")" + aDigest + R"(","z.txt":")" + crypto::Sha256Hex("zz") +
                      R"(","../outside.txt":")" + oDigest + R"("}})"),
       "signed file missing from bundle: ../outside.txt"},
      {"absolute manifest path", nothing,
       signedManifest(R"({"files":{"a.txt":")" + aDigest + R"(","z.txt":")" + crypto::Sha256Hex("zz") + R"(",")" +
                      outside + R"(":")" + oDigest + R"("}})"),
       "signed file missing from bundle: " + outside},
      {"unclean manifest path", nothing,
       signedManifest(R"({"files":{"a.txt":")" + aDigest + R"(","z.txt":")" + crypto::Sha256Hex("zz") +
                      R"(","./a.txt":")" + aDigest + R"("}})"),
       "signed file missing from bundle: ./a.txt"},
      {"manifest path through a linked top-level .env", nothing,
       [&](const std::string& d) {
         // The top-level .env is exempt and points at the temporary root, which holds outside.txt.
         // The signed path ".env/outside.txt" is still reported missing, so signed paths are not
         // resolved through that link.
         ASSERT_EQ(::symlink(tmp_.c_str(), (d + "/.env").c_str()), 0);
         signedManifest(R"({"files":{"a.txt":")" + aDigest + R"(","z.txt":")" + crypto::Sha256Hex("zz") +
                        R"(",".env/outside.txt":")" + oDigest + R"("}})")(d);
       },
       "signed file missing from bundle: .env/outside.txt"},
      {"signed file is a link to the right bytes outside", nothing,
       [&](const std::string& d) {
         // The link leads to bytes with the right digest, yet hashing refuses to follow it, which
         // gives the "open" error.
         ASSERT_TRUE(fs::Remove(d + "/a.txt"));
         ASSERT_TRUE(fs::WriteFile(path("a-outside"), "aa", 0644));
         ASSERT_EQ(::symlink(path("a-outside").c_str(), (d + "/a.txt").c_str()), 0);
       },
       "open *"},
      {"a directory may stand for a signed path", nothing,
       [&](const std::string& d) {
         // Succeeds although "dir" maps to "x", which is no digest: a directory standing at a
         // signed path is neither reported missing nor hashed.
         write("dir/inner", "i")(d);
         signedManifest(R"({"files":{"a.txt":")" + aDigest + R"(","z.txt":")" + crypto::Sha256Hex("zz") +
                        R"(","dir/inner":")" + crypto::Sha256Hex("i") + R"(","dir":"x"}})")(d);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the bundle from scratch at the same path and removes it at the end.
    const std::string dir = path("bundle");
    BundleBuilder b;
    b.AddFile("z.txt", "zz").AddFile("a.txt", "aa");
    c.build(b);
    ASSERT_TRUE(b.WriteDir(dir, priv_));
    c.change(dir);
    auto m = VerifyDir(dir, c.emptyKey ? std::string_view() : std::string_view(pub_));
    if (c.want.empty()) {
      EXPECT_TRUE(m) << m.error().Text();
    } else {
      EXPECT_THAT(errText(m), TextOrPrefix(c.want));
    }
    // A failed verification leaves the directory as it was.
    EXPECT_TRUE(fs::IsDir(dir));
    ASSERT_TRUE(fs::RemoveAll(dir));
  }
}

// The extra file and the missing "gone" are both ignored here. The same directory fails VerifyDir,
// and an empty key fails before anything else.
TEST_F(BundleTest, ReadManifestChecksOnlyTheSignature) {
  BundleBuilder b("n", "v");
  b.AddFile("a.txt", "a").AddMissingFile("gone", "g");
  ASSERT_TRUE(b.WriteDir(path("d"), priv_));
  ASSERT_TRUE(fs::WriteFile(path("d/extra"), "e", 0644));
  auto m = ReadManifest(path("d"), pub_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Name, "n");
  EXPECT_EQ(m->Files, b.ManifestFiles());
  EXPECT_FALSE(VerifyDir(path("d"), pub_));
  EXPECT_EQ(errText(ReadManifest(path("d"), "")), "no valid release key pinned");
}

TEST(Digest, HashesSortedPathsAndDigests) {
  std::map<std::string, std::string> files;
  files["b.txt"] = "y";
  files["a.txt"] = "x";
  // "a.txt\0x\0b.txt\0y\0" is 5+1+1+1 bytes per entry, 16 in all. The explicit length is needed
  // because the literal holds NUL bytes. An empty map hashes the empty string.
  EXPECT_EQ(Digest(files), "sha256:" + crypto::Sha256Hex(std::string("a.txt\0x\0b.txt\0y\0", 16)));
  EXPECT_EQ(Digest({}), "sha256:" + crypto::Sha256Hex(""));
  // Byte order, not locale order: upper case sorts first.
  EXPECT_EQ(Digest({{"b", "1"}, {"B", "2"}}), "sha256:" + crypto::Sha256Hex(std::string("B\0002\0b\0001\0", 8)));
}

// Top-level manifest.json, .env and tavrin-networks.yaml are left out, while a/.env and
// x/manifest.json stay. The link is listed by its own name, and the empty directory not at all. In
// byte order '.' (0x2E) comes before '/' (0x2F), so "a.txt" sorts ahead of "a/.env", and "Z" ahead
// of both.
TEST_F(BundleTest, ListFilesWalksInByteOrderWithoutFollowingLinks) {
  for (const char* rel :
       {"b", "a/c", "a.txt", "a/.env", "Z", "manifest.json", ".env", "tavrin-networks.yaml", "x/manifest.json"}) {
    ASSERT_TRUE(fs::MkdirAll(fs::Dir(path(std::string("d/") + rel)), 0755));
    ASSERT_TRUE(fs::WriteFile(path(std::string("d/") + rel), "x", 0644));
  }
  ASSERT_TRUE(fs::MkdirAll(path("elsewhere"), 0755));
  ASSERT_TRUE(fs::WriteFile(path("elsewhere/inner"), "x", 0644));
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("d/linkdir").c_str()), 0);
  ASSERT_TRUE(fs::MkdirAll(path("d/emptydir"), 0755));
  auto files = detail::listFiles(path("d"));
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files, (std::vector<std::string>{"Z", "a.txt", "a/.env", "a/c", "b", "linkdir", "x/manifest.json"}));
  EXPECT_FALSE(detail::listFiles(path("nope")));
  // The bundle directory itself may be reached through a link.
  ASSERT_EQ(::symlink(path("d").c_str(), path("dlink").c_str()), 0);
  auto viaLink = detail::listFiles(path("dlink"));
  ASSERT_TRUE(viaLink) << viaLink.error().Text();
  EXPECT_EQ(*viaLink, *files);
}

// The odd length checks that bytes past any round chunk boundary are hashed too, by comparing
// against a one-shot hash.
TEST_F(BundleTest, HashFileStreamsRegularFilesOnly) {
  const std::string big(3 * 1024 * 1024 + 17, 'h');
  ASSERT_TRUE(fs::WriteFile(path("f"), big, 0644));
  auto h = detail::hashFile(path("f"));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, crypto::Sha256Hex(big));

  // A FIFO is refused by type, and a missing path reports the not-exist error kind that callers
  // can test with Is.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  EXPECT_THAT(detail::hashFile(path("fifo")).error().Text(), HasSubstr("not a regular file"));
  EXPECT_TRUE(Is(detail::hashFile(path("missing")).error(), ErrNotExist));
}

}  // namespace
}  // namespace tavrin::bundle
