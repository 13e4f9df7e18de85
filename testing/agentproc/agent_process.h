// The built agent binary as a child process for end-to-end tests: chosen
// arguments and environment, standard input from a text, standard output and
// error kept in files, signals, and a bounded wait for its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testkit {

struct AgentProcessOptions {
  std::vector<std::string> args{};  // after the program name
  // The whole environment; PATH and HOME should be set by the caller.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home"};
  std::optional<std::string> stdin_text{};  // absent: /dev/null
  std::string binary{};                     // empty: the agent the tests were built with
};

class AgentProcess {
 public:
  // Starts the process; `dir` receives the files stdout.txt and stderr.txt.
  AgentProcess(AgentProcessOptions opts, const std::string& dir);
  // Kills the process when it is still running.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit code (128 + signal when killed by one), or -1 when it has not
  // ended within `limit`.
  int Wait(std::chrono::milliseconds limit);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// Runs the agent to its end (at most `limit`) and gives its exit code.
struct AgentRun {
  int code = -1;
  std::string out, err;
};
AgentRun RunAgent(AgentProcessOptions opts, const std::string& dir,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether the log text holds a record of that level and message.
bool Logged(const std::string& log_text, const std::string& level, const std::string& msg);

}  // namespace tavrin::testkit
