// A throwaway Redis server for a test binary: Debian's redis-server in a
// scratch directory, listening on 127.0.0.1 at a free port, running as an
// unprivileged account when the tests run as root, with persistence off,
// stopped and removed whatever happens.
//
//   auto r = testkit::SharedRedis();   // one per test binary
//   ASSERT_TRUE(r) << r.error().Text();
//   (*r)->Cli({"SET", "k", "v"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "testing/dbserver/scratch.h"

namespace tavrin::testkit {

class Redis {
 public:
  struct Options {
    // Empty: the server asks for no password.
    std::string password = "tavrin-test-redis";
  };

  // Starts a server; fails when redis-server is not installed.
  static Result<std::unique_ptr<Redis>> Start(const Options& opts);
  static Result<std::unique_ptr<Redis>> Start() { return Start(Options{}); }
  // Stops the server and removes every file it had.
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  const std::string& Host() const { return host_; }  // "127.0.0.1"
  int Port() const { return port_; }
  const std::string& Password() const { return opts_.password; }
  // The scratch directory that holds everything of the server.
  const std::string& Dir() const;

  // Runs one redis-cli command with the server's password; gives what the
  // client printed (raw replies, one a line). A reply that is an error
  // fails.
  Result<std::string> Cli(const std::vector<std::string>& args) const;

  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  Redis() = default;
  [[nodiscard]] Status launch();

  Options opts_;
  std::unique_ptr<Scratch> scratch_;
  std::string pidFile_;
  std::string logFile_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int pid_ = 0;
};

// The Redis restore starts its temporary server on a fixed port (16379), as
// it does alone in its tool container. Tests that run a restore on this
// machine hold this lock meanwhile, so test processes that run at the same
// time take turns. Taken when made, released when destroyed.
class RestorePortLock {
 public:
  RestorePortLock();
  ~RestorePortLock();
  RestorePortLock(const RestorePortLock&) = delete;
  RestorePortLock& operator=(const RestorePortLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One server for the whole test binary, started on first use and stopped
// when the binary exits. The error of a failed start is kept and given to
// every caller.
Result<Redis*> SharedRedis();

}  // namespace tavrin::testkit
