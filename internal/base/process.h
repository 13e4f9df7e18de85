// The one child-process runner: argument vector, environment, standard input,
// captured output, and cancellation that kills the child.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin::proc {

struct Spec {
  // argv[0] is looked up on PATH when it holds no "/".
  std::vector<std::string> argv{};
  // The child's whole environment as NAME=VALUE; absent means the agent's own.
  std::optional<std::vector<std::string>> env{};
  // Fed whole to standard input; absent means the child gets /dev/null.
  std::optional<std::string> stdin_data{};
  // Working directory; empty means the agent's.
  std::string dir{};
  // Capture standard output and standard error into one buffer, in the order
  // they were written (`out`), instead of apart.
  bool combined = false;
};

struct Output {
  int exit_code = 0;    // meaningful when the child exited
  int term_signal = 0;  // the signal that ended it, or 0
  std::string out;      // standard output (or both, when combined)
  std::string err;      // standard error (empty when combined)
  bool Success() const { return exit_code == 0 && term_signal == 0; }
};

// The record of a child that ran but did not succeed; the error text is
// "exit status N" or "signal: killed" (the signal's name).
struct ExitError {
  int exit_code = 0;
  int term_signal = 0;
};

// Runs the child to its end. Start failures ("exec: \"docker\": executable
// file not found in $PATH", or the system error) and unsuccessful ends
// (an ExitError) are errors; the captured output is kept in `*partial` when
// given, also on failure. When the context ends, the child's whole process
// group is killed and the error is the ExitError of the kill.
Result<Output> Run(const Context& ctx, const Spec& spec, Output* partial = nullptr);

// The agent's environment as NAME=VALUE texts, followed by `extra`, so that a
// name given in `extra` wins over an inherited one.
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

// Looks `name` up on PATH like a shell would; empty when not found.
std::string LookPath(const std::string& name);

}  // namespace tavrin::proc
