/*
 * Tests the duration and time helpers against fixed tables: duration text in both directions,
 * rounding for logs, RFC 3339 text in both directions with its range limits, and PollUntil driven
 * by a clock and a sleep that only move a local variable. Each row pairs one input with the exact
 * text or value expected, so a change of format fails as a single named row.
 */
#include "internal/base/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Zero leading units are left out but inner zeros stay: 60s prints as "1m0s", not "1m". Below one
// second a smaller unit is used, so 100ms stays "100ms", while 1500ms is shown as a fraction of a
// second, "1.5s".
TEST(Duration, FormatTable) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {3s, "3s"},
      {60s, "1m0s"},      {90s, "1m30s"},
      {900s, "15m0s"},    {3600s, "1h0m0s"},
      {1500ms, "1.5s"},   {100ms, "100ms"},
      {1us, "1µs"},       {5ns, "5ns"},
      {-90s, "-1m30s"},   {26h + 3min + 4s, "26h3m4s"},
      {1001ms, "1.001s"}, {2min + 500ms, "2m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, RoundToSecondForLogs) {
  EXPECT_EQ(FormatDuration(RoundToSecond(3s + 400ms)), "3s");
  EXPECT_EQ(FormatDuration(RoundToSecond(59s + 600ms)), "1m0s");
}

// "0" is the only number taken without a unit. A dot works with digits on either side, as in ".5s"
// and "1.s", and a leading "+" is allowed.
TEST(Duration, ParseTable) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"1m30s", 90s}, {"30s", 30s},   {"60s", 60s},   {"1.5h", 90min},   {"300ms", 300ms},
      {"-3s", -3s},   {"0", 0s},      {"0s", 0s},     {"2h45m", 165min}, {"1us", 1us},
      {"1µs", 1us},   {"10ns", 10ns}, {".5s", 500ms}, {"1.s", 1s},       {"+5m", 5min},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // A bare "1", a bare unit, a lone sign, a dot with no digits, a doubled dot and an oversized
  // count of hours are all refused.
  for (const char* bad : {"", "1", "s", "1x", "1m30", "abc", "-", ".s", "1..5s", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  // Error texts quote the whole input, and for an unknown unit they also name the unit.
  EXPECT_EQ(ParseDuration("5").error().Text(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5d").error().Text(), "time: unknown unit \"d\" in duration \"5d\"");
}

// FormatRFC3339Nano drops trailing zeros of the fraction, so 120ms prints as ".12" and a whole
// second prints with no fraction. FormatRFC3339 drops the fraction altogether. Parsing applies a
// numeric offset, so a time one hour later at +01:00 is the same instant.
TEST(Time, RFC3339FormatAndParse) {
  const TimePoint t = FromUnixSeconds(1700000000) + 120ms;
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixSeconds(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(*ParseRFC3339("2023-11-14T22:13:20.12Z"), t);
  EXPECT_EQ(*ParseRFC3339("2023-11-14T23:13:20+01:00"), FromUnixSeconds(1700000000));
  // Refused inputs are a date alone, a time with no zone, a day the month lacks, hour 25, text
  // after the zone and a dot with no digits.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z", "2023-11-14T25:00:00Z",
                          "2023-11-14T22:13:20Zjunk", "2023-11-14T22:13:20."}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// Only times a TimePoint holds are read; the rest are refused, never wrapped
// into another century. Each end is tried on both sides, offsets included.
TEST(Time, RFC3339YearsOutsideWhatATimeHolds) {
  struct Case {
    const char* text;
    int64_t unixSeconds;  // 0: refused
  };
  // A -00:01 offset on the last accepted local second puts it one minute past the end in UTC, so
  // it is refused. A +00:01 offset one minute after the first accepted second moves it back onto
  // that second, so it is read.
  const std::vector<Case> cases = {
      {"2262-04-11T23:47:15Z", 9223372035},
      {"2262-04-11T23:47:15.999999999Z", 9223372035},
      {"2262-04-11T23:47:16Z", 0},
      {"2262-04-11T23:47:15-00:01", 0},
      {"2263-01-01T00:00:00Z", 0},
      {"9999-12-31T23:59:59Z", 0},
      {"1677-09-21T00:12:45Z", -9223372035},
      {"1677-09-21T00:12:44Z", 0},
      {"1677-09-21T00:13:45+00:01", -9223372035},
      {"1677-09-21T00:13:44+00:01", 0},
      {"0000-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00Z", -1},  // the epoch itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    if (c.unixSeconds == 0) {
      ASSERT_FALSE(t);
      // The error names the year as the first four characters of the input, even when it is the
      // offset and not the year that pushes the time out of range.
      EXPECT_EQ(t.error().Text(), fmt::format("parsing time \"{}\": year {} is out of range: a time lies between "
                                              "1677-09-21 and 2262-04-11",
                                              c.text, std::string_view(c.text).substr(0, 4)));
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    // Zero marks a refused row, so the epoch, whose real value is 0, is written as -1 in the table
    // and mapped back here.
    EXPECT_EQ(UnixSeconds(*t), c.unixSeconds == -1 ? 0 : c.unixSeconds);
  }
}

// The fake sleep moves `now` forward by the interval it is asked for and reports success. No real
// time passes, and every check falls exactly on a multiple of the 2s interval.
TEST(PollUntil, ChecksUntilTrueOrLimitWithInjectedClock) {
  TimePoint now = FromUnixSeconds(0);
  auto clock = [&] { return now; };
  auto sleep = [&](const Context&, Duration d) {
    now += d;
    return true;
  };
  int calls = 0;
  // The condition turns true on its third call, at 4s, well before the 10s limit, so the result is
  // true.
  auto r = PollUntil(Context::Background(), 2s, 10s, [&] { return ++calls == 3; }, clock, sleep);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(calls, 3);
  calls = 0;
  r = PollUntil(
      Context::Background(), 2s, 10s,
      [&] {
        ++calls;
        return false;
      },
      clock, sleep);
  ASSERT_TRUE(r);
  // Running out the limit is not an error: the result holds false. The limit is inclusive, so a
  // check still happens at exactly 10s.
  EXPECT_FALSE(*r);
  EXPECT_EQ(calls, 6);  // at 0, 2, 4, 6, 8, 10 s
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // With a context cancelled beforehand, the call fails with ErrCanceled even though the condition
  // would be true on its first call.
  r = PollUntil(ctx, 2s, 10s, [] { return true; }, clock, sleep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

}  // namespace
}  // namespace tavrin
