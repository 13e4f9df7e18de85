// Installing a release beside the running executable, the marker that
// carries it, start counting, probation and rollback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/selfupdate/detail.h"
#include "internal/selfupdate/selfupdate.h"

namespace tavrin::selfupdate {

namespace {

constexpr size_t kMaxSmallDownload = size_t{1} << 20;  // the checksum list and its signature
constexpr Duration kRequestLimit = std::chrono::seconds(300);
constexpr size_t kMaxStateFile = size_t{1} << 20;
constexpr size_t kWriteChunk = size_t{1} << 20;
// Rolled-back operations remembered; the oldest is forgotten first.
constexpr size_t kRememberedRollbacks = 20;
constexpr std::string_view kMarkerFile = "agent-update.json";
constexpr std::string_view kRolledBackFile = "agent-update-rolled-back.json";

// A second name for the file, so that the path it had never goes missing
// while the files are swapped: a rename then replaces that path in one step.
Status linkFile(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(MakeSysError("link " + from, to, errno));
  return {};
}

Status removeIfThere(const std::string& path) {
  auto st = fs::Remove(path);
  if (!st && !Is(st.error(), ErrNotExist)) return st;
  return {};
}

// After a failed swap the marker must go: the update it names would hold
// every later one back (see InFlight) while the old executable runs on. One
// that cannot be removed is named in the error, which the platform and the
// log receive, so that the operator learns which file to delete.
Error withMarkerCleared(const Error& err, const std::string& marker) {
  auto cleared = removeIfThere(marker);
  if (cleared) return err;
  return Error(fmt::format("{}; clear the update marker: {}", err.Text(), cleared.error().Text()), err);
}

}  // namespace

namespace {

using jsonrec::Key;
using jsonrec::OmitEmpty;

// The file of remembered rollbacks: one list, oldest first.
struct rolledBackFile {
  std::vector<RolledBackUpdate> RolledBack;
};

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kRolledBackUpdate{
    Key("opId", &RolledBackUpdate::OpId),
    Key("to", &RolledBackUpdate::To),
    OmitEmpty("message", &RolledBackUpdate::Message),
};

constexpr jsonrec::Fields kRolledBackRecord{
    Key("rolledBack", &rolledBackFile::RolledBack),
};
// clang-format on

}  // namespace

// The records' JSON form, found by the JSON library through the records'
// namespace.
void to_json(nlohmann::ordered_json& j, const RolledBackUpdate& r) { jsonrec::WriteFields<kRolledBackUpdate>(j, r); }
void from_json(const nlohmann::json& j, RolledBackUpdate& r) {
  jsonrec::ReadFields<kRolledBackUpdate>(j, r, jsonrec::Style{});
}

namespace {

// The remembered rollbacks, oldest first. A record that cannot be parsed
// fails, or reads as empty when `unparsable` is given (and set).
Result<std::vector<RolledBackUpdate>> readRolledBack(const std::string& path, bool* unparsable = nullptr) {
  auto data = fs::ReadFileNoFollow(path, kMaxStateFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::vector<RolledBackUpdate>();
    return Fail(data.error());
  }
  std::vector<RolledBackUpdate> out;
  std::string problem;
  try {
    const nlohmann::json j = jsonrec::Parse(*data);
    if (j.is_object()) {
      rolledBackFile file;
      jsonrec::ReadFields<kRolledBackRecord>(j, file, jsonrec::Style{});
      out = std::move(file.RolledBack);
    } else {
      problem = "not a JSON object";
    }
  } catch (const std::exception& e) {
    problem = jsonrec::ErrorText(e);
  }
  if (problem.empty()) return out;
  if (unparsable == nullptr) return Fail(fmt::format("parse {}: {}", kRolledBackFile, problem));
  *unparsable = true;
  return std::vector<RolledBackUpdate>();
}

}  // namespace

BinaryUpdater::BinaryUpdater(Settings s) : s_(std::move(s)) {}

std::string BinaryUpdater::markerPath() const { return fs::Join(s_.StateDir, kMarkerFile); }

std::string BinaryUpdater::rolledBackPath() const { return fs::Join(s_.StateDir, kRolledBackFile); }

TimePoint BinaryUpdater::now() const { return s_.Now ? s_.Now() : SystemNow(); }

Duration BinaryUpdater::probation() const { return s_.Probation > Duration::zero() ? s_.Probation : kDefaultProbation; }

// ---- The marker ----

Result<std::optional<Marker>> BinaryUpdater::readMarker() const {
  auto data = fs::ReadFileNoFollow(markerPath(), kMaxStateFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::optional<selfupdate::Marker>();
    return Fail(data.error());
  }
  auto m = detail::decodeMarker(*data);
  if (!m) return FailWrap(m.error(), fmt::format("parse {}", kMarkerFile));
  return std::optional<selfupdate::Marker>(std::move(*m));
}

Status BinaryUpdater::saveMarker(const selfupdate::Marker& m) const {
  TAVRIN_TRY(fs::MkdirAll(s_.StateDir, 0700));
  return fs::WriteFileAtomic(markerPath(), detail::encodeMarker(m), 0600);
}

Result<std::optional<Marker>> BinaryUpdater::Marker() {
  auto hold = Hold();
  return readMarker();
}

Status BinaryUpdater::Clear() {
  auto hold = Hold();
  // An unreadable marker is removed all the same: nothing can be learnt from it.
  if (auto m = readMarker(); m && m->has_value() && (*m)->State == kRolledBack) TAVRIN_TRY(remember(**m));
  return removeIfThere(markerPath());
}

Status BinaryUpdater::remember(const selfupdate::Marker& m) const {
  const std::string path = rolledBackPath();
  // A record that cannot be parsed is started afresh rather than keeping
  // every later rollback from being remembered.
  bool unparsable = false;
  TAVRIN_ASSIGN(std::vector<RolledBackUpdate> list, readRolledBack(path, &unparsable));
  std::erase_if(list, [&](const RolledBackUpdate& r) { return r.OpId == m.OpId; });
  list.push_back(RolledBackUpdate{m.OpId, m.To, m.Message});
  if (list.size() > kRememberedRollbacks) list.erase(list.begin(), list.end() - kRememberedRollbacks);
  nlohmann::ordered_json j;
  jsonrec::WriteFields<kRolledBackRecord>(j, rolledBackFile{std::move(list)});
  TAVRIN_TRY(fs::MkdirAll(s_.StateDir, 0700));
  return fs::WriteFileAtomic(path, j.dump(), 0600);
}

Result<std::optional<RolledBackUpdate>> BinaryUpdater::RolledBack(const std::string& opId) {
  auto hold = Hold();
  TAVRIN_ASSIGN(const std::vector<RolledBackUpdate> list, readRolledBack(rolledBackPath()));
  for (const RolledBackUpdate& r : list) {
    if (r.OpId == opId) return std::optional<RolledBackUpdate>(r);
  }
  return std::optional<RolledBackUpdate>();
}

Status BinaryUpdater::checkNotInFlight() const {
  // A marker that cannot be read holds nothing back: the install overwrites it.
  auto m = readMarker();
  if (m && m->has_value() && InFlight(**m, s_.Current)) return Fail(ErrUpdateInFlight);
  return {};
}

// ---- Installing ----

Result<std::string> BinaryUpdater::fetch(const Context& ctx, const std::string& url, size_t max) const {
  std::optional<httpc::Client> fresh;
  const httpc::Client* client = s_.HTTP.get();
  if (client == nullptr) {
    httpc::Options opts;
    opts.timeout = kRequestLimit;
    client = &fresh.emplace(std::move(opts));
  }
  httpc::Request req;
  req.url = url;
  auto resp = client->Do(ctx, req, max);
  if (!resp) return FailWrap(resp.error(), "download " + url);
  if (resp->status != 200) return Fail(fmt::format("download {}: HTTP {}", url, resp->status));
  return std::move(resp->body);
}

Status BinaryUpdater::download(const Context& ctx, const std::string& url, const std::string& dest,
                               const std::string& expected) const {
  // The answer is cut at the cap, so a longer asset fails the digest.
  TAVRIN_ASSIGN(const std::string body, fetch(ctx, url, s_.MaxAsset));
  auto stage = [&]() -> Result<std::string> {
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return FailWrap(MakeSysError("open", dest, errno), "stage the new binary");
    bool closed = false;
    auto closeFd = [&]() -> Status {
      closed = true;
      if (::close(fd) != 0) return Fail(MakeSysError("close", dest, errno));
      return {};
    };
    auto fail = [&](Error err) -> Result<std::string> {
      if (!closed) Discard(::close(fd), "the failure before it is the one reported");
      return Fail(std::move(err));
    };
    // An existing file keeps its mode through O_CREAT; the trial runs need 0755.
    if (::fchmod(fd, 0755) != 0) return fail(Wrap(MakeSysError("chmod", dest, errno), "stage the new binary"));
    crypto::Sha256Hasher hasher;
    for (size_t off = 0; off < body.size(); off += kWriteChunk) {
      const std::string_view chunk = std::string_view(body).substr(off, kWriteChunk);
      hasher.Update(chunk);
      if (auto st = fs::WriteAll(fd, chunk, dest); !st) return fail(Wrap(st.error(), "download " + url));
    }
    if (::fsync(fd) != 0) return fail(MakeSysError("sync", dest, errno));
    if (auto st = closeFd(); !st) return fail(st.error());
    return HexEncode(hasher.Finish());
  };
  auto got = stage();
  if (got && *got != expected) {
    got = Fail(fmt::format("downloaded binary checksum {} does not match the signed {}", *got, expected));
  }
  if (!got) {
    Discard(fs::Remove(dest), "the next download truncates a leftover");
    return Fail(got.error());
  }
  return {};
}

Status BinaryUpdater::check(const Context& ctx, const std::string& path, const std::string& version) const {
  auto printed = s_.Run(ctx, path, {"--version"});
  if (!printed) return FailWrap(printed.error(), "the new binary does not run");
  const std::string_view got = TrimSpace(*printed);
  if (got != version) return Fail(fmt::format("the downloaded binary is version {}, expected {}", got, version));
  auto tested = s_.Run(ctx, path, {"self-test", "--state-dir", s_.StateDir});
  if (!tested) return FailWrap(tested.error(), "the new binary failed its self-test");
  return {};
}

Status BinaryUpdater::Apply(const Context& ctx, const Command& cmd) {
  {
    auto hold = Hold();
    TAVRIN_TRY(checkNotInFlight());
    // A record that cannot be read does not stop the install: the platform
    // would otherwise never hear about this command.
    if (auto r = RolledBack(cmd.OpId); r && r->has_value()) return Fail(ErrRolledBack);
  }
  if (s_.Keys.empty()) return Fail("this agent has no release key to verify a new binary");
  if (!Newer(cmd.Version, s_.Current)) {
    return Fail(fmt::format("version {} is not newer than the running {}", cmd.Version, s_.Current));
  }
  std::string base = cmd.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();

  TAVRIN_ASSIGN(const std::string sums, fetch(ctx, base + "/SHA256SUMS", kMaxSmallDownload));
  TAVRIN_ASSIGN(const std::string sig, fetch(ctx, base + "/SHA256SUMS.sig", kMaxSmallDownload));
  TAVRIN_TRY(detail::verifySums(sums, sig, s_.Keys));
  const std::string asset = ArtifactName(s_.OS, s_.Arch);
  const std::optional<std::string> expected = detail::expectedSum(sums, asset);
  if (!expected) return Fail(fmt::format("the release has no {}", asset));

  const std::string staged = s_.Binary + ".new";
  TAVRIN_TRY(download(ctx, base + "/" + asset, staged, *expected));
  if (auto st = check(ctx, staged, cmd.Version); !st) {
    Discard(fs::Remove(staged), "the next download truncates a leftover");
    return st;
  }

  {
    auto hold = Hold();
    if (auto st = checkNotInFlight(); !st) {
      Discard(fs::Remove(staged), "the next download truncates a leftover");
      return st;
    }
    const selfupdate::Marker m{cmd.OpId, s_.Current, cmd.Version, std::string(kPending), 0, now() + probation(), ""};
    if (auto st = saveMarker(m); !st) {
      Discard(fs::Remove(staged), "the next download truncates a leftover");
      return FailWrap(st.error(), "record the update");
    }
    const std::string previous = s_.Binary + ".previous";
    Discard(fs::Remove(previous), "one that stays makes the link below fail, and that is reported");
    if (auto st = linkFile(s_.Binary, previous); !st) {
      Discard(fs::Remove(staged), "the next download truncates a leftover");
      return Fail(withMarkerCleared(Wrap(st.error(), "keep the current binary"), markerPath()));
    }
    if (auto st = fs::Rename(staged, s_.Binary); !st) {
      // The executable was never replaced; ".previous" is only its second name.
      Discard(fs::Remove(previous), "a second name of the running executable harms nothing");
      return Fail(withMarkerCleared(Wrap(st.error(), "install the new binary"), markerPath()));
    }
  }

  auto exec = s_.Exec(s_.Binary, s_.Args);
  if (exec || Is(exec.error(), ErrRestartRequired)) return exec;
  return Fail(Error(fmt::format("{} ({})", ErrRestartRequired.Text(), exec.error().Text()), ErrRestartRequired));
}

// ---- Start counting, probation, rollback ----

Status BinaryUpdater::Startup() {
  auto hold = Hold();
  TAVRIN_ASSIGN(const std::optional<selfupdate::Marker> marker, readMarker());
  if (!marker || marker->State != kPending || marker->To != s_.Current) return {};
  if (marker->Attempts < kMaxStarts) {
    selfupdate::Marker m = *marker;
    ++m.Attempts;
    return saveMarker(m);
  }
  return Rollback(fmt::format("version {} failed to start {} times", marker->To, kMaxStarts));
}

bool BinaryUpdater::ProbationExpired() {
  auto hold = Hold();
  auto m = readMarker();
  if (!m || !m->has_value()) return false;
  const selfupdate::Marker& marker = **m;
  return marker.State == kPending && marker.To == s_.Current && now() > marker.Deadline;
}

Status BinaryUpdater::Rollback(const std::string& reason) {
  auto hold = Hold();
  TAVRIN_ASSIGN(const std::optional<selfupdate::Marker> marker, readMarker());
  if (!marker) return Fail("no update to roll back");
  const std::string previous = s_.Binary + ".previous";
  const std::string failed = s_.Binary + ".failed";
  struct stat st{};
  if (::stat(previous.c_str(), &st) != 0) {
    const Error err = MakeSysError("stat", previous, errno);
    return Fail(Error(fmt::format("cannot roll back, {} is missing: {}", previous, err.Text()), err));
  }
  Discard(fs::Remove(failed), "one that stays makes the link below fail, and that is reported");
  if (auto r = linkFile(s_.Binary, failed); !r) return FailWrap(r.error(), "set the failed binary aside");
  if (auto r = fs::Rename(previous, s_.Binary); !r) {
    Discard(fs::Remove(failed), "a second name of the running executable harms nothing");
    return FailWrap(r.error(), "restore the previous binary");
  }
  selfupdate::Marker m = *marker;
  m.State = std::string(kRolledBack);
  m.Message = reason;
  TAVRIN_TRY(saveMarker(m));
  return s_.Exec(s_.Binary, s_.Args);
}

}  // namespace tavrin::selfupdate
