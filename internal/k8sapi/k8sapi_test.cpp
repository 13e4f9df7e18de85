/*
 * Tests InCluster against a temporary service-account directory and a fake environment map, so
 * nothing depends on the real pod. The fixture makes a fresh directory for each test and removes
 * it afterwards, and source() binds the given variables and that directory into an
 * InClusterSource. One test walks the failures in the order InCluster checks them, adding one file
 * at a time. The other generates a real CA and checks the base URL and the namespace.
 */
#include "internal/k8sapi/k8sapi.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/files.h"
#include "internal/base/process.h"

namespace tavrin::k8sapi {
namespace {

class InClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::MakeTempDir("tavrin-sa-").value(); }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  // The map is captured by value, so the lookup stays valid after the caller's map is gone. A
  // missing key reads as empty, the same as an unset variable.
  InClusterSource source(std::map<std::string, std::string> env) {
    InClusterSource s;
    s.env = [env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    s.sa_dir = dir_;
    return s;
  }
  std::string dir_;
};

TEST_F(InClusterTest, FailureTexts) {
  const std::map<std::string, std::string> env = {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                                                  {"KUBERNETES_SERVICE_PORT", "443"}};
  // Only the host is set, so the empty port alone triggers the failure.
  auto r = InCluster(source({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not running in a cluster: KUBERNETES_SERVICE_HOST/PORT unset");
  r = InCluster(source(env));
  ASSERT_FALSE(r);
  // rfind at position 0 tests a prefix: only the context InCluster adds is pinned, not the file
  // layer's text after it.
  EXPECT_EQ(r.error().Text().rfind("read service account token: open ", 0), 0u) << r.error().Text();
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "token"), " tok \n", 0600));
  r = InCluster(source(env));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("read service account CA: open ", 0), 0u) << r.error().Text();
  // A PEM block whose body is no certificate: it reads from disk, but the certificate check
  // rejects it.
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "ca.crt"),
                            "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n", 0600));
  r = InCluster(source(env));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "service account CA is not a usable certificate");
}

TEST_F(InClusterTest, BaseURLAndNamespace) {
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "token"), "tok\n", 0600));
  // The CA must parse as a real certificate, so one is generated with the openssl command-line
  // tool, which the test needs at hand.
  proc::Spec gen;
  gen.argv = {"openssl", "req",
              "-x509",   "-newkey",
              "ed25519", "-nodes",
              "-subj",   "/CN=test-ca",
              "-days",   "1",
              "-keyout", fs::Join(dir_, "ca.key"),
              "-out",    fs::Join(dir_, "ca.crt")};
  ASSERT_TRUE(proc::Run(Context::Background(), gen));
  auto r = InCluster(source({{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "6443"}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->BaseURL(), "https://[fd00::1]:6443");
  // There is no namespace file yet, so the namespace is empty rather than a failure.
  EXPECT_EQ((*r)->Namespace(), "");
  // The leading space and the trailing newline are trimmed away.
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "namespace"), " tavrin-system\n", 0600));
  r = InCluster(source({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->BaseURL(), "https://10.0.0.1:443");
  EXPECT_EQ((*r)->Namespace(), "tavrin-system");
}

}  // namespace
}  // namespace tavrin::k8sapi
