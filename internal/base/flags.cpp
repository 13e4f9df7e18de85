/*
 * Binds command-line flags to the caller's variables and parses arguments into them. String,
 * Duration and Bool each record a flag with a pointer to its target and the target's current value
 * as text, which Usage shows as the default. Parse walks the arguments, converts each value
 * through setValue and writes it through the stored pointer, then keeps the arguments after the
 * flags for Args. Flags are kept in a std::map, so Usage lists them sorted by name. Every parse
 * failure goes through failf, which writes the message and the usage listing to out_ before
 * returning the error.
 */
#include "internal/base/flags.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tavrin::flags {

const Error ErrHelp("flag: help requested");

FlagSet::FlagSet(std::string name, std::FILE* out) : name_(std::move(name)), out_(out) {}

void FlagSet::String(const std::string& name, std::string* target, std::string usage, bool secret) {
  // The default text is taken now, so the target must already hold its default when the flag is
  // registered; registering the same name again replaces the earlier entry.
  flags_[name] = Flag{Kind::String, target, std::move(usage), *target, secret};
}

void FlagSet::Duration(const std::string& name, tavrin::Duration* target, std::string usage) {
  flags_[name] = Flag{Kind::Duration, target, std::move(usage), FormatDuration(*target), false};
}

void FlagSet::Bool(const std::string& name, bool* target, std::string usage) {
  flags_[name] = Flag{Kind::Bool, target, std::move(usage), *target ? "true" : "false", false};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Duration) out += " duration";
    out += "\n    \t" + f.usage;
    if (!f.secret) {
      if (f.kind == Kind::String && !f.def.empty()) out += " (default " + Quote(f.def) + ")";
      // A duration whose text is "0s" is shown with no default.
      if (f.kind == Kind::Duration && f.def != "0s") out += " (default " + f.def + ")";
      if (f.kind == Kind::Bool && f.def == "true") out += " (default true)";
    }
    out += "\n";
  }
  return out;
}

Error FlagSet::failf(std::string msg) {
  const std::string text = msg + "\n" + Usage();
  std::fwrite(text.data(), 1, text.size(), out_);
  return Error(std::move(msg));
}

Status FlagSet::setValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      return {};
    case Kind::Duration: {
      auto d = ParseDuration(value);
      if (!d) return Fail(failf(fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name)));
      *static_cast<tavrin::Duration*>(f.target) = *d;
      return {};
    }
    case Kind::Bool: {
      // Only these exact spellings are accepted; "yes" or "on" fails.
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (const char* t : kTrue) {
        if (value == t) {
          *static_cast<bool*>(f.target) = true;
          return {};
        }
      }
      for (const char* t : kFalse) {
        if (value == t) {
          *static_cast<bool*>(f.target) = false;
          return {};
        }
      }
      return Fail(failf(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)));
    }
  }
  return {};
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Cleared first, so a failed Parse leaves Args empty rather than holding the previous call's
  // leftovers.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends the flags; it and everything after it
    // go to rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // "---x" leaves the name "-x" and "-=v" leaves "=v", so both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(failf(fmt::format("bad flag syntax: {}", arg)));
    }
    bool has_value = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // "help" and "h" are special only when no flag of that name is registered.
      if (name == "help" || name == "h") {
        const std::string usage = Usage();
        std::fwrite(usage.data(), 1, usage.size(), out_);
        return Fail(ErrHelp);
      }
      return Fail(failf(fmt::format("flag provided but not defined: -{}", name)));
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // A bool never takes the next argument: in "-b false" the flag is set to true and "false"
      // becomes a positional argument, so "-b=false" is needed.
      TAVRIN_TRY(setValue(name, f, has_value ? value : "true"));
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(failf(fmt::format("flag needs an argument: -{}", name)));
      // The next argument is taken even if it starts with a dash: "--platform-url -x" sets the
      // value "-x".
      value = args[++i];
    }
    TAVRIN_TRY(setValue(name, f, value));
  }
  // For {"--", "a"}, i is 1 after the break, so rest_ is {"a"}.
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return {};
}

}  // namespace tavrin::flags
