/*
 * Builds a throwaway set of certificates for tests by running the openssl command inside a fresh
 * temporary directory. The constructor writes an extension file and then runs four openssl steps
 * that read each other's output files. It records the first failure in error_ instead of throwing.
 * Path and Read resolve file names inside that directory, and the destructor deletes it.
 */
#include "testing/tlscert/tlscert.h"

#include <vector>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"

namespace tavrin::testkit {

namespace {

// The openssl run's error with what it wrote, for the test's failure message.
std::string openssl(const std::string& dir, std::vector<std::string> args) {
  proc::Spec spec;
  spec.argv = {"openssl"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Running in dir makes the relative file names in args, such as "ca.key", land where Path()
  // later finds them.
  spec.dir = dir;
  spec.combined = true;
  proc::Output out;
  auto r = proc::Run(Context::Background(), spec, &out);
  if (r) return "";
  return "openssl " + args[0] + ": " + r.error().Text() + ": " + out.out;
}

}  // namespace

Pki::Pki(std::string_view name) {
  auto d = fs::MakeTempDir("tlscert-");
  if (!d) {
    error_ = d.error().Text();
    return;
  }
  dir_ = *d;
  if (auto st =
          fs::WriteFile(Path("ext.cnf"),
                        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", 0600);
      !st) {
    error_ = st.error().Text();
    return;
  }
  const std::string n(name);
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"req"};
    all.insert(all.end(), ec.begin(), ec.end());
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  // The order matters: ca.pem, ca.key and srv.csr must exist before the last step signs the
  // request with that CA. The other CA depends on nothing.
  const std::vector<std::vector<std::string>> steps = {
      req({"-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=" + n + "-ca"}),
      req({"-x509", "-keyout", "other.key", "-out", "other.pem", "-days", "1", "-subj", "/CN=" + n + "-other-ca"}),
      req({"-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1"}),
      {"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2", "-days", "1",
       "-extfile", "ext.cnf", "-out", "srv.pem"},
  };
  for (const auto& step : steps) {
    // The loop stops at the first failing step. dir_ is already set, so the destructor still
    // removes any partial files.
    error_ = openssl(dir_, step);
    if (!error_.empty()) return;
  }
}

Pki::~Pki() {
  if (!dir_.empty()) (void)fs::RemoveAll(dir_);
}

std::string Pki::Path(std::string_view file) const { return fs::Join(dir_, file); }

std::string Pki::Read(std::string_view file) const {
  auto content = fs::ReadFile(Path(file));
  return content ? *content : std::string();
}

}  // namespace tavrin::testkit
