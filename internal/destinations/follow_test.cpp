/*
 * Drives the sender, the follow store and an inbox store together against a fake chat and paging
 * server. Inbox changes reach the sender through the Changed hook, so a test can look at the
 * server's transcript right after a change. A second inbox store opened over the same files has no
 * such hook, which is how the tests produce changes that only Reconcile() can find. The checks
 * read what was sent and which follows remain in the document.
 */
#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include "internal/destinations/chatfake_test.h"
#include "internal/destinations/deliver.h"
#include "internal/inbox/change.h"
#include "internal/inbox/item.h"
#include "internal/inbox/store.h"
#include "internal/state/json_helpers.h"

namespace orvanel::destinations {
namespace {

constexpr std::string_view kKey = "ROUTINGKEYSECRET0123456789abcdef";

// Adds an inbox wired to the sender, and builders for items, firings and destinations that agree
// on the alert "failed-logins".
class FollowTest : public SenderTest {
 protected:
  void SetUp() override {
    SenderTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before files_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    inbox_ = inbox::Store::Open(*files_);
    inbox_->Changed = [this](const inbox::Item& it, const std::vector<inbox::Activity>& acts) {
      sender_->ItemChanged(ctx_, acts, it);
    };
  }
  // Writes the item directly in status "new" without an acknowledgement, so nothing is sent for it
  // until a test changes it.
  void item(int64_t id) {
    inbox::Item it;
    it.ID = id;
    it.Key = fmt::format("k{}", id);
    it.Source = "alert";
    it.Rule = "failed-logins";
    it.RuleTitle = "Failed logins";
    it.Severity = "high";
    it.Status = "new";
    it.EntityLabel = fmt::format("user=u{}", id);
    it.CreatedAt = it.FirstSeen = it.LastSeen = it.UpdatedAt = absl::FromUnixSeconds(1765450000);
    ASSERT_TRUE(inbox_->writeItem("", it));
  }
  void change(inbox::Store& in, int64_t id, inbox::Change c) {
    auto r = in.Change(id, "ann", std::move(c));
    ASSERT_TRUE(r) << r.error().message();
  }
  // With fresh set, a chat send always opens a new message; without it the sender looks for an
  // existing thread. The message "3 results" matches the count of 3, as a plain firing would have
  // it.
  saved::Firing firing(std::vector<int64_t> items, bool fresh) {
    saved::Firing f;
    f.Payload.Alert = "failed-logins";
    f.Payload.Title = "Failed logins";
    f.Payload.Severity = "high";
    f.Payload.Message = "3 results";
    f.Payload.Count = 3;
    for (int64_t id : items) f.Items.push_back({.ID = id, .Label = fmt::format("user=u{}", id), .New = fresh});
    return f;
  }
  saved::Search search() {
    saved::Search s;
    s.ID = "failed-logins";
    s.Title = "Failed logins";
    return s;
  }
  // Leaving follow unset keeps the destination's default, under which incidents are followed.
  // Passing false turns that off.
  Destination pager(std::optional<bool> follow = std::nullopt) {
    return add({.Name = "Pager", .Type = "pagerduty", .Region = "custom", .Endpoint = fake_->url("pagerduty", "/v2/enqueue"),
                .RoutingKey = std::string(kKey), .Follow = follow});
  }
  // Copies the request bodies sent to one role of the fake, in transcript order, so the index
  // tells which send a body belongs to.
  std::vector<json::Value> bodies(std::string_view role) {
    std::vector<json::Value> out;
    for (auto& t : fake_->transcript()) {
      if (t.Find("role")->AsString() == role) out.push_back(*t.Find("body"));
    }
    return out;
  }
  // Returns the target text and hands the status out through st, for tests that check both.
  std::string send(const saved::Action& a, const saved::Firing& f, base::Status* st = nullptr) {
    std::string target;
    base::Status r = sender_->Send(ctx_, search(), a, f, &target);
    if (st) *st = r;
    return target;
  }

