// What `compose ps` says of an installation's services, and the health waits
// after compose up and of a standby's store tier.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine_internal.h"

namespace tavrin::docker {

namespace {

// Used when the options give no positive HealthWait and deploy.json offers no usable positive
// healthWaitSeconds.
constexpr Duration kDefaultHealthWait = std::chrono::seconds(120);
// Pause between compose ps listings in waitHealthy, unless the options set a positive
// PollInterval.
constexpr Duration kDefaultPollInterval = std::chrono::seconds(2);
constexpr Duration kDefaultStorePoll = std::chrono::seconds(2);
// Consecutive all-ready polls before the wait succeeds.
constexpr int kReadyThreshold = 4;
// Caps one newline-delimited ps line before trimming; 1 << 20 bytes is the 1 MiB named in the
// error text.
constexpr size_t kMaxPsLine = 1 << 20;
// An upper bound for the wait from deploy.json, far beyond any real need,
// that keeps the deadline arithmetic in range.
constexpr int64_t kMaxHealthWaitSeconds = int64_t(366) * 24 * 3600;

// Returns an empty string when the key is absent or not a string, so a missing Health reads as
// empty and health() falls back to State.
std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ExitCode is set only from an integer JSON value; otherwise it keeps the PsEntry default.
Result<PsEntry> entryOf(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail("parse compose ps output: entry is not a JSON object");
  PsEntry e;
  e.Service = stringField(obj, "Service");
  e.State = stringField(obj, "State");
  e.Health = stringField(obj, "Health");
  if (auto it = obj.find("ExitCode"); it != obj.end() && it->is_number_integer()) e.ExitCode = it->get<int64_t>();
  return e;
}

}  // namespace

// Accepts either one JSON array, when the trimmed text starts with '[', or one JSON object per
// line. Blank output yields an empty list rather than an error, and any entry that is not an
// object fails the whole parse.
Result<std::vector<PsEntry>> ParsePs(std::string_view output) {
  std::string_view text = TrimSpace(output);
  std::vector<PsEntry> entries;
  if (text.empty()) return entries;
  try {
    if (text.front() == '[') {
      auto arr = jsonrec::Parse(text);
      if (!arr.is_array()) return Fail("parse compose ps output: not a JSON array");
      for (const auto& obj : arr) {
        TAVRIN_ASSIGN(auto e, entryOf(obj));
        entries.push_back(std::move(e));
      }
      return entries;
    }
    size_t pos = 0;
    // The <= test lets a last line with no trailing newline be read: nl becomes text.size(), pos
    // then passes the end, and the loop stops.
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.size() > kMaxPsLine) return Fail("parse compose ps output: line longer than 1 MiB");
      line = TrimSpace(line);
      if (line.empty()) continue;
      auto obj = jsonrec::Parse(line);
      TAVRIN_ASSIGN(auto e, entryOf(obj));
      entries.push_back(std::move(e));
    }
    return entries;
  } catch (const nlohmann::json::exception& ex) {
    // The parser's message quotes what it last read; scrub it like any
    // other tool output.
    return Fail(fmt::format("parse compose ps output: {}", RedactAssignments(ex.what())));
  }
}

// An explicit Health wins. An exited container with exit code 0 reports "complete", so it counts
// as ready, while a nonzero exit keeps "exited".
std::string PsEntry::health() const {
  if (!Health.empty()) return Health;
  if (State == "exited" && ExitCode == 0) return "complete";
  return State;
}

Condition PsEntry::condition() const {
  const std::string h = health();
  if (h == "healthy") return Condition::Healthy;
  if (h == "running") return Condition::Running;
  if (h == "complete") return Condition::Complete;
  if (h == "exited") return Condition::Exited;
  return Condition::Other;
}

// ExitCode is narrowed to int here.
engine::ServiceInfo PsEntry::info() const { return {Service, State, Health, static_cast<int>(ExitCode)}; }

// Exited and Other are never ready; only healthy, running and complete pass.
bool Ready(Condition c) { return c == Condition::Healthy || c == Condition::Running || c == Condition::Complete; }

std::vector<transport::ServiceStatus> Statuses(const std::vector<PsEntry>& entries) {
  std::vector<transport::ServiceStatus> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.status());
  return out;
}

namespace detail {

// Drops trailing newlines, keeps at most count lines, strips a trailing carriage return and skips
// blank lines, so the result can hold fewer than count lines. For example, "a\n\nb\n" with count 2
// keeps ["", "b"], drops the blank, and returns ["b"].
std::vector<std::string> tailLines(std::string_view text, size_t count) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};
  std::vector<std::string> lines = Split(text, "\n");
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(count));
  std::vector<std::string> out;
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (TrimSpace(l).empty()) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// The -a flag lists stopped and exited containers too. Parse errors pass through red_ before they
// are returned.
Result<std::vector<PsEntry>> Session::services(const Context& ctx, const std::string& dir) const {
  auto out = compose(ctx, dir, {"ps", "-a", "--format", "json"});
  if (!out) return FailWrap(out.error(), "compose ps");
  auto entries = ParsePs(*out);
  if (!entries) return Fail(Error(red_(entries.error().Text())));
  return entries;
}

