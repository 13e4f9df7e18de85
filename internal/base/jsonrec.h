// Strict reading and "omit when empty" writing of records with nlohmann/json.
//
// Header-only and it includes <nlohmann/json.hpp>: include it only from .cpp
// files that already use nlohmann/json, never from a public header (tavrin_base
// itself does not link nlohmann).
//
// Reading: a missing key and null leave a field as it is; a value of the wrong
// JSON type throws DecodeError, whose text names where the value sits
// ("stores[1].access: expected object, got string") and whose wording the
// caller's Style chooses. Records take part through their from_json, found by
// argument-dependent lookup; Read checks that their value is an object first.
//
// Records: one table of fields per record (Fields) reads it, writes it and
// lists the keys it knows; the record's from_json and to_json hand it over.
//
// Parsing: every JSON text that comes from outside the process (platform
// answers, signed documents, manifests, state files, tool output) goes through
// Parse or TryParse, which refuse nesting deeper than kMaxDepth before the
// library builds anything.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tavrin::jsonrec {

// ---- Parsing text from outside ----

// The deepest nesting of arrays and objects a text may have; far more than
// any record of the system needs. The library's copy, comparison and dump
// recurse once per level (and an ordered_json copies its earlier members
// while an object grows, during the parse itself), so an unbounded depth is
// a stack overflow that the sender chooses.
inline constexpr size_t kMaxDepth = 256;

// What Parse says of a text nested deeper.
inline constexpr std::string_view kTooDeepText = "JSON nested deeper than 256 levels";
static_assert(kMaxDepth == 256, "kTooDeepText names the limit");