  // A member of the derived class, so it is destroyed before the base's sender and files that its
  // hook refers to.
  std::unique_ptr<inbox::Store> inbox_;
};

// Walks three incidents to their end in three ways: item 1 is closed through the hooked inbox,
// item 2 through another store, and item 3 is deleted.
TEST_F(FollowTest, PagerDutyIncidentsFollowTheirItems) {
  Destination d = pager();
  for (int64_t id : {1, 2, 3}) item(id);
  base::Status st;
  std::string target = send({.Type = "pagerduty", .Destination = d.ID}, firing({1, 2, 3}, true), &st);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(target, "Pager (PagerDuty " + fake_->base("pagerduty") + ")");
  std::string site = store_.site().value();
  auto sent = bodies("pagerduty");
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].Find("dedup_key")->AsString(), fmt::format("orvanel-{}-item-{}", site, i + 1));
    // Each event carries its own item alone, not the three of the firing.
    EXPECT_EQ(sent[i].Find("payload")->Find("custom_details")->Find("inbox_items")->items().size(), 1u);
  }
  ASSERT_EQ(store_.Follows()->size(), 3u);

  // Acknowledging item 1 in the inbox sends one acknowledgement; a comment after it sends nothing.
  change(*inbox_, 1, {.Status = "in_progress"});
  // The follow is already marked Acked, so this change finds nothing to send and the count below
  // stays at 4.
  change(*inbox_, 1, {.Comment = "looking"});
  sent = bodies("pagerduty");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].Find("event_action")->AsString(), "acknowledge");
  EXPECT_EQ(sent[3].Find("dedup_key")->AsString(), ItemKey(site, 1));

  // Closing it as a false positive resolves it with the reason.
  change(*inbox_, 1, {.Status = "false_positive", .Resolution = "a known scanner"});
  auto incidents = fake_->incidents();
  EXPECT_EQ(incidents[ItemKey(site, 1)], "resolved");
  auto log = store_.Log(d.ID).value();
  // The log has its latest entry first.
  EXPECT_EQ(log[0].Kind, "resolve");

  // Item 2 closed on a second engine over the same state store: the next
  // Reconcile of this one resolves it.
  auto other = inbox::Store::Open(*files_);
  change(*other, 2, {.Status = "resolved", .Resolution = "patched"});
  // Still open on the paging side, because the second store does not call this sender.
  EXPECT_EQ(fake_->incidents()[ItemKey(site, 2)], "triggered");
  sender_->Reconcile(ctx_, *inbox_);
  EXPECT_EQ(fake_->incidents()[ItemKey(site, 2)], "resolved");
  // Item 3 removed from the inbox.
  ASSERT_TRUE(other->Delete(3));
  sender_->Reconcile(ctx_, *inbox_);
  EXPECT_EQ(fake_->incidents()[ItemKey(site, 3)], "resolved");
  // Each resolve was delivered, so no claimed follow was written back.
  EXPECT_TRUE(store_.Follows()->empty());

  std::vector<std::string> notes;
  // Held here: a range-for over value() of the temporary would dangle.
  auto entries = store_.Log(d.ID).value();
  for (const auto& e : entries) {
    if (e.Kind == "resolve") notes.push_back(e.Kind);
  }
  EXPECT_EQ(notes.size(), 3u);
}

