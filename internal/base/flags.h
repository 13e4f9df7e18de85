// The command-line flag syntax of the agent: one or two leading dashes, the
// value after "=" or as the next argument; parsing stops at the first
// argument that is not a flag (or after "--"). "-h" / "-help" print the usage
// listing and yield ErrHelp. Errors are returned, never fatal; the error and
// the usage listing are also written to the set's output.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tavrin::flags {

extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  explicit FlagSet(std::string name, std::FILE* out = stderr);

  // Registers a flag bound to `*target`; its present value is the default.
  // A secret flag's default is never shown in the usage listing.
  void String(const std::string& name, std::string* target, std::string usage, bool secret = false);
  void Duration(const std::string& name, tavrin::Duration* target, std::string usage);
  void Bool(const std::string& name, bool* target, std::string usage);

  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of NAME:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { String, Duration, Bool };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string def;  // default as text
    bool secret;
  };
  Status setValue(const std::string& name, Flag& f, const std::string& value);
  Error failf(std::string msg);

  std::string name_;
  std::FILE* out_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tavrin::flags
