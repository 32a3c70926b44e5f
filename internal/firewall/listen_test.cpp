/*
 * Drives a real guard over a file store in a temporary directory and checks what it does at
 * accept, in its counts, in its log and in its peer records. Each test builds a Document, has the
 * fixture store it and load a guard from it, then feeds addresses through Accept or Check. Time
 * moves only when a test changes the fixture's clock, which the guard reads through a callback.
 * Log output is caught in memory and parsed as JSON, so the assertions look at fields and not at
 * raw text.
 */
#include "internal/firewall/listen.h"

#include <absl/time/clock.h>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/firewall/store.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace orvanel::firewall {
namespace {

// Takes the parse result without checking it, so pass only texts known to parse.
Addr A(std::string_view s) { return *ParseAddr(s); }

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = state::OpenFiles(dir_ / "state");
    ASSERT_TRUE(f) << f.error().message();
    store_ = std::move(*f);
  }
  // The document goes into the store before Load, so the guard starts with the rules of d. An
  // empty Document gives a guard without configured scopes.
  std::shared_ptr<Guard> guard(const Document& d) {
    EXPECT_TRUE(Write(*store_, d, state::kAnyVersion));
    Options o;
    o.State = store_;
    o.Node = "east";
    o.Logger = logger_;
    // Reads now_ through the fixture at every call, so a change to now_ takes effect at once; the
    // guard must not be asked anything after the fixture is gone.
    o.Now = [this] { return now_; };
    auto g = New(o);
    g->Load(base::Context::Background());
    return g;
  }
  // Matches by prefix, so "firewall: refused" also finds the summary that begins "firewall:
  // refused 50". Every captured line has to be JSON with a "msg" field.
  std::vector<json::Value> lines(std::string_view msg_prefix) {
    std::vector<json::Value> out;
    for (const auto& l : sink_->Lines()) {
      auto v = json::Parse(l);
      if (v->Find("msg")->AsString().starts_with(msg_prefix)) out.push_back(*v);
    }
    return out;
  }

  // Declared before store_, so it is destroyed after the fixture's hold on the store is let go.
  testutil::TempDir dir_{"firewall-listen"};
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<logx::MemorySink> sink_ = std::make_shared<logx::MemorySink>();
  std::shared_ptr<logx::Logger> logger_ = std::make_shared<logx::Logger>(sink_, true, logx::Level::kDebug);
  base::Time now_ = absl::FromUnixSeconds(1793888400);  // 14:20:00Z, a minute's start
};

TEST_F(ListenTest, AScopesLimitMarksConnectionsBusyUntilOneCloses) {
  Document d;
  d.Scopes["input:web"] = Scope{.Mode = "monitor", .MaxConnections = 2};
  auto g = guard(d);
  auto l = g->Listener("input:web");
  auto a = l->Accept("198.18.0.2:1000");
  auto b = l->Accept("198.18.0.3:1000");
  auto c = l->Accept("198.18.0.4:1000");
  EXPECT_FALSE(a.busy || b.busy || a.refuse);
  EXPECT_TRUE(c.busy);
  // Calling an empty std::function throws, so a caller has to test release before using it.
  EXPECT_FALSE(c.release);
  EXPECT_EQ(l->open(), 2);
  a.release();
  a.release();  // closed twice: one place
  EXPECT_EQ(l->open(), 1);
  // Dropping this Admission without calling release keeps its place taken. With b still open that
  // makes 2 of 2, which is why the next connection is busy.
  EXPECT_FALSE(l->Accept("198.18.0.5:1").busy);
  EXPECT_TRUE(l->Accept("198.18.0.6:1").busy);
  // The main listener (no scope) has no limit.
  auto main = g->Listener("");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(main->Accept("198.18.0.7:1").busy);
}