// Compares the reason taken from the activities (item 1, closed through the hook) with the one
// built from the item itself (item 2, found by Reconcile).
TEST_F(FollowTest, ResolutionNotes) {
  Destination d = add({.Name = "Bot", .Type = "slack", .Mode = "bot", .Channel = "#ops", .APIURL = fake_->base("slackapi"),
                       .Token = "xoxb-1"});
  for (int64_t id : {1, 2}) item(id);
  ASSERT_TRUE(sender_->Send(ctx_, search(), {.Type = "slack", .Destination = d.ID}, firing({1, 2}, true), nullptr));
  change(*inbox_, 1, {.Status = "false_positive", .Resolution = "a known scanner"});
  auto other = inbox::Store::Open(*files_);
  change(*other, 2, {.Status = "benign", .Resolution = "expected"});
  sender_->Reconcile(ctx_, *inbox_);
  auto sent = bodies("slackapi");
  // One message for both items, then one reply per closed item. Closing goes straight to a resolve
  // without an acknowledgement before it.
  ASSERT_EQ(sent.size(), 3u);
  std::string first = sent[1].Find("attachments")->items()[0].Find("blocks")->items()[0].Find("text")->Find("text")->AsString();
  std::string second = sent[2].Find("attachments")->items()[0].Find("blocks")->items()[0].Find("text")->Find("text")->AsString();
  EXPECT_NE(first.find("* by ann\n>false positive: a known scanner"), std::string::npos) << first;
  EXPECT_NE(second.find(">benign: expected"), std::string::npos) << second;
  // Both items came in one message, so both replies land in its thread.
  EXPECT_EQ(sent[1].Find("thread_ts")->AsString(), sent[2].Find("thread_ts")->AsString());
}

// Covers the three outcomes of a thread send: a first message, a repeat in its thread, and a mixed
// set of items that needs a new message.
TEST_F(FollowTest, SlackBotThreads) {
  Destination d = add({.Name = "Bot", .Type = "slack", .Mode = "bot", .Channel = "#ops", .APIURL = fake_->base("slackapi"),
                       .Token = "xoxb-1"});
  saved::Action a{.Type = "slack", .Destination = d.ID};
  ASSERT_TRUE(sender_->Send(ctx_, search(), a, firing({1, 2}, true), nullptr));
  auto follows = store_.Follows().value();
  ASSERT_EQ(follows.size(), 2u);
  std::string ts = follows[0].TS;
  EXPECT_FALSE(ts.empty());
  EXPECT_EQ(follows[1].TS, ts);
  // The document's state before the repeat; an equal value afterwards shows that nothing was
  // written.
  std::string before = files_->Stat(kFollowDocument).value();

  ASSERT_TRUE(sender_->Send(ctx_, search(), a, firing({1, 2}, false), nullptr));
  auto sent = bodies("slackapi");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Find("thread_ts")->AsString(), ts);
  EXPECT_EQ(store_.Log(d.ID).value()[0].Kind, "repeat");
  EXPECT_EQ(files_->Stat(kFollowDocument).value(), before) << "a repeat writes no follow";

  // Item 3 is new: a new message; item 1 keeps its thread, item 3 follows the new one.
  ASSERT_TRUE(sender_->Send(ctx_, search(), a, firing({1, 3}, false), nullptr));
  sent = bodies("slackapi");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].Find("thread_ts"), nullptr);
  follows = store_.Follows().value();
  // Item 1 matched its existing follow and item 3 was appended, so two follows become three and
  // the new one is at index 2.
  ASSERT_EQ(follows.size(), 3u);
  EXPECT_EQ(follows[0].TS, ts);
  EXPECT_NE(follows[2].TS, ts);
}

