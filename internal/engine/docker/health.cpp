// What `compose ps` says of an installation's services, the health wait after
// compose up, and the progress events of the engine.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/engine/docker/engine.h"

namespace tavrin::docker {

namespace {

constexpr Duration kDefaultHealthWait = std::chrono::seconds(120);
constexpr Duration kDefaultPollInterval = std::chrono::seconds(2);
// Consecutive all-ready polls before the wait succeeds.
constexpr int kReadyThreshold = 4;
constexpr size_t kMaxPsLine = 1 << 20;
constexpr size_t kMaxMessageBytes = 2000;
constexpr size_t kTailLines = 40;
// An upper bound for the wait from deploy.json, far beyond any real need,
// that keeps the deadline arithmetic in range.
constexpr int64_t kMaxHealthWaitSeconds = int64_t(366) * 24 * 3600;

std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<detail::psEntry> entryOf(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail("parse compose ps output: entry is not a JSON object");
  detail::psEntry e;
  e.Service = stringField(obj, "Service");
  e.State = stringField(obj, "State");
  e.Health = stringField(obj, "Health");
  if (auto it = obj.find("ExitCode"); it != obj.end() && it->is_number_integer()) e.ExitCode = it->get<int64_t>();
  return e;
}

}  // namespace

namespace detail {

Result<std::vector<psEntry>> parsePs(std::string_view output) {
  std::string_view text = TrimSpace(output);
  std::vector<psEntry> entries;
  if (text.empty()) return entries;
  try {
    if (text.front() == '[') {
      auto arr = nlohmann::json::parse(text);
      if (!arr.is_array()) return Fail("parse compose ps output: not a JSON array");
      for (const auto& obj : arr) {
        TAVRIN_ASSIGN(auto e, entryOf(obj));
        entries.push_back(std::move(e));
      }
      return entries;
    }
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.size() > kMaxPsLine) return Fail("parse compose ps output: line longer than 1 MiB");
      line = TrimSpace(line);
      if (line.empty()) continue;
      auto obj = nlohmann::json::parse(line);
      TAVRIN_ASSIGN(auto e, entryOf(obj));
      entries.push_back(std::move(e));
    }
    return entries;
  } catch (const nlohmann::json::exception& ex) {
    // The parser's message quotes what it last read; scrub it like any
    // other tool output.
    return Fail(fmt::format("parse compose ps output: {}", redactAssignments(ex.what())));
  }
}

std::string deriveHealth(const psEntry& e) {
  if (!e.Health.empty()) return e.Health;
  if (e.State == "exited" && e.ExitCode == 0) return "complete";
  return e.State;
}

bool healthReady(std::string_view health) { return health == "healthy" || health == "running" || health == "complete"; }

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

}  // namespace detail

Result<Engine::Services> Engine::ps(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                    const detail::Redactor& red) const {
  auto out = compose(ctx, rev, dir, {"ps", "-a", "--format", "json"}, red);
  if (!out) return FailWrap(out.error(), "compose ps");
  auto entries = detail::parsePs(*out);
  if (!entries) return Fail(Error(red(entries.error().Text())));
  Services services;
  for (const auto& e : *entries) services.push_back({e.Service, detail::deriveHealth(e)});
  return services;
}

Result<std::vector<engine::ServiceInfo>> Engine::ServiceStates(const Context& ctx, const revision::Revision& rev,
                                                               const std::string& bundle_dir) {
  TAVRIN_TRY(detail::checkPathName("installation id", rev.InstallationID));
  auto red = redactorFor(rev);
  auto out = compose(ctx, rev, bundle_dir, {"ps", "-a", "--format", "json"}, red);
  if (!out) return FailWrap(out.error(), "compose ps");
  auto entries = detail::parsePs(*out);
  if (!entries) return Fail(Error(red(entries.error().Text())));
  std::vector<engine::ServiceInfo> infos;
  for (const auto& e : *entries) {
    infos.push_back({e.Service, e.State, e.Health, static_cast<int>(e.ExitCode)});
  }
  return infos;
}

Duration Engine::healthWaitFor(const std::string& dir) const {
  if (HealthWait > Duration::zero()) return HealthWait;
  auto text = fs::ReadFile(fs::Join(dir, "deploy.json"));
  if (!text) return kDefaultHealthWait;
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return kDefaultHealthWait;
  auto it = doc.find("healthWaitSeconds");
  if (it == doc.end() || !it->is_number_integer()) return kDefaultHealthWait;
  int64_t secs = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                          : it->get<int64_t>();
  if (secs <= 0) return kDefaultHealthWait;
  return std::chrono::seconds(std::min(secs, kMaxHealthWaitSeconds));
}

engine::ApplyResult Engine::waitHealthy(const Context& ctx, const revision::Revision& rev, const std::string& dir,
                                        const detail::Redactor& red) const {
  const TimePoint deadline = now() + healthWaitFor(dir);
  const Duration pause = PollInterval > Duration::zero() ? PollInterval : kDefaultPollInterval;
  std::map<std::string, std::string> seen;
  int streak = 0;
  Services last;
  for (;;) {
    auto listing = ps(ctx, rev, dir, red);
    if (!listing) {
      streak = 0;
    } else {
      last = *listing;
      bool allReady = !last.empty();
      for (const auto& s : last) {
        auto& prev = seen[s.Name];
        if (prev != s.Health) {
          prev = s.Health;
          emit(rev, engine::Phase::HealthWait, s.Name, engine::Level::Info, s.Name + ": " + s.Health, red);
        }
        if (!detail::healthReady(s.Health)) allReady = false;
      }
      if (allReady) {
        streak++;
        emit(rev, engine::Phase::Soak, "", engine::Level::Info, fmt::format("all services ready; soak {}/{}", streak, kReadyThreshold), red);
        if (streak >= kReadyThreshold) return {last, std::nullopt};
      } else {
        streak = 0;
      }
    }
    if (now() > deadline) return {last, Error("timed out waiting for services to become healthy")};
    if (!sleep(ctx, pause)) return {last, ctx.Err().value_or(ErrCanceled)};
  }
}

void Engine::emit(const revision::Revision& rev, engine::Phase phase, std::string_view service, engine::Level level,
                  std::string_view message, const detail::Redactor& red) const {
  if (!Progress) return;
  std::string text = detail::cutHeadBytes(red(message), kMaxMessageBytes);
  Progress->Emit(rev.InstallationID, phase, std::string(service), level, text);
}

void Engine::emitTail(const revision::Revision& rev, engine::Phase phase, engine::Level level, std::string_view output,
                      const detail::Redactor& red) const {
  if (!Progress) return;
  // Scrub the whole output first: a secret may span lines.
  for (const auto& line : detail::tailLines(red(output), kTailLines)) emit(rev, phase, "", level, line, red);
}

TimePoint Engine::now() const { return Now ? Now() : SystemNow(); }

bool Engine::sleep(const Context& ctx, Duration d) const {
  if (Sleep) return Sleep(ctx, d);
  return ctx.Sleep(d);
}

}  // namespace tavrin::docker
