/*
 * Runs an HTTP server on a loopback port and records each POST to the three OTLP paths in a shared
 * list that tests read back or wait on. The constructor binds, starts a listening thread and spins
 * until the server is running. The request handler runs on that thread, appends under mu and wakes
 * cv. The accessors copy out under the same lock, and the destructor stops the server and joins
 * the thread.
 */
#include "testing/otlpsink/otlp_sink.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrin::testkit {

struct OtlpSink::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards requests and status, which both the server thread and the test thread touch; cv is
  // notified after each recorded request.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Request> requests;
  int status = 200;

  std::vector<std::string> bodiesOf(const std::string& path) const {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (const Request& r : requests) {
      if (r.path == path) out.push_back(r.body);
    }
    return out;
  }

  // Takes no lock, so the caller must hold mu, as the wait predicate in WaitForRequests does. An
  // empty path counts every request.
  size_t countOf(const std::string& path) const {
    if (path.empty()) return requests.size();
    size_t n = 0;
    for (const Request& r : requests) n += r.path == path ? 1 : 0;
    return n;
  }
};

OtlpSink::OtlpSink() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // Records the request and reads the reply status in one locked section, then wakes waiters only
  // after unlocking.
  auto record = [impl](const httplib::Request& req, httplib::Response& res) {
    int status = 0;
    {
      std::lock_guard<std::mutex> lk(impl->mu);
      impl->requests.push_back(Request{req.path, req.get_header_value("Content-Type"), req.body});
      status = impl->status;
    }
    impl->cv.notify_all();
    res.status = status;
    res.set_content("{}", "application/json");
  };
  for (const char* path : {"/v1/metrics", "/v1/logs", "/v1/traces"}) impl->server.Post(path, record);

  // The OS picks the port at bind time, so Port() and URL() are already valid before the listening
  // thread starts.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OtlpSink::~OtlpSink() {
  // stop() makes listen_after_bind return; without it the join below would block forever.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string OtlpSink::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int OtlpSink::Port() const { return impl_->port; }

void OtlpSink::SetStatus(int status) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->status = status;
}

std::vector<OtlpSink::Request> OtlpSink::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> OtlpSink::Metrics() const { return impl_->bodiesOf("/v1/metrics"); }
std::vector<std::string> OtlpSink::Logs() const { return impl_->bodiesOf("/v1/logs"); }
std::vector<std::string> OtlpSink::Traces() const { return impl_->bodiesOf("/v1/traces"); }

// Leaves the reply status as it is.
void OtlpSink::Clear() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->requests.clear();
}

bool OtlpSink::WaitForRequests(size_t n, std::chrono::milliseconds timeout, const std::string& path) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->countOf(path) >= n; });
}

}  // namespace tavrin::testkit
