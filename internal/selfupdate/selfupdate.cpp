// Update commands, versions, release keys, the marker's form and the updater
// of the running program.
#include "internal/selfupdate/selfupdate.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/capabilities/capabilities.h"
#include "internal/selfupdate/detail.h"
#include "internal/selfupdate/release_keys.h"

namespace tavrin::selfupdate {

// ExecSelf in run.cpp always fails with ErrRestartRequired, so an install that reaches the exec
// step ends in this error.
const Error ErrRestartRequired("the new agent binary is installed; restart the agent to run it");
const Error ErrUpdateInFlight("an earlier agent update has not ended yet");
const Error ErrRolledBack("this agent update was rolled back; it is not installed again");

namespace {

// The word of the release asset name for the system this program was built
// for; the processor's word is capabilities::HostArch.
#if defined(__linux__)
constexpr std::string_view kBuildOS = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kBuildOS = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kBuildOS = "windows";
#else
constexpr std::string_view kBuildOS = "unknown";
#endif

using jsonrec::Key;
using jsonrec::OmitEmpty;

// Every key is text: missing or null reads as empty, any other type is
// refused. Keys the table does not list are ignored.
// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kCommand{
    Key("opId", &Command::OpId),
    Key("serverId", &Command::ServerID),
    Key("version", &Command::Version),
    Key("baseUrl", &Command::BaseURL),
    Key("expiresAt", &Command::ExpiresAt),
};
// clang-format on

Result<Command> decodeCommand(std::string_view text) {
  nlohmann::json j;
  try {
    j = jsonrec::Parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Only a too-deep error keeps the parser's own text. Any other parse failure reads just
    // "invalid JSON", so the message quotes nothing from the document.
    return Fail(jsonrec::IsTooDeep(e) ? jsonrec::ErrorText(e) : std::string("invalid JSON"));
  }
  // Arrays, strings, numbers and null at the top level are refused before any field is read.
  if (!j.is_object()) return Fail("not a JSON object");
  Command c;
  try {
    jsonrec::ReadFields<kCommand>(j, c, jsonrec::Style{});
  } catch (const jsonrec::DecodeError& e) {
    return Fail(fmt::format("{} is not a string", e.Path()));
  }
  return c;
}

// A non-negative decimal integer made of digits only.
std::optional<uint64_t> decimal(std::string_view s) { return ParseInt<uint64_t>(s); }

// RFC 3339 with fractional seconds (trailing zeros dropped) in the local
// zone, "Z" when that zone is UTC.
std::string formatLocalTime(TimePoint t) {
  // Flooring rather than truncating keeps the sub-second remainder non-negative, also for times
  // before the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm{};
  // If the local-zone conversion or strftime fails, the UTC form from FormatRFC3339Nano is used
  // instead.
  if (::localtime_r(&tt, &tm) == nullptr) return FormatRFC3339Nano(t);
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return FormatRFC3339Nano(t);
  std::string out = buf;
  if (nanos != 0) {
    // The fraction is padded to nine digits and its trailing zeros are dropped. For example,
    // 500000000 ns becomes "500000000" and then ".5", and a whole second adds no fraction at all.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // tm_gmtoff is in seconds east of UTC. For example, -18000 gives "-05:00" and 19800 gives
  // "+05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// The attempts counter, an int: a number beyond it is refused.
struct Count {
  template <class J>
  static void Read(const J& j, int& out, const jsonrec::Style& s) {
    // The value is read as 64 bits first so the range check happens before narrowing. For example,
    // 3000000000 is refused instead of wrapping.
    int64_t n = out;
    jsonrec::Read(j, n, s);
    if (n < INT_MIN || n > INT_MAX) throw jsonrec::DecodeError("integer out of range", s.where);
    out = static_cast<int>(n);
  }
  template <class J>
  static void Put(J& j, const char* key, int v) {
    j[key] = v;
  }
};

// The end of probation, written in the local zone; empty text is no time.
struct LocalTime {
  template <class J>
  static void Read(const J& j, TimePoint& out, const jsonrec::Style& s) {
    std::string text;
    jsonrec::Read(j, text, s);
    // Empty text leaves out unchanged, which is the zero TimePoint of a fresh Marker.
    if (text.empty()) return;
    auto t = ParseRFC3339(text);
    if (!t) throw jsonrec::DecodeError(t.error().Text(), s.where);
    out = *t;
  }
  template <class J>
  static void Put(J& j, const char* key, TimePoint t) {
    j[key] = formatLocalTime(t);
  }
};

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kMarker{
    Key("opId", &Marker::OpId),
    Key("from", &Marker::From),
    Key("to", &Marker::To),
    Key("state", &Marker::State),
    Key("attempts", &Marker::Attempts, Count{}),
    Key("deadline", &Marker::Deadline, LocalTime{}),
    OmitEmpty("message", &Marker::Message),
};
// clang-format on

}  // namespace

namespace detail {

version parseVersion(std::string_view text) {
  // Build metadata after "+" is dropped before trimming and before the "v" prefix is removed. For
  // example, "v1.2.3+build" becomes "1.2.3".
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  text = TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string_view core = text;
  int release = 1;
  // Only the core before the first dash is parsed, with release 0. For example, "1.4.0-rc.2" gives
  // core "1.4.0", while "1.4.0-" with nothing after the dash is invalid.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == text.size()) return {};
    core = text.substr(0, dash);
    release = 0;
  }
  const std::vector<std::string> parts = Split(core, ".");
  if (parts.size() != 3) return {};
  auto major = decimal(parts[0]);
  auto minor = decimal(parts[1]);
  auto patch = decimal(parts[2]);
  if (!major || !minor || !patch) return {};
  return version{true, *major, *minor, *patch, release};
}

Result<std::vector<Bytes>> decodeReleaseKeys(std::span<const std::string_view> texts) {
  std::vector<Bytes> keys;
  for (std::string_view text : texts) {
    auto key = Base64Decode(text);
    // The first text that fails to decode, or that does not hold exactly 32 bytes, fails the whole
    // list, and the error names that text quoted.
    if (!key || key->size() != 32) return Fail(fmt::format("invalid embedded release key {}", Quote(text)));
    keys.push_back(std::move(*key));
  }
  return keys;
}

Status verifySums(std::string_view sums, std::string_view signatureText, const std::vector<Bytes>& keys) {
  // The signature text is trimmed so that a trailing newline is accepted. Any one key that
  // verifies is enough, and an empty key list always fails.
  auto sig = Base64Decode(TrimSpace(signatureText));
  if (!sig) return FailWrap(sig.error(), "decode SHA256SUMS.sig");
  for (const Bytes& key : keys) {
    if (crypto::Ed25519Verify(key, sums, *sig)) return {};
  }
  return Fail("SHA256SUMS is not signed by a known agent release key");
}

std::optional<std::string> expectedSum(std::string_view sums, std::string_view asset) {
  // Like a line scanner with a 64 KiB buffer: a longer line ends the list.
  constexpr size_t kMaxLine = size_t{64} << 10;
  while (!sums.empty()) {
    // Each pass cuts off one line, and a last line without a newline is still read.
    size_t nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    // A line longer than 64 KiB stops the scan, so entries after it are never found.
    if (line.size() > kMaxLine) break;
    const std::vector<std::string> f = Fields(line);
    // Lines without exactly two whitespace-separated fields are skipped.
    if (f.size() != 2) continue;
    std::string_view name = f[1];
    // A leading "*" is the binary-mode mark of sha256sum output and is not part of the file name.
    if (name.starts_with('*')) name.remove_prefix(1);
    // The first line that matches wins. Its digest is lower-cased but not checked to be hex.
    if (name == asset) return AsciiLower(f[0]);
  }
  return std::nullopt;
}

std::string encodeMarker(const Marker& m) {
  // ordered_json keeps the keys in kMarker's order in the written text.
  nlohmann::ordered_json j;
  jsonrec::WriteFields<kMarker>(j, m);
  return j.dump();
}

Result<Marker> decodeMarker(std::string_view text) {
  Marker m;
  try {
    // Parsing and field reading share one try, so any std::exception from either becomes an error
    // result.
    const nlohmann::json j = jsonrec::Parse(text);
    if (!j.is_object()) return Fail("not a JSON object");
    jsonrec::ReadFields<kMarker>(j, m, jsonrec::Style{});
  } catch (const std::exception& e) {
    return Fail(jsonrec::ErrorText(e));
  }
  return m;
}

}  // namespace detail

bool InFlight(const Marker& m, std::string_view running) {
  // A rolled-back marker holds back installs whichever versions it names.
  if (m.State == kRolledBack) return true;
  return m.State == kPending && (m.From == running || m.To == running);
}

Result<std::vector<Bytes>> ReleaseKeys() { return detail::decodeReleaseKeys(detail::EmbeddedReleaseKeys()); }

Result<std::unique_ptr<Updater>> ForThisProcess(const std::string& stateDir, const std::string& version,
                                                const std::vector<std::string>& args) {
  // readlink does not write a terminating NUL, so the buffer is cut to the n bytes it returned.
  std::string exe(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n < 0) return Fail(MakeSysError("readlink", "/proc/self/exe", errno));
  exe.resize(static_cast<size_t>(n));
  // If realpath fails, the readlink result is kept as the binary path.
  if (char* real = ::realpath(exe.c_str(), nullptr)) {
    exe = real;
    std::free(real);
  }
  // One invalid built-in key fails the whole construction.
  TAVRIN_ASSIGN(std::vector<Bytes> keys, ReleaseKeys());
  Settings s;
  s.StateDir = stateDir;
  s.Binary = std::move(exe);
  s.Current = version;
  s.Keys = std::move(keys);
  s.OS = std::string(kBuildOS);
  s.Arch = capabilities::HostArch();
  s.Args = args;
  return std::unique_ptr<Updater>(std::make_unique<BinaryUpdater>(std::move(s)));
}

Result<Command> ParseCommand(std::string_view documentB64, std::string_view signatureB64, std::string_view pinnedKey,
                             std::string_view serverId, TimePoint now) {
  // An empty pinned key is refused before anything is decoded.
  if (pinnedKey.empty()) return Fail("no pinned platform release key to verify the update command");
  auto doc = Base64Decode(documentB64);
  if (!doc) return FailWrap(doc.error(), "decode update command");
  auto sig = Base64Decode(signatureB64);
  if (!sig) return FailWrap(sig.error(), "decode update command signature");
  // The signature is checked over the decoded bytes before any JSON parsing, so unsigned bytes
  // never reach the parser.
  if (!crypto::Ed25519Verify(pinnedKey, *doc, *sig)) return Fail("update command signature verification failed");
  auto cmd = decodeCommand(*doc);
  if (!cmd) return FailWrap(cmd.error(), "parse update command");
  if (cmd->ServerID != serverId) {
    return Fail(fmt::format("update command is for server {}, not this one", cmd->ServerID));
  }
  auto expires = ParseRFC3339(cmd->ExpiresAt);
  if (!expires) return FailWrap(expires.error(), "update command has no valid expiry");
  // Written as !(now < expires) so that an expiry exactly at now already counts as expired.
  if (!(now < *expires)) return Fail("update command has expired");
  // These fields are checked only after the signature, server and expiry checks have passed.
  if (cmd->OpId.empty() || cmd->Version.empty() || cmd->BaseURL.empty()) {
    return Fail("update command is missing its operation, version or download location");
  }
  return cmd;
}

bool Newer(std::string_view a, std::string_view b) {
  const detail::version va = detail::parseVersion(a);
  const detail::version vb = detail::parseVersion(b);
  if (!va.valid) return false;
  if (!vb.valid) return true;
  // The tuples compare in order with release last. So "1.4.0" (release 1) beats "1.4.0-rc.2"
  // (release 0), and "1.4.0-rc.1" against "1.4.0-rc.2" is equal, giving false.
  return std::tie(va.major, va.minor, va.patch, va.release) > std::tie(vb.major, vb.minor, vb.patch, vb.release);
}

std::string ArtifactName(std::string_view os, std::string_view arch) {
  std::string name = fmt::format("tavrin-agent-{}-{}", os, arch);
  // For example, ("windows", "amd64") gives "tavrin-agent-windows-amd64.exe", while any other
  // system gets no extension.
  if (os == "windows") name += ".exe";
  return name;
}

}  // namespace tavrin::selfupdate
