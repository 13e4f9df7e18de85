/*
 * Defines the JSON forms of status reports, probe reports and per-link markers through jsonrec
 * field tables, plus the hash that records what spec and credential a link was applied with.
 * Markers are stored one file per link, named after the link id, under a directory. checkLinkID
 * guards every marker path before it is built. Writes are atomic with owner-only modes, and reads
 * are capped at 1 MiB and do not follow links. Any marker that cannot be read or decoded is
 * treated as absent.
 */
#include "internal/link/report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/revision/json.h"
#include "internal/transport/client.h"

namespace tavrin::link {

namespace {

using J = nlohmann::ordered_json;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The last probe: none is the zero time, written and read as such.
struct ProbeTime {
  // Empty text, or any text starting with year 1 midnight, leaves out unset. An unparsable time
  // throws DecodeError; decodeMarker catches it, so one bad timestamp discards the whole marker.
  static void Read(const J& j, std::optional<TimePoint>& out, const jsonrec::Style& s) {
    std::string text;
    jsonrec::Read(j, text, s);
    if (text.empty() || text.starts_with("0001-01-01T00:00:00")) return;
    auto t = ParseRFC3339(text);
    if (!t) throw jsonrec::DecodeError(t.error().Text(), s.where);
    out = *t;
  }
  static void Put(J& j, const char* key, const std::optional<TimePoint>& t) {
    j[key] = t ? FormatRFC3339Nano(*t) : std::string(kZeroTime);
  }
};

using jsonrec::Key;
using jsonrec::OmitEmpty;

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kProbeReport{
    Key("ok", &ProbeReport::OK),
    OmitEmpty("message", &ProbeReport::Message),
};

constexpr jsonrec::Fields kStatusReport{
    Key("role", &StatusReport::Role),
    Key("state", &StatusReport::State),
    Key("generation", &StatusReport::Generation),
    OmitEmpty("message", &StatusReport::Message),
    OmitEmpty("exports", &StatusReport::Exports),
    OmitEmpty("probe", &StatusReport::Probe),
};

// appliedHash, state, reported and lastProbeAt are always written, even when empty or false, while
// exports and message are dropped when empty.
constexpr jsonrec::Fields kMarker{
    Key("linkId", &detail::marker::LinkID),
    Key("generation", &detail::marker::Generation),
    Key("appliedHash", &detail::marker::AppliedHash),
    Key("state", &detail::marker::State),
    OmitEmpty("exports", &detail::marker::Exports),
    OmitEmpty("message", &detail::marker::Message),
    Key("reported", &detail::marker::Reported),
    Key("lastProbeAt", &detail::marker::LastProbeAt, ProbeTime{}),
};
// clang-format on

// Texts written the way the web-safe JSON encoders write them: "<", ">" and
// "&" and the two Unicode line separators escaped. They only ever stand
// inside strings, so the whole text can be rewritten.
std::string escapeHTMLSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The parameter values with the keys of every nested object in ascending
// byte order, as the record's own tables are.
void sortNestedParams(J& link) {
  // Only values under "params" are touched, and scalars are skipped. Parsing into nlohmann::json,
  // whose objects keep keys sorted, and back into ordered_json reorders nested keys: {"b":1,"a":2}
  // becomes {"a":2,"b":1}. The order of the params keys themselves is kept.
  auto it = link.find("params");
  if (it == link.end()) return;
  for (auto& [key, value] : it->items()) {
    if (!value.is_structured()) continue;
    nlohmann::json sorted = nlohmann::json::parse(value.dump(-1, ' ', false, J::error_handler_t::replace));
    value = J::parse(sorted.dump(-1, ' ', false, J::error_handler_t::replace));
  }
}

// Compact output; the replace handler substitutes invalid UTF-8 instead of throwing.
std::string dumpJSON(const J& j) { return j.dump(-1, ' ', false, J::error_handler_t::replace); }

}  // namespace

// The records' JSON form, found through their namespace.
void to_json(J& j, const ProbeReport& v) { jsonrec::WriteFields<kProbeReport>(j, v); }
void from_json(const J& j, ProbeReport& v) { jsonrec::ReadFields<kProbeReport>(j, v, jsonrec::Style{}); }

std::string MarshalStatusReport(const StatusReport& r) {
  J j;
  jsonrec::WriteFields<kStatusReport>(j, r);
  return dumpJSON(j);
}

// A non-object is rejected, and any exception from parsing or field decoding becomes a wrapped
// error rather than escaping.
Result<StatusReport> ParseStatusReport(std::string_view text) {
  try {
    J j = jsonrec::Parse<J>(text);
    if (!j.is_object()) return Fail("link status report is not a JSON object");
    StatusReport r;
    jsonrec::ReadFields<kStatusReport>(j, r, jsonrec::Style{});
    return r;
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(jsonrec::ErrorText(e)), "decode link status report"));
  }
}

