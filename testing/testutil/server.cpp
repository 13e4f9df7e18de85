#include "testing/testutil/server.h"

#include <chrono>

namespace tavrin::testkit {

bool ServerThread::Start(httplib::Server& svr) {
  // Without it, Nagle's algorithm against delayed acknowledgements adds
  // about 40 ms to every answer on a reused connection.
  svr.set_tcp_nodelay(true);
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  svr_ = &svr;
  port_ = port;
  thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void ServerThread::Stop() {
  if (svr_ == nullptr) return;
  svr_->stop();
  thread_.join();
  svr_ = nullptr;
}

}  // namespace tavrin::testkit
