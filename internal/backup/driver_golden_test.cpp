/*
 * Runs every row of both driver tables through the driver the row's engine names and compares the
 * result with the row. build picks the operation by Op, reaching the optional faces through
 * AsVerifier, AsSwapper and AsPatternSwapper, and fails with its own message when a face is null.
 * A row with wantError must fail with exactly that text. Any other row must build the same number
 * of commands, each matching in argv, standard input, label and environment names. Environment
 * values are never compared here.
 */
#include "internal/backup/driver_golden_test.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrin::backup::golden {
namespace {

Result<Commands> build(const Row& r) {
  auto d = DriverFor(r.engine);
  // The lookup error is passed on unchanged, so a row with an unknown engine can expect the exact
  // `no DR driver for engine` text.
  if (!d) return Fail(d.error());
  const Driver& drv = **d;
  switch (r.op) {
    case Op::Dump:
      return drv.Dump(r.target, r.dir);
    case Op::Restore:
      return drv.Restore(r.target, r.dir);
    case Op::RestoreStaging:
    case Op::Assert:
    case Op::Teardown: {
      const Verifier* v = drv.AsVerifier();
      if (v == nullptr) return Fail("driver has no verifier face");
      if (r.op == Op::RestoreStaging) return v->RestoreStaging(r.target, r.dir, r.prefix);
      if (r.op == Op::Assert) return v->Assert(r.target, r.prefix, r.assertions);
      return v->Teardown(r.target, r.prefix);
    }
    case Op::Swap: {
      const Swapper* s = drv.AsSwapper();
      if (s == nullptr) return Fail("driver has no swapper face");
      return s->Swap(r.target, r.prefix);
    }
    case Op::PatternSwap: {
      const PatternSwapper* s = drv.AsPatternSwapper();
      if (s == nullptr) return Fail("driver has no pattern swapper face");
      return s->PatternSwap(r.target, r.dir, r.prefix);
    }
  }
  // Reached only for an Op value outside the listed enumerators.
  return Fail("unknown operation");
}

// std::map iterates its keys in ascending order, so the names come out sorted without a sort. Only
// the wanted list needs one.
std::vector<std::string> sortedNames(const std::map<std::string, std::string>& env) {
  std::vector<std::string> names;
  for (const auto& [k, v] : env) names.push_back(k);
  return names;
}

TEST(DriverGoldenTable, EveryDriverOperationAndForm) {
  std::vector<Row> rows = postgresRows();
  for (Row& r : otherRows()) rows.push_back(std::move(r));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.engine + ": " + r.name);
    auto got = build(r);
    if (r.wantError) {
      // The streamed message is built only when the assertion fails, that is when got holds
      // commands, so got-> has a value there.
      ASSERT_FALSE(got) << "built " << got->size() << " commands";
      EXPECT_EQ(got.error().Text(), *r.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), r.want.size());
    for (size_t i = 0; i < r.want.size(); ++i) {
      SCOPED_TRACE("command " + std::to_string(i));
      const toolbox::Command& c = (*got)[i];
      const WantCommand& w = r.want[i];
      EXPECT_EQ(c.Argv, w.argv);
      std::vector<std::string> names = w.envNames;
      std::sort(names.begin(), names.end());
      EXPECT_EQ(sortedNames(c.Env), names);
      EXPECT_EQ(c.Stdin, w.stdinData);
      EXPECT_EQ(c.Desc, w.desc);
    }
  }
}

}  // namespace
}  // namespace tavrin::backup::golden
