// Test helpers around the fake `docker` client (fake_docker.py): a scratch
// directory whose bin/ holds a `docker` that records every call and answers
// from a scenario, put first on PATH for the life of the fixture.
//
//   fakedocker::FakeDocker fake;
//   fake.On(fakedocker::Prefix({"ps"}, fakedocker::Out("postgres:16\n")));
//   ... code under test runs `docker ps ...` ...
//   auto calls = fake.Calls();   // args, -e variables, stdin of each call
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dockercli/dockercli.h"

namespace tavrin::fakedocker {

// One piece of output; several in a row interleave standard output and error.
struct Write {
  bool to_stderr = false;
  std::string text{};
};

// What one call prints and how it ends.
struct Answer {
  std::string out{};  // standard output
  std::string err{};  // standard error
  int exit_code = 0;
  std::vector<Write> writes{};  // when set, written in order in place of out/err
  bool echo_stdin = false;      // copy standard input to standard output
  double sleep_seconds = 0;     // wait before exiting (a call that hangs)
};

// A rule matches when every criterion it sets holds; one that sets none
// matches every call. Rules are tried in order; the first match answers.
struct Rule {
  std::optional<std::vector<std::string>> args{};    // the exact argument list
  std::optional<std::vector<std::string>> prefix{};  // leading arguments
  std::string regex{};                               // Python re.search over the arguments joined by " "
  // The n-th matching call gets the n-th answer; the last one repeats. Empty
  // means exit 0 without output.
  std::vector<Answer> answers{};
  // For `docker run`: run the container's command on this machine instead.
  bool exec = false;
};

Answer Out(std::string out);                  // exit 0 with this output
Answer Fail(int exit_code, std::string err);  // failure with this error text
Rule Exact(std::vector<std::string> args, Answer a);
Rule Prefix(std::vector<std::string> prefix, Answer a);
Rule Regex(std::string regex, Answer a);
Rule Sequence(Rule match, std::vector<Answer> answers);  // `match` with these answers

struct Scenario {
  std::vector<Rule> rules{};
  Answer fallback{};  // when no rule matches
  // Run every `docker run` that no rule matches on this machine.
  bool exec_run = false;
  // Variables to record (Call::captured) from the client's own environment.
  std::vector<std::string> capture_env{};
  // Variables, besides PATH, HOME, TMPDIR, LANG, LC_ALL, LD_LIBRARY_PATH, TZ
  // and USER, that an executed container command inherits.
  std::vector<std::string> exec_pass_env{};
  // Replace a mount's container path by its host path in executed commands.
  bool exec_rewrite_mounts = true;
  // Instead of rewriting: run executed commands in a private mount namespace
  // whose root shows this machine's top-level directories and the container
  // paths of the `-v` mounts, bind-mounted (":ro" read-only). A missing
  // source directory is created; a volume name stands for a directory
  // beside the log. Works as root and, through a user namespace, as any user.
  bool exec_bind_mounts = false;
  // Image (with or without its tag) -> the program its entrypoint runs, put
  // in front of the command unless the call gives --entrypoint.
  std::map<std::string, std::string> exec_entrypoints{};
  // Options removed from executed commands with this many values after them
  // (or in their --option=value form): what a local tool older than the
  // image's lacks.
  std::map<std::string, int> exec_drop_options{};
  // Answer the container and volume commands that no rule matches (ps,
  // inspect, start, stop, restart, kill, rm, logs, volume ...) from the
  // containers this fake knows, as the daemon would; see fake_docker.py.
  bool track_containers = false;
};

// Every `docker run` of the restic image executed by this machine's restic
// with the container paths bind-mounted, dropping the options that Debian's
// restic lacks. XDG_CACHE_HOME is handed on, so that restic's cache lives
// where the test puts it (in the client's environment or the seam's), and
// goes with the test as it would with a throw-away container.
Scenario ResticExec();

// What `docker compose ps -a --format json` prints for running services, one
// JSON line each: service name -> health ("" for a service without a health
// check).
std::string ComposePsRunning(const std::vector<std::pair<std::string, std::string>>& services);

// A container the fake knows: one of a detached `docker run -d`, or one the
// test added.
struct Container {
  std::string id{};
  std::string name{};
  std::string image{};
  std::vector<std::string> cmd{};
  std::map<std::string, std::string> labels{};
  std::string network{};
  bool running = false;
  int pid = 0;  // 0: no process of this fake
  std::string started_at{};
  // Its environment as NAME=VALUE entries (`.Config.Env`).
  std::vector<std::string> env{};
  // Host path -> container path of what it mounts, shared by runs with
  // --volumes-from (a container the test adds; a detached run's come from
  // its -v flags).
  std::map<std::string, std::string> mounts{};
};

// The host side of the `-v HOST:CONTAINER` flag of a docker argument list
// whose container side is `container` (":ro" included when the flag has it);
// empty when there is none.
std::string MountSource(const std::vector<std::string>& args, std::string_view container);

// One recorded call of the fake client.
struct Call {
  std::vector<std::string> args;
  // Variables handed to the container: `-e NAME` with the value the client
  // saw in its environment, `-e NAME=VALUE`, `--env-file` lines.
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> captured;
  std::optional<std::string> stdin_data;  // absent when the call read none

