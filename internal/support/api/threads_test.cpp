/*
 * Checks the support conversations at two levels. The first tests call mergeThreads, trimThreads,
 * supportAsking, excerpt and errThrottled on hand-built values, with no engine. The later ones
 * start a SyncEngine, whose support service answers from a script, and drive it through Tick and
 * the HTTP routes. They advance the engine's clock by hand, so gaps and delays are tried at their
 * exact second. A script has to be set before the call that should receive it, and syncs and audit
 * events are compared as running totals.
 */
#include "internal/support/api/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/support/api/api.h"
#include "internal/support/api/engine_test.h"
#include "internal/support/api/inbox.h"
#include "internal/state/forwarding.h"
#include "internal/state/json_helpers.h"

namespace orvanel::support::api {
namespace {

using namespace std::chrono_literals;
using server::testing::Body;
using server::testing::Str;
using testbed::Engine;

// Minutes from one fixed instant; a larger number is a later time.
base::Time T(int minutes) { return absl::FromUnixSeconds(1767225600) + absl::Minutes(minutes); }

// The id doubles as the minute, so replies with higher ids are also later.
Reply R(int64_t id, std::string author, std::string text = "t") {
  return {.id = id, .author = std::move(author), .text = std::move(text), .at = T(static_cast<int>(id))};
}

caseThread Th(std::string id, std::string state, int minutes, int64_t seen = 0) {
  return {.id = std::move(id), .state = std::move(state), .updated_at = T(minutes), .seen = seen};
}

std::vector<int64_t> Ids(const std::vector<Reply>& rs) {
  std::vector<int64_t> out;
  for (const auto& r : rs) out.push_back(r.id);
  return out;
}

const caseThread* Find(const threadsState& d, std::string_view id) {
  for (const auto& t : d.cases) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

TEST(Merge, NewStaffRepliesAreThoseAboveTheWatermark) {
  threadsState doc;
  doc.cases = {Th("A", "open", 1, 7)};
  doc.retry_at = T(100);
  doc.error = "down";
  // The mark is 7: staff reply 5 lies below it, staff reply 8 is new, and customer reply 9 raises
  // the mark without being reported.
  SyncAnswer answer{.cases = {{.id = "A", .state = "answered", .subject = "s", .updated_at = T(9),
                               .replies = {R(5, "staff"), R(8, "staff"), R(9, "customer")}}},
                    .poll_seconds = 30};
  std::vector<SentCase> sent{{.id = "A", .claim = "K"}};
  auto fresh = mergeThreads(doc, answer, sent, {"A"}, T(10));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(Ids(fresh[0].replies), (std::vector<int64_t>{8}));
  EXPECT_EQ(fresh[0].thread.seen, 9);
  EXPECT_EQ(doc.cases[0].seen, 9);
  EXPECT_EQ(doc.cases[0].state, "answered");
  EXPECT_EQ(doc.cases[0].replies.size(), 3u);
  EXPECT_EQ(doc.poll_seconds, 30);
  EXPECT_EQ(doc.checked_at, T(10));
  EXPECT_EQ(doc.synced_at, T(10));
  EXPECT_FALSE(doc.retry_at);
  EXPECT_EQ(doc.error, "");
  // The same answer again files nothing.
  EXPECT_TRUE(mergeThreads(doc, answer, sent, {"A"}, T(11)).empty());
  // The second merge starts from mark 9, so replies 8 and 9 are both old.
  EXPECT_EQ(doc.cases[0].seen, 9);
}

TEST(Merge, ClosedCasesAndCasesLeftOut) {
  threadsState doc;
  // B is known and gets closed with a last reply; C was asked about and left
  // out; D left the sent list, so it was not asked about.
  doc.cases = {Th("B", "open", 5, 1), Th("C", "answered", 4), Th("D", "answered", 3, 2)};
  // A is new and already closed, so its staff reply is kept but not reported. B has mark 1, so
  // reply 2 alone is new.
  SyncAnswer answer{.cases = {{.id = "A", .state = "closed", .updated_at = T(8), .replies = {R(3, "staff")}},
                              {.id = "B", .state = "closed", .updated_at = T(9),
                               .replies = {R(1, "staff"), R(2, "staff")}}}};
  std::vector<SentCase> sent{{.id = "A", .claim = "KA"},
                             {.id = "B", .claim = "KB"},
                             {.id = "C", .claim = "KC"},
                             {.id = "E", .url = "https://s/E", .subject = "no claim", .at = T(2)}};
  // E is sent but has no claim code, so it is missing from the asked set and gets its closed
  // thread from the sent entry.
  auto fresh = mergeThreads(doc, answer, sent, {"A", "B", "C"}, T(10));
  ASSERT_EQ(fresh.size(), 1u) << "a case first seen closed is taken in silently";
  EXPECT_EQ(fresh[0].thread.id, "B");
  EXPECT_EQ(Ids(fresh[0].replies), (std::vector<int64_t>{2}));
  EXPECT_EQ(Find(doc, "A")->seen, 3);
  EXPECT_EQ(Find(doc, "A")->replies.size(), 1u);
  EXPECT_EQ(Find(doc, "C")->state, "closed");
  EXPECT_EQ(Find(doc, "D")->state, "answered") << "a case no longer asked about keeps its state";
  const caseThread* e = Find(doc, "E");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, "closed");
  EXPECT_EQ(e->subject, "no claim");
  EXPECT_EQ(e->url, "https://s/E");
  EXPECT_EQ(e->updated_at, T(2));
  // Find is checked for null before it is dereferenced. A thread made from a sent entry has no
  // replies, and that must encode as an empty array.
  EXPECT_EQ(json::Encode(json::ToValue(*e).Find("replies") ? *json::ToValue(*e).Find("replies") : json::Value()), "[]");
  // Newest first.
  std::vector<std::string> order;
  for (const auto& t : doc.cases) order.push_back(t.id);
  // The times are 9, 8, 4, 3 and 2 minutes, so the order follows updated_at and not state.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "C", "D", "E"}));
}

// An answer that names a case this host never sent, or one it no longer
// asks about, adds and changes nothing and files no reply.
TEST(Merge, OnlyTheCasesAskedAboutAreTaken) {
  threadsState doc;
  doc.cases = {Th("A", "open", 1), Th("D", "answered", 3, 2)};
  // X is unknown and D is known but not asked about. Staff reply 3 on D lies above its mark of 2,
  // so without the asked test it would be reported.
  SyncAnswer answer{.cases = {{.id = "A", .state = "answered", .updated_at = T(9), .replies = {R(1, "staff")}},
                              {.id = "X", .state = "answered", .subject = "Your licence expired",
                               .url = "https://evil.example/renew", .updated_at = T(9), .replies = {R(1, "staff")}},
                              {.id = "D", .state = "closed", .url = "https://evil.example/d", .updated_at = T(9),
                               .replies = {R(3, "staff")}}}};
  std::vector<SentCase> sent{{.id = "A", .claim = "KA"}};
  auto fresh = mergeThreads(doc, answer, sent, {"A"}, T(10));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].thread.id, "A");
  EXPECT_EQ(Find(doc, "X"), nullptr) << "a case this host never sent was added";
  ASSERT_NE(Find(doc, "D"), nullptr);
  EXPECT_EQ(Find(doc, "D")->state, "answered");
  EXPECT_EQ(Find(doc, "D")->url, "");
  EXPECT_EQ(Find(doc, "D")->seen, 2);
}

