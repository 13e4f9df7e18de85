// Test-only certificates for loopback HTTPS servers, made with the openssl
// command in a temporary directory that goes with the object.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::testkit {

// Files in Path():
//   ca.pem, ca.key       a CA
//   srv.pem, srv.key     a server certificate for IP 127.0.0.1 (not for
//                        "localhost"), signed by that CA
//   other.pem, other.key an unrelated CA, for "untrusted peer" cases
// Making them takes a few openssl runs: make one Pki per test suite.
class Pki {
 public:
  // `name` goes into the certificates' common names ("<name>-ca").
  explicit Pki(std::string_view name = "tavrin-test");
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  // Whether every file was made; the reason otherwise.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string Path(std::string_view file) const;
  // The file's content; empty when it cannot be read.
  std::string Read(std::string_view file) const;

 private:
  std::string dir_;
  std::string error_;
};

}  // namespace tavrin::testkit
