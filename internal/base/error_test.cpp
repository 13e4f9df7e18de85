/*
 * Tests that identity survives any depth of wrapping and that records are found along the chain.
 * It also covers explicit text with a kept cause, the errno mapping of MakeSysError, and early
 * return through TAVRIN_TRY and TAVRIN_ASSIGN.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrin {
namespace {

// A named error local to these tests. Its identity differs from any other error with the same
// text.
const Error ErrSample("sample failure");

struct Coded {
  int code;
};

TEST(Error, WrapKeepsIdentityThroughDepth) {
  Error e = Wrap(Wrap(ErrSample, "inner"), "outer");
  EXPECT_EQ(e.Text(), "outer: inner: sample failure");
  EXPECT_TRUE(Is(e, ErrSample));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("sample failure"), ErrSample));
  EXPECT_FALSE(Is(e, ErrNotExist));
}

TEST(Error, AsFindsRecordAlongChain) {
  Error rec = Error::WithRecord("platform returned 500: boom", Coded{500});
  Error e = Wrap(rec, "heartbeat");
  const Coded* c = As<Coded>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 500);
  EXPECT_EQ(As<Coded>(ErrSample), nullptr);
  // any_cast needs the exact stored type, so a Coded record is not found as int.
  EXPECT_EQ(As<int>(e), nullptr);
}

TEST(Error, TextWithCauseKeepsCauseReachable) {
  Error e("message: unauthorized", ErrSample);
  EXPECT_EQ(e.Text(), "message: unauthorized");
  EXPECT_TRUE(Is(e, ErrSample));
}

TEST(Error, SysErrorNotExist) {
  Error e = MakeSysError("open", "/x/identity.json", ENOENT);
  EXPECT_EQ(e.Text(), "open /x/identity.json: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(MakeSysError("open", "/x", EACCES), ErrNotExist));
  ASSERT_NE(As<SysError>(e), nullptr);
  EXPECT_EQ(As<SysError>(e)->err, ENOENT);
}

Status failsWith(const Error& e) { return Fail(e); }
Result<int> giveOrFail(bool ok) {
  if (!ok) return Fail("nope");
  return 7;
}
Result<int> chain(bool ok) {
  // With ok false, ASSIGN returns "nope" before TRY runs, so ErrSample never appears. With ok
  // true, v is 7 and the result is 8.
  TAVRIN_ASSIGN(int v, giveOrFail(ok));
  TAVRIN_TRY(ok ? Status{} : failsWith(ErrSample));
  return v + 1;
}

TEST(Error, TryAndAssignMacros) {
  EXPECT_EQ(chain(true).value(), 8);
  auto r = chain(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nope");
}

}  // namespace
}  // namespace tavrin
