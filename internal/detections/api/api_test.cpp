/*
 * Sends requests to the detection routes on a served engine, then checks the answers against what
 * the stores and the audit log hold. Most tests build an Engine, whose constructor opens the
 * stores, makes the roles, signs the users in and only then serves, and they start by importing
 * one rule. The stores are shared with the routes, so a test can change state behind the HTTP
 * interface or read it back past it. A request that names no user runs as alice, who therefore
 * owns the saved searches made in this way.
 */
#include "internal/detections/api/api.h"

#include <gtest/gtest.h>

#include <absl/time/clock.h>

#include "internal/routes/testengine_test.h"
#include "internal/saved/api/api.h"
#include "internal/saved/store.h"
#include "internal/state/json_helpers.h"

namespace orvanel::detections::api {
namespace {

using server::testing::Response;

// The rule most tests import. They hard-code what comes of it: the detection id whoami, the
// document detections/whoami.json and the saved search sigma-whoami. A new title or name here can
// change those, and the text whoami.exe is also searched for when a test edits the rule.
const std::string kWhoami = R"(title: Whoami
id: 1e7d6d8a-e0de-5b72-fa2c-c950f5a8a5f3
name: whoami
tags: [attack.execution, attack.t1059]
logsource: {product: windows, category: process_creation}
detection:
  selection:
    Image|endswith: '\whoami.exe'
  condition: selection
level: high
)";

// A body that is not JSON becomes a default value instead of a failure here, so the mismatch shows
// up at the caller's own check.
json::Value body(const Response& r) {
  auto v = json::Parse(r.body);
  return v ? std::move(*v) : json::Value();
}

// A missing key and a value that is not a string both read as "<absent>", so a test that expects
// an empty string does not pass on a key that was left out.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_string() ? m->AsString() : "<absent>";
}

// Encodes the text as a JSON string with its quotes, so that a rule can be spliced into a request
// body: line breaks become \n and the backslash in '\whoami.exe' is doubled.
std::string quoted(const std::string& s) { return json::Marshal(s).value(); }

struct Engine : routes::testing::Engine {
  std::shared_ptr<saved::Store> searches;
  // Built from raw pointers to the state store and to searches. As the later member it is released
  // before searches, so keep the two in this order.
  std::shared_ptr<detections::Store> store;
  std::string search_token;

  // The seed document is written before OpenStore, so the saved searches open with it already in
  // place. Roles must exist before the users who sign in with them, and Serve comes last.
  Engine() : routes::testing::Engine("orvanel-detections-api") {
    (void)st->Write(saved::kSeededDoc, "{\"version\": 5}\n", state::kAnyVersion);
    searches = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), secrets::Generate())));
    store = std::make_shared<detections::Store>(st.get(), searches.get(), nullptr);
    // A constructor cannot use the ASSERT macros, since they return from the function, so a failed
    // setup step throws and gtest reports the exception as the test's failure.
    auto role = [&](std::string name, std::vector<std::string> caps) {
      auto made = accounts->CreateRole("alice", auth::RoleDef{.Name = name, .Capabilities = std::move(caps)});
      if (!made) throw std::runtime_error(made.error().message());
    };
    // The four roles stand on both sides of the write rule. writer-only has half of the pair it
    // needs, scheduler has both halves, searchadmin gets in by searches.admin alone, and reader
    // may look but not change.
    role("writer-only", {"search", "alerts.write"});
    role("scheduler", {"search", "alerts.write", "searches.schedule"});
    role("searchadmin", {"searches.admin"});
    role("reader", {"search"});
    SignIn("wendy", "Wendy", "writer-only");
    SignIn("sam", "Sam", "scheduler");
    SignIn("adam", "Adam", "searchadmin");
    SignIn("rita", "Rita", "reader");
    // The token belongs to alice but is scoped to search, so it tells the limits of a token apart
    // from those of an account.
    auto t = accounts->CreateTokenWith("alice", {.Name = "s", .Scope = "search"});
    if (!t) throw std::runtime_error(t.error().message());
    search_token = t->Secret;
    // Serve takes the areas by move, so both stores have to be set in them first.
    routes::Areas areas;
    areas.Saved->Saved = searches;
    areas.Detections->Detections = store;
    Serve(std::move(areas));
  }
  // Stops the server here, not in the base class, because searches and store are released before
  // the base destructor runs and a request could still be using them.
  ~Engine() override { Stop(); }

  // Writes the request by hand over its own connection, with the token as its only credential and
  // no session cookie. Content-Length is fixed at 0, so it suits requests without a body.
  Response Bearer(const std::string& method, const std::string& target) {
    int fd = server::testing::Dial(addr);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\nAuthorization: Bearer " +
                      search_token + "\r\nContent-Length: 0\r\n\r\n";
    server::testing::SendAll(fd, req);
    Response r = server::testing::ReadResponse(fd);
    ::close(fd);
    return r;
  }

  // Imports one rule as alice and returns the id from the answer. The status is only an EXPECT and
  // an answer without exactly one result gives "", so a caller that depends on the id has to check
  // it.
  std::string importOne(const std::string& yaml = kWhoami) {
    Response r = Do("POST", "/api/detections", R"({"rules": [{"yaml": )" + quoted(yaml) + "}]}");
    EXPECT_EQ(r.status, 200) << r.body;
    json::Value v = body(r);
    const json::Value* results = v.Find("results");
    if (results == nullptr || results->size() != 1) return "";
    return str(results->items()[0], "id");
  }
  // Reads the time stamp a later PUT sends back to show which version it was based on. The id must
  // exist, since the detection key is dereferenced unchecked.
  std::string updatedAt(const std::string& id) {
    return str(*body(Do("GET", "/api/detections/" + id)).Find("detection"), "updated_at");
  }
};

