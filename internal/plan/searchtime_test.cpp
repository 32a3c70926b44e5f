#include "internal/plan/searchtime.h"

#include <gtest/gtest.h>

#include "internal/spl/parse.h"
#include "internal/spl/printer.h"

namespace orvanel::plan {
namespace {

spl::SearchExprPtr terms(std::string_view q) {
  auto p = spl::Parse(q);
  EXPECT_TRUE(p) << q;
  if (!p) return nullptr;
  return dynamic_cast<const spl::SearchCmd&>(*p->Commands.front()).Expr;
}

TEST(SearchTime, PinnedSourcetypes) {
  using Set = std::set<std::string>;
  struct Case {
    std::string q;
    std::optional<Set> want;
  } cases[] = {
      {"sourcetype=nginx", Set{"nginx"}},
      {"sourcetype=NGINX host=a", Set{"nginx"}},
      {"sourcetype=ngin*", std::nullopt},
      {"sourcetype=nginx OR sourcetype=apache", Set{"apache", "nginx"}},
      {"sourcetype=nginx OR host=a", Set{}},
      {"NOT sourcetype=nginx", Set{}},
      {"sourcetype!=nginx", Set{}},
      {"sourcetype IN (a, B)", Set{"a", "b"}},
      {"sourcetype IN (a, b*)", std::nullopt},
      {"sourcetype=a sourcetype=b", Set{"a", "b"}},
      {"host=a", Set{}},
  };
  for (const auto& c : cases) EXPECT_EQ(pinnedSourcetypes(terms(c.q)), c.want) << c.q;
  EXPECT_EQ(pinnedSourcetypes(nullptr), std::nullopt);
}

TEST(SearchTime, Mentions) {
  EXPECT_TRUE(mentionsAny("index=web | stats count by STATUS", {"bytes", "status"}));
  EXPECT_FALSE(mentionsAny("index=web | stats count by status_code", {"status"}));
  EXPECT_FALSE(mentionsAny("index=web", {}));
  EXPECT_TRUE(mentionsAny("a | table c.d", {"c.d"}));
  EXPECT_FALSE(mentionsAny("a | table cxd", {"c.d"}));  // metacharacters are literal

  EXPECT_TRUE(mentionsAnyField(terms("host=a (Status=404 OR x=1)"), {"status"}));
  EXPECT_TRUE(mentionsAnyField(terms("NOT status IN (1, 2)"), {"status"}));
  EXPECT_FALSE(mentionsAnyField(terms("host=a status"), {"status"}));
  EXPECT_FALSE(mentionsAnyField(nullptr, {"status"}));
}

TEST(SearchTime, PruneFields) {
  struct Case {
    std::string q, want;  // want: the pruned terms, "" when none are left
  } cases[] = {
      {"status=404 host=a", "host=a"},
      {"status=404", ""},
      {"host=a (status=404 OR x=1) NOT user=b", "(host=a AND NOT user=b)"},
      {"host=a NOT status=5 y IN (1)", "(host=a AND y IN (1))"},
      {"status IN (1, 2) host=a error", "(host=a AND error)"},
  };
  for (const auto& c : cases) {
    auto got = pruneFields(terms(c.q), {"status", "nothing"});
    EXPECT_EQ(got ? spl::FormatSearch(got) : "", c.want) << c.q;
  }
}

TEST(SearchTime, ParseAssign) {
  auto a = parseAssign("kb", "(bytes / 1024)");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Field, "kb");
  EXPECT_EQ(spl::FormatExpr(a->Expr), "(bytes / 1024)");
  EXPECT_FALSE(parseAssign("kb", "(bytes /"));
}

}  // namespace
}  // namespace orvanel::plan