// Goes through the refusals of Send() in the order it tests them, then a destination without
// follows, then a partly failed page.
TEST_F(FollowTest, SendRefusalsAndPlainDestinations) {
  Destination chat = add({.Name = "Chat", .Type = "chat", .URL = fake_->url("chat")});
  base::Status st;
  std::string target = send({.Type = "pagerduty", .Destination = "gone"}, firing({}, false), &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the destination \"gone\" is gone: pick another under the alert's actions (Settings, Chat and paging has them)");
  // The lookup failed, so the target is still the ID given in the action.
  EXPECT_EQ(target, "gone");
  target = send({.Type = "pagerduty", .Destination = chat.ID}, firing({}, false), &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Chat is a Chat webhook destination, not PagerDuty");
  EXPECT_TRUE(target.starts_with("Chat (Chat webhook http://127.0.0.1:")) << target;

  // The firing is "high" and the action takes "critical" alone, so this is a skip and nothing
  // reaches the server.
  target = send({.Type = "chat", .Destination = chat.ID, .Severities = {"critical"}}, firing({1}, true), &st);
  ASSERT_FALSE(st);
  ASSERT_NE(saved::AsSkipError(st.error()), nullptr);
  EXPECT_EQ(saved::AsSkipError(st.error())->Reason, "severity high is not routed to this action (it sends critical)");
  EXPECT_TRUE(bodies("chat").empty());

  ASSERT_TRUE(sender_->Send(ctx_, search(), {.Type = "chat", .Destination = chat.ID}, firing({1}, true), nullptr));
  EXPECT_EQ(bodies("chat").size(), 1u);
  EXPECT_TRUE(store_.Follows()->empty()) << "chat destinations follow nothing";

  // One failed event of three.
  Destination d = pager();
  // One scripted answer: the event for item 7 gets the 400, and items 8 and 9 get the fake's
  // normal reply. That leaves 2 follows.
  fake_->script("pagerduty", json::Value(json::Value::Array{
                                 json::Value::Object{{"status", 400}, {"body", "Invalid routing key"}}}));
  send({.Type = "pagerduty", .Destination = d.ID}, firing({7, 8, 9}, true), &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("1 of 3 events failed: " + fake_->base("pagerduty") +
                                               " answered 400: Invalid routing key"))
      << st.error().message();
  EXPECT_EQ(store_.Follows()->size(), 2u);
}

// The transcript grows through the whole test: trigger and resolve of the alert, one trigger each
// for items 5 and 6, then the two events of Test(). The indexes 4 and 5 below depend on this
// order.
TEST_F(FollowTest, ClearModeQuietNeverAndTest) {
  Destination d = pager();
  base::Status st;
  send({.Type = "pagerduty", .Destination = d.ID}, firing({}, false), &st);
  ASSERT_TRUE(st);
  auto follows = store_.Follows().value();
  ASSERT_EQ(follows.size(), 1u);
  // No items and no Resolve setting, so page() turned the default "inbox" into "clear".
  EXPECT_EQ(follows[0].Mode, "clear");
  EXPECT_EQ(follows[0].Key, AlertKey(store_.site().value(), "failed-logins", ""));
  // The alert ID of search() equals the one in the firing's payload, which is what Quiet()
  // compares.
  sender_->Quiet(ctx_, search());
  auto sent = bodies("pagerduty");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Find("event_action")->AsString(), "resolve");
  EXPECT_TRUE(store_.Follows()->empty());

  // "never", and a destination that does not follow, write no follow.
  send({.Type = "pagerduty", .Destination = d.ID, .Resolve = "never"}, firing({5}, true), &st);
  ASSERT_TRUE(st);
  Destination quiet = pager(false);
  send({.Type = "pagerduty", .Destination = quiet.ID}, firing({6}, true), &st);
  ASSERT_TRUE(st);
  EXPECT_TRUE(store_.Follows()->empty());

  // A test trigger is resolved at once with the same key.
  Sent t = sender_->Test(ctx_, "ann", d, search(), {.Type = "pagerduty"}, saved::Firing{});
  EXPECT_EQ(t.Status, "sent");
  sent = bodies("pagerduty");
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4].Find("event_action")->AsString(), "trigger");
  EXPECT_EQ(sent[5].Find("event_action")->AsString(), "resolve");
  EXPECT_EQ(sent[4].Find("dedup_key")->AsString(), sent[5].Find("dedup_key")->AsString());
  EXPECT_TRUE(sent[4].Find("dedup_key")->AsString().starts_with("orvanel-" + store_.site().value() + "-test-"));
  // An empty firing has no severity, hence the empty brackets, and no title, hence the fallback
  // text.
  EXPECT_EQ(sent[4].Find("payload")->Find("summary")->AsString(), "[] Test: Orvanel test message");

  auto [body, msg] = sender_->Preview(false, d, search(), {.Type = "pagerduty"}, firing({1, 2}, true));
  EXPECT_EQ(body.Find("routing_key")->AsString(), "(the integration key)");
  // The firing has two items, but a preview keeps the first.
  EXPECT_EQ(msg.Items.size(), 1u);
  EXPECT_EQ(body.Find("dedup_key")->AsString(), ItemKey(store_.site().value(), 1));
  EXPECT_EQ(bodies("pagerduty").size(), 6u) << "a preview sends nothing";
}

