#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"

namespace orvanel::deploy {
namespace {

TEST(CreateKey, Refusals) {
  FilesFleet f;
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    absl::Duration validity;
    int64_t max_uses;
    std::string want;  // "" when made
  };
  const Case cases[] = {
      {"linux", {"prod", "dc:1"}, absl::ZeroDuration(), 0, ""},
      {"a366", {}, absl::Hours(24 * 366), 1, ""},
      {"a367", {}, absl::Hours(24 * 367), 0, "a key lasts at most 366 days"},
      {std::string(64, 'a'), {}, absl::Hours(1), 0, "a key's name is 1 to 63 of a-z, 0-9, _ and -"},
      {"Linux", {}, absl::Hours(1), 0, "a key's name is 1 to 63 of a-z, 0-9, _ and -"},
      {"uses", {}, absl::Hours(1), 100001, "max_uses is 0 (any) to 100000"},
      {"uses2", {}, absl::Hours(1), -1, "max_uses is 0 (any) to 100000"},
      {"tags", {"ok", "-bad"}, absl::Hours(1), 0, "\"-bad\" is not a tag"},
      {"linux", {}, absl::Hours(1), 0, "a key named linux exists"},
  };
  for (const auto& c : cases) {
    auto made = f.reg->CreateKey(c.name, c.tags, c.validity, c.max_uses, "alice");
    if (c.want.empty()) {
      ASSERT_TRUE(made) << c.name << ": " << made.error().message();
      EXPECT_EQ(made->text.size(), 52u);
      EXPECT_TRUE(made->text.starts_with("qve_"));
      EXPECT_EQ(made->key.prefix, made->text.substr(0, 10));
      EXPECT_EQ(made->key.hash, hashOf(made->text));
    } else {
      ASSERT_FALSE(made) << c.name;
      EXPECT_TRUE(Is(made.error(), ValidationError));
      EXPECT_EQ(made.error().message(), c.want);
    }
  }
  auto keys = f.reg->Keys();
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  const Key& linux_key = keys->at(0).name == "linux" ? keys->at(0) : keys->at(1);
  EXPECT_EQ(linux_key.expires - linux_key.created, absl::Hours(24 * 7));
  EXPECT_EQ(linux_key.created_by, "alice");
  // The key text is never stored; the document is private.
  EXPECT_EQ(f.Mode("agent-keys.json"), 0600u);
}

TEST(CreateKey, AtMost500WhateverTheirStates) {
  FilesFleet f;
  std::vector<Key> keys(500);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i].name = "k" + std::to_string(i);
    keys[i].revoked = i % 2 == 0;
  }
  ASSERT_TRUE(state::Put(*f.store, kKeysDoc, keys));
  auto made = f.reg->CreateKey("one-more", {}, absl::Hours(1), 0, "alice");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "there are 500 keys, the most; revoke and delete old ones");
}

TEST(Key, States) {
  absl::Time now = absl::FromUnixSeconds(1'800'000'000);
  struct Case {
    Key key;
    std::string state;
    int64_t left;
  };
  auto key = [&](absl::Duration until, int64_t max, int64_t uses, bool revoked) {
    Key k;
    k.expires = now + until;
    k.max_uses = max;
    k.uses = uses;
    k.revoked = revoked;
    return k;
  };
  const Case cases[] = {
      {key(absl::Hours(1), 0, 7, false), "valid", -1},
      {key(absl::ZeroDuration(), 0, 0, false), "expired", -1},  // expires now
      {key(-absl::Hours(1), 0, 0, true), "revoked", -1},        // revoked wins over expired
      {key(absl::Hours(1), 1, 1, false), "used up", 0},
      {key(absl::Hours(1), 1, 3, false), "used up", 0},  // never below 0
      {key(absl::Hours(1), 5, 2, false), "valid", 3},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].key.State(now), cases[i].state) << i;
    EXPECT_EQ(cases[i].key.Valid(now), cases[i].state == "valid") << i;
    EXPECT_EQ(cases[i].key.UsesLeft(), cases[i].left) << i;
  }
}

TEST(Keys, RevokeDeleteCheck) {
  FilesFleet f;
  auto a = f.reg->CreateKey("a", {}, absl::Hours(1), 0, "");
  f.now += absl::Seconds(5);
  auto b = f.reg->CreateKey("b", {}, absl::Hours(1), 0, "");
  ASSERT_TRUE(a && b);
  auto keys = f.reg->Keys();
  ASSERT_EQ(keys->front().name, "b");  // newest first
  EXPECT_EQ(f.reg->CheckKey(a->text)->name, "a");
  EXPECT_TRUE(Is(f.reg->CheckKey(a->text + "x").error(), ErrBadKey));
  ASSERT_TRUE(f.reg->RevokeKey("a"));
  ASSERT_TRUE(f.reg->RevokeKey("a"));  // revoking again is no error
  EXPECT_TRUE(Is(f.reg->CheckKey(a->text).error(), ErrBadKey));
  EXPECT_TRUE(Is(f.reg->RevokeKey("zz").error(), ErrNotFound));
  ASSERT_TRUE(f.reg->DeleteKey("a"));
  EXPECT_TRUE(Is(f.reg->DeleteKey("a").error(), ErrNotFound));
  f.now += absl::Hours(2);
  EXPECT_TRUE(Is(f.reg->CheckKey(b->text).error(), ErrBadKey));  // expired
}

}  // namespace
}  // namespace orvanel::deploy
