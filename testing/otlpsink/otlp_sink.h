// A stand-in OTLP/HTTP collector for tests: a loopback server on a port of
// its own that records the bodies posted to /v1/metrics, /v1/logs and
// /v1/traces and answers with a status the test chooses.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::testkit {

class OtlpSink {
 public:
  struct Request {
    std::string path;         // "/v1/metrics", "/v1/logs" or "/v1/traces"
    std::string contentType;  // the request's Content-Type header
    std::string body;
  };

  // Listens on 127.0.0.1, port 0.
  OtlpSink();
  ~OtlpSink();
  OtlpSink(const OtlpSink&) = delete;
  OtlpSink& operator=(const OtlpSink&) = delete;

  // "http://127.0.0.1:<port>", the base URL to configure as endpoint.
  std::string URL() const;
  int Port() const;

  // The status of every later answer (200 at first).
  void SetStatus(int status);

  // Every recorded request, in arrival order.
  std::vector<Request> Requests() const;
  // The bodies posted to one signal's path, in arrival order.
  std::vector<std::string> Metrics() const;
  std::vector<std::string> Logs() const;
  std::vector<std::string> Traces() const;
  // Forgets what was recorded.
  void Clear();

  // Waits until at least `n` requests have been recorded (all paths
  // together, or those of `path` when given); false when `timeout` passes.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout, const std::string& path = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::testkit
