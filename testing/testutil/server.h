// An httplib server served on a loopback port of its own by a thread.
#pragma once

#include <httplib.h>

#include <thread>

namespace tavrin::testkit {

class ServerThread {
 public:
  ServerThread() = default;
  ~ServerThread() { Stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Binds `svr`, its routes in place, to a loopback port that the kernel
  // picks and serves it until Stop; returns once it answers. False when it
  // could not bind. `svr` must outlive the serving.
  bool Start(httplib::Server& svr);
  // Stops serving and joins the thread; again does nothing.
  void Stop();
  // The bound port; 0 before Start or when binding failed.
  int port() const { return port_; }

 private:
  httplib::Server* svr_ = nullptr;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::testkit