Status ClientReporter::PostLinkStatus(const Context& ctx, const std::string& linkID, const StatusReport& report) {
  return client_.PostLinkStatus(ctx, linkID, MarshalStatusReport(report));
}

// The NUL separator keeps ("ab","c") and ("a","bc") distinct. Only the credential's SHA-256 goes
// into the document, so a password change alters the hash without the password appearing in it.
// Any exception yields an empty string.
std::string SpecHash(const std::string& user, const std::string& password, const revision::Link& link) {
  std::string cred = user;
  cred.push_back('\0');
  cred += password;
  try {
    J linkJSON;
    revision::to_json(linkJSON, link);
    sortNestedParams(linkJSON);
    J doc = J::object();
    doc["link"] = std::move(linkJSON);
    doc["credential"] = crypto::Sha256Hex(cred);
    // The hash covers the escaped, key-ordered text, so any change to escaping or ordering changes
    // every stored hash.
    return crypto::Sha256Hex(escapeHTMLSafe(doc.dump(-1, ' ', false, J::error_handler_t::replace)));
  } catch (const std::exception&) {
    return {};
  }
}

namespace detail {

std::string encodeMarker(const marker& m) {
  J j;
  jsonrec::WriteFields<kMarker>(j, m);
  return dumpJSON(j);
}

// Any non-object or decoding error reads as no marker.
std::optional<marker> decodeMarker(std::string_view text) {
  try {
    J j = jsonrec::Parse<J>(text);
    if (!j.is_object()) return std::nullopt;
    marker m;
    jsonrec::ReadFields<kMarker>(j, m, jsonrec::Style{});
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status checkLinkID(std::string_view id) {
  bool control = false;
  // Every byte is scanned; bytes below 0x20 and DEL are rejected.
  for (char c : id) control = control || static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
  if (!fs::IsSinglePathElement(id) || control) {
    return Fail(fmt::format("invalid link id {}: it must be a single path element", Quote(id)));
  }
  return {};
}

std::string markerPath(const std::string& dir, const std::string& linkID) { return fs::Join(dir, linkID + ".json"); }

// An invalid id, a missing or unreadable file, or an undecodable marker all give nullopt, with no
// way for the caller to tell them apart.
std::optional<marker> readMarker(const std::string& dir, const std::string& linkID) {
  if (!checkLinkID(linkID)) return std::nullopt;
  auto text = fs::ReadFileNoFollow(markerPath(dir, linkID), size_t{1} << 20);
  if (!text) return std::nullopt;
  return decodeMarker(*text);
}

// The id is checked before any directory is created. The directory is made 0700 and the file
// replaced atomically with mode 0600.
Status writeMarker(const std::string& dir, const marker& m) {
  TAVRIN_TRY(checkLinkID(m.LinkID));
  TAVRIN_TRY(fs::MkdirAll(dir, 0700));
  return fs::WriteFileAtomic(markerPath(dir, m.LinkID), encodeMarker(m), 0600);
}

Status removeMarker(const std::string& dir, const std::string& linkID) {
  TAVRIN_TRY(checkLinkID(linkID));
  auto st = fs::Remove(markerPath(dir, linkID));
  // A file that does not exist counts as removed, so removing twice succeeds.
  if (!st && !Is(st.error(), ErrNotExist)) return st;
  return {};
}

}  // namespace detail

}  // namespace tavrin::link
