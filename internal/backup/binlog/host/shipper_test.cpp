// The binlog shipper's run line, resume wrapper, refusals and drop, with the
// fake docker answering or running the commands on this machine.
#include "internal/backup/binlog/host/shipper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/binlog/image.h"
#include "internal/base/files.h"
#include "testing/fakedocker/fakedocker.h"
#include "testing/testutil/tempdir.h"

namespace tavrin::binlog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Each test gets a fresh temporary directory and fake docker. shipper() builds store "db" of
// pairing "Pair-1" with Dir where BinlogShipDir puts it, so the shipper's name checks pass unless
// a case edits a field.
class ShipperUnit : public ::testing::Test {
 protected:
  BinlogShipper shipper() const {
    BinlogShipper s;
    s.PairingID = "Pair-1";
    s.Project = "proj";
    s.Store.Spec.Name = "db";
    s.Store.Spec.Engine = "mysql";
    s.Store.Target = {.Host = "db", .User = "root", .Password = "pw"};
    s.Store.Image = "mariadb:10.11";
    s.Dir = BinlogShipDir(tmp.path(), "Pair-1", "db") + "/binlog";
    return s;
  }
  // Gives the value of the first "--label key=value" pair in args, or "" when there is none; the
  // loop stops one short of the end, so args[i + 1] always exists.
  static std::string label(const Strings& args, std::string_view key) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--label" && args[i + 1].starts_with(std::string(key) + "=")) {
        return args[i + 1].substr(key.size() + 1);
      }
    }
    return "";
  }
  testkit::TempDir tmp{"tavrin-binlogshipper-"};
  fakedocker::FakeDocker fake;
};

TEST_F(ShipperUnit, TheRunLine) {
  const BinlogShipper s = shipper();
  const dbEndpoint at{.Kind = "container", .ID = "c0ffee", .Host = "127.0.0.1"};
  // The start binlog follows "drship", which sh -c takes as $0, so the wrapper sees the start
  // binlog as its first argument and the client command after it.
  const Strings args = s.shipperArgs(at, "mariadb:10.11", "mysql-bin.000007");
  const std::string opt = BinlogShipDir(tmp.path(), "Pair-1", "db") + "/my.cnf";
  // The server id is computed from "pair-1" while the shipper's pairing is "Pair-1":
  // BinlogServerID lowercases the pairing id, so both give the same number.
  const Strings want = {"run",
                        "-d",
                        "--name",
                        "proj-drship-db",
                        "--restart",
                        "unless-stopped",
                        "--label",
                        "tavrin.dr.role=shipper",
                        "--label",
                        "tavrin.dr.pairing=Pair-1",
                        "--label",
                        "tavrin.dr.store=db",
                        "--label",
                        "tavrin.dr.spec=" + label(args, "tavrin.dr.spec"),
                        "--network",
                        "container:c0ffee",
                        "-v",
                        opt + ":/run/tavrin/my.cnf:ro",
                        "-v",
                        s.Dir + ":/binlog",
                        "mariadb:10.11",
                        "sh",
                        "-c",
                        std::string(kResumeScript),
                        "drship",
                        "mysql-bin.000007",
                        "mariadb-binlog",
                        "--defaults-extra-file=/run/tavrin/my.cnf",
                        "--read-from-remote-server",
                        "--raw",
                        "--stop-never",
                        "--stop-never-slave-server-id=" + std::to_string(BinlogServerID("pair-1", "db")),
                        "--result-file=/binlog/"};
  EXPECT_EQ(args, want);
  // Only the length of the spec hash is pinned; its value is read back from the line itself.
  EXPECT_EQ(label(args, "tavrin.dr.spec").size(), 12u);

  // What recreates the container and what does not.
  const std::string hash = label(args, "tavrin.dr.spec");
  // Gives the spec label for other inputs; the checks below pin which inputs move it: a later
  // start binlog leaves it alone, while image, endpoint kind, host, port and pairing each change
  // it.
  auto hashOf = [&](const BinlogShipper& x, const dbEndpoint& e, const std::string& image, const std::string& start) {
    return label(x.shipperArgs(e, image, start), "tavrin.dr.spec");
  };
  EXPECT_EQ(hashOf(s, at, "mariadb:10.11", "mysql-bin.000099"), hash) << "a new start binlog";
  EXPECT_NE(hashOf(s, at, "mariadb:11.4", "mysql-bin.000007"), hash) << "a new image";
  EXPECT_NE(hashOf(s, dbEndpoint{.Kind = "host", .Host = "127.0.0.1"}, "mariadb:10.11", "x.000001"), hash);
  EXPECT_NE(hashOf(s, dbEndpoint{.Kind = "container", .ID = "c0ffee", .Host = "10.0.0.2"}, "mariadb:10.11",
                   "mysql-bin.000007"),
            hash)
      << "a new host";
  BinlogShipper port = s;
  port.Store.Target.Port = 3307;
  EXPECT_NE(hashOf(port, at, "mariadb:10.11", "mysql-bin.000007"), hash);
  // "pair-2" differs from "Pair-1" in more than case, so both the server id and the directory
  // change, and with them the hash.
  BinlogShipper pairing = s;
  pairing.PairingID = "pair-2";
  pairing.Dir = BinlogShipDir(tmp.path(), "pair-2", "db") + "/binlog";
  EXPECT_NE(hashOf(pairing, at, "mariadb:10.11", "mysql-bin.000007"), hash);
}

