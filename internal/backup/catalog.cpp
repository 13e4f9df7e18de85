/*
 * Decodes restic's `snapshots --json` and `forget --json` output, then uses that listing to fetch
 * one snapshot, check that it is a store's physical base, list the log ships that match a base's
 * tags and pick the chain to replay. snapshotList runs restic and passes its text to decodeLine,
 * which decodes the first JSON-looking line through the from_json readers. snapshotInfo, baseFor
 * and walShips all go through snapshotList, while walChain only sorts and slices a list it is
 * given.
 */
#include "internal/backup/catalog.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "internal/backup/restic.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::backup {

namespace {

using jsonrec::DecodeError;
using nlohmann::json;

const jsonrec::Style kStyle{};

// The zone offset of an RFC 3339 time in seconds east of UTC.
std::optional<int> zoneOffset(std::string_view text) {
  // Only the last six characters are read, as +HH:MM or -HH:MM. "+02:00" gives 2*3600 = 7200 and
  // "-05:30" gives -19800. A trailing Z or z gives 0, and anything else gives no value.
  if (text.empty()) return std::nullopt;
  if (text.back() == 'Z' || text.back() == 'z') return 0;
  if (text.size() < 6) return std::nullopt;
  std::string_view z = text.substr(text.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(z[1]) || !digit(z[2]) || !digit(z[4]) || !digit(z[5])) return std::nullopt;
  const int secs = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600 + ((z[4] - '0') * 10 + (z[5] - '0')) * 60;
  return z[0] == '-' ? -secs : secs;
}

}  // namespace

void from_json(const json& j, resticSummary& s) {
  jsonrec::Get(j, "total_bytes_processed", s.TotalBytesProcessed, kStyle);
  // Runs after the integer read, so a non-integer, or a value that does not fit int64, fails
  // inside jsonrec::Get with that read's own message.
  if (s.TotalBytesProcessed < 0 || s.TotalBytesProcessed > kMaxProcessedBytes) {
    throw DecodeError(fmt::format("{} is not a byte count from 0 to {}", s.TotalBytesProcessed, kMaxProcessedBytes))
        .Under(DecodeError::Step::Field, "total_bytes_processed");
  }
}

void from_json(const json& j, resticSnapshot& s) {
  jsonrec::Get(j, "id", s.ID, kStyle);
  jsonrec::Get(j, "short_id", s.ShortID, kStyle);
  std::string when;
  jsonrec::Get(j, "time", when, kStyle);
  // An empty time leaves Time and ZoneOffset at their defaults; otherwise both the instant and the
  // printed offset must parse.
  if (!when.empty()) {
    auto t = ParseRFC3339(when);
    auto zone = zoneOffset(when);
    if (!t || !zone) {
      throw DecodeError(fmt::format("cannot parse {} as a time", Quote(when))).Under(DecodeError::Step::Field, "time");
    }
    s.Time = *t;
    s.ZoneOffset = *zone;
  }
  jsonrec::Get(j, "tags", s.Tags, kStyle);
  jsonrec::Get(j, "paths", s.Paths, kStyle);
  jsonrec::Get(j, "summary", s.Summary, kStyle);
}

void from_json(const json& j, forgetGroup& g) {
  jsonrec::Get(j, "keep", g.Keep, kStyle);
  jsonrec::Get(j, "remove", g.Remove, kStyle);
}

namespace {

template <class T>
Status decodeLine(std::string_view output, std::vector<T>& target) {
  for (const std::string& raw : Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    // Skips restic's other lines, such as warnings and lock messages; trimming first lets
    // space-padded JSON still match.
    if (!line.starts_with("[") && !line.starts_with("{") && line != "null") continue;
    // Only the first candidate line is tried: its success or failure is the result, and later
    // lines are never read.
    try {
      json j = jsonrec::Parse<json>(line);
      std::vector<T> v;
      jsonrec::Read(j, v, kStyle);
      // Decoding into a local vector leaves target unchanged on every failure; a "null" line
      // replaces it with an empty list.
      target = std::move(v);
      return {};
    } catch (const DecodeError& e) {
      return Fail(e.what());
    } catch (const json::exception& e) {
      return Fail(jsonrec::ErrorText(e));
    }
  }
  return Fail("no JSON in restic output: " + toolbox::quoteToolOutput(output));
}

}  // namespace