TEST(DetectionsAPI, AccessTable) {
  Engine e;
  std::string id = e.importOne();
  ASSERT_EQ(id, "whoami");
  struct Route {
    std::string method, path, body;
  };
  // The bodies are chosen to leave whoami in place for the reads further down: empty lists, broken
  // JSON, a DELETE of an id that does not exist. The broken JSON also shows the order of checks,
  // as wendy gets 403 for it and not 400, so access is decided before the body is parsed.
  std::vector<Route> writes = {
      {"POST", "/api/detections", R"({"rules": []})"},
      {"POST", "/api/detections/test", R"({"ids": ["whoami"], "hours": 721})"},
      {"POST", "/api/detections/bulk", R"({"action": "Enable", "ids": ["whoami"]})"},
      {"PUT", "/api/detections/mapping", "{not json"},
      {"PUT", "/api/detections/whoami", "{not json"},
      {"DELETE", "/api/detections/nope", ""},
  };
  for (const Route& rt : writes) {
    SCOPED_TRACE(rt.method + " " + rt.path);
    Response w = e.Do(rt.method, rt.path, rt.body, "wendy");
    EXPECT_EQ(w.status, 403) << w.body;
    json::Value v = body(w);
    EXPECT_EQ(str(v, "error"), "changing detections requires alerts.write and searches.schedule, or searches.admin");
    ASSERT_NE(v.Find("capability"), nullptr);
    EXPECT_EQ(v.Find("capability")->size(), 2u);
    EXPECT_EQ(e.Do(rt.method, rt.path, rt.body, "rita").status, 403) << "the guard refuses search alone";
    // Past the access checks, the routes answer the bad input themselves.
    int admin = e.Do(rt.method, rt.path, rt.body, "adam").status;
    // The table mixes inputs that are refused, not found or accepted, so three answers are
    // allowed. What counts is that adam gets past the access checks.
    EXPECT_TRUE(admin == 400 || admin == 404 || admin == 200) << admin;
    EXPECT_NE(admin, 500);
  }
  Response listed = e.Do("GET", "/api/detections", "", "rita");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(e.Do("GET", "/api/detections/whoami", "", "rita").status, 200);
  EXPECT_EQ(e.Do("GET", "/api/detections/mapping", "", "rita").status, 200);
  // Reading takes more than the search scope: rita's role with the search capability may list
  // detections, while a token scoped to search is refused.
  EXPECT_EQ(e.Bearer("GET", "/api/detections").status, 403);
  // can_edit in the list has to agree with the write routes: false for rita, who is refused above,
  // and true for sam, whose PUT succeeds below.
  EXPECT_EQ(body(e.Do("GET", "/api/detections", "", "rita")).Find("can_edit")->AsBool(), false);
  EXPECT_EQ(body(e.Do("GET", "/api/detections", "", "sam")).Find("can_edit")->AsBool(), true);
  // Alerts.write with searches.schedule, and searches.admin alone, write.
  Response on = e.Do("PUT", "/api/detections/whoami", R"({"notes": "by sam"})", "sam");
  EXPECT_EQ(on.status, 200) << on.body;
  Response on2 = e.Do("PUT", "/api/detections/whoami", R"({"notes": "by adam"})", "adam");
  EXPECT_EQ(on2.status, 200) << on2.body;
}