// Precedence is a positive option, then deploy.json in dir, then the 120 s default. An unreadable
// or malformed file, or a non-integer or non-positive value, falls back to the default. Unsigned
// values above INT64_MAX are clamped before the 366-day cap.
Duration HealthWaiter::healthWaitFor(const std::string& dir) const {
  if (opts_.HealthWait > Duration::zero()) return opts_.HealthWait;
  auto text = fs::ReadFile(fs::Join(dir, "deploy.json"));
  if (!text) return kDefaultHealthWait;
  auto parsed = jsonrec::TryParse(*text);
  if (!parsed || !parsed->is_object()) return kDefaultHealthWait;
  const nlohmann::json& doc = *parsed;
  auto it = doc.find("healthWaitSeconds");
  if (it == doc.end() || !it->is_number_integer()) return kDefaultHealthWait;
  int64_t secs = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                          : it->get<int64_t>();
  if (secs <= 0) return kDefaultHealthWait;
  return std::chrono::seconds(std::min(secs, kMaxHealthWaitSeconds));
}

// Succeeds only after kReadyThreshold consecutive polls in which a non-empty listing has every
// service ready. A failed ps or any service that is not ready resets the streak, and an empty
// listing never counts.
engine::ApplyResult HealthWaiter::waitHealthy(const Context& ctx, const Session& s, const std::string& dir) const {
  const TimePoint deadline = now() + healthWaitFor(dir);
  const Duration every = pause(kDefaultPollInterval);
  // Last reported health per service, so a HealthWait event is emitted only when that string
  // changes.
  std::map<std::string, std::string> seen;
  int streak = 0;
  std::vector<transport::ServiceStatus> last;
  for (;;) {
    auto listing = s.services(ctx, dir);
    if (!listing) {
      streak = 0;
    } else {
      last = Statuses(*listing);
      bool allReady = !listing->empty();
      for (const auto& e : *listing) {
        const std::string health = e.health();
        auto& prev = seen[e.Service];
        if (prev != health) {
          prev = health;
          s.emit(engine::Phase::HealthWait, e.Service, engine::Level::Info, e.Service + ": " + health);
        }
        if (!Ready(e.condition())) allReady = false;
      }
      if (allReady) {
        streak++;
        s.emit(engine::Phase::Soak, "", engine::Level::Info,
               fmt::format("all services ready; soak {}/{}", streak, kReadyThreshold));
        if (streak >= kReadyThreshold) return {last, std::nullopt};
      } else {
        streak = 0;
      }
    }
    // The deadline is checked after each poll, so a poll that completes the streak still succeeds
    // past the deadline. The result carries the last statuses seen.
    if (now() > deadline) return {last, Error("timed out waiting for services to become healthy")};
    // A false from sleep ends the wait with the context's error, or ErrCanceled if it has none.
    if (!sleep(ctx, every)) return {last, ctx.Err().value_or(ErrCanceled)};
  }
}

// Unlike waitHealthy, a failed ps aborts at once, and a single poll in which every listed store is
// ready is enough. Services not in stores are ignored, and stores missing from the listing are not
// waited for, but at least one must appear.
engine::ApplyResult HealthWaiter::waitStoreTier(const Context& ctx, const Session& s, const std::string& dir,
                                                const std::vector<std::string>& stores) const {
  const TimePoint deadline = now() + healthWaitFor(dir);
  const Duration every = pause(kDefaultStorePoll);
  std::vector<transport::ServiceStatus> kept;
  for (;;) {
    auto listing = s.services(ctx, dir);
    if (!listing) return {kept, listing.error()};
    // Cleared on each poll, so the result holds only the latest store statuses.
    kept.clear();
    bool allReady = true;
    for (const auto& e : *listing) {
      if (std::find(stores.begin(), stores.end(), e.Service) == stores.end()) continue;
      kept.push_back(e.status());
      if (!Ready(e.condition())) allReady = false;
    }
    if (!kept.empty() && allReady) return {kept, std::nullopt};
    if (now() > deadline) return {kept, Error("standby store tier did not become healthy")};
    if (!sleep(ctx, every)) return {kept, ctx.Err().value_or(ErrCanceled)};
  }
}

// The Now and Sleep hooks in opts_ replace the system clock and the context's sleep when set.
TimePoint HealthWaiter::now() const { return opts_.Now ? opts_.Now() : SystemNow(); }

bool HealthWaiter::sleep(const Context& ctx, Duration d) const {
  if (opts_.Sleep) return opts_.Sleep(ctx, d);
  return ctx.Sleep(d);
}

Duration HealthWaiter::pause(Duration fallback) const {
  return opts_.PollInterval > Duration::zero() ? opts_.PollInterval : fallback;
}

}  // namespace detail

Result<std::vector<engine::ServiceInfo>> Engine::ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                               const std::string& bundle_dir) {
  // Rejects an installation id that fails the path-name check before any compose call.
  TAVRIN_TRY(detail::checkPathName("installation id", rev.InstallationID));
  TAVRIN_ASSIGN(auto entries, session(rev).services(ctx, bundle_dir));
  std::vector<engine::ServiceInfo> infos;
  infos.reserve(entries.size());
  for (const auto& e : entries) infos.push_back(e.info());
  return infos;
}

}  // namespace tavrin::docker
