/*
 * Formats and parses Go-style durations and RFC 3339 UTC timestamps over a nanosecond TimePoint,
 * using integer arithmetic with explicit checks at the int64 limits. The saturating helpers clamp
 * instead of wrapping. PollUntil repeats a caller's check through an injectable clock and sleep,
 * so tests can drive it without waiting.
 */
#include "internal/base/time.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace tavrin {

namespace {

// Writes v/10^prec with trailing fractional zeros dropped.
std::string fixedTrim(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    // Zero-padded to prec digits before trimming: fixedTrim(1005, 3) gives "1" and ".005", while
    // fixedTrim(1500, 3) gives "1.5".
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t ns = d.count();
  // Zero has no sign or unit to pick, so it is handled first as "0s".
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Magnitude as unsigned so the most negative value works.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fixedTrim(u, 3) + "µs";
    } else {
      // Below a second the largest fitting unit wins: 1500000 ns gives fixedTrim(1500000, 6) =
      // "1.5" plus "ms".
      out = fixedTrim(u, 6) + "ms";
    }
  } else {
    // From a second up, whole minutes are split off and the rest is printed in seconds: 90 s gives
    // "30s" and one minute, so "1m30s"; 2 h gives "0s" and 120 minutes, hence "2h0m0s".
    const uint64_t secNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = fixedTrim(secNs, 9) + "s";
    if (mins > 0) {
      const uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Duration RoundToSecond(Duration d) {
  using namespace std::chrono;
  return duration_cast<Duration>(round<seconds>(d));
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail(fmt::format("time: invalid duration \"{}\"", orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without a sign, is the only form accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in long double-free integer arithmetic: whole part in ns units
  // plus the fraction scaled to the unit.
  unsigned __int128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool pre = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Refuses any digit that could overflow the 64-bit whole part before a unit is applied.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
      whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
      pre = true;
    }
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Only the first 18 fraction digits count; later ones are consumed but dropped, which
        // keeps frac and scale within 64 bits.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
        post = true;
      }
    }
    // At least one digit is needed on one side of the point: "1.s" and ".5s" parse, ".s" does not.
    if (!pre && !post) return invalid();
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    std::string_view unit = s.substr(i, j - i);
    if (unit.empty()) return Fail(fmt::format("time: missing unit in duration \"{}\"", orig));
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1000ULL;
    else if (unit == "ms")
      mult = 1000000ULL;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60000000000ULL;
    else if (unit == "h")
      mult = 3600000000000ULL;
    else
      return Fail(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, orig));
    total += (unsigned __int128)whole * mult;
    // The fraction is scaled to the unit and truncated to whole nanoseconds: "1.5h" adds 1*3600e9
    // plus 5*3600e9/10, 5400e9 in all.
    total += (unsigned __int128)frac * mult / scale;
    // Checked after each part against the int64 maximum, plus one when negative so the most
    // negative Duration can be written.
    if (total > (unsigned __int128)std::numeric_limits<int64_t>::max() + (neg ? 1 : 0)) return invalid();
    s.remove_prefix(j);
  }
  // Negating through unsigned wrap-around reaches INT64_MIN without overflowing a signed value.
  const int64_t v = neg ? int64_t(uint64_t(0) - uint64_t(total)) : int64_t(total);
  return Duration(v);
}

namespace {

Duration saturatedTimes(int64_t n, int64_t unitNanos) {
  int64_t out = 0;
  // The unit is positive, so the sign of n tells which end the product passed.
  if (__builtin_mul_overflow(n, unitNanos, &out)) return n < 0 ? Duration::min() : Duration::max();
  return Duration(out);
}

}  // namespace

Duration SaturatedHours(int64_t n) { return saturatedTimes(n, int64_t{3600} * 1000000000); }
Duration SaturatedDays(int64_t n) { return saturatedTimes(n, int64_t{86400} * 1000000000); }