TEST_F(ListenTest, AnAllDenyClosesAtAcceptEvenOnAnInput) {
  Document d;
  d.Scopes["all"] = Scope{.Mode = "enforce", .Deny = {{.Match = "198.18.0.9"}}};
  auto g = guard(d);
  EXPECT_TRUE(g->Listener("input:web")->Accept("198.18.0.9:5").refuse);
  // The IPv4-mapped form has to meet a rule written in plain IPv4.
  EXPECT_TRUE(g->Listener("")->Accept("[::ffff:198.18.0.9]:5").refuse);
  // A peer text that is no address is let through at accept, and it adds nothing to the refused
  // count below.
  EXPECT_FALSE(g->Listener("")->Accept("(unknown)").refuse);
  EXPECT_EQ(g->Counts()["all"].Refused, 2);
}

// Uses a different address each time, because repeats of one address are held back by a separate
// rule, tested next. The 150 refusals are 100 ms apart and so span 15 seconds.
TEST_F(ListenTest, TheRefusalLogWritesAHundredLinesAMinuteThenASummary) {
  Document d;
  d.Scopes["ui"] = Scope{.Mode = "enforce", .Deny = {{.Match = "198.18.0.0/16"}}};
  auto g = guard(d);
  for (int i = 0; i < 150; ++i) {
    g->Check("ui", A(fmt::format("198.18.1.{}", i)), false);
    now_ += absl::Milliseconds(100);
  }
  EXPECT_EQ(lines("firewall: refused").size(), 100u);
  g->tick();  // still within the minute
  EXPECT_EQ(lines("firewall: refused 50").size(), 0u);
  // Now 65 seconds after the first refusal, so the minute is over and the tick reports the 150 -
  // 100 = 50 that got no line.
  now_ += absl::Seconds(50);
  g->tick();
  auto more = lines("firewall: refused 50 more addresses");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].Find("count")->AsInt64(), 50);
  EXPECT_EQ(more[0].Find("node")->AsString(), "east");
}

TEST_F(ListenTest, OneAddressGetsALineAMinuteWithTheCountSinceItsLast) {
  Document d;
  d.Scopes["ui"] = Scope{.Mode = "monitor", .Deny = {{.Match = "198.18.0.9"}}};
  auto g = guard(d);
  for (int i = 0; i < 500; ++i) g->Check("ui", A("198.18.0.9"), false);
  auto first = lines("firewall: would refuse");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Find("count")->AsInt64(), 1);
  EXPECT_EQ(first[0].Find("level")->AsString(), "INFO");
  EXPECT_EQ(first[0].Find("address")->AsString(), "198.18.0.9");
  now_ += absl::Seconds(61);
  g->Check("ui", A("198.18.0.9"), false);
  auto both = lines("firewall: would refuse");
  ASSERT_EQ(both.size(), 2u);
  // The 499 checks that wrote no line plus this one: the count covers everything since the
  // previous line, itself included.
  EXPECT_EQ(both[1].Find("count")->AsInt64(), 500);
}

TEST_F(ListenTest, TheHourCountsMinutesAndForgetsThem) {
  auto g = guard(Document{});
  // One second before a minute ends, so the two checks fall in different minutes. The window moves
  // by whole minutes: the first decision drops out after 59 minutes and 1 second, not after a full
  // 3600 seconds.
  now_ = absl::FromUnixSeconds(1793890799);  // 10:59:59 in its hour
  g->Check("ui", A("198.18.0.2"), false);
  now_ += absl::Seconds(1);
  g->Check("ui", A("198.18.0.2"), false);
  EXPECT_EQ(g->LastHour()["ui"].Allowed, 2);
  now_ += absl::Minutes(59);  // the first decision's minute is 60 old
  EXPECT_EQ(g->LastHour()["ui"].Allowed, 1);
  now_ += absl::Minutes(1);
  EXPECT_EQ(g->LastHour()["ui"], Count{});
  g->Check("ui", A("198.18.0.2"), false);  // its slot is reused
  EXPECT_EQ(g->LastHour()["ui"].Allowed, 1);
  EXPECT_EQ(g->Counts()["ui"].Allowed, 3);
}

