/*
 * Turns log calls into one-line key=value text and routes them through a Handler. Logger::Log
 * first asks the handler whether the level is enabled, and only then builds a Record with the
 * current time and copied attributes and hands it over, dropping any handler error. TextHandler
 * renders the time, level, message, pre-rendered bound attributes and the call's attributes into
 * one line. It writes and flushes that line under the mutex of a Sink shared by every handler
 * derived from it through WithAttrs. A default Logger uses a handler that enables nothing.
 */
#include "internal/base/log.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tavrin::log {

// Levels map onto four bands with a signed offset from each base. For example, -4 gives "DEBUG",
// -6 gives "DEBUG-2", 2 gives "INFO+2", 7 gives "WARN+3" and 9 gives "ERROR+1".
std::string LevelName(Level l) {
  const int v = static_cast<int>(l);
  auto name = [](const char* base, int off) {
    return off == 0 ? std::string(base) : fmt::format("{}{:+d}", base, off);
  };
  if (v < 0) return name("DEBUG", v + 4);
  if (v < 4) return name("INFO", v);
  if (v < 8) return name("WARN", v - 4);
  return name("ERROR", v - 8);
}

// Each alternative has its own renderer: doubles use fmt's default shortest form, durations
// FormatDuration, and times RFC 3339 with nanoseconds.
std::string Value::Text() const {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(TimePoint t) const { return FormatRFC3339Nano(t); }
  };
  return std::visit(V{}, v_);
}

// An empty value is written as "" so the key= pair still shows a value. Any byte at or below
// space, '=', '"', DEL, or any non-ASCII byte (so all UTF-8 text beyond ASCII) sends the whole
// value through Quote.
std::string QuoteIfNeeded(const std::string& s) {
  if (s.empty()) return "\"\"";
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) return Quote(s);
  }
  return s;
}

namespace {

// Each attribute starts with a space, so rendered lists can be concatenated onto the message and
// onto a bound prefix.
std::string renderAttrs(const std::vector<Attr>& attrs) {
  std::string out;
  for (const Attr& a : attrs) {
    out += ' ';
    out += QuoteIfNeeded(a.key);
    out += '=';
    out += QuoteIfNeeded(a.value.Text());
  }
  return out;
}

std::string millisTime(TimePoint t) {
  // Millisecond precision keeps lines short and sortable.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  // The seconds are formatted and the trailing 'Z' dropped, so the milliseconds can go before a
  // re-added Z.
  std::string s = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
  s.pop_back();  // "Z"
  // Flooring plus the double modulo keeps the fraction in 0..999 before the epoch too. For
  // example, -1 ms has a count of -1, giving (-1 + 1000) % 1000 = 999, with the seconds floored to
  // -1.
  return fmt::format("{}.{:03}Z", s, (ms.time_since_epoch().count() % 1000 + 1000) % 1000);
}

}  // namespace

// Each handler built this way gets its own Sink; only handlers derived through WithAttrs share it.
TextHandler::TextHandler(std::FILE* out, Level min) : sink_(std::make_shared<Sink>()), min_(min) { sink_->out = out; }

// Comparison is numeric, so with an Info minimum a level such as INFO+2 passes.
bool TextHandler::Enabled(const Context&, Level level) const { return level >= min_; }

// The line is built before locking, so the lock covers only the write and flush. Handlers sharing
// a sink therefore never interleave lines. Bound attributes come before the call's own attributes,
// and the write results are not checked.
Status TextHandler::Handle(const Context&, const Record& rec) {
  std::string line = "time=" + millisTime(rec.time) + " level=" + LevelName(rec.level) +
                     " msg=" + QuoteIfNeeded(rec.message) + prefix_ + renderAttrs(rec.attrs) + "\n";
  std::lock_guard<std::mutex> lk(sink_->mu);
  std::fwrite(line.data(), 1, line.size(), sink_->out);
  std::fflush(sink_->out);
  return {};
}

std::shared_ptr<Handler> TextHandler::WithAttrs(const std::vector<Attr>& attrs) const {
  // The private constructor is not reachable from make_shared, hence the explicit new. The new
  // handler shares sink_, so it writes to the same file under the same mutex.
  return std::shared_ptr<TextHandler>(new TextHandler(sink_, min_, prefix_ + renderAttrs(attrs)));
}

namespace {

class DiscardHandler final : public Handler {
 public:
  // Enabled is always false, so Logger::Log returns before building a record and Handle is never
  // reached through a Logger.
  bool Enabled(const Context&, Level) const override { return false; }
  Status Handle(const Context&, const Record&) override { return {}; }
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>&) const override {
    return std::make_shared<DiscardHandler>();
  }
};

}  // namespace

Logger::Logger() : h_(std::make_shared<DiscardHandler>()) {}

void Logger::Log(const Context& ctx, Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Checking first means a disabled level costs no clock read and no copies of the message or
  // attributes.
  if (!h_->Enabled(ctx, level)) return;
  Record rec{SystemNow(), level, std::string(msg), std::vector<Attr>(attrs)};
  Discard(h_->Handle(ctx, rec), "a log line that cannot be written has nowhere else to go");
}

void Logger::Debug(std::string_view msg, std::initializer_list<Attr> attrs) const {
  // The level shortcuts pass the background context; only the *Ctx forms hand a caller's context
  // to the handler.
  Log(Context::Background(), Level::Debug, msg, attrs);
}
void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Context::Background(), Level::Info, msg, attrs);
}
void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Context::Background(), Level::Warn, msg, attrs);
}
void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Context::Background(), Level::Error, msg, attrs);
}
void Logger::InfoCtx(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(ctx, Level::Info, msg, attrs);
}
void Logger::WarnCtx(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(ctx, Level::Warn, msg, attrs);
}
void Logger::ErrorCtx(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(ctx, Level::Error, msg, attrs);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const { return With(std::vector<Attr>(attrs)); }
Logger Logger::With(const std::vector<Attr>& attrs) const {
  // With no attributes the same handler is shared; otherwise a derived handler is used, and the
  // original Logger is unaffected.
  if (attrs.empty()) return *this;
  return Logger(h_->WithAttrs(attrs));
}

// The Info minimum drops Debug records.
Logger NewStderrLogger() { return Logger(std::make_shared<TextHandler>(stderr, Level::Info)); }

}  // namespace tavrin::log