namespace detail {

// The offset of the bracket that opens a level beyond `limit`, or npos. One
// pass, no recursion. Brackets inside strings do not count; in valid JSON the
// others are exactly the structure, so a text that parses after this check
// nests at most `limit` deep.
inline size_t tooDeepAt(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace detail

// The value of a JSON text. Bad syntax throws the library's parse_error, and
// so does nesting deeper than kMaxDepth ("parse error at byte N: JSON nested
// deeper than 256 levels"), so callers catch one kind of failure. The
// library's syntax messages quote the bytes they stopped at: a caller parsing
// secrets reports only the error's byte.
template <class J = nlohmann::json>
J Parse(std::string_view text);

// Only the depth check of Parse, throwing the same error: for a caller that
// must read the text some other way (the first value of a stream, say).
inline void CheckDepth(std::string_view text) {
  if (const size_t at = detail::tooDeepAt(text, kMaxDepth); at != std::string_view::npos) {
    throw nlohmann::json::parse_error::create(101, at + 1, std::string(kTooDeepText), nullptr);
  }
}

template <class J>
J Parse(std::string_view text) {
  CheckDepth(text);
  return J::parse(text);
}

// Parse without exceptions: the error's text is the library's message
// without its prefix (see ErrorText).
template <class J = nlohmann::json>
[[nodiscard]] Result<J> TryParse(std::string_view text);

// Where a failure is said to be.
enum class Placement {
  Path,  // "links[2].generation: <detail>"
  Key,   // "cannot decode \"generation\": <detail>" (the innermost key only)
};

// How a value of the wrong type is described.
enum class Mismatch {
  ExpectedGot,     // "expected integer, got string"
  CannotDecodeAs,  // "cannot decode string as integer"
};

// How an integer beyond int64 is described.
enum class Overflow {
  OutOfRange,  // "integer out of range"
  Overflows,   // "18446744073709551615 overflows a 64-bit integer"
};

struct Style {
  Placement where = Placement::Path;
  Mismatch mismatch = Mismatch::ExpectedGot;
  Overflow overflow = Overflow::OutOfRange;
};

// A decoding failure and where it happened. Each level that a failure passes
// on its way out adds its step through Under.
class DecodeError : public std::invalid_argument {
 public:
  enum class Step {
    Field,  // a record's key
    Entry,  // a key of a map
    Index,  // an array position, written "[i]"
  };

  explicit DecodeError(std::string detail, Placement where = Placement::Path)
      : DecodeError(std::move(detail), where, "", "") {}

  // The same failure one level further out.
  DecodeError Under(Step kind, std::string_view step) const {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about the
    // library's own copy in `"[" + std::string(step) + "]"`.
    std::string p;
    p.reserve(step.size() + 2 + path_.size() + 1);
    if (kind == Step::Index) p += '[';
    p.append(step);
    if (kind == Step::Index) p += ']';
    if (!path_.empty()) {
      if (path_.front() != '[') p += '.';
      p += path_;
    }
    // Keys are met innermost first, and the innermost is the one named.
    std::string key = key_.empty() && kind == Step::Field ? std::string(step) : key_;
    return DecodeError(detail_, where_, std::move(p), std::move(key));
  }

  // Where the value sits ("links[2].generation"; empty for the top) and what
  // is wrong with it ("expected integer, got string"), whatever the
  // placement: for a record whose own messages are worded otherwise.
  const std::string& Path() const { return path_; }
  const std::string& Detail() const { return detail_; }

 private:
  DecodeError(std::string detail, Placement where, std::string path, std::string key)
      : std::invalid_argument(render(detail, where, path, key)),
        detail_(std::move(detail)),
        where_(where),
        path_(std::move(path)),
        key_(std::move(key)) {}

  static std::string render(const std::string& detail, Placement where, const std::string& path,
                            const std::string& key) {
    if (where == Placement::Key) return key.empty() ? detail : "cannot decode \"" + key + "\": " + detail;
    return path.empty() ? detail : path + ": " + detail;
  }

  std::string detail_;
  Placement where_;
  std::string path_;
  std::string key_;
};

// Runs fn; a DecodeError out of it gains the step.
template <class F>
void Descend(DecodeError::Step kind, std::string_view step, F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const DecodeError& e) {
    throw e.Under(kind, step);
  }
}

template <class J>
[[noreturn]] void WrongType(const J& j, std::string_view want, const Style& s) {
  std::string got = j.type_name();
  if (s.mismatch == Mismatch::CannotDecodeAs) {
    throw DecodeError("cannot decode " + got + " as " + std::string(want), s.where);
  }
  throw DecodeError("expected " + std::string(want) + ", got " + got, s.where);
}

// Records whose from_json takes any JSON value, null included (a holder of raw
// JSON text, say), rather than an object. Specialise to true for such a type.
template <class T>
inline constexpr bool kTakesAnyValue = false;

// ---- Read: one value into a field ----

template <class J>
void Read(const J& j, std::string& out, const Style& s) {
  if (j.is_null()) return;
  if (!j.is_string()) WrongType(j, "string", s);
  out = j.template get<std::string>();
}

template <class J>
void Read(const J& j, bool& out, const Style& s) {
  if (j.is_null()) return;
  if (!j.is_boolean()) WrongType(j, "boolean", s);
  out = j.template get<bool>();
}

template <class J>
void Read(const J& j, std::int64_t& out, const Style& s) {
  if (j.is_null()) return;
  if (!j.is_number_integer()) WrongType(j, "integer", s);
  if (j.is_number_unsigned() &&
      j.template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (s.overflow == Overflow::Overflows) throw DecodeError(j.dump() + " overflows a 64-bit integer", s.where);
    throw DecodeError("integer out of range", s.where);
  }
  out = j.template get<std::int64_t>();
}

template <class J>
void Read(const J& j, double& out, const Style& s) {
  if (j.is_null()) return;
  if (!j.is_number()) WrongType(j, "number", s);
  out = j.template get<double>();
}

// An RFC 3339 time text (with "Z" or an offset, with or without a fraction).
template <class J>
void Read(const J& j, TimePoint& out, const Style& s) {
  if (j.is_null()) return;
  if (!j.is_string()) WrongType(j, "RFC 3339 time", s);
  auto t = ParseRFC3339(j.template get<std::string>());
  if (!t) throw DecodeError(t.error().Text(), s.where);
  out = *t;
}

template <class J, class T>
void Read(const J& j, std::optional<T>& out, const Style& s);
template <class J, class T>
void Read(const J& j, std::vector<T>& out, const Style& s);
template <class J, class T>
void Read(const J& j, std::map<std::string, T>& out, const Style& s);

// A record, through its from_json.
template <class J, class T>
  requires std::is_class_v<T> && requires(const J& j, T& v) { from_json(j, v); }
void Read(const J& j, T& out, const Style& s) {
  if constexpr (kTakesAnyValue<T>) {
    from_json(j, out);
  } else {
    if (j.is_null()) return;
    if (!j.is_object()) WrongType(j, "object", s);
    from_json(j, out);
  }
}

template <class J, class T>
void Read(const J& j, std::optional<T>& out, const Style& s) {
  if (j.is_null()) return;
  T v{};
  Read(j, v, s);
  out = std::move(v);
}

// A null element reads as the element type's empty value.
template <class J, class T>
void Read(const J& j, std::vector<T>& out, const Style& s) {
  if (j.is_null()) return;
  if (!j.is_array()) WrongType(j, "array", s);
  std::vector<T> v;
  v.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    try {
      Read(j[i], v.emplace_back(), s);
    } catch (const DecodeError& e) {
      throw e.Under(DecodeError::Step::Index, std::to_string(i));
    }
  }
  out = std::move(v);
}

