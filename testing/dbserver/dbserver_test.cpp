/*
 * Tests the test database servers: Postgres, MariaDB and Redis, both shared and started for one
 * test. For each it checks that the server answers on loopback, accepts its password and refuses a
 * wrong one, that under root its files belong to an unprivileged account, and that its directory
 * and port are gone once its object is destroyed or its process dies. The dying case forks a child
 * that starts a server, reports "dir port" through a pipe and kills itself with SIGKILL, so no
 * destructor runs and only the reaper can clean up.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "testing/dbserver/mariadb.h"
#include "testing/dbserver/postgres.h"
#include "testing/dbserver/redis.h"

namespace tavrin::testkit {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts a server in a child that then dies without a word, and checks that
// the reaper stops the server and removes its files. `start` gives the
// server's directory and port as "dir port", or "" when it could not start.
void expectReapedWhenTheTestBinaryDies(const std::function<std::string()>& start) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child SIGKILL skips every destructor and exit handler, so the server object never shuts
  // anything down; _exit runs only if the kill itself fails.
  if (child == 0) {
    ::close(fds[0]);
    std::string line = start() + "\n";
    (void)!::write(fds[1], line.data(), line.size());
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so the read loop reaches end of file once the child is
  // dead.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Reaping the child keeps it from lingering as a zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
  // A failed start writes an empty line, which gives no fields and fails the assertion.
  auto fields = Fields(got);
  ASSERT_EQ(fields.size(), 2u) << "the child could not start its server";
  const std::string dir = fields[0];

  // Checks every 100 ms for up to 60 s; the ASSERT checks that polling ran, the EXPECT that the
  // directory vanished in time.
  auto gone = PollUntil(Context::Background(), 100ms, 60s, [&] { return !fs::Exists(dir); });
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone) << dir << " is still there";
  auto closed =
      PollUntil(Context::Background(), 100ms, 60s, [&] { return !portAnswers(std::atoi(fields[1].c_str())); });
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed) << "something still answers on port " << fields[1];
}

// Returns the shared Postgres for tests that do not check its set-up; a failed start is recorded
// as a test failure.
Postgres& shared() {
  auto pg = SharedPostgres();
  if (!pg) ADD_FAILURE() << pg.error().Text();
  return **pg;
}

TEST(Postgres, AnswersOnSocketAndOnLoopbackWithPassword) {
  auto pg = SharedPostgres();
  ASSERT_TRUE(pg) << pg.error().Text();
  Postgres& s = **pg;
  EXPECT_EQ(s.Host(), "127.0.0.1");
  EXPECT_GT(s.Port(), 0);

  // Over the socket as the default account; listen_addresses shows the server listens on loopback
  // only.
  auto v = s.Psql("postgres", "SELECT current_setting('listen_addresses');");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(TrimSpace(*v), "127.0.0.1");

  // PsqlAs connects over TCP to Host() and Port() with an explicit password, so this proves
  // password login works there.
  auto tcp = s.PsqlAs(s.Superuser(), s.Password(), "postgres", "SELECT 40 + 2;");
  ASSERT_TRUE(tcp) << tcp.error().Text();
  EXPECT_EQ(TrimSpace(*tcp), "42");

  auto wrong = s.PsqlAs(s.Superuser(), "not-the-password", "postgres", "SELECT 1;");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), HasSubstr("password authentication failed"));

  // As root the cluster belongs to an unprivileged account.
  struct stat st{};
  ASSERT_EQ(::stat(s.SocketDir().c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_NE(st.st_uid, 0u);
  }
  // The socket directory is 0700 whoever runs the test.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Postgres, StopsAndResumesOnTheSamePort) {
  Postgres& s = shared();
  ASSERT_TRUE(s.Running());
  const int port = s.Port();
  ASSERT_TRUE(s.Stop());
  EXPECT_FALSE(s.Running());
  auto down = s.PsqlAs(s.Superuser(), s.Password(), "postgres", "SELECT 1;");
  ASSERT_FALSE(down);
  // With the server down, the TCP client's error names the host it tried.
  EXPECT_THAT(down.error().Text(), HasSubstr("127.0.0.1"));
  ASSERT_TRUE(s.Resume());
  // Resume keeps the port, so clients that hold Host() and Port() reach the server again.
  EXPECT_EQ(s.Port(), port);
  auto up = s.PsqlAs(s.Superuser(), s.Password(), "postgres", "SELECT 1;");
  EXPECT_TRUE(up) << up.error().Text();
}

TEST(Postgres, RemovedWithItsObject) {
  // Declared outside the block so the directory can be checked after the object is destroyed at
  // the closing brace.
  std::string dir;
  {
    auto pg = Postgres::Start();
    ASSERT_TRUE(pg) << pg.error().Text();
    // The socket directory's parent is the server's own directory.
    dir = fs::Dir((*pg)->SocketDir());
    ASSERT_TRUE(fs::IsDir(dir));
  }
  EXPECT_FALSE(fs::Exists(dir));
}

// A test binary that dies without a word still leaves nothing behind: the
// reaper stops the server and removes its files.
TEST(Postgres, ReapedWhenTheTestBinaryDies) {
  expectReapedWhenTheTestBinaryDies([] {
    auto pg = Postgres::Start();
    return pg ? fs::Dir((*pg)->SocketDir()) + " " + std::to_string((*pg)->Port()) : std::string();
  });
}

// ---- MariaDB ----

TEST(MariaDB, AnswersOnSocketAndOnLoopbackWithPassword) {
  auto db = SharedMariaDB();
  ASSERT_TRUE(db) << db.error().Text();
  MariaDB& s = **db;
  EXPECT_EQ(s.Host(), "127.0.0.1");
  EXPECT_GT(s.Port(), 0);

  auto v = s.SQL("SELECT @@bind_address, @@port;");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(TrimSpace(*v), "127.0.0.1\t" + std::to_string(s.Port()));

  auto tcp = s.SQLAs(s.Admin(), s.Password(), "SELECT 40 + 2;");
  ASSERT_TRUE(tcp) << tcp.error().Text();
  EXPECT_EQ(TrimSpace(*tcp), "42");

  auto wrong = s.SQLAs(s.Admin(), "not-the-password", "SELECT 1;");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Text(), HasSubstr("Access denied"));

  // Only the administrator (and the server's own definer account) exist.
  auto users = s.SQL("SELECT CONCAT(User, '@', Host) FROM mysql.user ORDER BY 1;");
  ASSERT_TRUE(users) << users.error().Text();
  // The list Start's account set-up leaves when the administrator is root: root from anywhere and
  // on localhost, plus the server's definer account.
  EXPECT_EQ(TrimSpace(*users), "mariadb.sys@localhost\nroot@%\nroot@localhost");
  auto dbs = s.SQL("SHOW DATABASES LIKE 'test';");
  ASSERT_TRUE(dbs) << dbs.error().Text();
  // The data directory is made with --skip-test-db, so no test database exists.
  EXPECT_EQ(TrimSpace(*dbs), "");

  // As root the server belongs to an unprivileged account.
  struct stat st{};
  ASSERT_EQ(::stat(s.Socket().c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_NE(st.st_uid, 0u);
  }
}

TEST(MariaDB, ASecondPortReachesTheSameServer) {
  int extra = 0;
  {
    // The block ends the server at its closing brace, so the extra port can be checked after it is
    // gone.
    auto db = MariaDB::Start({.extra_port = true});
    ASSERT_TRUE(db) << db.error().Text();
    extra = (*db)->ExtraPort();
    ASSERT_GT(extra, 0);
    EXPECT_NE(extra, (*db)->Port());
    auto v = (*db)->SQL("SELECT @@extra_port;");
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(TrimSpace(*v), std::to_string(extra));
    EXPECT_TRUE(portAnswers(extra));
  }
  EXPECT_FALSE(portAnswers(extra)) << "the second port goes with the server";
  auto plain = SharedMariaDB();
  ASSERT_TRUE(plain) << plain.error().Text();
  // The shared server was started without extra_port, so it reports 0.
  EXPECT_EQ((*plain)->ExtraPort(), 0);
}

TEST(MariaDB, RemovedWithItsObject) {
  std::string dir;
  int port = 0;
  {
    auto db = MariaDB::Start();
    ASSERT_TRUE(db) << db.error().Text();
    dir = fs::Dir((*db)->Socket());
    port = (*db)->Port();
    ASSERT_TRUE(fs::IsDir(dir));
  }
  EXPECT_FALSE(fs::Exists(dir));
  EXPECT_FALSE(portAnswers(port));
}

// A test binary that dies without a word still leaves nothing behind.
TEST(MariaDB, ReapedWhenTheTestBinaryDies) {
  expectReapedWhenTheTestBinaryDies([] {
    auto db = MariaDB::Start();
    return db ? fs::Dir((*db)->Socket()) + " " + std::to_string((*db)->Port()) : std::string();
  });
}

// ---- Redis ----

TEST(Redis, AnswersWithItsPasswordOnly) {
  auto r = SharedRedis();
  ASSERT_TRUE(r) << r.error().Text();
  Redis& s = **r;
  EXPECT_EQ(s.Host(), "127.0.0.1");
  ASSERT_TRUE(s.Cli({"SET", "greeting", "hello world"}));
  auto got = s.Cli({"GET", "greeting"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(TrimSpace(*got), "hello world");

  // An error reply fails the call.
  auto bad = s.Cli({"NOSUCHCOMMAND"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("unknown command"));

  // Without the password the server answers nothing but the refusal.
  proc::Spec spec;
  // redis-cli run directly without the password; -e makes an error reply end it with a failing
  // exit code.
  spec.argv = {"redis-cli", "-e", "-h", s.Host(), "-p", std::to_string(s.Port()), "GET", "greeting"};
  // The environment carries nothing but PATH, so no password reaches the client from it.
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  proc::Output out;
  auto unauth = proc::Run(Context::Background(), spec, &out);
  // Passes when the run failed outright or the client exited with an error.
  EXPECT_FALSE(unauth && out.Success());
  EXPECT_THAT(out.out + out.err, HasSubstr("NOAUTH"));

  // Persistence is off: nothing is written to disk behind the test's back.
  auto save = s.Cli({"CONFIG", "GET", "save"});
  ASSERT_TRUE(save) << save.error().Text();
  // CONFIG GET prints the key and then its value; with saving off the value is empty, so the
  // trimmed output is just "save".
  EXPECT_EQ(TrimSpace(*save), "save");

  if (::geteuid() == 0) {
    struct stat st{};
    ASSERT_EQ(::stat(s.Dir().c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u);
  }
}

TEST(Redis, WithoutPasswordAndRemovedWithItsObject) {
  std::string dir;
  int port = 0;
  {
    Redis::Options opts;
    opts.password.clear();
    auto r = Redis::Start(opts);
    ASSERT_TRUE(r) << r.error().Text();
    dir = (*r)->Dir();
    port = (*r)->Port();
    auto pong = (*r)->Cli({"PING"});
    ASSERT_TRUE(pong) << pong.error().Text();
    EXPECT_EQ(TrimSpace(*pong), "PONG");
  }
  // Destroying the object at the block's end removed the directory and closed the port.
  EXPECT_FALSE(fs::Exists(dir));
  EXPECT_FALSE(portAnswers(port));
}

TEST(Redis, ReapedWhenTheTestBinaryDies) {
  expectReapedWhenTheTestBinaryDies([] {
    auto r = Redis::Start();
    return r ? (*r)->Dir() + " " + std::to_string((*r)->Port()) : std::string();
  });
}

}  // namespace
}  // namespace tavrin::testkit