TEST(DetectionsAPI, LiteralSegmentsWinOverTheID) {
  Engine e;
  // A detection whose id is a literal segment is shadowed by the route.
  Detection d{.ID = "mapping", .Title = "Shadowed"};
  // Put writes the document straight into the state store, so the clashing id exists whatever the
  // import would have made of it.
  ASSERT_TRUE(state::Put(*e.st, "detections/mapping.json", d));
  json::Value v = body(e.Do("GET", "/api/detections/mapping"));
  // Only the mapping answer has rows, so finding the key shows which route replied.
  EXPECT_NE(v.Find("rows"), nullptr) << v.Find("detection");
  EXPECT_EQ(e.Do("POST", "/api/detections/bulk", R"({"action": "x", "ids": []})").status, 400);
  // The error text is the test route's own, which shows that "test" was not taken for a detection
  // id.
  EXPECT_EQ(str(body(e.Do("POST", "/api/detections/test", R"({})")), "error"), "nothing to test: ids or yaml");
}

TEST(DetectionsAPI, EnableStaleBulkDelete) {
  Engine e;
  std::string id = e.importOne();
  // Taken before the first change. The enabling PUT matches it and moves updated_at on, so sending
  // the same value a second time is stale and gets 409.
  std::string loaded = e.updatedAt(id);
  Response on = e.Do("PUT", "/api/detections/" + id, R"({"enabled": true, "updated_at": ")" + loaded + "\"}");
  ASSERT_EQ(on.status, 200) << on.body;
  json::Value view = *body(on).Find("detection");
  EXPECT_EQ(str(view, "search"), "sigma-whoami");
  EXPECT_EQ(str(view, "search_id"), "sigma-whoami");
  std::string next = str(view, "next_run");
  auto t = base::ParseRFC3339(next);
  ASSERT_TRUE(t) << next;
  EXPECT_EQ(absl::ToUnixSeconds(*t) % 900, 0) << next;
  EXPECT_GT(*t, absl::Now());
  EXPECT_NE(view.Find("yaml"), nullptr);

  Response stale = e.Do("PUT", "/api/detections/" + id, R"({"enabled": false, "updated_at": ")" + loaded + "\"}");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(str(body(stale), "kind"), "conflict");

  // A bulk change answers 200 even when some ids fail. Results come in the order of the ids, each
  // with its own ok, so the unknown id does not stop whoami from being disabled.
  Response bulk = e.Do("POST", "/api/detections/bulk", R"({"action": "disable", "ids": ["whoami", "nope"]})");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  json::Value results = *body(bulk).Find("results");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results.items()[0].Find("ok")->AsBool());
  EXPECT_EQ(str(results.items()[0], "title"), "Whoami");
  EXPECT_FALSE(results.items()[1].Find("ok")->AsBool());
  EXPECT_EQ(str(results.items()[1], "error"), "no such detection");
  EXPECT_FALSE(e.store->Get(id)->Enabled);
  // Bulk enable of one that is on writes nothing.
  ASSERT_EQ(e.Do("POST", "/api/detections/bulk", R"({"action": "enable", "ids": ["whoami"]})").status, 200);
  // The enable just above does write, because the bulk disable had turned the detection off. The
  // version is therefore taken after it and compared after the second, idle enable.
  std::string v1 = e.st->Stat("detections/whoami.json").value();
  ASSERT_EQ(e.Do("POST", "/api/detections/bulk", R"({"action": "enable", "ids": ["whoami"]})").status, 200);
  EXPECT_EQ(e.st->Stat("detections/whoami.json").value(), v1);

  std::vector<std::string> too_many;
  // One id more than 3000. They are all the same "x", so the refusal also shows that entries are
  // counted before duplicates could be dropped.
  for (int i = 0; i < 3001; ++i) too_many.push_back("\"x\"");
  for (std::string ids : {std::string("[]"), "[" + fmt::format("{}", fmt::join(too_many, ",")) + "]"}) {
    Response r = e.Do("POST", "/api/detections/bulk", R"({"action": "delete", "ids": )" + ids + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(str(body(r), "error"), "ids: one or more detections");
  }

  Response del = e.Do("DELETE", "/api/detections/" + id);
  EXPECT_EQ(del.status, 200) << del.body;
  // Deleting the detection takes the saved search it made with it.
  EXPECT_TRUE(Is(e.searches->Get("sigma-whoami"), saved::ErrNoSuchSearch));
  Response gone = e.Do("DELETE", "/api/detections/" + id);
  EXPECT_EQ(gone.status, 404);

  // The events are looked for in a loop, so these flags are what makes the test fail when an event
  // is missing altogether.
  bool bulk_audit = false, failed_delete = false;
  for (const json::Value& ev : e.AuditEvents()) {
    std::string what = str(ev, "event");
    // One event covers the whole bulk request: its target is the ids joined by commas, count is
    // how many were asked for (2) and done how many succeeded (1).
    if (what == "detection.disable" && str(ev, "target") == "whoami,nope") {
      const json::Value* details = ev.Find("details");
      ASSERT_NE(details, nullptr);
      EXPECT_EQ(details->Find("done")->AsInt64().value_or(-1), 1);
      EXPECT_EQ(details->Find("count")->AsInt64().value_or(-1), 2);
      bulk_audit = true;
    }
    // A delete that is refused has to leave an event as well, told apart by its error key.
    if (what == "detection.delete" && ev.Find("error") != nullptr) failed_delete = true;
  }
  EXPECT_TRUE(bulk_audit) << e.Audit();
  EXPECT_TRUE(failed_delete) << e.Audit();
}

