/*
 * Checks the stored agent histories and the fleet settings through the registry of a FilesFleet.
 * The history tests call Record and read the JSON back, which shows the cap on entries, the
 * cutting of times and messages, and the handling of unreadable documents and bad ids. The
 * settings test covers defaults, a refusal and who is noted as the last to change them.
 */
#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"

namespace orvanel::deploy {
namespace {

TEST(History, BoundedCutAndClipped) {
  FilesFleet f;
  const std::string id = "00aa";
  std::vector<HistoryEntry> old;
  // 99 old entries and 3 new ones make 102, so two are dropped and the new ones land at 97, 98 and
  // 99.
  for (int i = 0; i < 99; ++i) old.push_back({.at = f.now, .what = "old " + std::to_string(i)});
  f.reg->Record(id, old);
  // The two bytes of é are the 500th and 501st, so a plain cut at 500 would split it; the whole
  // character goes and 499 bytes stay.
  std::string long_message = std::string(499, 'm') + "é" + std::string(99, 'n');  // 600 bytes
  // The byte ff is not valid UTF-8 and is dropped. The literal is in two pieces because b would
  // otherwise be read as another hex digit.
  f.reg->Record(id, {{.at = f.now + absl::Milliseconds(900), .what = "version", .message = "a\xff" "b"},
                     {.at = f.now, .what = "long", .message = long_message},
                     {.at = f.now, .what = "last"}});
  std::vector<HistoryEntry> stored;
  ASSERT_TRUE(state::Get(*f.store, "agent-history/00aa.json", &stored));
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored.front().what, "old 2");  // the oldest two went
  EXPECT_EQ(stored[97].at, f.now);         // 12:00:00.900 kept as 12:00:00
  EXPECT_EQ(stored[97].message, "ab");
  EXPECT_EQ(stored[98].message, std::string(499, 'm'));  // valid bytes, at most 500
  EXPECT_EQ(stored.back().what, "last");
  EXPECT_EQ(f.Mode("agent-history/00aa.json"), 0640u);
}

TEST(History, UnreadableIsReplacedAndBadIDsStoreNothing) {
  FilesFleet f;
  ASSERT_TRUE(f.store->Write("agent-history/0b.json", "{not json", "*"));
  f.reg->Record("0b", {{.at = f.now, .what = "version"}});
  std::vector<HistoryEntry> stored;
  ASSERT_TRUE(state::Get(*f.store, "agent-history/0b.json", &stored));
  EXPECT_EQ(stored.size(), 1u);
  // The id becomes part of a file name, so upper case, an empty id, a path and 65 digits must all
  // leave no file.
  for (const std::string& id : std::vector<std::string>{"0B", "", "../x", std::string(65, 'a')}) {
    f.reg->Record(id, {{.at = f.now, .what = "x"}});
  }
  auto names = f.store->List("agent-history/");
  EXPECT_EQ(*names, std::vector<std::string>{"agent-history/0b.json"});
}

TEST(FleetSettings, DefaultsAndChecks) {
  FilesFleet f;
  auto s = f.reg->Settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->client_certs, "on");
  EXPECT_TRUE(s->updated.IsZero());
  EXPECT_EQ(s->updated_by, "");

  auto bad = f.reg->SetSettings({.client_certs = "maybe"}, "alice");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ValidationError));
  EXPECT_EQ(bad.error().message(), "client_certs is \"on\" or \"off\"");
  EXPECT_EQ(*f.store->Stat(kSettingsDoc), "");  // nothing written

  // The updated_by in the request is overwritten with the name passed beside it.
  auto off = f.reg->SetSettings({.client_certs = "off", .updated_by = "mallory"}, "alice");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->updated_by, "alice");
  EXPECT_EQ(f.reg->Settings()->client_certs, "off");
  // An unset client_certs is taken as the default, not refused.
  EXPECT_EQ(f.reg->SetSettings({}, "bob")->client_certs, "on");
  EXPECT_EQ(f.reg->Settings()->updated.t, f.now);
}

}  // namespace
}  // namespace orvanel::deploy
