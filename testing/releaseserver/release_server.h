// The release location of the self-update tests: python's http.server on a
// loopback port of its own choosing, serving a temporary directory, as an
// unprivileged user when the tests run as root. One for the test program; it
// dies with it.
#pragma once

#include <memory>
#include <string>

#include "testing/agentproc/agent_process.h"

namespace tavrin::testkit {

class ReleaseServer {
 public:
  // Started on first use.
  static ReleaseServer& Get();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  bool Up() const { return port_ > 0; }
  // The directory it serves and its URL ("http://127.0.0.1:<port>/").
  const std::string& Root() const { return root_; }
  std::string URL() const;
  // What the server logged: one line per request, or why it did not start.
  std::string Log() const;

 private:
  ReleaseServer();
  std::string tmp_, root_;
  std::unique_ptr<AgentProcess> proc_;
  int port_ = 0;
};

}  // namespace tavrin::testkit