TEST(DetectionsAPI, BadChanges) {
  Engine e;
  std::string id = e.importOne();
  // The document's version before the bad requests. It is compared after them, so a refused change
  // that still wrote something is caught.
  std::string before = e.st->Stat("detections/whoami.json").value();
  struct Case {
    std::string body;
    int status;
    std::string kind;
  };
  // In turn: a body that is not an object, an action with an unknown destination, a period that is
  // not offered, and a rule that cannot be turned on as asked. Only the last is "refused" and
  // lists its problems. The \n in it stands in a raw string, so it is a JSON escape and not a line
  // break.
  std::vector<Case> cases = {
      {"[1]", 400, "invalid"},
      {R"({"actions": [{"type": "slack", "destination": "nowhere"}]})", 400, "invalid"},
      {R"({"settings": {"every": 7}})", 400, "invalid"},
      {R"({"enabled": true, "yaml": "title: Mac\nlogsource: {product: macos}\ndetection: {s: {a: b}, condition: s}\n"})",
       400, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response r = e.Do("PUT", "/api/detections/" + id, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(str(body(r), "kind"), c.kind) << r.body;
    if (c.kind == "refused") {
      EXPECT_NE(body(r).Find("problems"), nullptr);
    }
  }
  EXPECT_EQ(e.st->Stat("detections/whoami.json").value(), before);
  EXPECT_EQ(e.Do("PUT", "/api/detections/nope", "{}").status, 404);
  // The note alone is 1 << 20 = 1048576 bytes and the JSON around it adds 13, so the body is just
  // over 1 MiB.
  std::string big = R"({"notes": ")" + std::string(1 << 20, 'n') + "\"}";
  EXPECT_EQ(e.Do("PUT", "/api/detections/" + id, big).status, 400);
  // The destination check refused before the store: nothing audited.
  for (const json::Value& ev : e.AuditEvents()) {
    const json::Value* details = ev.Find("details");
    // Looks only for update events whose details name actions, since the other bad changes in the
    // table are not covered by this rule.
    if (str(ev, "event") == "detection.update" && details && details->Find("actions")) ADD_FAILURE() << e.Audit();
  }
}

TEST(DetectionsAPI, Mapping) {
  Engine e;
  json::Value v = body(e.Do("GET", "/api/detections/mapping"));
  // With no rows of the user's, own is still an empty array and not a missing key.
  ASSERT_TRUE(v.Find("own")->is_array());
  EXPECT_EQ(v.Find("own")->size(), 0u);
  for (const json::Value& row : v.Find("rows")->items()) EXPECT_EQ(str(row, "origin"), "builtin");
  size_t builtin = v.Find("builtin")->size();
  EXPECT_EQ(v.Find("rows")->size(), builtin);

  Response put = e.Do("PUT", "/api/detections/mapping",
                      R"({"rows": [{"product": "windows", "service": "security", "search": "sourcetype=mine"}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  v = body(put);
  int seen = 0;
  for (const json::Value& row : v.Find("rows")->items()) {
    // Rows for the same product and service may also carry a category, so the one without a
    // category is picked out. Counting it once shows that the user's row took the built-in's place
    // instead of being added beside it.
    if (str(row, "product") == "windows" && str(row, "service") == "security" && row.Find("category") == nullptr) {
      ++seen;
      EXPECT_EQ(str(row, "origin"), "replaces");
      EXPECT_EQ(str(row, "search"), "sourcetype=mine");
    }
  }
  EXPECT_EQ(seen, 1);
  bool still_builtin = false;
  // The built-in list is shown unchanged next to the merged rows, so a replaced row can still be
  // seen.
  for (const json::Value& row : v.Find("builtin")->items()) {
    still_builtin |= str(row, "product") == "windows" && str(row, "service") == "security";
  }
  EXPECT_TRUE(still_builtin);
  // "X " and "x" count as the same product, so keys are compared without regard to case and outer
  // spaces. The error names the tidied form.
  Response dup = e.Do("PUT", "/api/detections/mapping",
                      R"({"rows": [{"product": "x", "search": "a=1"}, {"product": "X ", "search": "a=2"}]})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(str(body(dup), "error"), "two rows for product x");
}

// What a detection searches, where and what it files is its owner's, or
// that of a caller who reads every index the owner reads: the rule saved
// searches keep, through the same check.
TEST(DetectionsAPI, ChangesThatRunAsTheOwnerNeedTheOwnersAccess) {
  Engine e;
  // Both roles may change detections but read only the index web, so a refusal below comes from
  // what they can read and not from a lacking capability. webadmin adds searches.admin to show
  // that this does not lift the owner check.
  ASSERT_TRUE(e.accounts->CreateRole(
      "alice", auth::RoleDef{.Name = "webwriter",
                             .Capabilities = {"search", "alerts.write", "searches.schedule"},
                             .Indexes = {"web"}}));
  ASSERT_TRUE(e.accounts->CreateRole(
      "alice", auth::RoleDef{.Name = "webadmin",
                             .Capabilities = {"search", "searches.save", "searches.admin", "searches.schedule",
                                              "alerts.write"},
                             .Indexes = {"web"}}));
  e.SignIn("walt", "Walt", "webwriter");
  e.SignIn("eve", "Eve", "webadmin");
  e.SignIn("bob", "Bob", "admin");
  std::string id = e.importOne();
  ASSERT_EQ(e.Do("PUT", "/api/detections/" + id, R"({"enabled": true})").status, 200);
  // Kept to compare with the search after the refused changes. Its owner is alice because she did
  // the importing and enabling.
  saved::Search before = e.searches->Get("sigma-whoami").value();
  ASSERT_EQ(before.Owner, "alice");
  std::string yaml = e.store->Get(id)->YAML;

  // The refusal has a kind of its own and names the owner, which sets it apart from the plain
  // "forbidden" of a missing capability.
  auto ownerAccess = [](const Response& r) {
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(str(body(r), "kind"), "owner_access") << r.body;
    EXPECT_EQ(str(body(r), "owner"), "alice") << r.body;
  };
  // Mixes a setting that is allowed alone, the period, with some that change what is searched and
  // filed. The whole request must be refused, and the stored index is checked to be empty at the
  // end.
  const std::string widen = R"({"settings": {"index": "auth", "every": 5, "inbox_group_by": ["_raw"], "throttle_s": 0}})";
  const std::string edited = [] {
    std::string t = kWhoami;
    // 10 is the length of whoami.exe. The name line has no .exe, so the first match is the one in
    // the selection, and the edited rule still lands on the same detection when imported.
    return t.replace(t.find("whoami.exe"), 10, "evil.exe");
  }();
  // The logsource rows are the engine's: a writer without searches.admin is refused.
  Response rows = e.Do("PUT", "/api/detections/mapping",
                       R"({"rows":[{"product":"evilprod","search":"sourcetype=\"activity:auth\""}]})", "walt");
  EXPECT_EQ(rows.status, 403) << rows.body;
  EXPECT_EQ(str(body(rows), "kind"), "forbidden");
  // Writing detections and writing logsource rows are separate rights, so can_edit of the mapping
  // is false for walt although he may change a detection's notes.
  EXPECT_FALSE(body(e.Do("GET", "/api/detections/mapping", "", "walt")).Find("can_edit")->AsBool());
  for (const std::string who : {"walt", "eve"}) {
    SCOPED_TRACE(who);
    ownerAccess(e.Do("PUT", "/api/detections/" + id, widen, who));
    ownerAccess(e.Do("PUT", "/api/detections/" + id, R"({"yaml": )" + quoted(edited) + "}", who));
    // The test sets up no destination d1, yet the answer is 403 and not the 400 of an unknown
    // destination: the owner check comes first.
    ownerAccess(e.Do("PUT", "/api/detections/" + id, R"({"actions": [{"type": "slack", "destination": "d1"}]})", who));
    // Importing an edited rule over a stored one is a change of that detection, so it is held to
    // the same check as a PUT.
    ownerAccess(e.Do("POST", "/api/detections", R"({"rules": [{"yaml": )" + quoted(edited) + "}]}", who));
    // Notes and the schedule's period do not change what runs.
    EXPECT_EQ(e.Do("PUT", "/api/detections/" + id, R"({"notes": "seen", "settings": {"every": 5}})", who).status, 200);
  }
  // Saved searches refuse the same caller through the same check.
  auto got = json::Parse(e.Do("GET", "/api/saved/sigma-whoami", "", "eve").body);
  ASSERT_TRUE(got);
  json::Value view = *got->Find("search");
  // The search goes back as it was read with only the query changed, so the refusal can only be
  // about the query.
  view.Set("query", "index=auth | stats count");
  ownerAccess(e.Do("PUT", "/api/saved/sigma-whoami", json::Encode(view), "eve"));
  // A row that changes the admin's detection is refused to a searches.admin
  // holder who reads less; one no detection uses goes through.
  ownerAccess(e.Do("PUT", "/api/detections/mapping",
                   R"({"rows":[{"product":"windows","category":"process_creation","search":"sourcetype=auth"}]})", "eve"));
  EXPECT_EQ(e.Do("PUT", "/api/detections/mapping", R"({"rows":[{"product":"evilprod","search":"sourcetype=x"}]})",
                 "eve").status, 200);

  saved::Search after = e.searches->Get("sigma-whoami").value();
  EXPECT_EQ(after.Owner, "alice");
  // The schedule is left out of the comparison on purpose: both users were allowed to set the
  // period to 5.
  EXPECT_EQ(after.Query, before.Query);
  ASSERT_TRUE(after.Alert);
  EXPECT_EQ(json::Encode(json::ToValue(after.Alert->Inbox)), json::Encode(json::ToValue(before.Alert->Inbox)));
  EXPECT_EQ(e.store->Get(id)->YAML, yaml);
  EXPECT_EQ(e.store->Get(id)->Settings.Index, "");

  // Another admin covers the owner; the owner's own admin changes the rows.
  Response bob = e.Do("PUT", "/api/detections/" + id, R"({"settings": {"index": "auth"}})", "bob");
  EXPECT_EQ(bob.status, 200) << bob.body;
  // The index setting becomes part of the saved search's query, so an accepted change shows there.
  EXPECT_NE(e.searches->Get("sigma-whoami")->Query, before.Query);
  Response admin_rows = e.Do("PUT", "/api/detections/mapping",
                             R"({"rows":[{"product":"windows","category":"process_creation","search":"sourcetype=win"}]})");
  EXPECT_EQ(admin_rows.status, 200) << admin_rows.body;
  // Mapping changes: walt and eve are refused once each, and one by eve and one by alice go
  // through. Owner refusals: four requests each by walt and eve make 8, eve's saved search and her
  // mapping row make 10. walt's mapping refusal is a missing capability and is not among them.
  int refused = 0, done = 0, owner_refusals = 0;
  for (const json::Value& ev : e.AuditEvents()) {
    std::string what = str(ev, "event");
    if (what == "detection.mapping") (ev.Find("error") ? refused : done)++;
    if ((what == "detection.update" || what == "detection.import" || what == "detection.mapping" ||
         what == "savedsearch.update") &&
        str(ev, "error").find("does not cover the owner") != std::string::npos) {
      owner_refusals++;
    }
  }
  EXPECT_EQ(refused, 2) << e.Audit();
  EXPECT_EQ(done, 2) << e.Audit();
  EXPECT_EQ(owner_refusals, 10) << e.Audit();
}