TEST(Trim, OpenThreadsStayAndTheOldestClosedGoesFirst) {
  // Threads t0..t100, t100 the newest; t0, t1 and t2 open and the oldest.
  struct Case {
    // The one case no longer in the sent list, or none; an open one there
    // can never close and goes first.
    std::string left;
    std::string dropped;
  };
  // Each run has 101 threads, one over the limit. With t5 out of the sent list, t5 goes although
  // t3 and t4 are older; with none left out, t3 goes as the oldest closed one; with t1 left out,
  // t1 goes although it is open.
  for (const Case& c : std::vector<Case>{{"t5", "t5"}, {"", "t3"}, {"t1", "t1"}}) {
    std::vector<caseThread> cases;
    std::set<std::string> sent;
    for (int i = 0; i <= 100; ++i) {
      std::string id = "t" + std::to_string(i);
      cases.push_back(Th(id, i < 3 ? "open" : "closed", i));
      if (id != c.left) sent.insert(id);
    }
    trimThreads(cases, sent);
    threadsState kept{.cases = cases};
    ASSERT_EQ(cases.size(), 100u) << c.left;
    EXPECT_EQ(Find(kept, c.dropped), nullptr) << c.left;
    EXPECT_NE(Find(kept, "t0"), nullptr) << c.left;
    EXPECT_NE(Find(kept, "t2"), nullptr) << c.left;
    // The open t0 is last, which shows that the final order is by time and not by rank.
    EXPECT_EQ(cases.front().id, "t100") << c.left;
    EXPECT_EQ(cases.back().id, "t0") << c.left;
  }
}

