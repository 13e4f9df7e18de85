/*
 * Starts python's http.server under setpriv on a loopback port, serving a fresh temporary
 * directory, and learns the port by scanning the child's stdout. Get() builds the single instance
 * on first call, and the destructor releases the process before deleting the directory.
 */
#include "testing/releaseserver/release_server.h"

#include <unistd.h>

#include <chrono>
#include <regex>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/time.h"

namespace tavrin::testkit {

ReleaseServer& ReleaseServer::Get() {
  static ReleaseServer server;
  return server;
}

ReleaseServer::ReleaseServer() {
  tmp_ = fs::MakeTempDir("tavrin-release-").value();
  // Both levels get 0755 so the server can still read them after dropping to uid and gid 65534.
  root_ = fs::Join(tmp_, "www");
  (void)fs::MkdirAll(root_, 0755);
  (void)fs::Chmod(tmp_, 0755);
  (void)fs::Chmod(root_, 0755);
  AgentProcessOptions opts;
  opts.binary = "/usr/bin/setpriv";
  // --pdeathsig KILL has the kernel kill the server when this process dies.
  opts.args = {"--pdeathsig", "KILL"};
  if (::geteuid() == 0) {
    for (const char* a : {"--reuid", "65534", "--regid", "65534", "--clear-groups"}) opts.args.push_back(a);
  }
  // Port 0 lets the OS choose, and -u keeps stdout unbuffered so the port line appears while
  // polling.
  for (const char* a : {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory"}) {
    opts.args.push_back(a);
  }
  opts.args.push_back(root_);
  opts.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home", "LC_ALL=C.UTF-8"};
  proc_ = std::make_unique<AgentProcess>(opts, tmp_);
  // Output containing "port 43125" sets port_ to 43125; if no match appears within 15 s, port_
  // stays 0 and Up() is false.
  const std::regex serving(R"(port (\d+))");
  (void)PollUntil(Context::Background(), std::chrono::milliseconds(20), std::chrono::seconds(15), [&] {
    std::smatch m;
    const std::string out = proc_->Stdout();
    if (!std::regex_search(out, m, serving)) return false;
    port_ = std::stoi(m[1]);
    return true;
  });
}

ReleaseServer::~ReleaseServer() {
  proc_.reset();
  (void)fs::RemoveAll(tmp_);
}

std::string ReleaseServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string ReleaseServer::Log() const { return proc_ ? proc_->Stderr() : ""; }

}  // namespace tavrin::testkit
