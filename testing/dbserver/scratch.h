// What every throwaway database server of the tests shares: a scratch
// directory owned by the account the server runs as, that account (an
// unprivileged one when the tests run as root, since database servers refuse
// to run as root), a free loopback port, and a reaper that stops the server
// and removes the directory should the test binary die without doing so.
//
// A server type (PostgreSQL, MariaDB; Redis alike) builds on these:
//
//   auto scratch = Scratch::Make("tavrin-pg-");
//   ... initialise and start the server in scratch->Path(), with commands
//       wrapped by scratch->Account().Wrap(argv) ...
//   scratch->ArmReaper({"pg_ctl", "-D", data, "stop", "-m", "immediate"});
//   ... on a clean stop: scratch.reset() removes everything ...
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace tavrin::testkit {

// The account a server runs as.
struct ServerAccount {
  bool drop = false;  // run as uid/gid below (the tests run as root)
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;

  // `argv` run as this account: prefixed with setpriv when dropping.
  std::vector<std::string> Wrap(std::vector<std::string> argv) const;
};

// The account for servers: this process's own, or "nobody" when root.
Result<ServerAccount> ServerAccountForTests();

// A loopback TCP port that nothing listened on a moment ago.
Result<int> FreeLoopbackPort();

class Scratch {
 public:
  // A fresh directory (mode 0700) owned by the server account.
  static Result<std::unique_ptr<Scratch>> Make(const std::string& prefix);
  // Stops the reaper (telling it that all is done) and removes the
  // directory.
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& Path() const { return path_; }
  const ServerAccount& Account() const { return account_; }

  // Makes a directory or writes a file inside, owned by the server account.
  [[nodiscard]] Status MakeDir(const std::string& path, mode_t mode) const;
  [[nodiscard]] Status WriteFile(const std::string& path, const std::string& data, mode_t mode) const;

  // Starts the reaper: a process of its own session that waits until this
  // process closes its end of a pipe (also when it dies, however), then
  // runs `stop` (unless told that all is done) and removes the directory.
  [[nodiscard]] Status ArmReaper(const std::vector<std::string>& stop);

  // Starts a server in the background, as the server account, in this
  // directory, detached from every pipe of this process; gives its process
  // id. `what` names the program in a failure.
  Result<int> StartDetached(const std::vector<std::string>& argv, std::string_view what) const;

 private:
  Scratch() = default;
  std::string path_;
  ServerAccount account_;
  int reaperFd_ = -1;  // write end of the reaper's pipe
  pid_t reaperPid_ = -1;
};

// A server's freshly initialised data directory, made once per machine and
// kind of server and copied for every start: initialising one (initdb,
// mariadb-install-db) costs seconds of processor time, a copy a fraction.
// `key` names everything the directory depends on besides the server's
// binaries, which the cache tells apart itself (path, size and time of
// `server`). `make(dir)` initialises `dir/data` as `account`; the copy lands
// at `data` (which must not exist), owned by the account. With no cache
// directory to write to (TAVRIN_DBTEMPLATE_CACHE, by default
// /var/cache/tavrin-test/dbtemplates), `make` runs on `data`'s own directory
// instead.
[[nodiscard]] Status InitFromTemplate(const ServerAccount& account, const std::string& server, const std::string& key,
                                      const std::string& data,
                                      const std::function<Status(const std::string& dir)>& make);

// The environment of a server's own programs: nothing of the test's (its
// HOME, its client variables) leaks into the server.
std::vector<std::string> ServerEnv(const std::string& home);

// This process's environment without the variables whose names begin with
// one of `drop` (they would steer a client elsewhere), and with `extra`.
std::vector<std::string> ClientEnv(const std::vector<std::string>& drop, const std::vector<std::string>& extra);

// Runs a program to its end and gives its standard output; a failure quotes
// both of its outputs after `what`.
Result<std::string> RunCaptured(const proc::Spec& spec, std::string_view what);

// Whether the process is gone (or a zombie nobody reaps).
bool ProcessGone(int pid);

// A text file's content, or "" when it cannot be read (server logs for
// failure messages).
std::string ReadLog(const std::string& path);

// One server of type T for the whole test binary: T::Start() on first use,
// deleted when the binary exits. The error of a failed start is kept and
// given to every caller.
template <class T>
Result<T*> SharedServer() {
  static std::once_flag once;
  static T* server = nullptr;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    auto started = T::Start();
    if (!started) {
      failure = started.error();
      return;
    }
    server = started->release();
    // Registered after everything the server's stop uses has come into
    // being, so it runs before any of that is torn down.
    std::atexit([] {
      delete server;
      server = nullptr;
    });
  });
  if (failure) return Fail(*failure);
  return server;
}

// One server of type T per name for the whole test binary (a primary and a
// replica, or servers set up differently): T::Start(opts) on first use of the
// name, deleted when the binary exits. The options of later calls with the
// same name are not looked at.
template <class T>
Result<T*> SharedNamedServer(const std::string& name, const typename T::Options& opts) {
  struct Started {
    std::unique_ptr<T> server;
    std::optional<Error> failure;
  };
  static std::mutex mu;
  static auto* servers = new std::map<std::string, Started>();
  std::lock_guard lock(mu);
  auto [it, fresh] = servers->try_emplace(name);
  if (fresh) {
    auto started = T::Start(opts);
    if (!started) {
      it->second.failure = started.error();
    } else {
      it->second.server = std::move(*started);
      static bool registered = false;
      if (!registered) {
        // Registered once, after everything a server's stop uses has come
        // into being, so it runs before any of that is torn down.
        registered = true;
        std::atexit([] {
          std::lock_guard lock(mu);
          servers->clear();
        });
      }
    }
  }
  if (it->second.failure) return Fail(*it->second.failure);
  return it->second.server.get();
}

}  // namespace tavrin::testkit