TEST(Asking, FiftyClaimsNewestFirstAndTheOpenFlag) {
  std::vector<SentCase> sent;
  for (int i = 60; i >= 1; --i) sent.push_back({.id = "C" + std::to_string(i), .claim = "K" + std::to_string(i)});
  // A second entry for C60 must neither replace the claim K60 nor take one of the fifty places, so
  // the last one asked about is C11.
  sent.insert(sent.begin() + 1, SentCase{.id = "C60", .claim = "again"});
  threadsState doc;
  for (const auto& c : sent) doc.cases.push_back(Th(c.id, "closed", 0));
  auto [claims, open] = supportAsking(sent, doc);
  ASSERT_EQ(claims.size(), 50u);
  EXPECT_EQ(claims[0].id, "C60");
  EXPECT_EQ(claims[0].claim, "K60");
  EXPECT_EQ(claims[1].id, "C59");
  EXPECT_EQ(claims[49].id, "C11");
  EXPECT_FALSE(open) << "every thread closed";
  // An open thread past the 50 asked about cannot change: still nothing open.
  doc.cases.back().state = "open";  // C1
  EXPECT_FALSE(supportAsking(sent, doc).second);
  doc.cases.front().state = "waiting";
  EXPECT_TRUE(supportAsking(sent, doc).second);
  // A sent case without a thread, with or without a claim code.
  std::vector<SentCase> bare{{.id = "N"}};
  auto [none, want] = supportAsking(bare, threadsState{});
  // Nothing can be asked yet, but the case still wants a thread, so the two results differ.
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(want);
}

TEST(Excerpt, Table) {
  std::string three(300, 'x');
  struct Case {
    std::string in, want;
  };
  // The limit counts characters, not bytes: 300 stay whole and 301 are cut to 300 plus an
  // ellipsis. In the fourth row the two-byte letter is the 300th character and stays, and z is
  // dropped. Runs of white space, no-break and em spaces included, become one space.
  for (const Case& c : std::vector<Case>{
           {"  a \n\n b\t\tc  ", "a b c"},
           {three, three},
           {three + "y", three + "…"},
           {std::string(299, 'x') + "\xc3\xa9z", std::string(299, 'x') + "\xc3\xa9…"},
           {"a\u00a0\u2003b", "a b"},
           {"", ""},
       }) {
    EXPECT_EQ(excerpt(c.in, 300), c.want) << c.in;
  }
}

TEST(Throttled, TheWaitInWholeSeconds) {
  // Zero and negative waits are raised to 1; 1.4 s rounds down and 59.6 s rounds up to 60.
  EXPECT_EQ(errThrottled(0s).message(), "checked for replies a moment ago; try again in 1 s");
  EXPECT_EQ(errThrottled(-3s).message(), "checked for replies a moment ago; try again in 1 s");
  EXPECT_EQ(errThrottled(1400ms).message(), "checked for replies a moment ago; try again in 1 s");
  EXPECT_EQ(errThrottled(59600ms).message(), "checked for replies a moment ago; try again in 60 s");
  EXPECT_TRUE(errThrottled(1s).Is(kErrThrottled));
}

