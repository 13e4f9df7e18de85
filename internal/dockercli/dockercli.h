// The one way the agent runs the `docker` client: an argument vector, an
// environment whose values never reach the command line, standard input,
// captured output, cancellation, and failures that quote the client's output
// scrubbed and cut the way the caller asks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin::dockercli {

// One call of the client.
struct Call {
  std::vector<std::string> Args{};  // after the program name
  // Added to the client's own environment (a name given here wins over an
  // inherited one). Values travel only this way: a container gets them
  // through `-e NAME` flags that carry the name alone (see EnvFlags).
  std::map<std::string, std::string> Env{};
  std::optional<std::string> Stdin{};  // absent: the client reads /dev/null
  bool Combined = false;               // standard error merged into Out, in order
};

// What the client printed, untrimmed.
struct Output {
  std::string Out{};
  std::string Err{};  // empty when combined
};

// The outcome of one call: the output is kept when the call fails too.
struct Outcome {
  Output Printed{};
  Status Exit{};  // how the call ended
};

// Runs the client to its end; the seam that tests replace.
using Func = std::function<Outcome(const Context& ctx, const Call& call)>;

// How a failure quotes the client's output.
enum class Quote {
  Whole,  // all of it
  Head,   // the first Limit bytes, then "…" when cut, never splitting a UTF-8 sequence
  Tail,   // the last Limit bytes, never splitting a UTF-8 sequence
  // The first Limit bytes, then "…" when cut, counted in bytes alone (a
  // character may be split).
  HeadBytes,
  // "…" when cut, then the last Limit bytes, counted in bytes alone.
  TailBytes,
};
enum class Detail {
  ErrElseOut,  // standard error, or standard output when error is blank
  ErrOnly,     // standard error alone
};

struct ErrorShape {
  Quote Cut = Quote::Whole;
  size_t Limit = 0;
  Detail From = Detail::ErrElseOut;
  // Scrubs the output before it is quoted (secrets, assignments); unset
  // quotes it as printed.
  std::function<std::string(std::string_view)> Redact{};
  // Put in front of a failure's text, followed by ": " (e.g. "toolbox pg_dump").
  std::string Prefix{};
};

struct Options {
  std::string Bin{};  // empty: "docker" looked up on the agent's PATH
  Func Exec{};        // empty: the real client through the process runner
  ErrorShape Shape{};
};

class Runner {
 public:
  Runner() = default;
  explicit Runner(Options opts);

  // The call's standard output (both streams when combined), trimmed. A
  // failure reads "[<prefix>: ]<process error>: <quoted output>", wraps the
  // process error (so ErrCanceled and the exit record stay reachable), and
  // never quotes an unscrubbed byte.
  Result<std::string> Run(const Context& ctx, const Call& call) const;
  // The same call with its whole outcome: the output untrimmed, and on
  // failure the shaped error.
  Outcome Exec(const Context& ctx, const Call& call) const;

  // The same runner with another error shape.
  Runner WithShape(ErrorShape shape) const;
  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

// The real client: the process runner with the client found on the agent's
// own PATH (not on one the call's variables might carry).
Outcome ExecClient(const Context& ctx, const std::string& bin, const Call& call);

// Refuses a name that could not stand on a docker command line as a network,
// container, alias, service or profile name: only letters, digits, ".", "_"
// and "-", beginning with a letter, a digit or "_" (never an option).
[[nodiscard]] Status CheckName(std::string_view what, std::string_view value);

// Docker's `-e NAME` flags for the names of `env`, in ascending byte order.
std::vector<std::string> EnvFlags(const std::map<std::string, std::string>& env);
// The NAME=VALUE entries of `env` that the client's environment gets, in the
// same order.
std::vector<std::string> EnvAssignments(const std::map<std::string, std::string>& env);

// The quoted part of a failure as the shape says: scrubbed, trimmed, cut.
std::string QuoteOutput(const ErrorShape& shape, const Output& printed, bool combined);

}  // namespace tavrin::dockercli