std::int64_t ScratchBytes(std::int64_t processed, std::int64_t copies, std::int64_t fifths, std::int64_t fixed) {
  // A negative count is read as 0, leaving just fixed. Example: 10 GiB, copies 2, fifths 1 and
  // fixed 2 GiB gives 20 + 2 + 2 = 24 GiB. The fifth is taken before multiplying, so a remainder
  // below 5 bytes is dropped.
  const std::int64_t b = std::max<std::int64_t>(processed, 0);
  std::int64_t whole = 0;
  std::int64_t part = 0;
  std::int64_t out = 0;
  // If any of the four steps overflows int64, the result is the largest int64 rather than a
  // wrapped value.
  if (__builtin_mul_overflow(b, copies, &whole) || __builtin_mul_overflow(b / 5, fifths, &part) ||
      __builtin_add_overflow(whole, part, &out) || __builtin_add_overflow(out, fixed, &out)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

bool byTime(const resticSnapshot& a, const resticSnapshot& b) {
  // Ties on time fall back to ShortID, so the order does not depend on the input; full ties keep
  // input order under walChain's stable_sort.
  if (a.Time != b.Time) return a.Time < b.Time;
  return a.ShortID < b.ShortID;
}

bool resticSnapshot::HasTag(std::string_view tag) const {
  return std::find(Tags.begin(), Tags.end(), tag) != Tags.end();
}

Status decodeJSONLine(std::string_view output, std::vector<resticSnapshot>& target) {
  return decodeLine(output, target);
}

Status decodeJSONLine(std::string_view output, std::vector<forgetGroup>& target) { return decodeLine(output, target); }

Result<std::vector<resticSnapshot>> Restic::snapshotList(const Context& ctx,
                                                         const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"snapshots", "--json"};
  all.insert(all.end(), args.begin(), args.end());
  toolbox::TextResult res = execFlags(ctx, {}, {}, all);
  if (!res.ok()) return Fail(res.status.error());
  std::vector<resticSnapshot> list;
  TAVRIN_TRY(decodeJSONLine(res.text, list));
  return list;
}

Result<resticSnapshot> Restic::snapshotInfo(const Context& ctx, const std::string& id) const {
  // The id is validated before restic runs. An unknown id (empty list) and a listing of several
  // snapshots both fail as "not found".
  TAVRIN_TRY(checkSnapshotID(id));
  TAVRIN_ASSIGN(std::vector<resticSnapshot> list, snapshotList(ctx, {id}));
  if (list.size() != 1) return Fail(fmt::format("snapshot {} not found", id));
  return std::move(list.front());
}

Result<bool> IsBaseSnapshot(const Context& ctx, const std::string& id, const Restic& r) {
  TAVRIN_ASSIGN(resticSnapshot s, r.snapshotInfo(ctx, id));
  return s.HasTag("base");
}

Result<resticSnapshot> Restic::baseFor(const Context& ctx, const std::string& id, const std::string& store) const {
  // Needs both the "base" tag and "store-<store>". A failed lookup keeps its cause, prefixed with
  // "read base <id>".
  TAVRIN_TRY(checkStoreName(store));
  auto info = snapshotInfo(ctx, id);
  if (!info) return FailWrap(info.error(), fmt::format("read base {}", id));
  if (info->HasTag("base") && info->HasTag("store-" + store)) return std::move(*info);
  return Fail(fmt::format("snapshot {} is not a physical base of store {}", id, Quote(store)));
}

Result<std::vector<resticSnapshot>> Restic::walShips(const Context& ctx, const std::string& pairing,
                                                     const std::string& store, const resticSnapshot& base) const {
  TAVRIN_TRY(checkPairingID(pairing));
  TAVRIN_TRY(checkStoreName(store));
  // Comma-separated tags in one restic --tag option must all be present, so only wal ships of this
  // pairing and this store match.
  std::string filter = "wal,pairing-" + pairing + ",store-" + store;
  // Only the first tag starting with "epoch-" counts. A bare "epoch-" adds nothing yet still ends
  // the search; with no epoch tag at all, ships of every epoch are listed.
  for (const std::string& tag : base.Tags) {
    if (!tag.starts_with("epoch-")) continue;
    if (tag.size() > 6) filter += "," + tag;
    break;
  }
  auto list = snapshotList(ctx, {"--tag", filter});
  if (!list) return FailWrap(list.error(), "list shipped WAL");
  return list;
}

std::vector<resticSnapshot> walChain(const std::vector<resticSnapshot>& ships, TimePoint baseTime,
                                     std::string_view startAfter, std::optional<TimePoint> end) {
  std::vector<resticSnapshot> sorted = ships;
  std::stable_sort(sorted.begin(), sorted.end(), byTime);

  std::optional<size_t> start;
  // A startAfter found by short or full id starts right after that ship; after the last ship,
  // start equals the size and the result is empty.
  if (!startAfter.empty()) {
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i].ShortID == startAfter || sorted[i].ID == startAfter) {
        start = i + 1;
        break;
      }
    }
  }
  // Otherwise start at the newest ship strictly older than baseTime, or at 0 when none is older.
  // Example: ships at 10:00, 10:05 and 10:10 with a base at 10:07 give start 1.
  if (!start) {
    start = 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i].Time < baseTime) start = i;
    }
  }

  // The end keeps the first ship at or after it. With the ships above, an end at 10:06 gives stop
  // 3 and an end at 10:05 gives stop 2; if no ship reaches the end, all are kept.
  size_t stop = sorted.size();
  if (end) {
    for (size_t i = *start; i < sorted.size(); ++i) {
      if (!(sorted[i].Time < *end)) {
        stop = i + 1;
        break;
      }
    }
  }
  if (*start >= stop) return {};
  return std::vector<resticSnapshot>(sorted.begin() + static_cast<std::ptrdiff_t>(*start),
                                     sorted.begin() + static_cast<std::ptrdiff_t>(stop));
}

}  // namespace tavrin::backup
