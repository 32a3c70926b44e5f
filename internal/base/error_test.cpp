/*
 * Follows errors through the ways a caller passes them on: wrapped by hand, returned by ORV_TRY,
 * and wrapped twice with a detail attached. Inner fails or gives 7, and Outer and Tried build on
 * it, so one flag drives both paths.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace orvanel::base {
namespace {

inline constexpr Kind kErrTest{"test", "test failure"};
inline constexpr Kind kErrOther{"other", "other failure"};

struct CodeDetail : Detail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

Result<int> Inner(bool fail) {
  if (fail) return Fail(kErrTest);
  return 7;
}

Result<int> Outer(bool fail) {
  auto v = Inner(fail);
  if (!v) return Wrap(v.error(), "outer");
  return *v + 1;
}

Result<int> Tried(bool fail) {
  // On failure the macro returns from Tried itself, so the doubling runs only on a value: 7 gives
  // 14.
  int v = ORV_TRY(Inner(fail));
  return v * 2;
}

TEST(Error, WrapKeepsKindAndPrefixesMessage) {
  auto r = Outer(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "outer: test failure");
  EXPECT_TRUE(Is(r.error(), kErrTest));
  EXPECT_FALSE(Is(r.error(), kErrOther));
  EXPECT_EQ(*Outer(false), 8);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*Tried(false), 14);
  auto r = Tried(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r, kErrTest));
}

TEST(Error, DetailsSurviveWrapping) {
  Error e("boom");
  e.Attach(std::make_shared<CodeDetail>(60));
  // The latest context stands first. Wrapping copies the pointer to the detail, which is why it is
  // still found by its type.
  Error w = e.Wrapped("a").Wrapped("b");
  EXPECT_EQ(w.message(), "b: a: boom");
  ASSERT_NE(As<CodeDetail>(w), nullptr);
  EXPECT_EQ(As<CodeDetail>(w)->code, 60);
  EXPECT_EQ(As<CodeDetail>(Error("x")), nullptr);
}

TEST(Error, KindWithOwnSentence) {
  Error e(kErrTest, "a.json: the document changed");
  EXPECT_TRUE(e.Is(kErrTest));
  EXPECT_EQ(fmt::format("{}", e), "a.json: the document changed");
}

}  // namespace
}  // namespace orvanel::base