TEST_F(ListenTest, PeersAgeOutAndTheLeastRecentAreEvicted) {
  auto g = guard(Document{});
  g->Check("agents", A("198.18.0.8"), true);
  now_ += absl::Hours(25);
  // The 1 ms steps give each address its own last-seen time, so which ones are least recent is
  // certain.
  for (int i = 0; i < 10000; ++i) {
    g->Check("ui", A(fmt::format("10.0.{}.{}", i / 256, i % 256)), false);
    now_ += absl::Milliseconds(1);
  }
  g->Check("ui", A("198.18.0.2"), false);
  auto peers = g->Peers(0);
  EXPECT_FALSE(peers.contains("agents"));
  EXPECT_EQ(peers["ui"].size(), 9001u);
  bool oldest = false;
  for (const auto& p : peers["ui"]) oldest = oldest || p.Address == "10.0.0.0" || p.Address == "10.0.3.231";
  EXPECT_FALSE(oldest);  // the first 1000 went
  EXPECT_EQ(g->Peers(5)["ui"].size(), 5u);
}

TEST_F(ListenTest, PeerRecordsAreWrittenReadAndMerged) {
  auto g = guard(Document{});
  for (int i = 0; i < 3; ++i) g->Check("ui", A("198.18.0.2"), false);
  g->Check("ui", A("198.18.0.3"), true);
  ASSERT_TRUE(g->FlushPeers());
  // Node is left unset on purpose, so the name "west" can only come from the document's name.
  PeersFile west;
  west.Written = now_;
  west.Scopes["ui"] = {Peer{.Address = "198.18.0.2", .Count = 2, .Refused = 2, .First = now_ - absl::Hours(1),
                            .Last = now_ + absl::Seconds(1), .Forwarded = true}};
  west.Scopes["agents"] = {Peer{.Address = "198.18.0.4", .Count = 1, .Allowed = 1, .First = now_ - absl::Hours(30),
                                .Last = now_ - absl::Hours(30)}};
  ASSERT_TRUE(state::WriteJSON(*store_, "firewall/peers/west.json", west, state::kAnyVersion));
  // Not a .json document: ReadPeers has to pass over it, and two records remain.
  ASSERT_TRUE(store_->Write("firewall/peers/notes.txt", "x", state::kAnyVersion));
  auto files = ReadPeers(*store_);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Node, "east");
  EXPECT_EQ((*files)[1].Node, "west");
  ASSERT_TRUE((*files)[0].Status);
  EXPECT_EQ((*files)[0].Status->Node, "east");

  // The address seen by both nodes is summed, 3 + 2 = 5, with the earliest First, the latest Last
  // and Forwarded set because one record has it. Its Last lies one second after the time passed in
  // and is still kept.
  auto m = MergePeers(*files, "", absl::Hours(24), now_);
  ASSERT_EQ(m["ui"].size(), 2u);
  const auto& top = m["ui"][0];
  EXPECT_EQ(top.Address, "198.18.0.2");
  EXPECT_EQ(top.Count, 5);
  EXPECT_EQ(top.Refused, 2);
  EXPECT_TRUE(top.Forwarded);
  EXPECT_EQ(top.First, now_ - absl::Hours(1));
  EXPECT_EQ(top.Last, now_ + absl::Seconds(1));
  EXPECT_EQ(top.Nodes, (std::vector<std::string>{"east", "west"}));
  EXPECT_TRUE(m.contains("agents"));
  EXPECT_TRUE(m["agents"].empty());  // too old, the scope still listed
  EXPECT_EQ(MergePeers(*files, "agents", absl::ZeroDuration(), now_)["agents"].size(), 1u);
  EXPECT_FALSE(MergePeers(*files, "ui", absl::Hours(24), now_).contains("agents"));

  // One unreadable record fails the whole read. This comes last because the document stays in the
  // store and would fail the earlier reads too.
  ASSERT_TRUE(store_->Write("firewall/peers/bad.json", "{", state::kAnyVersion));
  EXPECT_FALSE(ReadPeers(*store_));
}

}  // namespace
}  // namespace orvanel::firewall
