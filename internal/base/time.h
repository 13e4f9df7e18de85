// Durations in the 1m30s notation, RFC 3339 times, and the injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "1m30s", "1.5s", "100ms", "0s", "-2h0m0s": hours, minutes and seconds for a
// second or more, the largest fitting unit below a second.
std::string FormatDuration(Duration d);

// Rounded to the nearest second (halves away from zero), for log attributes.
Duration RoundToSecond(Duration d);

// Decimal numbers with unit suffixes ns, us (or µs), ms, s, m, h, several parts
// allowed ("1m30s", "1.5h", "-3s", "0"). Errors: `invalid duration "x"`,
// `missing unit in duration "x"`, `unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// RFC 3339 in UTC with "Z": with fractional seconds, trailing zeros dropped
// (none at all for a whole second).
std::string FormatRFC3339Nano(TimePoint t);
// RFC 3339 in UTC with whole seconds and "Z".
std::string FormatRFC3339(TimePoint t);
// Accepts RFC 3339 with "Z" or a numeric offset, with optional fraction.
Result<TimePoint> ParseRFC3339(std::string_view text);

// `n` hours or days, or the longest (most negative) Duration when that is
// longer: a window from outside never wraps into a short or negative one.
Duration SaturatedHours(int64_t n);
Duration SaturatedDays(int64_t n);
// `t` moved back by `d`, or the earliest (latest) TimePoint when that lies
// before (after) what a TimePoint holds.
TimePoint SaturatedSub(TimePoint t, Duration d);

int64_t UnixNanos(TimePoint t);
int64_t UnixSeconds(TimePoint t);
TimePoint FromUnixSeconds(int64_t s);

// The wall clock behind every time read that a test may need to steer.
using NowFunc = std::function<TimePoint()>;
TimePoint SystemNow();

// Calls `check` at once and then every `interval` until it returns true
// (success), `limit` has passed (returns false), or the context ends (returns
// the context's error). `sleep` replaces the real wait in tests; it returns
// false when the context ended.
using SleepFunc = std::function<bool(const Context&, Duration)>;
Result<bool> PollUntil(const Context& ctx, Duration interval, Duration limit, const std::function<bool()>& check,
                       const NowFunc& now = SystemNow, const SleepFunc& sleep = nullptr);

}  // namespace tavrin