template <class J, class T>
void Read(const J& j, std::map<std::string, T>& out, const Style& s) {
  if (j.is_null()) return;
  if (!j.is_object()) WrongType(j, "object", s);
  std::map<std::string, T> m;
  for (const auto& [k, v] : j.items()) {
    Descend(DecodeError::Step::Entry, k, [&] { Read(v, m[k], s); });
  }
  out = std::move(m);
}

// The value under key, when the key is there.
template <class J, class T>
void Get(const J& j, const char* key, T& out, const Style& s) {
  auto it = j.find(key);
  if (it == j.end()) return;
  Descend(DecodeError::Step::Field, key, [&] { Read(*it, out, s); });
}

// For documents that must not carry keys their record does not list. The
// first unknown key in the object's own order is named.
template <class J>
void RejectUnknownKeys(const J& j, std::span<const std::string_view> known, const Style& s) {
  for (const auto& [k, v] : j.items()) {
    bool listed = false;
    for (std::string_view name : known) listed = listed || name == k;
    if (!listed) throw DecodeError("unknown field " + Quote(k), s.where);
  }
}

template <class J>
void RejectUnknownKeys(const J& j, std::initializer_list<std::string_view> known, const Style& s) {
  RejectUnknownKeys(j, std::span<const std::string_view>(known.begin(), known.size()), s);
}

// The value under key with the library's own conversion and errors, when the
// key is there and not null. An optional receives the converted content.
template <class J, class T>
void Take(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (requires { out.has_value(); }) {
    out = it->template get<typename T::value_type>();
  } else {
    it->get_to(out);
  }
}

