/*
 * Runs the docker client for the agent. Runner::Exec runs one Call through the Options' Exec
 * function, or through ExecClient when that is unset. On failure it rewrites the error text as an
 * optional prefix, then the process error, then QuoteOutput's rendering of the output, and keeps
 * the process error as the cause. Runner::Run reduces that outcome to trimmed standard output.
 * CheckName, EnvFlags and EnvAssignments help callers build command lines in which variable values
 * travel only through the client's environment.
 */
#include "internal/dockercli/dockercli.h"

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace tavrin::dockercli {

namespace {

// Matches a UTF-8 continuation byte (10xxxxxx), which can never begin a character.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Starts max bytes from the end and moves forward past continuation bytes, so the result begins on
// a character boundary. It can be shorter than max. For "éabc" with max 4, start lands on é's
// second byte and moves to "abc". No ellipsis is added.
std::string cutTail(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t start = s.size() - max;
  while (start < s.size() && isContinuation(static_cast<unsigned char>(s[start]))) start++;
  return std::string(s.substr(start));
}

// s[n] is the first byte dropped. If it continues a character, n moves back so that character is
// dropped whole. For 10 'a', é, 10 'b' with max 11, s[11] continues é, so the result is ten 'a'
// plus "…".
std::string cutHead(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && isContinuation(static_cast<unsigned char>(s[n]))) n--;
  return std::string(s.substr(0, n)) + "…";
}

}  // namespace

Runner::Runner(Options opts) : opts_(std::move(opts)) {}

// Works on a copy of the options, so this runner keeps its own shape.
Runner Runner::WithShape(ErrorShape shape) const {
  Options o = opts_;
  o.Shape = std::move(shape);
  return Runner(std::move(o));
}

// With combined the merged stream is in Out. Otherwise Err is used, and under ErrElseOut a blank
// Err falls back to Out. Redact sees the whole untrimmed text, so a secret is replaced before any
// cut could leave part of it.
std::string QuoteOutput(const ErrorShape& shape, const Output& printed, bool combined) {
  std::string_view detail;
  if (combined) {
    detail = printed.Out;
  } else {
    detail = printed.Err;
    if (shape.From == Detail::ErrElseOut && TrimSpace(detail).empty()) detail = printed.Out;
  }
  // Scrub before trimming and cutting: a secret may straddle the cut.
  std::string text = shape.Redact ? shape.Redact(detail) : std::string(detail);
  std::string_view trimmed = TrimSpace(text);
  switch (shape.Cut) {
    case Quote::Head:
      return cutHead(trimmed, shape.Limit);
    case Quote::Tail:
      return cutTail(trimmed, shape.Limit);
    case Quote::HeadBytes:
      return CutHead(trimmed, shape.Limit);
    case Quote::TailBytes:
      // For example "abcde" with Limit 4 gives "…bcde", while " abcd\n" trims to four bytes and
      // gets no ellipsis.
      return (trimmed.size() > shape.Limit ? "…" : "") + CutTail(trimmed, shape.Limit);
    case Quote::Whole:
      break;
  }
  return std::string(trimmed);
}

// A bare name is resolved with the agent's own PATH before the call's variables apply, so a PATH
// in call.Env cannot pick the binary. If the lookup finds nothing, the name is passed on
// unchanged. The output is kept and the run's error is copied into Exit, so a failure still
// carries what was printed.
Outcome ExecClient(const Context& ctx, const std::string& bin, const Call& call) {
  std::string program = bin;
  if (program.find('/') == std::string::npos) {
    std::string found = proc::LookPath(program);
    if (!found.empty()) program = std::move(found);
  }
  proc::Spec spec;
  spec.argv.reserve(call.Args.size() + 1);
  spec.argv.push_back(std::move(program));
  spec.argv.insert(spec.argv.end(), call.Args.begin(), call.Args.end());
  // The call's assignments are added over the agent's environment. With no Env the spec's
  // environment is left unset.
  if (!call.Env.empty()) spec.env = proc::EnvironWith(EnvAssignments(call.Env));
  spec.stdin_data = call.Stdin;
  spec.combined = call.Combined;
  proc::Output out;
  auto r = proc::Run(ctx, spec, &out);
  Outcome o;
  o.Printed.Out = std::move(out.out);
  o.Printed.Err = std::move(out.err);
  if (!r) o.Exit = Fail(r.error());
  return o;
}

// With Bin empty the client is "docker". A success is returned untouched. A failure becomes
// "[prefix: ]cause: quote", for example "list: exit status 3: no such thing", and the new Error
// keeps the original as its cause.
Outcome Runner::Exec(const Context& ctx, const Call& call) const {
  Outcome o =
      opts_.Exec ? opts_.Exec(ctx, call) : ExecClient(ctx, opts_.Bin.empty() ? std::string("docker") : opts_.Bin, call);
  if (o.Exit) return o;
  const Error& cause = o.Exit.error();
  std::string text;
  if (!opts_.Shape.Prefix.empty()) text = opts_.Shape.Prefix + ": ";
  text += cause.Text();
  text += ": ";
  text += QuoteOutput(opts_.Shape, o.Printed, call.Combined);
  o.Exit = Fail(Error(std::move(text), cause));
  return o;
}

// Err is ignored on success, and only Out is trimmed.
Result<std::string> Runner::Run(const Context& ctx, const Call& call) const {
  Outcome o = Exec(ctx, call);
  if (!o.Exit) return Fail(o.Exit.error());
  return TrimSpaceCopy(o.Printed.Out);
}

// The first character may be a letter, digit or '_'; later ones may also be '.' or '-'. So "-rm"
// and "" fail, and "a.b-c" passes.
Status CheckName(std::string_view what, std::string_view value) {
  auto ok = [](char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return true;
    return !first && (c == '.' || c == '-');
  };
  bool good = !value.empty();
  for (size_t i = 0; good && i < value.size(); i++) good = ok(value[i], i == 0);
  if (!good) {
    return Fail(fmt::format(
        "invalid {} {}: only letters, digits, \".\", \"_\" and \"-\" are allowed, and it must begin with a letter, "
        "a digit or \"_\"",
        what, ::tavrin::Quote(value)));
  }
  return {};
}

// Map iteration gives ascending names. Only names go into the flags.
std::vector<std::string> EnvFlags(const std::map<std::string, std::string>& env) {
  std::vector<std::string> flags;
  flags.reserve(env.size() * 2);
  for (const auto& [name, value] : env) {
    flags.push_back("-e");
    flags.push_back(name);
  }
  return flags;
}

// Same map order as EnvFlags. A value may itself contain '=' or spaces: {"_Z","="} gives "_Z==".
std::vector<std::string> EnvAssignments(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace tavrin::dockercli