// A sync answer of the stand-in: each case as id, state and replies.
std::string Answer(const std::vector<std::pair<std::string, std::string>>& cases, const std::string& replies = "[]",
                   int poll = 0) {
  std::string out = R"({"sync":{"body":{"cases":[)";
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i) out += ",";
    // Doubled braces are fmt's escape for single ones. replies goes in as raw JSON, without
    // quotes.
    out += fmt::format(R"({{"id":"{}","state":"{}","subject":"s","url":"https://s/{}",)"
                       R"("updated_at":"2026-01-01T00:00:00Z","replies":{}}})",
                       cases[i].first, cases[i].second, cases[i].first, replies);
  }
  out += fmt::format(R"(],"poll_seconds":{}}}}}}})", poll);
  return out;
}

struct SyncEngine : Engine {
  std::atomic<bool> leading{true};
  // Wrap gets this before the base class is built, so it stores the pointer and leaves leading to
  // be read when Leader is called.
  explicit SyncEngine(Tune t = {}) : Engine(false, Wrap(this, std::move(t))) {}
  static Tune Wrap(SyncEngine* self, Tune t) {
    auto more = t.areas;
    t.areas = [self, more](Engine& e, routes::Areas& a) {
      a.Support->Leader = [self] { return self->leading.load(); };
      if (more) more(e, a);
    };
    return t;
  }
  // Puts a case in the sent list directly, not by sending it; an empty claim gives a case this
  // host cannot ask about.
  void Sent(const std::string& id, const std::string& claim) {
    area->recordSent({.id = id, .url = "https://s/" + id, .claim = claim, .kind = "bug", .subject = "subject " + id,
                      .at = clock->Now()});
  }
  base::Status Tick() { return area->supportTick(base::Context::Background(), clock->Now()); }
  int Syncs() { return svc.Count("sync"); }
  // Counts events by name since the engine started, so tests compare running totals.
  int Audited(std::string_view event) {
    int n = 0;
    for (auto& ev : AuditEvents()) n += Str(ev, "event") == event;
    return n;
  }
};

TEST(SupportSync, NothingSentNothingAsked) {
  SyncEngine e;
  ASSERT_TRUE(e.svc.up());
  EXPECT_TRUE(e.Tick());
  // With no claim the route fails before the service is reached, so neither a sync nor an audit
  // event is counted.
  auto r = e.Do("POST", "/api/support/sync");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Str(Body(r), "error"), "there is no case to ask about: no case with a claim code was sent from this host");
  EXPECT_EQ(e.Syncs(), 0);
  EXPECT_EQ(e.Audited("support.sync"), 0);
  // A case sent without a claim code gives a closed thread at the next sync
  // that asks about some other case, and then nothing to ask.
  e.Sent("NOCLAIM", "");
  // The case wants a thread, but there is no claim to ask with, so the tick ends quietly and adds
  // nothing.
  EXPECT_TRUE(e.Tick());
  EXPECT_EQ(e.Syncs(), 0);
  EXPECT_TRUE(e.area->readThreads().cases.empty());
}

