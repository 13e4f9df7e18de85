// The one HTTP client of the agent, HTTP/1.1 over Boost.Beast and Asio with
// OpenSSL for TLS: the platform client, the OTLP export, the cluster API and
// the link handlers all use it. Each request has a connection of its own and
// reads the proxy variables of the environment as libcurl does.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrin::httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as is; no body when empty and the method is GET
};

struct Response {
  int status = 0;
  std::string body;
  Headers headers;
  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

struct Options {
  // Whole-request limit: connection, headers and body together.
  Duration timeout = std::chrono::seconds(30);
  // PEM bundle of the only trusted roots; empty means the system's roots.
  std::string ca_pem;
  // Refuse TLS below 1.2.
  bool tls12_min = false;
  // Connect directly, whatever the proxy variables of the environment say.
  bool no_proxy = false;
};

// "404 Not Found": the code and its standard reason phrase, as a status line
// shows them after the protocol version; the code alone for a code without a
// known phrase. HTTP/2 answers carry no phrase of their own.
std::string StatusText(int status);

// `ref` in its full form, resolved against `base` when one is given, as the
// client would read it. A URL that does not parse gives `parse "URL": reason`.
Result<std::string> ParseURL(const std::string& ref, const std::string* base = nullptr);

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request. Reads at most `maxBody` bytes of the answer; a longer
  // body is cut at that length without error. Transport failures are errors
  // of the form `Post "URL": reason`; when the context ends (or the time
  // limit passes) the transfer is aborted and the error wraps ErrCanceled or
  // ErrDeadlineExceeded. Safe for concurrent use.
  Result<Response> Do(const Context& ctx, const Request& req, size_t maxBody = 1 << 20) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::httpc