TEST(DetectionsAPI, Views) {
  Engine e;
  std::string id = e.importOne();
  // Err is the update's status and is true when it succeeded.
  ASSERT_TRUE(e.store->Update(id, "alice", {.Enabled = true}).Err);
  auto s = e.searches->Get("sigma-whoami");
  ASSERT_TRUE(s);
  // The webhook is added to the saved search itself, so this also shows that a detection's view
  // takes its actions from there.
  s->Alert->Actions.push_back(saved::Action{.Type = "webhook", .URL = "https://hooks.example.com/x"});
  ASSERT_TRUE(e.searches->Update(*s, base::kZeroTime));

  Response listed = e.Do("GET", "/api/detections");
  json::Value list = body(listed);
  // The list is built as text. Parsing and encoding it again must give the same bytes, plus the
  // closing line break, so the hand-written path keeps to the encoder's key order and spacing.
  EXPECT_EQ(listed.body, json::Encode(list) + "\n");
  ASSERT_EQ(list.Find("detections")->size(), 1u);
  const json::Value& brief = list.Find("detections")->items()[0];
  EXPECT_EQ(brief.Find("yaml"), nullptr);
  EXPECT_EQ(brief.Find("runs"), nullptr);
  EXPECT_EQ(list.Find("max_rules")->AsInt64().value_or(0), 3000);
  EXPECT_EQ(list.Find("everies")->size(), 7u);
  // Set once a webhook action is seen, without which the loop would pass on an empty list. The
  // view tells that a URL is set but does not show it.
  bool hidden = false;
  for (const json::Value& a : brief.Find("actions")->items()) {
    if (str(a, "type") != "webhook") continue;
    hidden = true;
    EXPECT_EQ(a.Find("url"), nullptr);
    EXPECT_TRUE(a.Find("url_set")->AsBool());
  }
  EXPECT_TRUE(hidden);
  EXPECT_EQ(brief.Find("search_missing"), nullptr);
  // The list writes its views straight, one detection goes through values:
  // the same text but for the rule and the runs.
  json::Value one = *body(e.Do("GET", "/api/detections/" + id)).Find("detection");
  // The rule must be there to be removed. The runs may be missing, as empty ones are left out and
  // nothing has run here, so that result is not checked.
  EXPECT_TRUE(one.Remove("yaml"));
  one.Remove("runs");
  EXPECT_EQ(json::Encode(brief), json::Encode(one));

  // Removes the search behind the detection's back. The view then reports it missing and drops its
  // name, while the effective schedule is still shown because it comes from the detection.
  ASSERT_TRUE(e.searches->Delete("sigma-whoami"));
  json::Value full = *body(e.Do("GET", "/api/detections/" + id)).Find("detection");
  EXPECT_TRUE(full.Find("search_missing")->AsBool());
  EXPECT_EQ(full.Find("search"), nullptr);
  EXPECT_FALSE(full.Find("running")->AsBool());
  EXPECT_NE(full.Find("yaml"), nullptr);
  EXPECT_EQ(str(*full.Find("effective"), "cron"), "*/15 * * * *");
}

