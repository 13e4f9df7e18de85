#include "internal/engine/k8s/hba.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/engine/k8s/hold.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {

namespace {

using ojson = nlohmann::ordered_json;

// A record is a few short texts; anything larger is not one.
constexpr size_t kMaxRecordBytes = 1 << 20;

constexpr jsonrec::Style kStyle{};

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kHbaChange{
    jsonrec::Key("md5", &hbaChange::MD5),
    jsonrec::Key("size", &hbaChange::Size),
    jsonrec::Key("afterMd5", &hbaChange::AfterMD5),
    jsonrec::Key("at", &hbaChange::At),
};

// The added and removed changes only once they happened.
constexpr jsonrec::Fields kHbaRecord{
    jsonrec::Key("installation", &hbaRecord::Installation),
    jsonrec::Key("store", &hbaRecord::Store),
    jsonrec::Key("pairingId", &hbaRecord::PairingID),
    jsonrec::Key("marker", &hbaRecord::Marker),
    jsonrec::Key("file", &hbaRecord::File),
    jsonrec::OmitEmpty("added", &hbaRecord::Added),
    jsonrec::OmitEmpty("removed", &hbaRecord::Removed),
};
// clang-format on

// dr/hba/<installation>-<store>.json: both parts are object names, so the
// file is one plain name of that directory.
std::string hbaRel(const revision::Revision& rev, std::string_view store) {
  return fmt::format("dr/hba/{}-{}.json", InstallationName(rev), dnsName(store));
}

}  // namespace

void from_json(const nlohmann::json& j, hbaChange& v) { jsonrec::ReadFields<kHbaChange>(j, v, kStyle); }
void to_json(ojson& j, const hbaChange& v) { jsonrec::WriteFields<kHbaChange>(j, v); }

std::string encodeHbaRecord(const hbaRecord& r) {
  ojson doc;
  jsonrec::WriteFields<kHbaRecord>(doc, r);
  // The file path and marker come from the database server: text that is
  // not UTF-8 is written replaced rather than lost.
  return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
}

Result<hbaRecord> decodeHbaRecord(std::string_view text) {
  hbaRecord r;
  try {
    const nlohmann::json doc = jsonrec::Parse(text);
    if (!doc.is_object()) jsonrec::WrongType(doc, "object", kStyle);
    jsonrec::ReadFields<kHbaRecord>(doc, r, kStyle);
  } catch (const std::exception& e) {
    return Fail(jsonrec::ErrorText(e));
  }
  return r;
}

std::string detail::DrPodWork::hbaPath(const revision::Revision& rev, std::string_view store) const {
  return fs::Join(opts_.StateDir, hbaRel(rev, store));
}

Status detail::DrPodWork::RecordHbaEdit(const revision::Revision& rev, const std::string& pairingID,
                                        const HbaEdit& edit) {
  // Never taken for an empty record: the addition it keeps would be lost
  // with the removal written over it.
  static constexpr detail::stateRecord kRecord{.what = "hba edit record",
                                               .consequence = "no edit of the store's pg_hba.conf is recorded"};
  const std::string rel = hbaRel(rev, edit.Store);
  hbaRecord r;
  TAVRIN_TRY(
      detail::readStateRecord(kRecord, opts_.StateDir, rel, kMaxRecordBytes, [&](std::string_view text) -> Status {
        TAVRIN_ASSIGN(r, decodeHbaRecord(text));
        return {};
      }));
  hbaChange change{.MD5 = edit.MD5, .Size = edit.Size, .AfterMD5 = edit.AfterMD5, .At = FormatRFC3339Nano(now()())};
  if (edit.Action == "remove") {
    r.Removed = std::move(change);
  } else {
    r.Added = std::move(change);
    r.Removed.reset();
  }
  r.Installation = InstallationName(rev);
  r.Store = edit.Store;
  r.PairingID = pairingID;
  r.Marker = edit.Marker;
  r.File = edit.File;
  TAVRIN_TRY(fs::MkdirAll(fs::Dir(hbaPath(rev, edit.Store)), 0700));
  return fs::WriteFileAtomicInside(opts_.StateDir, rel, encodeHbaRecord(r), 0600);
}

}  // namespace tavrin::k8s
