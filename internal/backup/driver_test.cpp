#include "internal/backup/driver.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace tavrin::backup::driver_test {
namespace {

TEST(DriverForTest, FindsTheFiveEnginesExactly) {
  for (const std::string engine : {"postgres", "mysql", "mongo", "redis", "minio"}) {
    auto d = DriverFor(engine);
    ASSERT_TRUE(d) << engine;
    EXPECT_EQ((*d)->Engine(), engine);
  }
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"Postgres", R"(no DR driver for engine "Postgres")"},
      {"mariadb", R"(no DR driver for engine "mariadb")"},
      {"", R"(no DR driver for engine "")"},
      {"post\"gres\n", R"(no DR driver for engine "post\"gres\n")"},
  };
  for (const auto& [engine, want] : unknown) {
    auto d = DriverFor(engine);
    ASSERT_FALSE(d) << engine;
    EXPECT_EQ(d.error().Text(), want);
  }
}

TEST(DriverForTest, OnlyPostgresHasTheOptionalFaces) {
  for (const std::string engine : {"postgres", "mysql", "mongo", "redis", "minio"}) {
    auto d = DriverFor(engine);
    ASSERT_TRUE(d) << engine;
    const bool want = engine == "postgres";
    EXPECT_EQ((*d)->AsVerifier() != nullptr, want) << engine;
    EXPECT_EQ((*d)->AsSwapper() != nullptr, want) << engine;
    EXPECT_EQ((*d)->AsPatternSwapper() != nullptr, want) << engine;
  }
}

TEST(StagingNameTest, Table) {
  struct Case {
    std::string prefix, db, want;
  };
  const std::vector<Case> cases = {
      {"h7_op1", "shop", "s_h7_op1_shop"},
      {"prev", "Shop", "s_prev_shop"},
      {"v3_9f2c", "App-Data", "s_v3_9f2c_app_data"},
      {"p", "my db", "s_p_my_db"},
      {"p", "caf\xc3\xa9", "s_p_caf_"},  // é: one character, one "_"
      {"p",
       "\xe2\x84\xaa"
       "elvin",
       "s_p_kelvin"},                // KELVIN SIGN lower-cases to k
      {"p", "\xc4\xb0x", "s_p_ix"},  // capital I with dot above lower-cases to i
      {"p",
       "a\xff"
       "b",
       "s_p_a_b"},                         // an invalid byte is one character
      {"p", "\xf0\x9f\x98\x80", "s_p__"},  // four bytes, one character
      {"", "", "s__"},
  };
  for (const auto& c : cases) EXPECT_EQ(stagingName(c.prefix, c.db), c.want) << c.prefix << " " << c.db;
}

TEST(StagingNameTest, LongNamesAreCutWithADigest) {
  // "s_p_" is four bytes: a database of 59 bytes makes 63 (kept), 60 makes 64 (cut).
  const std::string db59(59, 'a');
  EXPECT_EQ(stagingName("p", db59), "s_p_" + db59);

  const std::string db60(60, 'a');
  const std::string whole = "s_p_" + db60;
  const std::string cut = stagingName("p", db60);
  EXPECT_EQ(cut, whole.substr(0, 54) + "_" + HexEncode(crypto::Sha1(whole)).substr(0, 8));
  EXPECT_EQ(cut.size(), 63u);

  // Names alike in their first 54 bytes still get distinct staging names.
  EXPECT_NE(stagingName("p", std::string(60, 'a') + "x"), stagingName("p", std::string(60, 'a') + "y"));

  // Multi-byte characters count one byte each once sanitised: 59 of them still fit.
  std::string wide;
  for (int i = 0; i < 59; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(stagingName("p", wide), "s_p_" + std::string(59, '_'));
}

TEST(RequireOwnerTest, OnlyHostManagedWithoutOwnerFails) {
  Target t;
  t.OwnerRole = "";
  EXPECT_TRUE(requireOwner("a postgres swap", t));
  t.OwnerRole = "owner";
  EXPECT_TRUE(requireOwner("a postgres swap", t));
  t.HostManaged = true;
  EXPECT_TRUE(requireOwner("a postgres swap", t));
  t.OwnerRole.clear();
  auto st = requireOwner("a postgres swap", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "a postgres swap on a database you manage needs the installation's owner role");
}

}  // namespace
}  // namespace tavrin::backup::driver_test