// An exception's message without the library's "[json.exception...] " prefix.
inline std::string ErrorText(const std::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    if (auto end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

// Whether a parse error is Parse's refusal of a text nested too deep. Its
// message quotes nothing of the text, unlike the library's syntax errors.
inline bool IsTooDeep(const nlohmann::json::parse_error& e) {
  return std::string_view(e.what()).ends_with(kTooDeepText);
}

template <class J>
Result<J> TryParse(std::string_view text) {
  try {
    return Parse<J>(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ErrorText(e));
  }
}

// ---- Writing ----

// Empty text and containers, false, zero and an absent optional.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

// A value's own JSON form: Read on the way in; on the way out the value, an
// optional's content, or null for an absent optional. The codec of a field
// table's entry unless it names another (see Field tables below).
struct AsIs {
  template <class J, class M>
  static void Read(const J& j, M& out, const Style& s) {
    jsonrec::Read(j, out, s);
  }
  template <class J, class M>
  static void Put(J& j, const char* key, const M& v) {
    if constexpr (requires { v.has_value(); }) {
      if (v.has_value()) {
        j[key] = *v;
      } else {
        j[key] = nullptr;
      }
    } else {
      j[key] = v;
    }
  }
};

// Writes the value (an optional's content) unless it is empty.
template <class J, class T>
void PutNonEmpty(J& j, const char* key, const T& v) {
  if (!IsEmpty(v)) AsIs::Put(j, key, v);
}

// ---- Field tables ----
//
// A record's JSON form as one table: each entry names a key, the member it
// maps to, when writing leaves the key out, and, for the few values whose JSON
// form is not their member's own, a codec. The one table reads the record,
// writes it (keys in table order) and lists its known keys, so that a key is
// spelled once and the three cannot drift apart.
//
// A codec is a small value with
//   void Read(const J& value, M& out, const Style& s) const;  // null included
//   void Put(J& j, const char* key, const M& v) const;

template <class R, class M, class Codec>
struct Field {
  const char* key;
  M R::* member;
  bool (*omit)(const M&);  // null: always written
  Codec codec;
  bool R::* given = nullptr;
  bool hasGiven = false;

  // The same entry that also sets flag when the document gives the key a
  // value other than null (telling an empty list from a missing one).
  constexpr Field Given(bool R::* flag) const {
    Field f = *this;
    f.given = flag;
    f.hasGiven = true;
    return f;
  }
};

// A key that is always written.
template <class R, class M, class Codec = AsIs>
constexpr Field<R, M, Codec> Key(const char* key, M R::* member, Codec codec = {}) {
  return {key, member, nullptr, codec};
}

// A key left out when its value is empty (IsEmpty).
template <class R, class M, class Codec = AsIs>
constexpr Field<R, M, Codec> OmitEmpty(const char* key, M R::* member, Codec codec = {}) {
  return {key, member, &IsEmpty<M>, codec};
}

// A key left out when omit says so.
template <class R, class M>
constexpr Field<R, M, AsIs> OmitWhen(const char* key, M R::* member, bool (*omit)(const std::type_identity_t<M>&)) {
  return {key, member, omit, AsIs{}};
}

// A record's table, built where it is declared:
//   constexpr jsonrec::Fields kRouteStatus{
//       jsonrec::Key("host", &RouteStatus::Host),
//       jsonrec::OmitEmpty("reason", &RouteStatus::Reason),
//   };
//   void to_json(Json& j, const RouteStatus& v) { jsonrec::WriteFields<kRouteStatus>(j, v); }
// A key listed twice does not compile.
template <class... F>
struct Fields {
  std::tuple<F...> list;

  consteval Fields(F... fields) : list(fields...) {
    const std::array<std::string_view, sizeof...(F)> keys{fields.key...};
    for (size_t i = 0; i < keys.size(); ++i) {
      for (size_t k = i + 1; k < keys.size(); ++k) {
        if (keys[i] == keys[k]) throw std::logic_error("a key is listed twice in a field table");
      }
    }
  }

  constexpr std::array<std::string_view, sizeof...(F)> Keys() const {
    return std::apply([](const F&... f) { return std::array<std::string_view, sizeof...(F)>{f.key...}; }, list);
  }
};

// The functions below take the table as a template argument, so that each
// entry's key and member are constants where the record's code uses them:
// the code comes out as small as one written out by hand.

namespace detail {

// One entry's work, shared by every entry of the same value type and codec.
template <class J, class M, class Codec>
void readField(const J& j, const char* key, M& out, bool* given, const Codec& codec, const Style& s) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (given != nullptr && !it->is_null()) *given = true;
  try {
    codec.Read(*it, out, s);
  } catch (const DecodeError& e) {
    throw e.Under(DecodeError::Step::Field, key);
  }
}

template <class J, class M, class Codec>
void writeField(J& j, const char* key, const M& v, bool (*omit)(const M&), const Codec& codec) {
  if (omit == nullptr || !omit(v)) codec.Put(j, key, v);
}

template <const auto& Table, size_t I>
inline constexpr auto fieldAt = std::get<I>(Table.list);

template <const auto& Table>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(Table.list)>;

}  // namespace detail

// Reads every key of the table that j holds; the others leave their members
// as they are. A failure names the key it happened under.
template <const auto& Table, class J, class R>
void ReadFields(const J& j, R& out, const Style& s) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (detail::readField(j, detail::fieldAt<Table, I>.key, out.*detail::fieldAt<Table, I>.member,
                       detail::fieldAt<Table, I>.hasGiven ? &(out.*detail::fieldAt<Table, I>.given) : nullptr,
                       detail::fieldAt<Table, I>.codec, s),
     ...);
  }(std::make_index_sequence<detail::kFieldCount<Table>>());
}

// A fresh record from the table's keys with the library's own conversion
// (Take); codecs are not consulted.
template <const auto& Table, class J, class R>
void TakeFields(const J& j, R& out) {
  out = R{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    (Take(j, detail::fieldAt<Table, I>.key, out.*detail::fieldAt<Table, I>.member), ...);
  }(std::make_index_sequence<detail::kFieldCount<Table>>());
}

// j becomes an object with the table's keys in order, less those left out.
template <const auto& Table, class J, class R>
void WriteFields(J& j, const R& v) {
  j = J::object();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (detail::writeField(j, detail::fieldAt<Table, I>.key, v.*detail::fieldAt<Table, I>.member,
                        detail::fieldAt<Table, I>.omit, detail::fieldAt<Table, I>.codec),
     ...);
  }(std::make_index_sequence<detail::kFieldCount<Table>>());
}

}  // namespace tavrin::jsonrec