// With exec_run and exec_bind_mounts the fake runs the command on this machine with dir mounted at
// /binlog; "echo picked" stands in for the client command, so its output is the name the wrapper
// appended to it.
TEST_F(ShipperUnit, TheResumeWrapperPicksTheNewestBySequence) {
  fakedocker::Scenario sc;
  sc.exec_run = true;
  sc.exec_bind_mounts = true;
  fake.SetScenario(sc);
  struct Case {
    std::string name;
    Strings files;
    std::string want;
  };
  // a.1000000 beats a.999999 though it sorts first byte by byte; a.0000012 (12) beats a.000011
  // (11) despite its extra zero; a.00001 has five digits and the .tmp and .index names are no
  // binlogs, so only b.000003 counts.
  const std::vector<Case> cases = {
      {"nothing received", {}, "start.000001"},
      {"ten after nine", {"a.000009", "a.000010"}, "a.000010"},
      {"a seventh digit", {"a.999999", "a.1000000"}, "a.1000000"},
      {"leading zeros do not count", {"a.0000012", "a.000011"}, "a.0000012"},
      {"not binlogs", {"a.00001", "a.000002.tmp", "a.index", "b.000003"}, "b.000003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("tavrin-resume-");
    for (const std::string& f : c.files) ASSERT_TRUE(fs::WriteFile(dir.File(f), "x", 0600));
    auto out = backup::runDocker(Context::Background(), {},
                                 {"run", "--rm", "-v", dir.path() + ":/binlog", "mariadb:10.11", "sh", "-c",
                                  std::string(kResumeScript), "drship", "start.000001", "echo", "picked"});
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, "picked " + c.want);
  }
}

// ensure must fail on each bad field before any docker call. Drop still removes the container for
// a relative directory (one docker call) but makes no call for the other three.
TEST_F(ShipperUnit, RefusedBeforeAnythingIsMade) {
  struct Case {
    std::string name;
    std::function<void(BinlogShipper&)> edit;
    std::string want;
    bool dropRuns;  // a drop still removes the container
  };
  const std::vector<Case> cases = {
      {"a relative directory", [](BinlogShipper& s) { s.Dir = "dr/ship/Pair-1/db/binlog"; },
       "the binlog shipper needs a directory on the agent's disk", true},
      {"a directory not its own", [](BinlogShipper& s) { s.Dir = "/var/lib/mysql"; },
       "the binlog directory \"/var/lib/mysql\" is not the shipper's own (<state directory>/dr/ship/Pair-1/db/binlog)",
       false},
      {"a store name that climbs", [](BinlogShipper& s) { s.Store.Spec.Name = ".."; }, "store name*", false},
      {"no pairing", [](BinlogShipper& s) { s.PairingID.clear(); }, "a log shipper needs a pairing id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearCalls();
    BinlogShipper s = shipper();
    c.edit(s);
    auto got = s.ensure(Context::Background());
    ASSERT_FALSE(got.has_value());
    // A want that ends in "*" is matched as a prefix, so the ".." case pins only that its error
    // begins with "store name".
    if (c.want.ends_with("*")) {
      EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
    EXPECT_TRUE(fake.Calls().empty()) << "no docker call";
    EXPECT_EQ(s.Drop(Context::Background()).has_value(), c.dropRuns);
    EXPECT_EQ(fake.Calls().size(), c.dropRuns ? 1u : 0u) << "nothing is removed for unsafe names";
  }
}

// With no shippers ShipBinlog puts an error in Err and makes no docker call.
TEST_F(ShipperUnit, NoShipperToShip) {
  backup::ShipOutcome out = ShipBinlog(Context::Background(), {}, backup::Plan{});
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_EQ(out.Err.error().Text(), "no mysql store to ship binlogs from");
  EXPECT_TRUE(fake.Calls().empty()) << "the repository is not touched";
}

TEST_F(ShipperUnit, DropOfAShipperThatNeverRan) {
  // An rm that fails because the container does not exist still counts as a successful drop.
  fake.On(fakedocker::Prefix({"rm"}, fakedocker::Fail(1, "Error response from daemon: No such container: x")));
  const BinlogShipper s = shipper();
  EXPECT_TRUE(s.Drop(Context::Background()));

  // A container that cannot be removed: the directory and option file go
  // all the same, and the error is the container's.
  ASSERT_TRUE(fs::MkdirAll(s.Dir, 0700));
  ASSERT_TRUE(fs::WriteFile(s.Dir + "/mysql-bin.000001", "x", 0600));
  ASSERT_TRUE(fs::WriteFile(s.optionFile(), "[client]\n", 0600));
  fakedocker::Scenario sc;
  sc.rules = {fakedocker::Prefix({"rm"}, fakedocker::Fail(1, "Error response from daemon: busy"))};
  fake.SetScenario(sc);
  const Status st = s.Drop(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("busy"));
  EXPECT_FALSE(fs::Exists(s.Dir));
  EXPECT_FALSE(fs::Exists(s.optionFile()));
}

// localCapBytes turns LocalCapMB into bytes by a 20-bit shift, so 1 gives 1048576 and 20480 gives
// 20 GiB; 0 and negatives fall back to kDefaultLocalCapBytes, which is 10 GiB.
TEST_F(ShipperUnit, LocalCap) {
  BinlogShipper s = shipper();
  EXPECT_EQ(s.localCapBytes(), std::int64_t{10} << 30);
  s.LocalCapMB = 1;
  EXPECT_EQ(s.localCapBytes(), 1048576);
  s.LocalCapMB = 20480;
  EXPECT_EQ(s.localCapBytes(), std::int64_t{20480} << 20);
  s.LocalCapMB = -3;
  EXPECT_EQ(s.localCapBytes(), std::int64_t{10} << 30);
}

}  // namespace
}  // namespace tavrin::binlog