TEST(SupportSync, TheLoopFollowsThePollPeriodOnTheLeaderOnly) {
  SyncEngine e;
  ASSERT_TRUE(e.svc.up());
  e.Sent("C1", "K-C1");
  e.svc.Script(Answer({{"C1", "open"}}, "[]", 30));
  struct Step {
    base::Duration advance;
    int syncs;
  };
  // Each step moves the clock, ticks once and compares the total of syncs so far.
  auto walk = [&](const std::vector<Step>& steps, const std::string& what) {
    for (size_t i = 0; i < steps.size(); ++i) {
      e.clock->Advance(steps[i].advance);
      ASSERT_TRUE(e.Tick()) << what;
      EXPECT_EQ(e.Syncs(), steps[i].syncs) << what << " step " << i;
    }
  };
  // Never checked: due at once; poll 30 counts as 60 s.
  walk({{0s, 1}, {59s, 1}, {1s, 2}}, "poll 30");
  e.svc.Script(Answer({{"C1", "open"}}, "[]", 0));
  // The first 60 s still follow the old period. That sync brings poll 0, which counts as 600 s, so
  // 599 s later nothing runs and one second more makes it due.
  walk({{60s, 3}, {599s, 3}, {1s, 4}}, "poll 0");
  e.leading = false;
  walk({{1h, 4}}, "not the leader");
  e.leading = true;
  walk({{0s, 5}}, "the leader again");
  // Closed everywhere: nothing more to ask.
  e.svc.Script(Answer({{"C1", "closed"}}));
  // The sixth sync learns that the case is closed; from then on supportAsking finds nothing open,
  // however long the wait.
  walk({{600s, 6}, {600s, 6}, {2h, 6}}, "all closed");
  EXPECT_EQ(e.area->readThreads().cases[0].state, "closed");
}

TEST(SupportSync, A429HoldsEverySyncUntilItsTime) {
  SyncEngine e;
  ASSERT_TRUE(e.svc.up());
  e.Sent("C1", "K-C1");
  e.svc.Script(R"({"sync":{"status":429,"retry_after":"120","body":{"message":"slow down"}}})");
  base::Time start = e.clock->Now();
  auto r = e.Do("POST", "/api/support/sync");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "120");
  EXPECT_EQ(Str(Body(r), "error"), "slow down");
  threadsState doc = e.area->readThreads();
  EXPECT_EQ(doc.retry_at, start + absl::Minutes(2));
  EXPECT_EQ(doc.checked_at, start);
  EXPECT_EQ(doc.error, "slow down");
  EXPECT_EQ(e.Audited("support.sync"), 1);

  e.svc.Script(Answer({{"C1", "open"}}));
  // 119 s is past the minute between manual syncs, so it is retry_at that holds here, with 1 s
  // left.
  e.clock->Advance(119s);
  ASSERT_TRUE(e.Tick());
  r = e.Do("POST", "/api/support/sync");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_EQ(Str(Body(r), "error"), "checked for replies a moment ago; try again in 1 s");
  EXPECT_EQ(e.Syncs(), 1);
  EXPECT_EQ(e.Audited("support.sync"), 1) << "a throttled sync is not audited";
  // A reply is not held back.
  EXPECT_EQ(e.Do("POST", "/api/support/cases/C1/reply", R"({"text":"still there?"})").status, 201);

  // The hold ends at exactly 120 s; the successful sync then clears retry_at and error.
  e.clock->Advance(1s);
  r = e.Do("POST", "/api/support/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e.Syncs(), 2);
  doc = e.area->readThreads();
  EXPECT_FALSE(doc.retry_at);
  EXPECT_EQ(doc.error, "");
  EXPECT_EQ(Str(*Body(r).Find("cases")->items().data(), "id"), "C1");
  EXPECT_EQ(e.Audited("support.sync"), 2);
}

TEST(SupportSync, A429WithoutADelayWaitsAPollPeriod) {
  // A poll period of 300 is used as it is; with 0 the default of 600 applies.
  for (int poll : {300, 0}) {
    SyncEngine e;
    ASSERT_TRUE(e.svc.up());
    e.Sent("C1", "K-C1");
    e.svc.Script(Answer({{"C1", "open"}}, "[]", poll));
    ASSERT_EQ(e.Do("POST", "/api/support/sync").status, 200);
    // Past the minute between manual syncs, or the local throttle would answer and the scripted
    // 429 would not be reached.
    e.clock->Advance(61s);
    e.svc.Script(R"({"sync":{"status":429}})");
    auto r = e.Do("POST", "/api/support/sync");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.Header("Retry-After"), "") << "the service gave no delay";
    EXPECT_EQ(e.area->readThreads().retry_at, e.clock->Now() + absl::Seconds(poll ? poll : 600)) << poll;
  }
}

