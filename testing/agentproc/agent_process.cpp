/*
 * Runs the agent binary as a child via posix_spawn, with stdin from a file or /dev/null and stdout
 * and stderr sent to files under the given directory. Tests can then signal it, poll for its end
 * and read the captured output. Once Wait reaps the child, exited_ stops Signal and the destructor
 * from touching a pid that could be reused. A child still running at destruction is killed and
 * reaped.
 */
#include "testing/agentproc/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "testing/testutil/paths.h"

namespace tavrin::testkit {

AgentProcess::AgentProcess(AgentProcessOptions opts, const std::string& dir)
    : out_path_(fs::Join(dir, "stdout.txt")), err_path_(fs::Join(dir, "stderr.txt")) {
  // cargv and cenv point into argv and opts.env, which both outlive the posix_spawn call below.
  std::vector<std::string> argv = {opts.binary.empty() ? std::string(testkit::AgentBin()) : opts.binary};
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : opts.env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  std::string in_path = "/dev/null";
  if (opts.stdin_text) {
    in_path = fs::Join(dir, "stdin.txt");
    (void)fs::WriteFile(in_path, *opts.stdin_text, 0600);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn does not search PATH, so the binary must be given as a path. On failure pid_ stays
  // -1: started() is false and Wait returns -1 at once.
  if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void AgentProcess::Signal(int sig) const {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// Polls with WNOHANG every 10 ms until the deadline. A signal death gives 128 + signal, so SIGKILL
// gives 137. On timeout the child keeps running and a later Wait can still collect it.
int AgentProcess::Wait(std::chrono::milliseconds limit) {
  if (exited_) return code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string AgentProcess::Stdout() const { return fs::ReadFile(out_path_).value_or(""); }
std::string AgentProcess::Stderr() const { return fs::ReadFile(err_path_).value_or(""); }

// Output is read after the wait; if the limit passes, code is -1 and the destructor then kills the
// child.
AgentRun RunAgent(AgentProcessOptions opts, const std::string& dir, std::chrono::milliseconds limit) {
  AgentProcess p(std::move(opts), dir);
  AgentRun r;
  r.code = p.Wait(limit);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

bool Logged(const std::string& log_text, const std::string& level, const std::string& msg) {
  // Matches a substring such as level=info msg=... with the message quoted by log::QuoteIfNeeded,
  // as a log record would hold it.
  return log_text.find("level=" + level + " msg=" + log::QuoteIfNeeded(msg)) != std::string::npos;
}

}  // namespace tavrin::testkit
