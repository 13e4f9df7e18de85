// Structured text logger: one record per line on standard error,
// `time=… level=INFO msg="…" key=value`, levels info, warn and error; debug
// records fall below the minimum level and are dropped. A handler can be
// wrapped (the telemetry tee does so).
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; in between, the lower name with a signed
// offset ("INFO+2").
std::string LevelName(Level l);

// One attribute value. Texts and error messages render unchanged in
// telemetry; durations render as 1m30s.
class Value {
 public:
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(long i) : v_(int64_t(i)) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(unsigned i) : v_(int64_t(i)) {}
  Value(unsigned long i) : v_(int64_t(i)) {}
  Value(unsigned long long i) : v_(int64_t(i)) {}
  Value(double d) : v_(d) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(TimePoint t) : v_(t) {}
  Value(const Error& e) : v_(e.Text()) {}

  // Plain text, without quoting.
  std::string Text() const;

 private:
  std::variant<std::string, bool, int64_t, double, Duration, TimePoint> v_;
};

struct Attr {
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};

struct Record {
  TimePoint time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  virtual Status Handle(const Context& ctx, const Record& rec) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const = 0;
};

// Writes `time=2026-01-02T03:04:05.678Z level=INFO msg="text" k=v` lines.
// Values holding spaces, quotes, "=" or control characters are quoted.
class TextHandler final : public Handler {
 public:
  TextHandler(std::FILE* out, Level min);
  bool Enabled(const Context& ctx, Level level) const override;
  Status Handle(const Context& ctx, const Record& rec) override;
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const override;

 private:
  struct Sink {
    std::mutex mu;
    std::FILE* out;
  };
  TextHandler(std::shared_ptr<Sink> sink, Level min, std::string prefix)
      : sink_(std::move(sink)), min_(min), prefix_(std::move(prefix)) {}
  std::shared_ptr<Sink> sink_;
  Level min_;
  std::string prefix_;  // rendered bound attributes
};

class Logger {
 public:
  Logger();  // discards everything
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  void Log(const Context& ctx, Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  // The same, with a context whose values (the trace span) the handler may use.
  void InfoCtx(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void WarnCtx(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void ErrorCtx(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;
  const std::shared_ptr<Handler>& handler() const { return h_; }

 private:
  std::shared_ptr<Handler> h_;
};

// The process logger: text on standard error, minimum level info.
Logger NewStderrLogger();

// Quotes a value for the text form when it needs it.
std::string QuoteIfNeeded(const std::string& s);

}  // namespace tavrin::log
