/*
 * Drives the inbox HTTP API end to end against a scratch server: listing, detail, triage, bulk
 * changes, settings, views, metrics, retention and the mail queue. The tests build an Engine,
 * which signs in the accounts, stores six known items and starts serving; requests then go through
 * Do and are checked against the answers, the inbox store and the audit events. Requests that name
 * no account act as alice. Notices leave on a background worker after the answer, so tests on mail
 * or chat poll until a deadline, while in-app notifications can be read from the store at once.
 * The expected counts follow from the six items, so a change to the Engine's loop moves numbers
 * throughout.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <absl/time/clock.h>

#include "internal/auth/records/audit.h"
#include "internal/destinations/api/api.h"
#include "internal/destinations/chatfake_test.h"
#include "internal/destinations/destinations.h"
#include "internal/inbox/api/api.h"
#include "internal/inbox/api/internal_routes.h"
#include "internal/inbox/api/notices.h"
#include "internal/inbox/case.h"
#include "internal/inbox/settings.h"
#include "internal/inbox/store.h"
#include "internal/inbox/views.h"
#include "internal/notify/api/api.h"
#include "internal/notify/mail_settings.h"
#include "internal/notify/smtp_testing.h"
#include "internal/routes/testengine_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/store.h"
#include "internal/secrets/secrets.h"
#include "internal/testutil/deadline.h"

namespace orvanel::inbox::api {
namespace {

// Records what would be mailed; the SMTP side belongs to the mail area.
struct Outbox : NoticeMailer {
  bool Configured() override { return true; }
  base::Status Send(const base::Context&, const std::string& to, std::string_view subject,
                    std::string_view body) override {
    // The queue's worker calls Send while the test's thread reads sent, so both must take mu.
    std::lock_guard lock(mu);
    // Runs with mu held: while hold blocks, the worker stays inside this Send and anyone else who
    // locks mu waits too. Set hold before the outbox is handed to a queue.
    if (hold) hold();
    sent.push_back(to + "|" + std::string(subject) + "|" + std::string(body));
    return base::kOk;
  }
  std::mutex mu;
  std::function<void()> hold;
  std::vector<std::string> sent;
};

// A server with a fixed inbox. Items 1, 3 and 5 come from rule brute, 2, 4 and 6 from spray; 1 and
// 2 are about amy, the rest about bob; only 3 is high, only 6 is resolved, and only 4 lies in
// index auth. Analyst2 has the power role but may read index web alone, so item 4 is the one whose
// events are closed to that account.
struct Engine : routes::testing::Engine {
  std::shared_ptr<inbox::Store> inbox;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();

  // The optional tune runs after the defaults are set and before Serve, so it can replace an
  // area's store or mailer while the routes are not yet built. It gets the Engine itself because
  // stores made there need its st.
  explicit Engine(std::function<void(Engine&, routes::Areas&)> tune = {}) : routes::testing::Engine("orvanel-items") {
    SignIn("analyst2", "Analyst Two", "power");
    SignIn("viewer", "Viewer", "user");
    auth::UserUpdate narrow;
    narrow.Indexes = std::optional<std::vector<std::string>>(std::vector<std::string>{"web"});
    // Googletest's ASSERT macros cannot be used in a constructor, so a failed setup throws, which
    // ends the test as failed before any request is made.
    if (!accounts->Update("analyst2", narrow)) throw std::runtime_error("no update");
    inbox = Store::Open(*st);
    for (int id = 1; id <= 6; ++id) {
      Item it;
      it.ID = id;
      it.Key = fmt::format("r {}", id);
      it.Rule = id % 2 ? "brute" : "spray";
      it.RuleTitle = id % 2 ? "Brute force" : "Spray";
      it.Severity = id == 3 ? "high" : "low";
      it.Status = id == 6 ? "resolved" : "new";
      it.CreatedAt = absl::Now();
      it.Entity = {{"user", id <= 2 ? "amy" : "bob"}};
      it.Indexes = {id == 4 ? "auth" : "web"};
      // The row repeats the entity's user, which gives the detail answer both rows to show or hide
      // and a value for its entity summary.
      it.Rows.push_back(Row{.Fields = {{"user", json::Value(it.Entity["user"])}}});
      // Set only so that the tests can prove it stays out of the list and detail answers.
      it.Seen = "0123456789ab";
      if (!inbox->writeItem("", it)) throw std::runtime_error("no item");
    }
    routes::Areas areas;
    areas.Inbox->Inbox = inbox;
    areas.Inbox->Mail = outbox;
    areas.Inbox->PublicURL = "https://siem.test/";
    if (tune) tune(*this, areas);
    Serve(std::move(areas));
  }
};

using server::testing::Body;
// Reads a number without crashing on a bad answer: -2 means the key is absent, -1 that its value
// is not an integer. Neither is a count expected here, so a failed check also tells which of the
// two happened.
int64_t Int(const json::Value& v, std::string_view key) {
  const auto* m = v.Find(key);
  return m ? m->AsInt64().value_or(-1) : -2;
}

TEST(ItemsAPI, ListFiltersAndRefusals) {
  Engine e;
  auto all = Body(e.Do("GET", "/api/inbox"));
  EXPECT_EQ(Int(all, "total"), 5);  // open by default
  EXPECT_EQ(all.Find("items")->items()[0].Find("id")->AsInt64(), 3);  // high first
  EXPECT_EQ(all.Find("items")->items()[0].Find("rows"), nullptr);
  EXPECT_EQ(all.Find("items")->items()[0].Find("seen"), nullptr) << "the prints of events are kept, not shown";
  EXPECT_EQ(all.Find("me")->AsString(), "alice");
  // An empty status is not the same as none given: it lifts the default filter on open items, so
  // resolved item 6 is counted as well.
  EXPECT_EQ(Int(Body(e.Do("GET", "/api/inbox?status=")), "total"), 6);
  // Commas within one parameter widen it, while separate parameters narrow each other: brute has
  // 1, 3 and 5, of which only 3 is high, hence 3 here and 1 below.
  EXPECT_EQ(Int(Body(e.Do("GET", "/api/inbox?rule=brute&severity=low,high")), "total"), 3);
  EXPECT_EQ(Int(Body(e.Do("GET", "/api/inbox?rule=brute&severity=high")), "total"), 1);
  EXPECT_EQ(Int(Body(e.Do("GET", "/api/inbox?entity=user%3Damy")), "total"), 2);
  // The total is taken before paging, so it does not depend on limit.
  EXPECT_EQ(Int(Body(e.Do("GET", "/api/inbox?assignee=none&limit=0")), "total"), 5);
  // Out-of-range paging falls back to the defaults (offset 0, 200 items).
  struct Paging {
    std::string query;
    size_t shown;
    int64_t first;
  };
  // Offset 1 steps over item 3, the high one, and lands on 5, the last made of the open low items.
  // A limit of 0 or 5000 and an offset of -3 are not errors; they show all five open items from
  // the start.
  for (const Paging& p : std::vector<Paging>{{"?limit=2", 2, 3},
                                             {"?offset=1&limit=2", 2, 5},
                                             {"?limit=0", 5, 3},
                                             {"?limit=5000", 5, 3},
                                             {"?offset=-3", 5, 3}}) {
    auto page = Body(e.Do("GET", "/api/inbox" + p.query));
    ASSERT_EQ(page.Find("items")->size(), p.shown) << p.query;
    EXPECT_EQ(page.Find("items")->items()[0].Find("id")->AsInt64(), p.first) << p.query;
  }
  auto bad = e.Do("GET", "/api/inbox?sort=newest");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad).Find("error")->AsString(),
            "sort: one of priority, last_seen, first_seen, count, severity, oldest");
  auto seen = e.Do("GET", "/api/inbox?seen=3w");
  EXPECT_EQ(seen.status, 400);
  EXPECT_EQ(Body(seen).Find("error")->AsString(),
            "seen \"3w\": a number of days, hours or minutes such as 7d, 24h, 30m");
  // The viewer's role lacks inbox.read, so the refusal is for the whole inbox and not item by
  // item.
  EXPECT_EQ(e.Do("GET", "/api/inbox", "", "viewer").status, 403);
  // The fixed paths win over {id}.
  EXPECT_EQ(e.Do("GET", "/api/inbox/views").status, 200);
}

// Item 1 is in web and item 4 in auth, so the same caller gets one in full and the other stripped.
// A hidden item still answers with its status and rule; rows_hidden says that something was held
// back, and is left out altogether when nothing was.
TEST(ItemsAPI, DetailHidesRowsOutsideTheCallersIndexes) {
  Engine e;
  auto shown = Body(e.Do("GET", "/api/inbox/1", "", "analyst2"));
  EXPECT_EQ(shown.Find("rows_hidden"), nullptr);
  EXPECT_EQ(shown.Find("entity_summary")->size(), 1u);
  EXPECT_EQ(shown.Find("related")->size(), 1u);  // item 2 shares user=amy
  EXPECT_EQ(shown.Find("rule")->Find("id")->AsString(), "brute");
  EXPECT_EQ(shown.Find("item")->Find("seen"), nullptr);
  ASSERT_NE(shown.Find("item")->Find("rows"), nullptr);
  auto hidden = Body(e.Do("GET", "/api/inbox/4", "", "analyst2"));
  EXPECT_TRUE(hidden.Find("rows_hidden")->AsBool());
  EXPECT_EQ(hidden.Find("entity_summary")->size(), 0u);
  EXPECT_EQ(hidden.Find("item")->Find("rows"), nullptr);
  EXPECT_EQ(e.Do("GET", "/api/inbox/99").status, 404);
}

// The entity is made of event values: a caller who may not read the item's
// index sees neither it nor its label, nor finds the item by them.
TEST(ItemsAPI, EntityOutsideTheCallersIndexesIsHidden) {
  Engine e;
  // Encoding the entity to text lets one comparison tell a missing entity from an empty or a wrong
  // one.
  auto entityOf = [](const json::Value& item) {
    const json::Value* en = item.Find("entity");
    return en ? json::Encode(*en) : std::string("<absent>");
  };
  auto label = [](const json::Value& item) {
    const json::Value* l = item.Find("entity_label");
    return l ? l->AsString() : std::string("<absent>");
  };
  auto hidden = Body(e.Do("GET", "/api/inbox/4", "", "analyst2"));
  EXPECT_EQ(entityOf(*hidden.Find("item")), "<absent>");
  EXPECT_EQ(label(*hidden.Find("item")), kHiddenEntity);
  // The stored key is "r 4", but this caller gets the rule's id in its place. The key is thus
  // covered by the same rule as the entity and its label.
  EXPECT_EQ(hidden.Find("item")->Find("key")->AsString(), "spray");
  // Items 3, 5 and 6 do share bob with item 4, but listing them would give away the entity that
  // was just hidden.
  EXPECT_EQ(hidden.Find("related")->size(), 0u);
  EXPECT_EQ(entityOf(*Body(e.Do("GET", "/api/inbox/4")).Find("item")), R"({"user":"bob"})");
  json::Value list = Body(e.Do("GET", "/api/inbox", "", "analyst2"));
  ASSERT_NE(list.Find("items"), nullptr);
  for (const json::Value& it : list.Find("items")->items()) {
    if (it.Find("id")->AsInt64() == 4) {
      EXPECT_EQ(entityOf(it), "<absent>");
    } else {
      EXPECT_NE(entityOf(it), "<absent>");
    }
  }
  // Item 3 shares user=bob with 4 and 5: 4 shows as hidden among its related.
  json::Value three = Body(e.Do("GET", "/api/inbox/3", "", "analyst2"));
  ASSERT_NE(three.Find("related"), nullptr);
  // The third is item 6: related items include resolved ones, unlike the default list.
  EXPECT_EQ(three.Find("related")->size(), 3u);
  for (const json::Value& it : three.Find("related")->items()) {
    if (it.Find("id")->AsInt64() == 4) {
      EXPECT_EQ(entityOf(it), "<absent>");
    }
  }
  // Bob's open items are 3, 4 and 5. Analyst2 gets 2 because the filter itself skips item 4; were
  // it counted, a caller could guess a hidden entity by trying values. Alice, who may read auth,
  // gets 3.
  EXPECT_EQ(Int(Body(e.Do("GET", "/api/inbox?entity=user%3Dbob", "", "analyst2")), "total"), 2);
  EXPECT_EQ(Int(Body(e.Do("GET", "/api/inbox?entity=user%3Dbob")), "total"), 3);
  // Commenting on a hidden item is allowed, and the changed item in the answer must be stripped
  // just as in a plain read.
  auto changed = Body(e.Do("POST", "/api/inbox/4/comments", R"({"text": "looked"})", "analyst2"));
  ASSERT_NE(changed.Find("item"), nullptr);
  EXPECT_EQ(entityOf(*changed.Find("item")), "<absent>");
}

// The top bar counts open, awake items: new ones, and those assigned to
// the account by name (not through a role).
TEST(ItemsAPI, NotificationsCountNewAndMineOverAwakeOpenItems) {
  Engine e;
  ASSERT_EQ(e.Do("PATCH", "/api/inbox/1", R"({"assignee":"analyst2"})").status, 200);
  ASSERT_EQ(e.Do("PATCH", "/api/inbox/2", R"({"assignee":"analyst2","status":"in_progress"})").status, 200);
  ASSERT_EQ(e.Do("PATCH", "/api/inbox/3", R"({"assignee":"analyst2","snooze_until":"2999-01-01T00:00:00Z"})").status, 200);
  ASSERT_EQ(e.Do("PATCH", "/api/inbox/4", R"({"assignee":"role:power"})").status, 200);
  auto bell = Body(e.Do("GET", "/api/notifications", "", "analyst2"));
  // Item 4 counts towards the new ones though its index is closed to analyst2: the bell gives a
  // number only, with no event values.
  EXPECT_EQ(Int(bell, "inbox_new"), 3);   // 1, 4 and 5; 3 sleeps, 2 is in progress, 6 is closed
  EXPECT_EQ(Int(bell, "inbox_mine"), 2);  // 1 and 2
  auto none = Body(e.Do("GET", "/api/notifications", "", "viewer"));
  // An account without inbox access still gets its unread count, but the inbox counters are absent
  // rather than zero.
  EXPECT_EQ(none.Find("inbox_new"), nullptr);
  EXPECT_EQ(Int(none, "unread"), 0);
}

TEST(ItemsAPI, TriageTellsTheAssigneeBeforeAnswering) {
  Engine e;
  ASSERT_TRUE(e.accounts->Update("analyst2", auth::UserUpdate{}));
  // An assignee must be able to open the inbox, otherwise the item would sit with someone who
  // cannot see it.
  auto refused = e.Do("PATCH", "/api/inbox/3", R"({"assignee":"viewer"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused).Find("error")->AsString(), "viewer cannot see the inbox: their role lacks inbox.read");

  auto r = e.Do("PATCH", "/api/inbox/3", R"({"assignee":"analyst2","comment":"please look"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The assignment and the comment count as two changes and leave two activity entries, yet the
  // assignee gets a single notice for the whole request, worded after the assignment.
  EXPECT_EQ(Int(Body(r), "changes"), 2);
  // Kept before the answer: read straight from the store.
  auto [bell, unread] = *e.inbox->Notifications("analyst2");
  ASSERT_EQ(bell.size(), 1u);
  EXPECT_EQ(bell[0].Kind, "assigned");
  EXPECT_EQ(bell[0].Text, "alice assigned it to analyst2");
  // The one who makes the change is not told of it.
  EXPECT_EQ(e.inbox->Notifications("alice")->first.size(), 0u);
  auto mine = Body(e.Do("GET", "/api/notifications", "", "analyst2"));
  EXPECT_EQ(Int(mine, "unread"), 1);
  auto read = Body(e.Do("POST", "/api/notifications/read", R"({"all":true})", "analyst2"));
  EXPECT_EQ(Int(read, "unread"), 0);
  auto activity = e.inbox->Item(3)->Activity;
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_EQ(activity[0].Kind, "assign");
  EXPECT_EQ(activity[1].Kind, "comment");
  auto events = e.AuditEvents();
  EXPECT_EQ(events.back().Find("event")->AsString(), "inbox.change");
  // The audit event flags that a comment was made; the text itself is kept in the item's activity.
  EXPECT_TRUE(events.back().Find("details")->Find("comment")->AsBool());

  // A change that changes nothing is answered with a count of 0, whereas the bulk route refuses an
  // empty change.
  auto same = e.Do("PATCH", "/api/inbox/3", R"({})");
  EXPECT_EQ(Int(Body(same), "changes"), 0);
  EXPECT_EQ(e.Do("POST", "/api/inbox/3/comments", R"({"text":"  "})").status, 400);
  auto comment = Body(e.Do("POST", "/api/inbox/3/comments", R"({"text":"done @analyst2"})"));
  EXPECT_EQ(comment.Find("activity")->Find("kind")->AsString(), "comment");
  // Analyst2 is both the assignee and mentioned in the text, but the comment adds one notice, not
  // two. The first notice is still listed although it was marked as read.
  EXPECT_EQ(e.inbox->Notifications("analyst2")->first.size(), 2u);
}

TEST(ItemsAPI, BulkDryRunChangesNothing) {
  Engine e;
  std::string ids;
  for (int i = 1; i <= 6; ++i) ids += (ids.empty() ? "" : ",") + std::to_string(i);
  ids += ",77";
  std::vector<std::string> versions;
  // The stored versions are taken beforehand so that a dry run can be shown to write nothing at
  // all, not even the same content again.
  for (int i = 1; i <= 6; ++i) versions.push_back(*e.st->Stat(itemDoc(i)));
  auto dry = Body(e.Do("POST", "/api/inbox/bulk",
                       R"({"ids":[)" + ids + R"(],"change":{"status":"resolved"},"dry_run":true})"));
  // Of the seven ids, 1 to 5 would change, 6 is already resolved and 77 does not exist. A missing
  // item counts as failed without stopping the others.
  EXPECT_EQ(Int(dry, "changed"), 5);
  EXPECT_EQ(Int(dry, "failed"), 1);
  EXPECT_EQ(Int(dry, "unchanged"), 1);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(*e.st->Stat(itemDoc(i)), versions[i - 1]);
  size_t audits = e.AuditEvents().size();
  auto real = Body(e.Do("POST", "/api/inbox/bulk", R"({"ids":[)" + ids + R"(],"change":{"status":"resolved"}})"));
  EXPECT_EQ(Int(real, "changed"), 5);
  // Results keep the order of the ids sent, so index 6 is id 77.
  EXPECT_EQ(real.Find("results")->items()[6].Find("error")->AsString(), "no such item");
  auto events = e.AuditEvents();
  // One audit event covers the whole batch. Its target counts the ids asked for, 7, and not the 5
  // that changed.
  ASSERT_EQ(events.size(), audits + 1);
  EXPECT_EQ(events.back().Find("target")->AsString(), "7 items");
  EXPECT_EQ(events.back().Find("details")->Find("change")->AsString(), "status=resolved");

  // Two lists on either side of the limit: 501 ids are refused outright, while 500 are taken, of
  // which the 6 stored ones would change and 494 fail as missing.
  std::string many = "1";
  for (int i = 2; i <= 501; ++i) many += "," + std::to_string(i);
  std::string most = "1";
  for (int i = 2; i <= 500; ++i) most += "," + std::to_string(i);
  auto full = Body(e.Do("POST", "/api/inbox/bulk", R"({"ids":[)" + most + R"(],"change":{"add_tags":["x"]},"dry_run":true})"));
  EXPECT_EQ(Int(full, "changed"), 6) << "500 ids are allowed";
  EXPECT_EQ(Int(full, "failed"), 494);
  struct Bad {
    std::string body, error;
  };
  // These are refused as a whole before any item is touched. A comment of blanks counts as no
  // change, and a repeated id is an error rather than being merged.
  for (const Bad& b : std::vector<Bad>{
           {R"({"ids":[],"change":{"status":"new"}})", "1 to 500 items at once"},
           {R"({"ids":[)" + many + R"(],"change":{"status":"new"}})", "1 to 500 items at once"},
           {R"({"ids":[1,1],"change":{"status":"new"}})", "item 1 is named twice"},
           {R"({"ids":[1],"change":{"comment":"  "}})", "the change changes nothing"},
           {R"({"ids":[1],"change":{"status":"done"}})",
            "status \"done\": one of new, in_progress, resolved, false_positive, benign"},
       }) {
    auto r = e.Do("POST", "/api/inbox/bulk", b.body);
    EXPECT_EQ(r.status, 400) << b.error;
    EXPECT_EQ(Body(r).Find("error")->AsString(), b.error);
  }
  // An assignee set to empty is still a change, so it is written out as "assignee=", unlike a
  // field left unset, which is not mentioned. The comment shows as a bare word, without its text.
  EXPECT_EQ(bulkText(Change{.Status = "new", .Assignee = "", .AddTags = {"a", "b"}, .Comment = "x"}),
            "status=new assignee= +tags=a,b comment");
}

TEST(ItemsAPI, SettingsViewsAndDelete) {
  Engine e;
  auto s = Body(e.Do("GET", "/api/inbox/settings"));
  EXPECT_TRUE(s.Find("mail_configured")->AsBool());
  EXPECT_EQ(Int(*s.Find("settings"), "max_open"), 5000);
  // The same flag is accepted in the mail tests, where the retention days and the open limit come
  // with it: a PUT carries the full settings, not a patch.
  EXPECT_EQ(e.Do("PUT", "/api/inbox/settings", R"({"email":true})").status, 400);
  auto put = e.Do("PUT", "/api/inbox/settings", R"({"retention_days":30,"case_retention_days":60,"max_open":100})");
  ASSERT_EQ(put.status, 200) << put.body;
  // A field left out of the PUT, here email, comes back as off.
  EXPECT_FALSE(Body(put).Find("settings")->Find("email")->AsBool());
  EXPECT_EQ(e.Do("PUT", "/api/inbox/settings", R"({"retention_days":30,"case_retention_days":60,"max_open":100,"destination":"ops"})").status, 400);
  EXPECT_EQ(e.Do("PUT", "/api/inbox/settings", "{}", "analyst2").status, 403);

  auto shared = e.Do("POST", "/api/inbox/views", R"({"name":"mine","shared":true})", "viewer");
  EXPECT_EQ(shared.status, 403);
  auto v = Body(e.Do("POST", "/api/inbox/views", R"({"name":"mine","filter":"status=open"})", "analyst2"));
  std::string id = v.Find("id")->AsString();
  EXPECT_EQ(e.Do("PUT", "/api/inbox/views/" + id, R"({"name":"x"})", "viewer").status, 403);
  // A view can be deleted by its owner or, as here, by an admin; the viewer above is neither.
  EXPECT_EQ(e.Do("DELETE", "/api/inbox/views/" + id, "", "alice").status, 200);

  // Item 2 is put into a case first, to check that deleting an item also takes it out of the cases
  // that hold it. Case 1 is the first one made in this fresh store.
  ASSERT_TRUE(e.inbox->CreateCase("alice", {.Title = "c", .Items = {2}}));
  EXPECT_EQ(e.Do("DELETE", "/api/inbox/2", "", "analyst2").status, 403);
  EXPECT_EQ(e.Do("DELETE", "/api/inbox/2").body, "{\"deleted\":2}\n");
  EXPECT_TRUE(e.inbox->Case(1)->Items.empty());
}

TEST(ItemsAPI, AssigningMailsTheAssigneeWhenMailIsOn) {
  Engine e;
  // An address as a single sign-on would have given it.
  auto users = e.st->Read("users.json");
  ASSERT_TRUE(users);
  auto doc = json::Parse(users->data);
  ASSERT_TRUE(doc);
  for (auto& u : doc->items()) {
    if (u.Find("name")->AsString() == "analyst2") u.Set("email", json::Value("a2@example.test"));
  }
  ASSERT_TRUE(e.st->Write("users.json", json::Encode(*doc), users->version));
  auto put = e.Do("PUT", "/api/inbox/settings",
                  R"({"retention_days":30,"case_retention_days":60,"max_open":100,"email":true})");
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_EQ(e.Do("PATCH", "/api/inbox/5", R"({"assignee":"analyst2"})").status, 200);
  std::vector<std::string> sent;
  // The PATCH answers before the worker has mailed, so the test polls. It copies sent under the
  // lock and sleeps outside it, which leaves the worker free to add its mail.
  for (testutil::Deadline d; sent.empty() && d.Before();) {
    {
      std::lock_guard lock(e.outbox->mu);
      sent = e.outbox->sent;
    }
    if (sent.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("a2@example.test|[Orvanel] "), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("alice assigned it to analyst2"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("Open: https://siem.test/#inbox/5\n"), std::string::npos) << sent[0];
}

// Gives an account the mail address a single sign-on would have given it.
void SetEmail(Engine& e, const std::string& name, const std::string& email) {
  auto users = e.st->Read("users.json");
  ASSERT_TRUE(users);
  auto doc = json::Parse(users->data);
  ASSERT_TRUE(doc);
  for (auto& u : doc->items()) {
    if (u.Find("name")->AsString() == name) u.Set("email", json::Value(email));
  }
  ASSERT_TRUE(e.st->Write("users.json", json::Encode(*doc), users->version));
}

// Waits the tests' wait for got() to give n things.
template <typename F>
auto WaitFor(size_t n, F got) {
  auto v = got();
  for (testutil::Deadline d; v.size() < n && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    v = got();
  }
  return v;
}

// The engine's own mail settings and chat destinations, with a real SMTP
// receiver and the chat fake on loopback.
TEST(ItemsAPI, TriageNoticeIsMailedAndPostedToTheChosenChat) {
  notify::testing::SmtpPeer peer("plain");
  if (!peer.ok()) GTEST_SKIP() << peer.why();
  testutil::TempDir chat_dir("inbox-chat");
  destinations::ChatFake chat(chat_dir.path() + "/transcript.jsonl");
  ASSERT_TRUE(chat.ok()) << "the chat fake did not start";
  // Declared outside the tune function so that the test can create destinations in the very store
  // the routes use.
  std::shared_ptr<destinations::Store> dests;
  Engine e([&](Engine& self, routes::Areas& areas) {
    // Takes away the Outbox that the Engine put in, so that notices go by the mail settings saved
    // through /api/mail.
    areas.Inbox->Mail = nullptr;
    areas.Mail->Mail = *notify::OpenMailStore(self.st, secrets::Key());
    std::array<uint8_t, secrets::kKeySize> raw{};
    raw.fill(9);
    dests = std::make_shared<destinations::Store>();
    dests->State = self.st.get();
    dests->Key = secrets::Key::FromBytes(raw);
    areas.Destinations->Store = dests;
  });
  SetEmail(e, "analyst2", "a2@example.test");
  // Alice gets an address too; without one, the check that the actor is not mailed would prove
  // nothing.
  SetEmail(e, "alice", "alice@example.test");
  ASSERT_EQ(e.Do("PUT", "/api/mail",
                 R"({"host":"127.0.0.1","port":)" + std::to_string(peer.port()) +
                     R"(,"security":"none","from":"Alerts <alerts@example.com>"})")
                .status,
            200);
  EXPECT_TRUE(Body(e.Do("GET", "/api/inbox/settings")).Find("mail_configured")->AsBool());
  auto ops = dests->Create("alice", {.Name = "Ops chat", .Type = "chat", .Format = "text",
                                     .URL = chat.url("chat"), .Internal = true});
  ASSERT_TRUE(ops) << ops.error().message();
  // A destination that exists but is of the wrong type, needed for the second refusal below.
  auto pager = dests->Create("alice", {.Name = "Pager", .Type = "pagerduty", .Region = "custom",
                                       .Endpoint = chat.url("pagerduty"),
                                       .RoutingKey = "ROUTINGKEYSECRET0123456789abcdef", .Internal = true});
  ASSERT_TRUE(pager) << pager.error().message();

  const std::string base = R"({"retention_days":30,"case_retention_days":60,"max_open":100,"email":true,)";
  struct Refusal {
    std::string destination, error;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"gone", "no destination \"gone\" under Settings, Chat and paging"},
           {pager->ID, "Pager is PagerDuty: the notices go to a chat destination (Slack, Teams or a chat webhook)"}}) {
    auto r = e.Do("PUT", "/api/inbox/settings", base + R"("destination":")" + c.destination + R"("})");
    EXPECT_EQ(r.status, 400) << c.destination;
    EXPECT_EQ(Body(r).Find("error")->AsString(), c.error);
  }
  // The id is sent with blanks around it, which are trimmed before the lookup. Only assignments
  // are chosen for the chat, which the status change further down relies on.
  auto put = e.Do("PUT", "/api/inbox/settings",
                  base + R"("destination":" )" + ops->ID + R"( ","destination_kinds":["assigned"]})");
  ASSERT_EQ(put.status, 200) << put.body;

  auto r = e.Do("PATCH", "/api/inbox/3", R"({"assignee":"analyst2","comment":"please look"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e.inbox->Notifications("analyst2")->first.size(), 1u);
  auto mails = WaitFor(1, [&] { return peer.taken(); });
  ASSERT_EQ(mails.size(), 1u) << "one mail to the assignee, none to the actor";
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"a2@example.test"});
  EXPECT_NE(mails[0].content.find("Subject: [Orvanel] #3 Brute force"), std::string::npos) << mails[0].content;
  EXPECT_NE(mails[0].content.find("alice assigned it to analyst2"), std::string::npos) << mails[0].content;
  EXPECT_NE(mails[0].content.find("Open: https://siem.test/#inbox/3"), std::string::npos) << mails[0].content;
  auto posts = WaitFor(1, [&] { return chat.transcript(); });
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(json::Encode(posts[0]).find("alice assigned it to analyst2"), std::string::npos)
      << json::Encode(posts[0]);
  // A status change is not among the chosen kinds: mailed, not posted.
  ASSERT_EQ(e.Do("PATCH", "/api/inbox/3", R"({"status":"in_progress"})", "viewer").status, 403);
  ASSERT_EQ(e.Do("PATCH", "/api/inbox/3", R"({"status":"in_progress"})").status, 200);
  EXPECT_EQ(WaitFor(2, [&] { return peer.taken(); }).size(), 2u);
  // Nothing signals that a post was left out, so the test waits a little after the second mail has
  // come and then checks that the chat still has its one post.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(chat.transcript().size(), 1u);

  // Deleting the destination in use is refused, then takes it off the settings.
  EXPECT_EQ(e.Do("DELETE", "/api/destinations/" + ops->ID).status, 409);
  ASSERT_EQ(e.Do("DELETE", "/api/destinations/" + ops->ID + "?detach=1").status, 200);
  auto [after, err] = e.inbox->Settings();
  EXPECT_EQ(after.Destination, "");
  EXPECT_TRUE(after.DestinationKinds.empty());
  EXPECT_EQ(after.RetentionDays, 30) << "only the destination changes";
}

TEST(ItemsAPI, MetricsAndPeople) {
  Engine e;
  struct Days {
    std::string query;
    int status;
    int64_t days;
  };
  // Text that is not a number and 0 both count as not given and yield 30 days, but -1 and 366 are
  // refused. The items were all made just now, so even a window of one day holds the six created,
  // and the series has one entry a day.
  for (const Days& c : std::vector<Days>{{"", 200, 30}, {"?days=abc", 200, 30}, {"?days=0", 200, 30},
                                         {"?days=365", 200, 365}, {"?days=1", 200, 1},
                                         {"?days=366", 400, 0}, {"?days=-1", 400, 0}}) {
    auto r = e.Do("GET", "/api/inbox/metrics" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Body(r).Find("error")->AsString(), "days: 1 to 365");
      continue;
    }
    auto m = Body(r);
    EXPECT_EQ(Int(m, "days"), c.days);
    EXPECT_EQ(m.Find("series")->size(), static_cast<size_t>(c.days));
    EXPECT_EQ(Int(m, "open"), 5);
    EXPECT_EQ(Int(m, "created"), 6) << c.query;
  }
  EXPECT_EQ(e.Do("GET", "/api/inbox/metrics", "", "viewer").status, 403);

  // A disabled account with a fitting role, to show that disabling alone keeps it off the list.
  // The viewer is missing for lack of the role.
  e.SignIn("gone", "", "power");
  auth::UserUpdate off;
  off.Disabled = true;
  ASSERT_TRUE(e.accounts->Update("gone", off));
  auto people = Body(e.Do("GET", "/api/inbox/people"));
  std::vector<std::string> names;
  for (const auto& p : people.Find("people")->items()) names.push_back(p.Find("name")->AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "analyst2"}));
  EXPECT_EQ(people.Find("people")->items()[1].Find("display_name")->AsString(), "Analyst Two");
  EXPECT_TRUE(people.Find("people")->items()[1].Find("triage")->AsBool());
  EXPECT_EQ(json::Encode(*people.Find("roles")), R"(["admin","power"])");
}

TEST(ItemsAPI, TheRuleBehindAnItemAsTheCallerMaySeeIt) {
  std::shared_ptr<saved::Store> searches;
  Engine e([&](Engine& self, routes::Areas& areas) {
    std::array<uint8_t, secrets::kKeySize> raw{};
    raw.fill(7);
    searches = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(self.st.get(), secrets::Key::FromBytes(raw))));
    saved::Search s;
    s.ID = "brute";
    s.Title = "Brute force";
    s.Owner = "alice";
    s.Query = "index=web";
    s.Schedule = saved::Schedule{.Cron = "*/5 * * * *", .Enabled = true};
    s.Alert = saved::Alert{.Condition = "count", .Op = ">", .Value = 3, .Severity = "high", .ThrottleS = 600,
                           .Inbox = saved::InboxOptions{.GroupBy = {"user"}}};
    auto made = searches->Create(s);
    // Runs inside the Engine's constructor, so a failure has to be thrown to stop the setup.
    if (!made) throw std::runtime_error(made.error().message());
    // The engine wires the inbox to the saved-search area's store.
    areas.Saved->Saved = searches;
  });
  auto mine = Body(e.Do("GET", "/api/inbox/1"));
  // Compared as whole text, so a renamed, added or reordered field fails here as well.
  EXPECT_EQ(json::Encode(*mine.Find("rule")),
            R"({"id":"brute","exists":true,"title":"Brute force","kind":"alert","enabled":true,)"
            R"("schedule":")" + saved::Describe(&*searches->Get("brute")->Schedule) +
                R"(","severity":"high","throttle_s":600,"can_edit":true,"group_by":["user"]})");
  // Not shared and not theirs: only the id.
  auto theirs = Body(e.Do("GET", "/api/inbox/1", "", "analyst2"));
  // A search the caller may not see reads just like one that does not exist, so the answer does
  // not reveal that it is there.
  EXPECT_EQ(json::Encode(*theirs.Find("rule")),
            R"({"id":"brute","exists":false,"enabled":false,"can_edit":false,"group_by":null})");
  // No such search: only the id.
  auto spray = Body(e.Do("GET", "/api/inbox/2"));
  EXPECT_FALSE(spray.Find("rule")->Find("exists")->AsBool());
}

