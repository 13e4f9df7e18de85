/*
 * Tests the jsonrec helpers. They cover reading JSON into records with a chosen Style and checking
 * each style's error text, null and missing handling, times, PutNonEmpty and Take, and field
 * tables read, written and taken through Fields. They also cover the depth limit that Parse,
 * TryParse and CheckDepth enforce on outside text. The record types read their fields through the
 * global `style` pointer, so each case must set it to the same Style it passes to Read. If it does
 * not, nested from_json calls word their errors with whatever style an earlier case left behind.
 */
#include "internal/base/jsonrec.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <functional>
#include <string_view>

namespace tavrin::jsonrec {
namespace testrec {

using J = nlohmann::ordered_json;

// kPath is the default wording, "path: detail". kCannot phrases a type mismatch as "cannot decode
// X as Y". kKey names only the innermost key, as `cannot decode "key": ...`, and its overflow text
// includes the offending number.
constexpr Style kPath{};
constexpr Style kCannot{.mismatch = Mismatch::CannotDecodeAs};
constexpr Style kKey{.where = Placement::Key, .overflow = Overflow::Overflows};

// A small record tree, read with a chosen style.
struct Inner {
  std::int64_t N = 0;
  std::vector<std::string> Tags;
};
struct Outer {
  std::string Name;
  bool On = false;
  double Ratio = 0;
  std::optional<Inner> Opt;
  std::vector<Inner> List;
  std::map<std::string, std::vector<std::int64_t>> Table;
};

// The style the records below read their fields with; a case sets it, so
// that one record tree shows every style.
const Style* style = &kPath;

// Inner refuses unknown keys before reading any field, and Outer does not. So in these cases an
// extra key fails only inside an Inner, for example at list[0].
void from_json(const J& j, Inner& v) {
  RejectUnknownKeys(j, {"n", "tags"}, *style);
  Get(j, "n", v.N, *style);
  Get(j, "tags", v.Tags, *style);
}

// Every field goes through Get with the shared style, so a wrong type anywhere below is worded by
// the same Style as the top-level Read.
void from_json(const J& j, Outer& v) {
  Get(j, "name", v.Name, *style);
  Get(j, "on", v.On, *style);
  Get(j, "ratio", v.Ratio, *style);
  Get(j, "opt", v.Opt, *style);
  Get(j, "list", v.List, *style);
  Get(j, "table", v.Table, *style);
}

// The error text of reading text as an Outer with s; empty when it reads.
std::string failure(const std::string& text, const Style& s) {
  // This must be set before Read, because the from_json overloads above do not receive s and read
  // it from here instead.
  style = &s;
  Outer o;
  try {
    // Only DecodeError becomes text here; every case text is valid JSON, so J::parse does not
    // throw.
    Read(J::parse(text), o, s);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "";
}

TEST(JsonrecRead, FailuresNameWhereTheValueSits) {
  struct Case {
    std::string text;
    const Style* style;
    std::string want;
  };
  // In path style each array index and map key adds a step. For example, the 7 in
  // {"list":[{},{"tags":["a",7]}]} sits at list[1].tags[1], while Key placement names just "tags".
  const Case cases[] = {
      {R"({"name":5})", &kPath, "name: expected string, got number"},
      {R"({"name":5})", &kCannot, "name: cannot decode number as string"},
      {R"({"name":5})", &kKey, R"(cannot decode "name": expected string, got number)"},
      {R"({"on":"yes"})", &kPath, "on: expected boolean, got string"},
      {R"({"ratio":"1"})", &kPath, "ratio: expected number, got string"},
      {R"({"opt":[]})", &kPath, "opt: expected object, got array"},
      {R"({"opt":{"n":1.5}})", &kPath, "opt.n: expected integer, got number"},
      {R"({"list":{}})", &kPath, "list: expected array, got object"},
      {R"({"list":[{},{"tags":["a",7]}]})", &kPath, "list[1].tags[1]: expected string, got number"},
      {R"({"list":[{},{"tags":["a",7]}]})", &kKey, R"(cannot decode "tags": expected string, got number)"},
      {R"({"list":[3]})", &kKey, R"(cannot decode "list": expected object, got number)"},
      // A map entry is a path step, but Key placement names the field holding the map.
      {R"({"table":{"a b":[1,"2"]}})", &kPath, "table.a b[1]: expected integer, got string"},
      {R"({"table":{"a":[1,"2"]}})", &kKey, R"(cannot decode "table": expected integer, got string)"},
      {R"({"list":[{"n":1,"extra":true}]})", &kPath, R"(list[0]: unknown field "extra")"},
      {R"({"list":[{"n":1,"extra":true}]})", &kKey, R"(cannot decode "list": unknown field "extra")"},
      {R"([])", &kPath, "expected object, got array"},
      {R"("x")", &kCannot, "cannot decode string as object"},
  };
  // The input text is streamed into the failure message so that a failing case can be told apart
  // from the others.
  for (const auto& c : cases) EXPECT_EQ(failure(c.text, *c.style), c.want) << c.text;
}

// what() composes Path and Detail according to the style, but the two parts stay available
// separately and the path is whole in every style.
TEST(JsonrecRead, FailureKeepsItsPathAndDetailApart) {
  struct Case {
    std::string text;
    const Style* style;
    std::string path;
    std::string detail;
  };
  const Case cases[] = {
      {R"({"list":[{},{"tags":["a",7]}]})", &kPath, "list[1].tags[1]", "expected string, got number"},
      // Key placement names only the innermost key, but the path is whole.
      {R"({"list":[{},{"tags":["a",7]}]})", &kKey, "list[1].tags[1]", "expected string, got number"},
      {R"({"table":{"a":[1,"2"]}})", &kCannot, "table.a[1]", "cannot decode string as integer"},
      {R"([])", &kPath, "", "expected object, got array"},
  };
  for (const auto& c : cases) {
    // This test calls Read directly rather than through failure(), so it sets the global style
    // itself.
    style = c.style;
    Outer o;
    try {
      Read(J::parse(c.text), o, *c.style);
      // ADD_FAILURE is nonfatal, so a case that wrongly reads does not stop the cases after it.
      ADD_FAILURE() << c.text << " read";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.Path(), c.path) << c.text;
      EXPECT_EQ(e.Detail(), c.detail) << c.text;
    }
  }
}

// Both int64 ends read exactly. 9223372036854775808 is one past INT64_MAX and fails in path style,
// and the unsigned 64-bit maximum fails with kKey's Overflows wording, which quotes the number.
TEST(JsonrecRead, IntegerRange) {
  struct Case {
    std::string text;
    const Style* style;
    std::string want;  // empty: reads
    std::int64_t n = 0;
  };
  const Case cases[] = {
      {R"({"opt":{"n":9223372036854775807}})", &kPath, "", INT64_MAX},
      {R"({"opt":{"n":-9223372036854775808}})", &kPath, "", INT64_MIN},
      {R"({"opt":{"n":9223372036854775808}})", &kPath, "opt.n: integer out of range"},
      {R"({"opt":{"n":18446744073709551615}})", &kKey,
       R"(cannot decode "n": 18446744073709551615 overflows a 64-bit integer)"},
  };
  for (const auto& c : cases) {
    style = c.style;
    Outer o;
    std::string got;
    try {
      Read(J::parse(c.text), o, *c.style);
    } catch (const DecodeError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.text;
    // The read value is checked only for cases expected to read, since a failed Read leaves o.Opt
    // unset.
    if (c.want.empty()) {
      ASSERT_TRUE(o.Opt) << c.text;
      EXPECT_EQ(o.Opt->N, c.n) << c.text;
    }
  }
}

TEST(JsonrecRead, MissingAndNullLeaveFieldsAlone) {
  style = &kPath;
  Outer o;
  o.Name = "kept";
  Inner one;
  one.N = 1;
  o.List = {one};
  Inner two;
  two.N = 2;
  o.Opt = two;
  // Top-level nulls skip their fields, so Name, List and Opt keep what was set above. Inside the
  // table, a null vector becomes {} and a null element becomes 0.
  Read(J::parse(R"({"name":null,"list":null,"opt":null,"on":true,"table":{"a":null,"b":[null,4]}})"), o, kPath);
  EXPECT_EQ(o.Name, "kept");
  ASSERT_EQ(o.List.size(), 1u);
  ASSERT_TRUE(o.Opt);
  EXPECT_EQ(o.Opt->N, 2);
  EXPECT_TRUE(o.On);
  // Inside containers null reads as the element's empty value.
  EXPECT_EQ(o.Table, (std::map<std::string, std::vector<std::int64_t>>{{"a", {}}, {"b", {0, 4}}}));
  // Present values replace containers whole.
  Read(J::parse(R"({"list":[{"tags":["x"]},{}]})"), o, kPath);
  ASSERT_EQ(o.List.size(), 2u);
  EXPECT_EQ(o.List[0].Tags, std::vector<std::string>{"x"});
  // The old first element had N = 1. The new list is built from fresh elements rather than merged,
  // so N is back to 0.
  EXPECT_EQ(o.List[0].N, 0);
}

// The offset is applied when reading, so 12:00:00.5+02:00 prints as 10:00:00.5Z with the fraction
// kept.
TEST(JsonrecRead, Times) {
  TimePoint t{};
  Read(J::parse(R"("2024-05-01T12:00:00.5+02:00")"), t, kPath);
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T10:00:00.5Z");
  std::optional<TimePoint> opt;
  Read(J::parse("null"), opt, kPath);
  EXPECT_FALSE(opt);
  std::map<std::string, TimePoint> m;
  try {
    // The top-level value is a map, so the failing entry's path is just its key "b", with no field
    // name before it.
    Read(J::parse(R"({"a":"2024-05-01T10:00:00Z","b":3})"), m, kPath);
    ADD_FAILURE() << "a number is no time";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "b: expected RFC 3339 time, got number");
  }
  EXPECT_THROW(Read(J::parse(R"("yesterday")"), t, kPath), DecodeError);
}

// A holder of raw JSON text opts out of the object check and sees null too.
struct Raw {
  std::string Text;
};
// dump() keeps the whole value as text, including a null, which reaches here only because of the
// kTakesAnyValue specialization below.
void from_json(const J& j, Raw& v) { v.Text = j.dump(); }

}  // namespace testrec

// This specialization lets Raw accept any JSON type and receive nulls rather than having them
// skipped; the test below shows "a":null read as the text "null".
template <>
inline constexpr bool kTakesAnyValue<testrec::Raw> = true;

namespace testrec {

TEST(JsonrecRead, AnyValueRecords) {
  std::map<std::string, Raw> m;
  Read(J::parse(R"({"a":null,"b":[1],"c":"s"})"), m, kPath);
  EXPECT_EQ(m["a"].Text, "null");
  EXPECT_EQ(m["b"].Text, "[1]");
  EXPECT_EQ(m["c"].Text, R"("s")");
}

// Zero, false, empty strings, empty containers and an absent optional are each left out, so j
// stays empty after the first batch.
TEST(JsonrecWrite, PutNonEmptyLeavesOutEmptyValues) {
  J j = J::object();
  PutNonEmpty(j, "text", std::string());
  PutNonEmpty(j, "flag", false);
  PutNonEmpty(j, "count", std::int64_t{0});
  PutNonEmpty(j, "ratio", 0.0);
  PutNonEmpty(j, "list", std::vector<std::string>{});
  PutNonEmpty(j, "map", std::map<std::string, std::string>{});
  PutNonEmpty(j, "absent", std::optional<std::string>{});
  EXPECT_EQ(j.dump(), "{}");

  // ordered_json keeps insertion order, so the dumped keys appear in the order of these calls;
  // "absent" never appears.
  PutNonEmpty(j, "text", std::string("t"));
  PutNonEmpty(j, "flag", true);
  PutNonEmpty(j, "count", std::int64_t{-1});
  PutNonEmpty(j, "ratio", 0.5);
  PutNonEmpty(j, "list", std::vector<std::string>{"a"});
  PutNonEmpty(j, "map", std::map<std::string, std::string>{{"k", "v"}});
  // An optional that is present goes out even when its content is empty.
  PutNonEmpty(j, "present", std::optional<std::string>{""});
  PutNonEmpty(j, "zero", std::optional<std::int64_t>{0});
  EXPECT_EQ(j.dump(),
            R"({"text":"t","flag":true,"count":-1,"ratio":0.5,"list":["a"],"map":{"k":"v"},"present":"","zero":0})");
}

// Take converts with the library's own conversion, so a string given for an int64 throws
// nlohmann's type_error rather than DecodeError. Null and missing keys leave the target unchanged.
TEST(JsonrecTake, UsesTheLibraryConversionAndSkipsNull) {
  std::int64_t n = 7;
  std::string s = "kept";
  const J j = J::parse(R"({"n":3,"s":null})");
  Take(j, "n", n);
  Take(j, "s", s);
  Take(j, "missing", s);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(s, "kept");
  EXPECT_THROW(Take(J::parse(R"({"n":"3"})"), "n", n), nlohmann::json::type_error);
}

// ---- Field tables ----

// A test codec: an integer written as decimal text and read back from it.
struct DecimalText {
  // The value is read as a string through jsonrec::Read with the caller's style, so a non-string
  // fails with the standard mismatch wording. A null leaves text empty and returns before out is
  // touched.
  static void Read(const J& j, std::int64_t& out, const Style& s) {
    std::string text;
    jsonrec::Read(j, text, s);
    if (j.is_null()) return;
    std::int64_t n = 0;
    // from_chars must consume the whole text. For "12a" it stops at 'a', so end differs from the
    // text's end and the read fails. The test shows the table reader adding the "code" key in
    // front of this error.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      throw DecodeError("not a decimal number " + Quote(text), s.where);
    }
    out = n;
  }
  // Code is written as a quoted decimal, so a default record writes "code":"0".
  static void Put(J& j, const char* key, std::int64_t v) { j[key] = std::to_string(v); }
};

struct Tabled {
  std::string Name;
  std::int64_t Count = 0;
  bool On = false;
  std::vector<std::string> Tags;
  // TagsGiven is set by the table's Given when the tags key holds a non-null value, including an
  // empty list. A null does not set it.
  bool TagsGiven = false;
  std::optional<std::string> Note;
  std::optional<std::int64_t> Level;
  std::int64_t Odd = 0;
  std::int64_t Code = 0;
  bool operator==(const Tabled&) const = default;
};

// OmitWhen leaves a member out when this returns true. The default Odd of 0 and the value 2 are
// omitted; -1 is kept, since -1 % 2 is -1.
constexpr bool even(const std::int64_t& n) { return n % 2 == 0; }

// clang-format off: one entry a line, as the tables read best
constexpr Fields kTabled{
    Key("name", &Tabled::Name),
    OmitEmpty("count", &Tabled::Count),
    OmitEmpty("on", &Tabled::On),
    Key("tags", &Tabled::Tags).Given(&Tabled::TagsGiven),
    OmitEmpty("note", &Tabled::Note),
    Key("level", &Tabled::Level),
    OmitWhen("odd", &Tabled::Odd, even),
    Key("code", &Tabled::Code, DecimalText{}),
};
// clang-format on

Tabled with(std::function<void(Tabled&)> change) {
  // This builds a default Tabled and applies one change, so each case lists only what differs from
  // the default.
  Tabled t;
  change(t);
  return t;
}

TEST(JsonrecFields, WritingKeepsTheTableOrderAndItsOmitRules) {
  struct Case {
    std::string name;
    Tabled rec;
    std::string want;
  };
  const Case cases[] = {
      {"an empty record: only the keys always written, an absent optional as null", Tabled{},
       R"({"name":"","tags":[],"level":null,"code":"0"})"},
      {"every key", with([](Tabled& t) {
         t.Name = "n";
         t.Count = -1;
         t.On = true;
         t.Tags = {"t"};
         t.Note = "x";
         t.Level = 0;
         t.Odd = 3;
         t.Code = 42;
       }),
       R"({"name":"n","count":-1,"on":true,"tags":["t"],"note":"x","level":0,"odd":3,"code":"42"})"},
      {"a present optional goes out even when its content is empty", with([](Tabled& t) { t.Note = ""; }),
       R"({"name":"","tags":[],"note":"","level":null,"code":"0"})"},
      {"the omit rule leaves out what it is given", with([](Tabled& t) { t.Odd = 2; }),
       R"({"name":"","tags":[],"level":null,"code":"0"})"},
      {"the omit rule keeps the rest", with([](Tabled& t) { t.Odd = -1; }),
       R"({"name":"","tags":[],"level":null,"odd":-1,"code":"0"})"},
  };
  for (const auto& c : cases) {
    // The array start shows that WriteFields replaces the whole value with an object instead of
    // adding to what j held.
    J j = J::array();  // replaced whole
    WriteFields<kTabled>(j, c.rec);
    EXPECT_EQ(j.dump(), c.want) << c.name;
  }
}

TEST(JsonrecFields, ReadingByTheTable) {
  struct Case {
    std::string name;
    std::string text;
    const Style* style;
    bool strict;                          // unknown keys refused through the table's key list
    std::string want;                     // the error; empty: reads
    std::function<void(Tabled&)> change;  // what reading changes in the start record
  };
  const auto unchanged = [](Tabled&) {};
  const Case cases[] = {
      {"missing and null keys leave members alone", R"({"name":null,"level":null})", &kPath, false, "", unchanged},
      {"values replace members",
       R"({"name":"a","count":2,"on":true,"tags":["x"],"note":"","level":5,"odd":2,"code":"-12"})", &kPath, false, "",
       [](Tabled& t) {
         t.Name = "a";
         t.Count = 2;
         t.On = true;
         t.Tags = {"x"};
         t.TagsGiven = true;
         t.Note = "";
         t.Level = 5;
         t.Odd = 2;
         t.Code = -12;
       }},
      {"unknown keys are ignored", R"({"name":"a","extra":{"deep":[1]}})", &kPath, false, "",
       [](Tabled& t) { t.Name = "a"; }},
      {"strict: an unknown key is refused", R"({"name":"a","extra":1})", &kPath, true, R"(unknown field "extra")",
       unchanged},
      {"strict: the first unknown key of the document is named", R"({"name":"a","zeta":1,"alpha":2})", &kPath, true,
       R"(unknown field "zeta")", unchanged},
      {"strict: known keys only read", R"({"name":"a","code":"1"})", &kPath, true, "",
       [](Tabled& t) {
         t.Name = "a";
         t.Code = 1;
       }},
      {"a duplicate key: the last value counts", R"({"name":"a","count":"x","name":"b","count":3})", &kPath, false, "",
       [](Tabled& t) {
         t.Name = "b";
         t.Count = 3;
       }},
      {"a duplicate key: a last value of the wrong type fails", R"({"count":1,"count":"x"})", &kPath, false,
       "count: expected integer, got string", unchanged},
      {"a wrong type names where it sits", R"({"tags":["a",1]})", &kPath, false, "tags[1]: expected string, got number",
       unchanged},
      {"a wrong type in the key style", R"({"tags":["a",1]})", &kKey, false,
       R"(cannot decode "tags": expected string, got number)", unchanged},
      {"an optional's content of the wrong type", R"({"level":"5"})", &kCannot, false,
       "level: cannot decode string as integer", unchanged},
      {"a codec's failure comes under its key", R"({"code":"12a"})", &kPath, false,
       R"(code: not a decimal number "12a")", unchanged},
      {"a codec's wrong type comes under its key", R"({"code":12})", &kKey, false,
       R"(cannot decode "code": expected string, got number)", unchanged},
      {"given: an empty list is given", R"({"tags":[]})", &kPath, false, "", [](Tabled& t) { t.TagsGiven = true; }},
      {"given: null is not", R"({"tags":null})", &kPath, false, "", unchanged},
  };
  for (const auto& c : cases) {
    // The start record has a non-default Name and Count, so the test can see which members a read
    // touched. The expected record is this start with the case's change applied.
    Tabled start;
    start.Name = "kept";
    start.Count = 9;
    Tabled got = start;
    std::string err;
    try {
      const J j = J::parse(c.text);
      // Strict cases check the keys against the table's key list before any member is read, so a
      // refused document changes nothing. Because the keys are checked in document order, "zeta"
      // is named before "alpha".
      if (c.strict) RejectUnknownKeys(j, kTabled.Keys(), *c.style);
      ReadFields<kTabled>(j, got, *c.style);
    } catch (const DecodeError& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.want) << c.name;
    if (c.want.empty()) {
      Tabled want = start;
      c.change(want);
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

// TakeFields resets the record first: Name is cleared and Level becomes empty even though "level"
// is null. Unknown keys are ignored, and a wrong type throws the library's type_error.
TEST(JsonrecFields, TakeStartsAfreshWithTheLibraryConversion) {
  Tabled t;
  t.Name = "dropped";
  t.Level = 1;
  TakeFields<kTabled>(J::parse(R"({"count":3,"note":"n","level":null,"extra":true})"), t);
  EXPECT_EQ(t, with([](Tabled& w) {
              w.Count = 3;
              w.Note = "n";
            }));
  EXPECT_THROW(TakeFields<kTabled>(J::parse(R"({"count":"3"})"), t), nlohmann::json::type_error);
}

// Whether a table with these two keys compiles.
template <const char* First, const char* Second>
constexpr bool tableBuilds = requires {
  typename std::integral_constant<size_t, Fields{Key(First, &Tabled::Name), Key(Second, &Tabled::Note)}.Keys().size()>;
};
// These arrays have static storage, as a const char* template argument needs.
constexpr char kKeyA[] = "a";
constexpr char kKeyB[] = "b";

TEST(JsonrecFields, KeysAreListedOnce) {
  // Keys() lists the keys in table order. The static_asserts show that listing a key twice makes
  // the table fail to build in a constant expression, so the requires expression is false.
  EXPECT_EQ(kTabled.Keys(),
            (std::array<std::string_view, 8>{"name", "count", "on", "tags", "note", "level", "odd", "code"}));
  static_assert(tableBuilds<kKeyA, kKeyB>);
  static_assert(!tableBuilds<kKeyA, kKeyA>, "a key listed twice must not compile");
}

TEST(JsonrecErrorText, DropsTheLibraryPrefix) {
  try {
    const J j = J::parse("{");
    FAIL() << "parsed " << j.dump();
  } catch (const std::exception& e) {
    // ErrorText removes the library's exception-id prefix from what(), leaving text that starts
    // with "parse error"; a DecodeError's text passes through unchanged.
    EXPECT_TRUE(ErrorText(e).starts_with("parse error at line 1")) << ErrorText(e);
  }
  EXPECT_EQ(ErrorText(DecodeError("plain")), "plain");
}

// ---- Parse: JSON text from outside ----

std::string nested(size_t depth, char open, std::string_view inner = "1") {
  // Each level adds "[", or {"k": for objects, then one closer. The reserve counts six bytes per
  // level, five to open an object level and one to close it. For example, nested(2,'{') gives
  // {"k":{"k":1}}.
  std::string s;
  s.reserve(depth * 6 + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
  s += inner;
  s.append(depth, open == '[' ? ']' : '}');
  return s;
}

template <class T>
class JsonrecParse : public ::testing::Test {};
using JsonTypes = ::testing::Types<nlohmann::json, nlohmann::ordered_json>;
// Each typed test runs once with nlohmann::json and once with ordered_json.
TYPED_TEST_SUITE(JsonrecParse, JsonTypes);

// Values at the limit are whole and every recursive operation of the library
// (copy, compare, dump, destruction) works on them; one level more is
// refused before anything is built.
TYPED_TEST(JsonrecParse, DepthLimitOnBothSides) {
  using JT = TypeParam;
  for (const char open : {'[', '{'}) {
    SCOPED_TRACE(std::string(1, open));
    const std::string atLimit = nested(kMaxDepth, open);
    const JT j = Parse<JT>(atLimit);
    const JT copy = j;
    EXPECT_EQ(copy, j);
    EXPECT_EQ(j.dump(), atLimit);

    const std::string over = nested(kMaxDepth + 1, open);
    // The opening bracket of the level past the limit, counted from 1.
    const size_t at = open == '[' ? kMaxDepth + 1 : kMaxDepth * 5 + 1;
    try {
      const JT bad = Parse<JT>(over);
      FAIL() << "parsed " << bad.type_name();
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(e.byte, at);
      EXPECT_TRUE(IsTooDeep(e));
      EXPECT_EQ(ErrorText(e), "parse error at byte " + std::to_string(at) + ": JSON nested deeper than 256 levels");
    }
    // CheckDepth applies the same limit on its own and accepts exactly the text at the limit.
    EXPECT_THROW(CheckDepth(over), nlohmann::json::parse_error);
    EXPECT_NO_THROW(CheckDepth(atLimit));
    // TryParse reports the refusal as a value rather than an exception, with the same text
    // ErrorText gives above.
    auto r = TryParse<JT>(over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "parse error at byte " + std::to_string(at) + ": JSON nested deeper than 256 levels");
  }
}

// What a hostile platform answer looks like: about 200 KB that nests 100,000
// deep. Without the limit the parse of an ordered_json overflows the stack
// before it returns (growing an object copies its earlier members, and the
// copy recurses through every level); with plain json the value comes back
// and the first copy, comparison or dump overflows.
TYPED_TEST(JsonrecParse, HostileNestingIsRefusedWithoutRecursion) {
  using JT = TypeParam;
  constexpr size_t kDeep = 100000;
  for (const std::string& deep : {nested(kDeep, '['), nested(kDeep, '{')}) {
    // The deep value sits in a known field, in data, in an unknown field, or is the whole text.
    // The refusal must hold wherever it sits.
    for (const std::string& text : {R"({"success":true,"message":)" + deep + R"(,"data":null})",
                                    R"({"success":true,"message":"m","data":)" + deep + "}",
                                    R"({"success":true,"unknown":)" + deep + R"(,"data":null})", deep}) {
      auto r = TryParse<JT>(text);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().ends_with(": JSON nested deeper than 256 levels")) << r.error().Text();
    }
  }
}

TYPED_TEST(JsonrecParse, OnlyStructuralBracketsCount) {
  using JT = TypeParam;
  const std::string manyOpen(1000, '[');
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      // Brackets inside strings, also after escaped quotes and backslashes.
      {"[\"" + manyOpen + "\"]", true},
      {"{\"" + manyOpen + "\":\"\\\"" + manyOpen + "\"}", true},
      {"[\"\\\\\"," + nested(kMaxDepth - 1, '[') + "]", true},
      {"[\"\\\\\"," + nested(kMaxDepth, '[') + "]", false},
      {"[\"\\u005b\"]", true},
      // Levels that close again do not add up.
      {"[" + nested(kMaxDepth - 1, '[') + "," + nested(kMaxDepth - 1, '{') + "]", true},
      {"[" + nested(kMaxDepth - 1, '[') + "," + nested(kMaxDepth, '{') + "]", false},
  };
  for (const Case& c : cases) {
    auto r = TryParse<JT>(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text.substr(0, 80) << (r ? "" : ": " + r.error().Text());
  }
}

TYPED_TEST(JsonrecParse, SyntaxErrorsKeepTheLibraryError) {
  using JT = TypeParam;
  try {
    (void)Parse<JT>("{");
    FAIL() << "parsed";
  } catch (const nlohmann::json::parse_error& e) {
    // A plain syntax error stays the library's parse_error and is not reported as too deep.
    EXPECT_FALSE(IsTooDeep(e));
  }
  auto r = TryParse<JT>("{\"a\":}");
  ASSERT_FALSE(r);
  // Column 6 is the "}" that stands where the value of "a" should be.
  EXPECT_TRUE(r.error().Text().starts_with("parse error at line 1, column 6: ")) << r.error().Text();
  EXPECT_FALSE(TryParse<JT>(""));
  // Empty text and trailing text after a complete value both fail, while surrounding whitespace is
  // accepted.
  EXPECT_FALSE(TryParse<JT>("[1] x"));
  auto v = TryParse<JT>(R"( {"a":[1,2,{"b":null}]} )");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)["a"][2]["b"], nullptr);
}

}  // namespace testrec
}  // namespace tavrin::jsonrec
