/*
 * These tests save, list and delete filters through a registry over a store on disk, and compare
 * the stored bytes where a refusal must leave them alone. Each test builds its own fleet, so
 * counts and order start from nothing.
 */
#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"

namespace orvanel::deploy {
namespace {

using Params = std::map<std::string, std::string>;

TEST(Filters, RefusalsWriteNothing) {
  FilesFleet f;
  ASSERT_TRUE(f.reg->SaveFilter("keep", {{"q", "x"}}, "alice"));
  struct Case {
    std::string name;
    Params params;
    std::string want;
  };
  const std::string bad_name = "a filter's name is 1 to 80 characters, without '/'";
  // The zero byte needs the explicit length 3, or the name would end at "a". 81 and 1001 are each
  // one past a limit.
  const Case cases[] = {
      {"", {}, bad_name},
      {"   ", {}, bad_name},
      {std::string(81, 'n'), {}, bad_name},
      {"a/b", {}, bad_name},
      {std::string("a\0b", 3), {}, bad_name},
      {"a\nb", {}, bad_name},
      {"ok", {{"limit", "5"}}, "a filter keeps q, status, os, version, group, tag, proxy, sort, dir, not limit"},
      {"ok", {{"q", std::string(1001, 'x')}}, "q is at most 1000 characters"},
  };
  // One good filter is already stored, so a refused save that wrote anything would show as changed
  // bytes.
  std::string before = Bytes(*f.store, kFiltersDoc);
  for (const auto& c : cases) {
    auto r = f.reg->SaveFilter(c.name, c.params, "bob");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(Is(r.error(), ValidationError));
    EXPECT_EQ(Bytes(*f.store, kFiltersDoc), before);
  }
  // Exactly at both limits, 80 and 1000, the save goes through.
  EXPECT_TRUE(f.reg->SaveFilter(std::string(80, 'n'), {{"q", std::string(1000, 'x')}}, "bob"));
}

TEST(Filters, SaveReplaceListAndDelete) {
  FilesFleet f;
  auto saved = f.reg->SaveFilter("  web-silent ", {{"q", ""}, {"status", "silent"}, {"group", "web"}}, "alice");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Name, "web-silent");
  // q was empty and is dropped, not stored as an empty value.
  EXPECT_EQ(saved->Params, (Params{{"group", "web"}, {"status", "silent"}}));
  EXPECT_EQ(saved->Created, f.now);
  ASSERT_TRUE(f.reg->SaveFilter("Web", {}, "alice"));
  ASSERT_TRUE(f.reg->SaveFilter("db", {}, "alice"));
  f.now += absl::Seconds(5);
  // The same name saved by another account five seconds later: the parameters are replaced whole,
  // with nothing kept of group or status.
  auto again = f.reg->SaveFilter("web-silent", {{"sort", "version"}}, "bob");
  ASSERT_TRUE(again);
  auto list = f.reg->Filters();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& x : *list) names.push_back(x.Name);
  // Case is ignored: by plain bytes "Web" would come before "db".
  EXPECT_EQ(names, (std::vector<std::string>{"db", "Web", "web-silent"}));
  EXPECT_EQ(list->at(2).By, "bob");
  EXPECT_EQ(list->at(2).Params, (Params{{"sort", "version"}}));
  // Stored in the order first saved.
  EXPECT_LT(Bytes(*f.store, kFiltersDoc).find("web-silent"), Bytes(*f.store, kFiltersDoc).find("\"db\""));

  EXPECT_TRUE(Is(f.reg->DeleteFilter(" db").error(), ErrNotFound));
  ASSERT_TRUE(f.reg->DeleteFilter("db"));
  EXPECT_EQ(f.reg->Filters()->size(), 2u);
}

TEST(Filters, AHundredAtMost) {
  FilesFleet f;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f.reg->SaveFilter("f" + std::to_string(i), {}, "alice"));
  auto r = f.reg->SaveFilter("one-more", {}, "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "there are 100 saved filters, the most");
  // f7 is there already, so saving it replaces an entry and the full list does not refuse it.
  EXPECT_TRUE(f.reg->SaveFilter("f7", {{"q", "x"}}, "alice"));
}

}  // namespace
}  // namespace orvanel::deploy