TEST(Retention, SweepOnceAuditsOnlyWhatItRemoved) {
  Engine e;
  // Opened on the Engine's own directory, so that what the sweep records turns up in AuditEvents.
  auto audit = auth::NewAudit(e.dir);
  auto sink = std::make_shared<logx::MemorySink>();
  logx::Logger log(sink, false, logx::Level::kInfo);
  size_t before = e.AuditEvents().size();
  ASSERT_TRUE(SweepOnce(*e.inbox, audit.get(), &log));
  EXPECT_EQ(e.AuditEvents().size(), before) << "an hour that removed nothing leaves no line";
  base::Time now = e.inbox->now();
  // One item on each side of the default retention: 91 days after being resolved, item 6 goes, and
  // at 89 days item 5 stays.
  for (auto [id, days] : std::vector<std::pair<int64_t, int>>{{6, 91}, {5, 89}}) {
    auto it = *e.inbox->Item(id);
    it.Status = "resolved";
    it.ResolvedAt = now - absl::Hours(24 * days);
    // Written straight to the store, past the triage route, since the time of resolving has to lie
    // in the past.
    ASSERT_TRUE(e.inbox->writeItem("*", it));
  }
  ASSERT_TRUE(SweepOnce(*e.inbox, audit.get(), &log));
  EXPECT_FALSE(e.inbox->Item(6));
  EXPECT_TRUE(e.inbox->Item(5));
  auto events = e.AuditEvents();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().Find("event")->AsString(), "inbox.sweep");
  EXPECT_EQ(events.back().Find("actor")->AsString(), "orvanel");
  EXPECT_EQ(events.back().Find("via")->AsString(), "retention");
  EXPECT_EQ(json::Encode(*events.back().Find("details")->Find("items")), "[6]");
  EXPECT_TRUE(sink->Lines().empty());
}

