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

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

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

 private:
  Scratch() = default;
  std::string path_;
  ServerAccount account_;
  int reaperFd_ = -1;  // write end of the reaper's pipe
  pid_t reaperPid_ = -1;
};

}  // namespace tavrin::testkit