TimePoint SaturatedSub(TimePoint t, Duration d) {
  int64_t out = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    // An overflow with a positive d means the result fell below the earliest TimePoint.
    return d.count() > 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(Duration(out));
}

int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }
// Uses floor, not truncation: one nanosecond before the epoch gives -1, not 0.
int64_t UnixSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
TimePoint FromUnixSeconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

namespace {

std::string formatBase(TimePoint t, int64_t* nanos) {
  const int64_t ns = UnixNanos(t);
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so a negative remainder is moved into [0, 1e9) by borrowing a
  // second: -1 ns becomes second -1 plus 999999999 ns, which is 1969-12-31T23:59:59.999999999.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  *nanos = rem;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) {
  int64_t nanos = 0;
  std::string s = formatBase(t, &nanos);
  if (nanos != 0) {
    std::string f = fmt::format("{:09}", nanos);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

std::string FormatRFC3339(TimePoint t) {
  int64_t nanos = 0;
  return formatBase(t, &nanos) + "Z";
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", text)); };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // Fields are checked at fixed positions from left to right; the size test guards the later
  // indexes, since the shortest valid form, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters.
  if (!num(0, 4, &Y) || text.size() < 20 || text[4] != '-' || !num(5, 2, &M) || text[7] != '-' || !num(8, 2, &D) ||
      (text[10] != 'T' && text[10] != 't') || !num(11, 2, &h) || text[13] != ':' || !num(14, 2, &m) ||
      text[16] != ':' || !num(17, 2, &sec)) {
    return bad();
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  // kDays allows 29 days for February, and the leap rule then refuses that day in other years.
  if (D > kDays[M - 1] || (M == 2 && D == 29 && !leap)) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    // Pads the fraction to nanoseconds: ".5" reads 5 with one digit, times 10^8, giving 500000000;
    // digits past the ninth are skipped.
    for (; digits < 9; ++digits) frac *= 10;
  }
  int offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= text.size() || text[i + 3] != ':' || !num(i + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // The offset is positive east of UTC and is subtracted below: "1970-01-01T02:00:00+02:00"
    // gives 7200 - 7200 = 0 seconds.
    offset = (oh * 60 + om) * 60 * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != text.size()) return bad();
  // A TimePoint counts nanoseconds in 64 bits: from 1677-09-21 to 2262-04-11.
  // A time outside that is refused rather than wrapped into another century.
  const std::chrono::year_month_day ymd{std::chrono::year(Y), std::chrono::month(unsigned(M)),
                                        std::chrono::day(unsigned(D))};
  const int64_t secs = int64_t(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 + int64_t{h} * 3600 +
                       int64_t{m} * 60 + sec - offset;
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000;
  constexpr int64_t kMinSecs = std::numeric_limits<int64_t>::min() / 1000000000;
  // The last whole second at either end is left out too: its fraction could
  // reach past the end.
  if (secs >= kMaxSecs || secs <= kMinSecs) {
    return Fail(fmt::format(
        "parsing time \"{}\": year {:04} is out of range: a time lies between 1677-09-21 and 2262-04-11", text, Y));
  }
  return TimePoint(std::chrono::seconds(secs)) + std::chrono::nanoseconds(frac);
}

TimePoint SystemNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

Result<bool> PollUntil(const Context& ctx, Duration interval, Duration limit, const std::function<bool()>& check,
                       const NowFunc& now, const SleepFunc& sleep) {
  const TimePoint deadline = now() + limit;
  for (;;) {
    // The context is checked before the check, and the check before the deadline, so even a zero
    // limit runs the check once.
    if (auto err = ctx.Err()) return Fail(*err);
    if (check()) return true;
    if (now() >= deadline) return false;
    const bool live = sleep ? sleep(ctx, interval) : ctx.Sleep(interval);
    // A sleep that ends with no context error just loops back to the next check.
    if (!live) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
  }
}

}  // namespace tavrin
