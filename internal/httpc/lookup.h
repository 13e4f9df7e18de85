// Host name lookups that a transfer can give up on. getaddrinfo cannot be
// interrupted, so each lookup runs on a thread of its own: a cancelled
// transfer returns at once and leaves the lookup to end by itself (a DNS
// server that never answers holds it for the resolver's own time limit).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace tavrin::httpc::detail {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using ResolveFn = std::function<Result<Endpoints>(const std::string& host, uint16_t port)>;

// The addresses of a name, by getaddrinfo (files, DNS, ... as nsswitch.conf
// says), in the order it gives them.
[[nodiscard]] Result<Endpoints> SystemResolve(const std::string& host, uint16_t port);

class Lookup {
 public:
  using Done = std::function<void(Result<Endpoints>)>;
  // Starts resolving; `done` runs on the lookup's thread when it ends,
  // unless the lookup was dropped first.
  Lookup(std::string host, uint16_t port, Done done, ResolveFn resolve = SystemResolve);
  // Drops the lookup: `done` is not running and never runs once this
  // returns. A thread still resolving is joined later, by the next lookup
  // that finds it ended or at the end of the process.
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // Threads of dropped lookups not joined yet.
  static size_t Lingering();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace tavrin::httpc::detail
