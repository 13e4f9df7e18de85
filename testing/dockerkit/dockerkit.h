// The real Docker engine of this machine, for end-to-end tests: what
// testing/dockerkit/setup.sh made (the compose v2 plugin, the test images),
// a scope per test that names, labels and removes whatever the test makes, a
// loopback registry behind a password, and locks that keep the tests that
// need the whole engine (the edge's fixed name and ports, exhausting the
// address pools) apart from the others.
//
//   ASSERT_TRUE(testkit::KitReady()) ...;
//   auto scope = testkit::DockerScope::Make("compose-lifecycle").value();
//   ... agent env: scope->Env(); bundles label their services with
//       scope->Label(); scope->TrackProject(docker::Project(id)) ...
//   // everything goes when `scope` does, or when the test binary dies
//
// gtest_discover_tests runs each test in a process of its own, several at
// once: everything shared between tests (image names, the engine's address
// pools, the edge) is guarded by file locks that every test process takes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "testing/dbserver/scratch.h"

namespace tavrin::testkit {

// The images of testing/dockerkit/images.sh.
inline constexpr const char* kBusyboxImage = "tavrin-test/busybox:latest";
inline constexpr const char* kDebianImage = "tavrin-test/debian:latest";
inline constexpr const char* kEdgeStandinImage = "tavrin-test/edge:latest";
// The images of testing/dockerkit/derived.sh: restic as the entry point (a
// stand-in for the restic image), PostgreSQL 15 whose default user is the
// postgres account, restic's REST server listening on port 8000 without
// authentication, and the Debian image running MariaDB by default.
inline constexpr const char* kResticImage = "tavrin-test/restic:latest";
inline constexpr const char* kPostgresUserImage = "tavrin-test/postgres-user:latest";
inline constexpr const char* kRestServerImage = "tavrin-test/rest-server:latest";
inline constexpr const char* kMariaDBImage = "tavrin-test/mariadb:latest";
// The compose plugin version that compose_plugin.sh pins, and the last
// release whose `ps --format json` printed one array (built beside it, not
// installed).
inline constexpr const char* kComposeVersion = "2.40.3";
inline constexpr const char* kLegacyComposeVersion = "2.20.3";

// The kit's cache directory (TAVRIN_DOCKERKIT_CACHE or
// /var/cache/tavrin-test/docker).
std::string KitCacheDir();

// The standalone docker-compose binary of kLegacyComposeVersion.
std::string LegacyComposeBinary();

// Whether the engine answers and the kit is set up (compose plugin of the
// pinned version, the legacy compose binary, the seven images); checked once per process. The error
// names what is missing and the script that makes it.
Status KitReady();

// What one docker client run gave.
struct DockerOutcome {
  int code = -1;  // exit code; -1 when it could not start
  std::string out, err;
  bool ok() const { return code == 0; }
  // Both outputs, for messages.
  std::string Text() const;
};

// Runs `docker` with `args`; `env` is added to this process's environment.
DockerOutcome DockerTry(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        const std::optional<std::string>& stdin_text = std::nullopt);
// The same, giving the trimmed standard output, or an error quoting both
// outputs.
Result<std::string> Docker(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                           const std::optional<std::string>& stdin_text = std::nullopt);

// A lock shared by the test processes of this machine, in the kit's cache
// directory: many may hold it shared, one exclusive.
class EngineLock {
 public:
  enum class Mode { Shared, Exclusive };
  static Result<std::unique_ptr<EngineLock>> Take(std::string_view name, Mode mode,
                                                  std::chrono::seconds limit = std::chrono::seconds(600));
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  EngineLock() = default;
  int fd_ = -1;
};

// Gives `image` the extra name `name` (a tool or proxy image a test stands
// in for, like "postgres:16-alpine") for as long as any test process of this
// machine needs it: the last one to end removes the name. Refuses a name that
// already belongs to another image.
Status AliasImage(const std::string& image, const std::string& name);

// One test's share of the engine. Names made from it are unique to the test;
// whatever it was told about (and whatever carries its label) is removed
// when it goes, or by a reaper when the test process dies first. Holding one
// holds the engine lock shared, so a test that takes the whole engine waits.
class DockerScope {
 public:
  // `what` goes into the names (letters, digits and "-").
  static Result<std::unique_ptr<DockerScope>> Make(std::string_view what,
                                                   EngineLock::Mode mode = EngineLock::Mode::Shared);
  ~DockerScope();
  DockerScope(const DockerScope&) = delete;
  DockerScope& operator=(const DockerScope&) = delete;

  const std::string& ID() const { return id_; }  // 10 hex digits
  // A scratch directory for the test (agent state, logs), gone with the
  // scope.
  const std::string& Dir() const { return scratch_->Path(); }
  // "tavrin.test.scope=<id>": the label every test-made compose service,
  // network and volume carries.
  std::string Label() const;
  // The docker client configuration directory of the scope: logins made in
  // the test land there, never in the machine's.
  std::string DockerConfig() const;
  // The environment for docker clients and the agent: PATH, HOME (the
  // scope's directory) and DOCKER_CONFIG.
  std::vector<std::string> Env() const;
  // "tt<id>-<what>": a name no other test uses.
  std::string Name(std::string_view what) const;
  // A fresh installation id (UUID form) whose compose project is unique.
  std::string NewInstallationID() const;

  // Things to remove at the end.
  [[nodiscard]] Status TrackProject(const std::string& project) const;
  [[nodiscard]] Status TrackContainer(const std::string& name) const;
  [[nodiscard]] Status TrackNetwork(const std::string& name) const;
  [[nodiscard]] Status TrackImage(const std::string& name) const;

  // Removes everything now (also done when the scope goes).
  void Cleanup() const;

 private:
  DockerScope() = default;
  [[nodiscard]] Status track(const char* file, const std::string& name) const;

  std::unique_ptr<EngineLock> lock_;
  std::unique_ptr<Scratch> scratch_;
  std::string id_;
};

// Debian's docker-registry on 127.0.0.1 at a free port, TLS with a
// self-signed certificate (the engine takes any certificate from 127.0.0.0/8
// and `docker manifest inspect` needs TLS), htpasswd basic auth with one
// user. One per test binary (SharedRegistry), stopped whatever happens.
class Registry {
 public:
  static Result<std::unique_ptr<Registry>> Start();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "127.0.0.1:<port>", the prefix of every image name in it.
  std::string Host() const;
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

  // Pushes the local `image` as Host()/`repo` (logging in with a client
  // configuration of the registry's own) and removes the pushed name from the
  // engine again, so that a later use of it must pull. Gives the full name.
  Result<std::string> Push(const std::string& image, const std::string& repo) const;

 private:
  Registry() = default;
  [[nodiscard]] Status launch();

  std::unique_ptr<Scratch> scratch_;
  std::string user_ = "tavrin-ci";
  std::string password_;
  int port_ = 0;
  int pid_ = 0;
};

// The registry of this test binary, started on first use.
Result<Registry*> SharedRegistry();

}  // namespace tavrin::testkit