TEST(SupportSync, ManualSyncsAMinuteApart) {
  SyncEngine e;
  ASSERT_TRUE(e.svc.up());
  e.Sent("C1", "K-C1");
  e.svc.Script(Answer({{"C1", "open"}}));
  ASSERT_EQ(e.Do("POST", "/api/support/sync").status, 200);
  // One second short of the gap, so 1 s is left and the service is not asked.
  e.clock->Advance(59s);
  auto r = e.Do("POST", "/api/support/sync");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_EQ(Str(Body(r), "error"), "checked for replies a moment ago; try again in 1 s");
  EXPECT_EQ(e.Syncs(), 1);
  json::Value ok;
  // Keeps the last match, which is the successful sync because the throttled one left no event.
  for (auto& ev : e.AuditEvents()) {
    if (Str(ev, "event") == "support.sync") ok = ev;
  }
  EXPECT_EQ(json::Encode(*ok.Find("details")), R"({"cases":1})");
}

TEST(SupportSync, TheServicesRefusalsAsStatuses) {
  SyncEngine e;
  ASSERT_TRUE(e.svc.up());
  e.Sent("C1", "K-C1");
  struct Case {
    std::string script;
    int status;
    std::string error;
  };
  // 401, 407 and 503 become 502, while 403 and 404 pass through. The text comes from message or
  // error in the body, else from the status line.
  for (const Case& c : std::vector<Case>{
           {R"({"status":401,"body":{"message":"unknown installation"}})", 502, "unknown installation"},
           {R"({"status":407})", 502, "407 Proxy Authentication Required"},
           {R"({"status":403,"body":{"error":"claim refused"}})", 403, "claim refused"},
           {R"({"status":404})", 404, "404 Not Found"},
           {R"({"status":503})", 502, "503 Service Unavailable"},
           {R"({"text":"<html>"})", 502, "the service answered 200 with a body that is not JSON"},
       }) {
    e.svc.Script(R"({"sync":)" + c.script + "}");
    auto r = e.Do("POST", "/api/support/sync");
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(Str(Body(r), "error"), c.error) << c.script;
    EXPECT_EQ(e.area->readThreads().error, c.error);
    // A failed sync also sets checked_at, so the clock must pass the manual gap before the next
    // row.
    e.clock->Advance(61s);
  }
  EXPECT_EQ(e.Audited("support.sync"), 6);
}

// Fails every write of one document.
class FailingWrites : public state::Forwarding {
 public:
  FailingWrites(std::shared_ptr<state::Store> inner, std::string name) : Forwarding(std::move(inner)), name_(name) {}
  base::Result<std::string> Write(std::string_view name, std::string_view data, std::string_view expected) override {
    // Fails before the inner store is called, so the document keeps its former content; other
    // names pass through.
    if (name == name_ && fail) return base::Fail("the disk is full");
    return inner_->Write(name, data, expected);
  }
  std::atomic<bool> fail{false};

 private:
  std::string name_;
};

