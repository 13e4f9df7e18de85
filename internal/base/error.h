// Errors as values: a text, the error it wraps, and optionally a typed record.
// Named errors are compared by identity through any depth of wrapping.
#pragma once

#include <any>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

class Error {
 public:
  // A new error with the given text that wraps nothing. Every call gives a
  // distinct identity, so a named error is simply a constant made this way.
  explicit Error(std::string text);

  // Keeps `cause` reachable for Is/As and uses `text` as the whole message.
  Error(std::string text, Error cause);

  // An error carrying a typed record (reachable with As<T>) whose text is
  // given; `cause` may be absent.
  template <class T>
  static Error WithRecord(std::string text, T record) {
    return Error(std::move(text), std::any(std::move(record)), nullptr);
  }
  template <class T>
  static Error WithRecord(std::string text, T record, Error cause) {
    return Error(std::move(text), std::any(std::move(record)), cause.node_);
  }

  const std::string& Text() const;
  const Error* Cause() const;  // nullptr when it wraps nothing

  // True when both are the very same error value (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // The record carried by this error itself (not its causes), or nullptr.
  const std::any* Record() const;

 private:
  struct Node;
  Error(std::string text, std::any record, std::shared_ptr<const Node> cause);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. Must be used: a call
// whose outcome is dropped does not compile (-Werror=unused-result), so a
// failure cannot pass unnoticed. `Status` is the outcome of an operation that
// gives no value.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// Drops a value on purpose: a failure that changes nothing for the caller
// (a best-effort clean-up, a report nobody waits for), a flag nobody needs,
// or a parameter that one build or one kind has no use for. `why` says why,
// as a literal that cannot be left empty. It is the one way a Result, a
// Status or any other value goes unused here, so a search for "Discard("
// finds every such place.
template <class T, std::size_t N>
constexpr void Discard(const T& /*value*/, const char (& /*why*/)[N]) noexcept {
  static_assert(N > 1, "say why the value is dropped");
}

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// "<context>: <inner text>", keeping `err` reachable.
Error Wrap(const Error& err, std::string_view context);
inline std::unexpected<Error> FailWrap(const Error& err, std::string_view context) {
  return std::unexpected(Wrap(err, context));
}

// Whether `err` or any error it wraps is `target`.
bool Is(const Error& err, const Error& target);
inline bool Is(const Status& st, const Error& target) { return !st && Is(st.error(), target); }

// The first record of type T along the wrapping chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const std::any* rec = e->Record()) {
      if (const T* v = std::any_cast<T>(rec)) return v;
    }
  }
  return nullptr;
}

// Errors of the runtime itself.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrNotExist;          // "file does not exist"
extern const Error ErrExist;             // "file already exists"

// An operating-system failure: "<op> <path>: <strerror>", wrapping ErrNotExist
// or ErrExist when the errno says so.
struct SysError {
  std::string op;
  std::string path;
  int err = 0;
};
Error MakeSysError(std::string_view op, std::string_view path, int errnum);

}  // namespace tavrin

// Early return of a failed Status or Result, in functions that return a
// Status or a Result.
#define TAVRIN_TRY(expr) \
  do { \
    auto&& tavrin_try_r_ = (expr); \
    if (!tavrin_try_r_) return ::tavrin::Fail(std::move(tavrin_try_r_).error()); \
  } while (0)

#define TAVRIN_CONCAT_INNER(a, b) a##b
#define TAVRIN_CONCAT(a, b) TAVRIN_CONCAT_INNER(a, b)
// `TAVRIN_ASSIGN(auto x, Compute())` declares x from a successful Result or
// returns its error.
#define TAVRIN_ASSIGN(decl, expr) TAVRIN_ASSIGN_IMPL(TAVRIN_CONCAT(tavrin_assign_r_, __LINE__), decl, expr)
// `tmp` names a variable and `decl` is a declaration: neither can stand in
// parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVRIN_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr); \
  if (!tmp) return ::tavrin::Fail(std::move(tmp).error()); \
  decl = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
