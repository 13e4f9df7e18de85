#include "internal/engine/k8s/hba.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/engine/k8s/decode.h"
#include "internal/engine/k8s/hold.h"
#include "internal/engine/k8s/options.h"
#include "internal/engine/k8s/parts.h"

namespace tavrin::k8s {

namespace {

using ojson = nlohmann::ordered_json;

// A record is a few short texts; anything larger is not one.
constexpr size_t kMaxRecordBytes = 1 << 20;

ojson encodeChange(const hbaChange& c) {
  return {{"md5", c.MD5}, {"size", c.Size}, {"afterMd5", c.AfterMD5}, {"at", c.At}};
}

std::optional<hbaChange> decodeChange(const nlohmann::json& doc, const char* key) {
  std::optional<hbaChange> out;
  detail::underObject(doc, key, [&](const nlohmann::json& j) {
    hbaChange& c = out.emplace();
    detail::field(j, "md5", c.MD5);
    detail::field(j, "size", c.Size);
    detail::field(j, "afterMd5", c.AfterMD5);
    detail::field(j, "at", c.At);
  });
  return out;
}

// dr/hba/<installation>-<store>.json: both parts are object names, so the
// file is one plain name of that directory.
std::string hbaRel(const revision::Revision& rev, std::string_view store) {
  return fmt::format("dr/hba/{}-{}.json", InstallationName(rev), dnsName(store));
}

}  // namespace

std::string encodeHbaRecord(const hbaRecord& r) {
  ojson doc = {{"installation", r.Installation},
               {"store", r.Store},
               {"pairingId", r.PairingID},
               {"marker", r.Marker},
               {"file", r.File}};
  if (r.Added) doc["added"] = encodeChange(*r.Added);
  if (r.Removed) doc["removed"] = encodeChange(*r.Removed);
  // The file path and marker come from the database server: text that is
  // not UTF-8 is written replaced rather than lost.
  return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
}

Result<hbaRecord> decodeHbaRecord(std::string_view text) {
  hbaRecord r;
  try {
    const nlohmann::json doc = jsonrec::Parse(text);
    detail::requireObject(doc);
    detail::field(doc, "installation", r.Installation);
    detail::field(doc, "store", r.Store);
    detail::field(doc, "pairingId", r.PairingID);
    detail::field(doc, "marker", r.Marker);
    detail::field(doc, "file", r.File);
    r.Added = decodeChange(doc, "added");
    r.Removed = decodeChange(doc, "removed");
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
