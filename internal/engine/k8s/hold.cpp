// The hold file: the workloads of a standby held down while they are seeded,
// and the seeds under way. It outlives the agent, so that a seed cut short by
// a restart is found again: promotion stays refused, and the workload stays
// held, until a later run seeds or re-initialises it.
#include "internal/engine/k8s/hold.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {

namespace {

// A hold file is a few names; anything larger is not one.
constexpr size_t kMaxHoldBytes = 1 << 20;

std::string holdRel(const revision::Revision& rev) { return "dr/hold/" + InstallationName(rev) + ".json"; }

constexpr jsonrec::Style kStyle{};

// When a seed began: written to the nanosecond; an empty text is no time.
struct sinceText {
  template <class J>
  static void Read(const J& j, TimePoint& out, const jsonrec::Style& s) {
    std::string text;
    jsonrec::Read(j, text, s);
    if (text.empty()) return;
    auto t = ParseRFC3339(text);
    if (!t) throw jsonrec::DecodeError(t.error().Text());
    out = *t;
  }
  template <class J>
  static void Put(J& j, const char* key, TimePoint t) {
    j[key] = FormatRFC3339Nano(t);
  }
};

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kSeedMarker{
    jsonrec::Key("base", &seedMarker::Base),
    jsonrec::Key("since", &seedMarker::Since, sinceText{}),
};
// clang-format on

// The seeds under way by workload. Every marker must be an object: a null
// one is no seed that may be forgotten.
struct seedingMap {
  template <class J>
  static void Read(const J& j, std::map<std::string, seedMarker>& out, const jsonrec::Style& s) {
    if (j.is_null()) return;
    if (!j.is_object()) throw jsonrec::DecodeError("expected an object");
    for (const auto& [workload, marker] : j.items()) {
      jsonrec::Descend(jsonrec::DecodeError::Step::Entry, workload, [&] {
        if (!marker.is_object()) throw jsonrec::DecodeError("expected an object");
        jsonrec::ReadFields<kSeedMarker>(marker, out[workload], s);
      });
    }
  }
  template <class J>
  static void Put(J& j, const char* key, const std::map<std::string, seedMarker>& seeding) {
    J& doc = j[key] = J::object();
    for (const auto& [workload, m] : seeding) jsonrec::WriteFields<kSeedMarker>(doc[workload], m);
  }
};

// The workloads even when none are held; the seeds only while there are any.
// clang-format off
constexpr jsonrec::Fields kHold{
    jsonrec::Key("workloads", &standbyHold::Workloads),
    jsonrec::OmitEmpty("seeding", &standbyHold::Seeding, seedingMap{}),
};
// clang-format on

// The hold file's content; an error says why it is not one.
Result<standbyHold> decodeHold(std::string_view text) {
  standbyHold h;
  try {
    const nlohmann::json doc = jsonrec::Parse(text);
    if (!doc.is_object()) return Fail(fmt::format("expected an object, got {}", doc.type_name()));
    jsonrec::ReadFields<kHold>(doc, h, kStyle);
  } catch (const std::exception& e) {
    return Fail(jsonrec::ErrorText(e));
  }
  return h;
}

std::string encodeHold(const standbyHold& h) {
  nlohmann::json doc;
  jsonrec::WriteFields<kHold>(doc, h);
  // Names come from bundles and snapshot ids from restic: never mind text
  // that is not UTF-8, it is written replaced rather than lost.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> withoutHeld(const std::vector<std::string>& names, const std::vector<std::string>& held) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (std::find(held.begin(), held.end(), n) == held.end()) out.push_back(n);
  }
  return out;
}

std::string detail::HoldFile::holdPath(const revision::Revision& rev) const {
  return fs::Join(opts_.StateDir, holdRel(rev));
}

std::string detail::HoldFile::asidePath(const revision::Revision& rev) const {
  return holdPath(rev) + std::string(kHoldAsideSuffix);
}

