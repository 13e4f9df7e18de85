/*
 * Runs child processes through proc::Run and finds an unused loopback port. ToolOutput reports any
 * failure as a non-fatal test failure; RunToEnd turns the run's error into an exit code;
 * ClosedPort binds port 0 so the kernel picks a port, reads that port back, then closes the
 * socket.
 */
#include "testing/testutil/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tavrin::testkit {

std::string ToolOutput(const std::vector<std::string>& argv, const std::string& dir) {
  proc::Spec spec;
  spec.argv = argv;
  spec.dir = dir;
  proc::Output partial;
  auto out = proc::Run(Context::Background(), spec, &partial);
  EXPECT_TRUE(out.has_value()) << argv[0] << ": " << (out ? "" : out.error().Text()) << " " << partial.err;
  return out ? out->out : "";
}

Exit RunToEnd(const proc::Spec& spec) {
  proc::Output out;
  auto r = proc::Run(Context::Background(), spec, &out);
  Exit res{0, out.out, out.err};
  if (!r) {
    const proc::ExitError* exit = As<proc::ExitError>(r.error());
    // Any error other than an ExitError, such as a program that could not start, gives -1.
    res.code = exit != nullptr ? exit->exit_code : -1;
  }
  return res;
}

int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // Once the socket closes, nothing listens on this port.
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tavrin::testkit