TEST(NoticeQueue, DropsWhenFullWithoutHoldingTheCaller) {
  auto outbox = std::make_shared<Outbox>();
  std::promise<void> release;
  // Shared because std::function needs a callable that can be copied, which a plain future does
  // not allow. Once released it stays ready, so later mails pass without waiting.
  std::shared_future<void> released = release.get_future().share();
  outbox->hold = [released] { released.wait(); };
  auto sink = std::make_shared<logx::MemorySink>();
  {
    NoticeQueue q(outbox, std::make_shared<logx::Logger>(sink, false, logx::Level::kInfo), 2);
    int taken = 0;
    // The result depends on when the worker wakes. If it takes u0 at once, u1 and u2 fill the two
    // places and three are dropped: 3 taken, 3 log lines. If it has not woken by the end of the
    // loop, only u0 and u1 fit: 2 taken, 4 lines.
    for (int i = 0; i < 6; ++i) taken += q.Push({.To = fmt::format("u{}@x", i)});
    // One in the worker's hands, two queued.
    EXPECT_GE(taken, 2);
    EXPECT_LE(taken, 3);
    auto lines = sink->Lines();
    EXPECT_EQ(static_cast<int>(lines.size()), 6 - taken);
    for (const auto& l : lines) EXPECT_NE(l.find("the mail queue is full"), std::string::npos);
    // Must come before Drain: the worker is stuck in hold until then, and Drain would wait for
    // mails that cannot go out.
    release.set_value();
    q.Drain();
    // What Push accepted is what gets sent; a dropped mail is logged and not tried again.
    EXPECT_EQ(static_cast<int>(outbox->sent.size()), taken);
  }
}

}  // namespace
}  // namespace orvanel::inbox::api