Status detail::readStateRecord(const stateRecord& record, const std::string& root, std::string_view rel,
                               size_t maxBytes, const std::function<Status(std::string_view text)>& decode) {
  const std::string path = fs::Join(root, rel);
  const std::string aside = path + std::string(kHoldAsideSuffix);
  // A file set aside earlier still stands for what nobody knows now: the
  // operator settles it first.
  if (fs::Exists(aside)) {
    return Fail(fmt::format("{} {} was set aside as corrupt; {} until it is mended and moved back to {}, or removed",
                            record.what, aside, record.consequence, path));
  }
  auto text = fs::ReadFileInside(root, rel, maxBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return {};
    // Nothing is known of the content: the fault may pass (an I/O error, a
    // descriptor limit, a permission), and the file must then read as it
    // stands, so it stays where it is.
    return Fail(Error(fmt::format("{} {} cannot be read ({}); it is left in place, and {} until it can be read",
                                  record.what, path, text.error().Text(), record.consequence),
                      text.error()));
  }
  Status decoded = decode(*text);
  if (decoded) return {};
  // Read whole and still no record: it goes aside, kept for the operator to
  // read, and nothing writes over it.
  if (auto moved = fs::Rename(path, aside); !moved && !fs::Exists(aside)) {
    return Fail(fmt::format("{} {} is corrupt ({}) and could not be set aside ({}); {}", record.what, path,
                            decoded.error().Text(), moved.error().Text(), record.consequence));
  }
  return Fail(
      fmt::format("{} {} is corrupt ({}); it was set aside as {}, and {} until it is mended and moved back, "
                  "or removed",
                  record.what, path, decoded.error().Text(), aside, record.consequence));
}

Result<standbyHold> detail::HoldFile::readHold(const revision::Revision& rev) const {
  // Never taken for an empty hold: a lost marker would let a half-seeded
  // database be started or promoted.
  static constexpr stateRecord kHold{
      .what = "hold file",
      .consequence = "which database workloads are held down and which seeds are unfinished stays unknown"};
  standbyHold hold;
  TAVRIN_TRY(readStateRecord(kHold, opts_.StateDir, holdRel(rev), kMaxHoldBytes, [&](std::string_view text) -> Status {
    TAVRIN_ASSIGN(hold, decodeHold(text));
    return {};
  }));
  return hold;
}

Result<std::vector<std::string>> detail::HoldFile::heldWorkloads(const revision::Revision& rev) const {
  TAVRIN_ASSIGN(standbyHold h, readHold(rev));
  return std::move(h.Workloads);
}

Status detail::HoldFile::writeHold(const revision::Revision& rev, const standbyHold& hold) const {
  const std::string path = holdPath(rev);
  if (hold.Workloads.empty() && hold.Seeding.empty()) {
    auto removed = fs::Remove(path);
    if (!removed && !Is(removed.error(), ErrNotExist)) return removed;
    return {};
  }
  TAVRIN_TRY(fs::MkdirAll(fs::Dir(path), 0700));
  return fs::WriteFileAtomicInside(opts_.StateDir, holdRel(rev), encodeHold(hold), 0600);
}

Status detail::HoldFile::writeHolds(const revision::Revision& rev, const std::vector<std::string>& workloads) const {
  TAVRIN_ASSIGN(standbyHold h, readHold(rev));
  h.Workloads = workloads;
  return writeHold(rev, h);
}

Status detail::HoldFile::clearHolds(const revision::Revision& rev) {
  std::lock_guard lk(mu_);
  TAVRIN_ASSIGN(standbyHold h, readHold(rev));
  std::vector<std::string> seeding;
  for (const std::string& w : h.Workloads) {
    if (h.Seeding.contains(w)) seeding.push_back(w);
  }
  h.Workloads = std::move(seeding);
  return writeHold(rev, h);
}

Status detail::HoldFile::MarkSeeding(const revision::Revision& rev, const std::string& workload,
                                     const std::string& baseID) {
  std::lock_guard lk(mu_);
  TAVRIN_ASSIGN(standbyHold h, readHold(rev));
  h.Seeding[workload] = seedMarker{baseID, now()()};
  return writeHold(rev, h);
}

Status detail::HoldFile::ClearSeeding(const revision::Revision& rev, const std::string& workload) {
  std::lock_guard lk(mu_);
  TAVRIN_ASSIGN(standbyHold h, readHold(rev));
  if (h.Seeding.erase(workload) == 0) return {};
  return writeHold(rev, h);
}

Result<std::string> detail::HoldFile::UnfinishedSeed(const revision::Revision& rev, const std::string& workload) const {
  TAVRIN_ASSIGN(const standbyHold h, readHold(rev));
  auto it = h.Seeding.find(workload);
  return it == h.Seeding.end() ? std::string() : it->second.Base;
}

Status detail::HoldFile::unfinishedSeeds(const revision::Revision& rev) const {
  TAVRIN_ASSIGN(const standbyHold h, readHold(rev));
  std::vector<std::string> lines;
  for (const auto& [workload, m] : h.Seeding) {
    lines.push_back(fmt::format(
        "the seed of {} from base {} didn't finish, so its PGDATA is incomplete; it stays held down until a HYDRATE "
        "re-seeds it (Continuous) or reinitialises it (interval)",
        workload, m.Base));
  }
  if (lines.empty()) return {};
  return Fail(Join(lines, "\n"));
}

}  // namespace tavrin::k8s