  std::string Line() const;  // the arguments joined by " "
  bool HasArg(std::string_view arg) const;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the
// old state when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// PATH for a scope: `dir` in front of the current one, or exactly `path`.
class ScopedPath {
 public:
  static std::string Prepended(const std::string& dir);
  explicit ScopedPath(const std::string& path) : env_("PATH", path) {}

 private:
  ScopedEnv env_;
};

class FakeDocker {
 public:
  struct Options {
    // PATH holds only the fake's bin directory, so no real tool of this
    // machine (chronyc, timedatectl, sleep) is found.
    bool isolated_path = false;
  };

  FakeDocker();
  explicit FakeDocker(Options opts);
  // Restores PATH and the variables, kills the commands of detached
  // `docker run -d` calls (exec mode) and removes the scratch directory.
  ~FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  // False when the scratch directory or the scripts could not be made.
  bool ok() const { return ok_; }

  // Replaces the whole scenario (also resets the answer counters).
  void SetScenario(const Scenario& s);
  // Adds a rule after those already set.
  void On(Rule r);
  const Scenario& scenario() const { return scenario_; }

  // The calls so far, in order; ClearCalls forgets them.
  std::vector<Call> Calls() const;
  void ClearCalls();

  // An executable `name` in the bin directory running this POSIX sh body.
  void WriteTool(const std::string& name, const std::string& sh_body);
  // An executable `name` in the bin directory that gives this answer
  // (echo_stdin is not supported).
  void FakeTool(const std::string& name, const Answer& a);
  // Removes a tool (or the fake docker itself) from the bin directory.
  void RemoveTool(const std::string& name);

  // Adds a container that has no process of this fake (a server the test
  // runs itself): running, started now, with the id, name, image, command,
  // labels and network given (a fresh id when none is). Its state changes
  // only through docker's start, stop, restart, kill and rm. Gives its id.
  std::string AddContainer(Container c);
  // The containers known now, their state as the daemon would report it.
  std::vector<Container> Containers() const;
  // The docker volumes that exist now, by name, sorted.
  std::vector<std::string> Volumes() const;

  // The variables a child process with an environment of its own needs to
  // reach this fake: PATH (the bin directory first) and the fake's settings.
  std::vector<std::string> Environment() const;

  // The one docker seam aimed at this fake: it runs the client by its path,
  // whatever PATH says, with `env` added to the client's own environment
  // where the call does not name a variable itself (what a `-e NAME` flag or
  // exec_pass_env hands on).
  dockercli::Func Func(std::map<std::string, std::string> env = {}) const;

  const std::string& dir() const { return dir_; }
  std::string bin_dir() const { return dir_ + "/bin"; }
  std::string log_path() const { return dir_ + "/calls.jsonl"; }
  std::string scenario_path() const { return dir_ + "/scenario.json"; }

  // Where fake_docker.py lives in the source tree.
  static std::string ScriptPath();

 private:
  void writeScenario();
  std::string containersPath() const;

  bool ok_ = false;
  std::string dir_;
  Scenario scenario_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> log_env_;
  std::optional<ScopedEnv> scenario_env_;
  std::optional<ScopedEnv> state_env_;
};

}  // namespace tavrin::fakedocker