TEST(DetectionsAPI, NextRunInTheSchedulesZoneAndRunFigures) {
  Engine e;
  std::string id = e.importOne();
  ASSERT_TRUE(e.store->Update(id, "alice", {.Enabled = true}).Err);
  auto s = e.searches->Get("sigma-whoami");
  ASSERT_TRUE(s);
  // Nine in the morning in Berlin is 08:00 UTC in winter and 07:00 UTC in summer, so reading the
  // cron in the wrong zone gives a different hour on any day of the year.
  s->Schedule = saved::Schedule{.Cron = "0 9 * * *", .TZ = "Europe/Berlin", .Enabled = true};
  ASSERT_TRUE(e.searches->Update(*s, base::kZeroTime));
  saved::State st;
  // 2026-01-01T00:00:00Z, the text last_run is compared with below. The second run is a day
  // earlier.
  st.LastRun = absl::FromUnixSeconds(1767225600);
  st.LastCount = 0;
  st.Runs = {saved::Run{.At = st.LastRun, .Via = "schedule", .Count = 0},
             saved::Run{.At = st.LastRun - absl::Hours(24), .Via = "schedule", .Count = 0}};
  // The state document is written by hand, so the figures do not depend on a search having run.
  ASSERT_TRUE(state::Put(*e.st, saved::kStateDoc, std::map<std::string, saved::State>{{"sigma-whoami", st}}));

  json::Value full = *body(e.Do("GET", "/api/detections/" + id)).Find("detection");
  auto next = base::ParseRFC3339(str(full, "next_run"));
  ASSERT_TRUE(next) << str(full, "next_run");
  absl::TimeZone zone;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &zone));
  EXPECT_EQ(absl::ToCivilSecond(*next, zone).hour(), 9) << str(full, "next_run");
  EXPECT_NE(absl::ToCivilSecond(*next, absl::UTCTimeZone()).hour(), 9) << "written in UTC";
  EXPECT_TRUE(str(full, "next_run").ends_with("Z"));
  // Both runs found nothing, so they are kept but did not fire. The zero count is written out,
  // while last_fired, which has no value, is left out.
  EXPECT_EQ(full.Find("fired")->AsInt64(), 0);
  EXPECT_EQ(full.Find("runs_kept")->AsInt64(), 2);
  EXPECT_EQ(full.Find("last_fired"), nullptr);
  EXPECT_EQ(str(full, "last_run"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(full.Find("runs")->size(), 2u);

  // The cron expression stays as it is; turning the schedule off is enough to drop next_run.
  s->Schedule->Enabled = false;
  ASSERT_TRUE(e.searches->Update(*s, base::kZeroTime));
  full = *body(e.Do("GET", "/api/detections/" + id)).Find("detection");
  EXPECT_EQ(full.Find("next_run"), nullptr);
}

TEST(DetectionsAPI, UsedByIndex) {
  // The correlation refers to the same detection twice, by its name and by its rule id, and its
  // title must still be listed once. The index keeps pointers to the detections, so the vector has
  // to outlive it and must not be resized meanwhile.
  std::vector<Detection> all = {
      {.ID = "corr", .Title = "Burst", .Correlation = sigma::Correlation{.Rules = {"whoami", "rid"}}},
      {.ID = "whoami", .RuleID = "rid", .Name = "whoami", .Title = "Whoami"},
      {.ID = "other", .Name = "other"},
  };
  namedIndex index(all);
  EXPECT_EQ(index.usedBy(all[1]), std::vector<std::string>{"Burst"});
  EXPECT_TRUE(index.usedBy(all[2]).empty());
  EXPECT_TRUE(index.usedBy(all[0]).empty());
}

TEST(DetectionsAPI, ToInt) {
  struct Case {
    std::string json;
    int64_t want;
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so it shows that
  // integers do not pass through a float. Text that is no number, booleans and null give 0.
  for (const Case& c : std::vector<Case>{{"3", 3}, {"9007199254740993", 9007199254740993}, {"2.9", 2},
                                         {"\"17\"", 17}, {"\"x\"", 0}, {"true", 0}, {"null", 0}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(toInt(json::Parse(c.json).value()), c.want);
  }
}

TEST(DetectionsAPI, NoDataDirectory) {
  // Uses the plain engine with empty areas, so the routes are registered without a detection store
  // and have to answer for that themselves.
  routes::testing::Engine e("orvanel-detections-none");
  e.Serve(routes::Areas{});
  Response r = e.Do("GET", "/api/detections");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(str(body(r), "error"), "no data directory configured");
}

}  // namespace
}  // namespace orvanel::detections::api