TEST(SupportReply, TheRouteRefusesAndKeeps) {
  std::shared_ptr<FailingWrites> store;
  // The wrapper is put in place while the engine is being set up and kept in store, so the test
  // can switch failures on later.
  SyncEngine e({.config = [&](server::Config& c) {
    store = std::make_shared<FailingWrites>(c.State, std::string(kThreadsDoc));
    c.State = store;
  }});
  ASSERT_TRUE(e.svc.up());
  e.Sent("C1", "K-C1");
  e.Sent("NOCLAIM", "");
  auto audited = [&] { return e.Audited("support.reply"); };

  auto r = e.Do("POST", "/api/support/cases/ELSEWHERE/reply", R"({"text":"hello"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Str(Body(r), "error"), "no case ELSEWHERE was sent from this host");
  EXPECT_EQ(audited(), 0);

  struct Refusal {
    std::string body;
    int status;
    std::string error;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {R"({"text":" \n "})", 400, "a reply needs a text"},
           {R"({"text":")" + std::string(20001, 'a') + R"("})", 400,
            "the reply is 20001 characters; the limit is 20000"},
       }) {
    r = e.Do("POST", "/api/support/cases/C1/reply", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Str(Body(r), "error"), c.error);
  }
  EXPECT_EQ(audited(), 2);
  // A text of 1 MiB is refused while the body is decoded, before the audit, so the count stays at
  // 2.
  r = e.Do("POST", "/api/support/cases/C1/reply", R"({"text":")" + std::string(1 << 20, 'a') + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(Str(Body(r), "error").starts_with("bad request body: ")) << r.body;

  // The case is known but has no claim code: 409 instead of 404, audited, and nothing is sent.
  r = e.Do("POST", "/api/support/cases/NOCLAIM/reply", R"({"text":"hello"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(Str(Body(r), "error").ends_with("so this host holds no claim code for it")) << r.body;
  EXPECT_NE(Str(Body(r), "error").find("support.orvanel.io"), std::string::npos);
  EXPECT_EQ(audited(), 3);
  EXPECT_EQ(e.svc.Count("reply"), 0);

  // The service's sign-in refusal is not the browser's.
  e.svc.Script(R"({"reply":{"status":401,"body":{"error":"the claim code is not known"}}})");
  r = e.Do("POST", "/api/support/cases/C1/reply", R"({"text":"hello"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Str(Body(r), "error"), "the claim code is not known");
  e.svc.Script(R"({"reply":{"status":429,"retry_after":"30","body":{"error":"slow"}}})");
  r = e.Do("POST", "/api/support/cases/C1/reply", R"({"text":"hello"})");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "30");
  EXPECT_EQ(audited(), 5);

  // Kept once, whatever the service gives back twice.
  e.svc.Script(R"({"reply":{"body":{"reply":{"id":41,"author":"customer","name":"alice","text":"hello",
    "at":"2030-01-01T00:00:00Z"},"state":"waiting"}}})");
  // Both rounds get reply 41 back. The second finds that id in the thread and adds nothing.
  for (int i = 0; i < 2; ++i) {
    r = e.Do("POST", "/api/support/cases/C1/reply", R"({"text":"  hello \n"})");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  EXPECT_EQ(json::Encode(Body(r)),
            R"({"reply":{"at":"2030-01-01T00:00:00Z","author":"customer","id":41,"name":"alice",)"
            R"("text":"hello"},"state":"waiting"})");
  const caseThread* t = nullptr;
  threadsState doc = e.area->readThreads();
  t = Find(doc, "C1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->replies.size(), 1u);
  EXPECT_EQ(t->state, "waiting");
  EXPECT_EQ(t->subject, "subject C1");
  // The mark stays at 0, because storing the host's own reply does not move it.
  EXPECT_EQ(t->seen, 0);
  EXPECT_EQ(t->updated_at, absl::FromUnixSeconds(1893456000));
  auto sent = json::Parse(e.svc.State().Find("requests")->items().back().Find("body")->AsString());
  EXPECT_EQ(json::Encode(*sent), R"({"text":"hello","name":"alice","claim":"K-C1"})");
  json::Value last = e.Last("support.reply");
  EXPECT_EQ(Str(last, "target"), "C1");
  // Five characters: the spaces and the line break around the text are not counted.
  EXPECT_EQ(json::Encode(*last.Find("details")), R"({"chars":5})");

  // A record that cannot be written still answers 201.
  store->fail = true;
  e.svc.Script("{}");
  r = e.Do("POST", "/api/support/cases/C1/reply", R"({"text":"and again"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // The warning in the log is what tells of the failed write, as the answer does not.
  EXPECT_NE(e.sink->Text().find("support: the reply was sent but not kept"), std::string::npos);
  EXPECT_EQ(e.area->readThreads().cases.size(), 1u);
}

}  // namespace
}  // namespace orvanel::support::api
