#include "internal/identity/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"

namespace tavrin::identity {

namespace {

constexpr std::string_view kFileName = "identity.json";

// The file's record: the keys as base64 text.
struct identityFile {
  std::string ServerID;
  std::string PrivateKey;
  std::string EncryptionPrivateKey;
  std::string PlatformReleasePublicKey;  // empty when none is pinned
};

using jsonrec::Key;
using jsonrec::OmitEmpty;

// Every key is text: missing or null reads as empty.
// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kIdentityFile{
    Key("serverId", &identityFile::ServerID),
    Key("privateKey", &identityFile::PrivateKey),
    Key("encryptionPrivateKey", &identityFile::EncryptionPrivateKey),
    OmitEmpty("platformReleasePublicKey", &identityFile::PlatformReleasePublicKey),
};
// clang-format on

}  // namespace

const Error ErrIdentityPredatesV11(
    "identity state predates v1.1 (no encryption key); reset the state dir and re-enroll with a new token");

namespace {

Error notOurs(std::string_view what, const std::string& path, uid_t owner) {
  return Error(fmt::format("{} {} is owned by uid {}, not by uid {} that the agent runs as; refusing to start", what,
                           path, owner, ::geteuid()));
}

}  // namespace

Result<std::vector<Tightened>> SecureStateDir(const std::string& state_dir) {
  std::vector<Tightened> done;
  // The directory itself may be reached through a link; what counts is the
  // directory it leads to.
  Fd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) {
    if (errno == ENOENT) return done;
    return Fail(MakeSysError("open", state_dir, errno));
  }
  struct stat st{};
  if (::fstat(dir.Get(), &st) != 0) return Fail(MakeSysError("stat", state_dir, errno));
  if (st.st_uid != ::geteuid()) return Fail(notOurs("state directory", state_dir, st.st_uid));
  if (const mode_t mode = st.st_mode & 07777; mode != 0700) {
    if (::fchmod(dir.Get(), 0700) != 0) return Fail(MakeSysError("chmod", state_dir, errno));
    done.push_back({state_dir, true, mode, 0700});
  }

  const std::string path = fs::Join(state_dir, kFileName);
  const std::string name(kFileName);
  // A file, or a link, that another user put there is refused whatever it
  // holds or leads to.
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return done;
    return Fail(MakeSysError("stat", path, errno));
  }
  if (st.st_uid != ::geteuid()) return Fail(notOurs("identity file", path, st.st_uid));
  // Only a regular file in its own name is examined further; Load follows a
  // link of ours only inside the state directory and refuses anything else.
  // O_NONBLOCK: a FIFO must not hold the start.
  Fd file(::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    if (errno == ELOOP) return done;
    return Fail(MakeSysError("open", path, errno));
  }
  if (::fstat(file.Get(), &st) != 0) return Fail(MakeSysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return done;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 022) != 0) {
    return Fail(fmt::format(
        "identity file {} is writable by group or others (mode {:04o}); refusing to start: its keys cannot be "
        "trusted. Check it, then make it mode 0600, or reset the state dir and re-enroll",
        path, mode));
  }
  if ((mode & 077) != 0) {
    if (::fchmod(file.Get(), 0600) != 0) return Fail(MakeSysError("chmod", path, errno));
    done.push_back({path, false, mode, 0600});
  }
  return done;
}

std::string Identity::PublicKeyBase64() const { return Base64Encode(crypto::Ed25519PublicKey(PrivateKey)); }

std::string Identity::EncryptionPublicKeyBase64() const { return Base64Encode(EncryptionPublic); }

Result<Identity> Generate() {
  Identity id;
  auto priv = crypto::Ed25519GenerateKey();
  if (!priv) return FailWrap(priv.error(), "generate signing keypair");
  id.PrivateKey = std::move(*priv);
  auto enc = crypto::X25519GenerateKey();
  if (!enc) return FailWrap(enc.error(), "generate encryption keypair");
  auto pub = crypto::X25519PublicKey(*enc);
  if (!pub) return FailWrap(pub.error(), "generate encryption keypair");
  id.EncryptionKey = std::move(*enc);
  id.EncryptionPublic = std::move(*pub);
  return id;
}

Status Identity::Save(const std::string& state_dir) const {
  if (auto st = fs::MkdirAll(state_dir, 0700); !st) return FailWrap(st.error(), "create state dir");
  const identityFile file{
      .ServerID = ServerID,
      .PrivateKey = Base64Encode(PrivateKey),
      .EncryptionPrivateKey = Base64Encode(EncryptionKey),
      .PlatformReleasePublicKey = PlatformReleaseKey.empty() ? "" : Base64Encode(PlatformReleaseKey)};
  nlohmann::ordered_json j;
  jsonrec::WriteFields<kIdentityFile>(j, file);
  const std::string data = j.dump(2);
  // The temporary file gets a fresh name and is created exclusively, so a
  // link planted at "identity.json.tmp" or at the file itself cannot take
  // the private key elsewhere.
  if (auto st = fs::WriteFileAtomic(fs::Join(state_dir, kFileName), data, 0600); !st) {
    // Only the write of the temporary file is "write identity"; a failed
    // rename is returned as it is.
    if (const auto* se = As<SysError>(st.error()); se != nullptr && se->op.starts_with("rename")) return st;
    return FailWrap(st.error(), "write identity");
  }
  return {};
}

Result<Identity> Load(const std::string& state_dir) {
  // The file is read only where it lies inside the state directory.
  TAVRIN_ASSIGN(const std::string data, fs::ReadFileInside(state_dir, kFileName));
  nlohmann::json j;
  try {
    j = jsonrec::Parse(data);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the bytes it read: key material.
    return Fail(Wrap(Error(jsonrec::IsTooDeep(e) ? fmt::format("{} at byte {}", jsonrec::kTooDeepText, e.byte)
                                                 : fmt::format("invalid JSON at byte {}", e.byte)),
                     "parse identity file"));
  }
  if (!j.is_object()) return Fail(Wrap(Error("identity file is not a JSON object"), "parse identity file"));
  identityFile file;
  try {
    jsonrec::ReadFields<kIdentityFile>(j, file, jsonrec::Style{});
  } catch (const jsonrec::DecodeError& e) {
    return Fail(Wrap(Error(fmt::format("field {} is not a string", e.Path())), "parse identity file"));
  }

  Identity id;
  auto priv = Base64Decode(file.PrivateKey);
  if (!priv) return FailWrap(priv.error(), "decode private key");
  if (priv->size() != crypto::kEd25519PrivateKeySize) {
    return Fail(fmt::format("private key has {} bytes, want {}", priv->size(), crypto::kEd25519PrivateKeySize));
  }
  id.PrivateKey = std::move(*priv);
  if (file.EncryptionPrivateKey.empty()) return Fail(ErrIdentityPredatesV11);
  auto enc = Base64Decode(file.EncryptionPrivateKey);
  if (!enc) return FailWrap(enc.error(), "decode encryption key");
  auto pub = crypto::X25519PublicKey(*enc);
  if (!pub) return FailWrap(pub.error(), "parse encryption key");
  id.EncryptionKey = std::move(*enc);
  id.EncryptionPublic = std::move(*pub);
  id.ServerID = file.ServerID;
  if (!file.PlatformReleasePublicKey.empty()) {
    auto rel = Base64Decode(file.PlatformReleasePublicKey);
    if (!rel || rel->size() != crypto::kEd25519PublicKeySize) return Fail("invalid pinned platform release key");
    id.PlatformReleaseKey = std::move(*rel);
  }
  return id;
}

}  // namespace tavrin::identity