TEST_F(FollowTest, AFailingResolveIsTriedTenTimes) {
  Destination d = pager();
  item(1);
  ASSERT_TRUE(sender_->Send(ctx_, search(), {.Type = "pagerduty", .Destination = d.ID}, firing({1}, true), nullptr));
  json::Value::Array fails;
  // More refusals than the ten attempts use up, so no attempt falls through to a normal answer.
  // They are scripted after the trigger, which has to succeed for a follow to exist.
  for (int i = 0; i < 30; ++i) fails.push_back(json::Value::Object{{"status", 400}, {"body", "no"}});
  fake_->script("pagerduty", json::Value(fails));
  change(*inbox_, 1, {.Status = "resolved"});
  // Closing the item was attempt 1. Each pass checks the stored count and adds one more failure,
  // so the pass with run 9 makes the tenth and the follow is dropped.
  for (int run = 1; run < 10; ++run) {
    ASSERT_EQ(store_.Follows()->size(), 1u) << run;
    EXPECT_EQ(store_.Follows().value()[0].Failures, run);
    sender_->Reconcile(ctx_, *inbox_);
  }
  EXPECT_TRUE(store_.Follows()->empty());
}

// Checks both bounds in one write, then how reads, sends and edits treat a document that does not
// decode.
TEST_F(FollowTest, BoundsAndABrokenDocument) {
  base::Time old = absl::Now() - absl::Hours(24 * 91);
  std::vector<Follow> many;
  many.push_back({.Dest = "x", .Type = "slack", .Item = 1, .TS = "1", .At = old});
  // Items 10 to 5010. With the old follow and the one added next there are 5003.
  for (int i = 0; i < 5001; ++i) many.push_back({.Dest = "x", .Type = "slack", .Item = 10 + i, .TS = "1", .At = absl::Now()});
  ASSERT_TRUE(state::Put(*files_, kFollowDocument, many));
  ASSERT_TRUE(store_.addFollows({{.Dest = "y", .Type = "slack", .Item = 1, .TS = "2", .At = absl::Now()}}));
  auto kept = store_.Follows().value();
  ASSERT_EQ(kept.size(), 5000u);
  // Age removes 1 and leaves 5002, then the count bound removes items 10 and 11 from the front.
  // Together these are the 3 in the log line.
  EXPECT_EQ(kept.front().Item, 12) << "the oldest and the earliest added went";
  EXPECT_EQ(kept.back().Dest, "y");
  EXPECT_NE(logs_->Text().find("destinations: 3 follows dropped by the bound"), std::string::npos) << logs_->Text();

  ASSERT_TRUE(files_->Write(kFollowDocument, "{broken", state::kAnyVersion));
  EXPECT_FALSE(store_.Follows());
  Destination d = add({.Name = "Bot", .Type = "slack", .Mode = "bot", .Channel = "#ops", .APIURL = fake_->base("slackapi"),
                       .Token = "xoxb-1"});
  base::Status st = sender_->Send(ctx_, search(), {.Type = "slack", .Destination = d.ID}, firing({1}, true), nullptr);
  EXPECT_FALSE(st) << "a thread send stops on a broken follow document";
  // Follows() is read before the delivery, so nothing was posted.
  EXPECT_TRUE(bodies("slackapi").empty());
  ASSERT_TRUE(store_.addFollows({{.Dest = "y", .Type = "slack", .Item = 1, .TS = "2", .At = absl::Now()}}));
  EXPECT_EQ(store_.Follows()->size(), 1u) << "the next edit writes it afresh";
}

}  // namespace
}  // namespace orvanel::destinations
