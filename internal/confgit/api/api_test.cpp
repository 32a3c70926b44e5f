/*
 * Drives the configuration history's routes over HTTP against a running test engine and compares
 * the answers with the state store, the audit trail and the git repository itself. A test makes a
 * restore point either by changing the configuration and flushing, or with CommitWith, which
 * forges a commit holding files the engine never had; it then posts that commit to
 * /api/config/restore, often as a dry run first. Changes reach the history through a queue, so a
 * test must call Flush before it reads StatusNow().Head as the commit of what it just did.
 */
#include "internal/confgit/api/api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/confgit/open.h"
#include "internal/confgit/testing_test.h"
#include "internal/dashboard/store.h"
#include "internal/firewall/api/adapters.h"
#include "internal/firewall/api/api.h"
#include "internal/firewall/guard.h"
#include "internal/firewall/store.h"
#include "internal/ingest/api/api.h"
#include "internal/ingest/store.h"
#include "internal/retention/api/api.h"
#include "internal/routes/testengine_test.h"
#include "internal/server/proxy.h"
#include "internal/testutil/testutil.h"

namespace orvanel::confgit {
namespace {

// The routes' test engine with a configuration history, two dashboards and, on request, a firewall
// guard. The members are open so that a test can look behind the routes at what a request really
// changed.
struct Engine : routes::testing::Engine {
  // Null when the history is off, which is what makes the routes answer 404.
  std::shared_ptr<Repo> repo;
  std::shared_ptr<dashboard::Store> boards;
  // Null unless with_firewall is set; tests read it to see which rules are in force, as opposed to
  // stored.
  std::shared_ptr<firewall::Guard> guard;
  // proxied: the loopback peer is a trusted proxy, so X-Forwarded-For names the client.
  explicit Engine(bool on, bool with_firewall = false, bool proxied = false,
                  std::function<std::string()> no_export = nullptr,
                  const std::function<void(Engine&, routes::Areas&)>& more = nullptr)
      : routes::testing::Engine("orvanel-confgit") {
    boards = std::make_shared<dashboard::Store>(st);
    // Created before Open, so that the head right after construction already holds both; a test
    // can delete one and restore it from there. Failures throw because gtest's fatal assertions
    // cannot be used in a constructor.
    if (!boards->Create({.ID = "ops", .Title = "Ops", .Owner = "alice"})) throw std::runtime_error("dashboard");
    if (!boards->Create({.ID = "web", .Title = "Web", .Owner = "alice"})) throw std::runtime_error("dashboard");
    if (on) {
      auto r = Open(base::Context::Background(), {.Dir = dir, .State = st, .Hostname = "h1"});
      if (!r) throw std::runtime_error(r.error().message());
      repo = *r;
    }
    routes::Areas areas;
    areas.ConfigHistory = repo;
    areas.Dashboards = boards;
    if (with_firewall) {
      firewall::Options o{.State = st, .Node = "n1"};
      // The guard and the server each keep their own list of trusted proxies. Both get the
      // loopback range, here and in the Serve callback, so that they agree on who the client is.
      if (proxied) o.Proxies = [] { return std::vector<std::string>{"127.0.0.0/8"}; };
      guard = firewall::New(o);
      // Loaded before Serve, so the guard has read the stored rules by the time the first request
      // comes in.
      guard->Load(base::Context::Background());
      areas.Firewall->Guard = guard;
    }
    // Returns the reason why no export can be made; left null, the retention checks have no such
    // reason to refuse one.
    areas.Retention->NoExport = std::move(no_export);
    // Runs after the areas are filled and before they are moved into Serve, the last moment at
    // which a test can add to them or replace a part.
    if (more) more(*this, areas);
    Serve(std::move(areas), [&](server::Config& cfg) {
      cfg.ConfGit = repo;
      if (proxied) {
        cfg.SSO = std::make_shared<server::StaticProxies>(
            std::vector<server::IPNet>{*server::IPNet::Parse("127.0.0.0/8")});
      }
    });
  }
  // As Do, from the client that the forwarding header names.
  server::testing::Response DoFrom(const std::string& client, const std::string& method, const std::string& target,
                                   const std::string& body) {
    int fd = server::testing::Dial(addr);
    // An empty response fails the caller's checks of status and body, so a failed dial shows up
    // there.
    if (fd < 0) return {};
    // Written by hand because the client address has to come from X-Forwarded-For. The session is
    // alice's, and the length is counted from the body, so any JSON can be passed. The header
    // counts only on an engine built with proxied.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" +
                      "Cookie: orvanel_session=" + cookies["alice"] + "\r\nX-Orvanel-Client: web\r\n" +
                      "X-Forwarded-For: " + client + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    server::testing::SendAll(fd, req);
    auto r = server::testing::ReadResponse(fd);
    ::close(fd);
    return r;
  }
  // Copies of the events of one name in the order they were written, so that index 2 is the third
  // attempt; events without a name are passed over.
  std::vector<json::Value> Audited(std::string_view event) {
    std::vector<json::Value> out;
    for (auto& ev : AuditEvents()) {
      if (auto* e = ev.Find("event"); e && e->AsString() == event) out.push_back(ev);
    }
    return out;
  }
  // Runs git on the engine's own repository, past the routes. The output comes back untrimmed,
  // which is why expectations end in a newline.
  std::string Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "--git-dir=" + dir + "/config.git"});
    return testing::run(args);
  }
  // A commit of the history whose tree is main's with these files added, as
  // an older commit holding them would be: the current configuration lacks
  // them, so a restore to it adds each.
  std::string CommitWith(const std::map<std::string, std::string>& files) {
    // A separate index file keeps this work out of the repository's own. It is removed first so
    // that nothing staged by an earlier call leaks into this tree.
    const std::string index = dir + "/restore-test.index";
    std::filesystem::remove(index);
    auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"env", "GIT_INDEX_FILE=" + index, "git", "--git-dir=" + dir + "/config.git"});
      return std::string(base::TrimSpace(testing::run(args)));
    };
    // Starting from main's tree matters: a file missing from the forged commit would count as
    // deleted by a restore of everything.
    git({"read-tree", "main"});
    for (const auto& [path, data] : files) {
      const std::string blob = dir + "/restore-test.blob";
      std::ofstream(blob) << data;
      // hash-object -w stores the content and prints its id, and --cacheinfo stages that id under
      // the path without a work tree. 100644 is git's mode for a regular file. The scratch blob
      // can be overwritten on the next round since git has its own copy by then.
      git({"update-index", "--add", "--cacheinfo", "100644," + git({"hash-object", "-w", blob}) + "," + path});
    }
    std::string tree = git({"write-tree"});
    // commit-tree writes the commit and prints its id but moves no branch: main and the engine's
    // head stay where they are, and the commit can be reached by the returned id. The identity is
    // given here so that the host's git settings do not matter.
    return git({"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", tree, "-p", "main", "-m", "older"});
  }
};

using server::testing::Body;
// A missing key and a value that is not a string both read as "", so comparing with "" does not
// prove that the field was sent.
std::string Str(const json::Value& v, std::string_view key) {
  const auto* f = v.Find(key);
  return f && f->is_string() ? f->AsString() : "";
}

TEST(ConfigRoutes, OffAnswers404) {
  Engine e(false);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/config/log"},
                                                                              {"GET", "/api/config/diff?from=HEAD"},
                                                                              {"GET", "/api/config/remote"},
                                                                              {"PUT", "/api/config/remote"},
                                                                              {"DELETE", "/api/config/remote"}}) {
    // The PUT's empty object has no url, yet the answer is 404 and not 400: the check for a
    // history comes before the body is read.
    auto r = e.Do(method, path, method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(Str(Body(r), "error"), "the configuration history is off") << path;
  }
}

TEST(ConfigRoutes, LogAndDiff) {
  Engine e(true);
  // Written straight to the store, past the dashboards route, so no audit event describes the
  // change; CommitNow below supplies the event, actor and request id that the log is expected to
  // show.
  ASSERT_TRUE(e.st->Write("dashboards.json", R"([{"id": "ops"}])", "*"));
  ASSERT_TRUE(e.repo->CommitNow(base::Context::Background(), {.Event = "dashboard.create", .Target = "ops",
                                                              .Actor = "alice", .Via = "session", .RequestID = "r-9"}));
  // "abc" is no number and becomes 0, and 0 is no limit of none: it still lists commits. With 1000
  // the log ends at what exists. All four therefore give the same two commits, the engine's first
  // one and the one made above.
  for (std::string q : {"", "?n=abc", "?n=0", "?n=1000"}) {
    auto r = e.Do("GET", "/api/config/log" + q);
    ASSERT_EQ(r.status, 200) << q << r.body;
    auto v = Body(r);
    ASSERT_EQ(v.Find("commits")->items().size(), 2u) << q;
    const auto& first = v.Find("commits")->items()[0];
    EXPECT_EQ(Str(first, "subject"), "dashboard.create ops");
    EXPECT_EQ(Str(first, "request_id"), "r-9");
    EXPECT_EQ(Str(first, "via"), "session");
    EXPECT_EQ(Str(first, "author"), "alice");
    // The log runs newest first, so its first entry is the head that the status reports.
    EXPECT_EQ(Str(*v.Find("status"), "head"), Str(first, "sha"));
    EXPECT_TRUE(v.Find("status")->Find("ok")->AsBool());
  }
  auto one = e.Do("GET", "/api/config/log?n=1");
  EXPECT_EQ(Body(one).Find("commits")->items().size(), 1u);
  // Refused by the repository rather than the handler; the handler passes the message on with a
  // 400.
  auto bad_path = e.Do("GET", "/api/config/log?path=../x");
  EXPECT_EQ(bad_path.status, 400);
  EXPECT_EQ(Str(Body(bad_path), "error"), "path must be a repository path such as dashboards/ or inputs/syslog.json");

  auto none = e.Do("GET", "/api/config/diff");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Str(Body(none), "error"), "from= is required: a commit, with to= for a range");
  auto own = e.Do("GET", "/api/config/diff?from=HEAD");
  ASSERT_EQ(own.status, 200) << own.body;
  auto v = Body(own);
  EXPECT_EQ(Str(v, "from"), "HEAD");
  EXPECT_EQ(Str(v, "to"), "");
  EXPECT_EQ(Str(v, "path"), "");
  // Without to= the diff is the commit's own patch, byte for byte what git show prints once its
  // header is suppressed.
  EXPECT_EQ(Str(v, "diff"), e.Git({"show", "--format=", "main"}));
  // %5E is an escaped ^, so this is the range from HEAD's parent to HEAD, narrowed to the
  // dashboards.
  auto range = e.Do("GET", "/api/config/diff?from=HEAD%5E&to=HEAD&path=dashboards/");
  ASSERT_EQ(range.status, 200);
  EXPECT_NE(Str(Body(range), "diff").find("+++ b/dashboards/ops.json"), std::string::npos);
  auto unknown = e.Do("GET", "/api/config/diff?from=nosuch");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Str(Body(unknown), "error"), "\"nosuch\" is not a commit in the configuration history");
}

TEST(ConfigRoutes, ARestoreBringsADeletedDashboardBackAndIsCommitted) {
  Engine e(true);
  // The first head, from when both dashboards existed; this is the point to go back to.
  std::string before = e.repo->StatusNow().Head;
  ASSERT_EQ(e.Do("DELETE", "/api/dashboards/web").status, 200);
  // The delete is committed from a queue. Without the flush, head below could still be the commit
  // before it.
  ASSERT_TRUE(e.repo->Flush(base::Context::Background()));
  ASSERT_EQ(e.Do("GET", "/api/dashboards/web").status, 404);
  std::string head = e.repo->StatusNow().Head;
  // The stored bytes, the head and the number of audit events are noted here, to show afterwards
  // that the dry run moved none of them.
  auto docs = e.st->Read("dashboards.json")->data;
  size_t audited = e.AuditEvents().size();

  auto dry = e.Do("POST", "/api/config/restore", R"({"ref": ")" + before + R"(", "paths": ["dashboards/"], "dry_run": true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  auto v = Body(dry);
  ASSERT_EQ(v.Find("changes")->items().size(), 1u) << dry.body;
  // The status is seen from the restore: the current configuration lacks web.json, so going back
  // adds it.
  EXPECT_EQ(Str(v.Find("changes")->items()[0], "status"), "A");
  EXPECT_EQ(Str(v.Find("changes")->items()[0], "path"), "dashboards/web.json");
  EXPECT_FALSE(v.Find("applied")->AsBool());
  EXPECT_FALSE(v.Find("apply_needed")->AsBool());
  EXPECT_FALSE(v.Find("retention")->AsBool());
  // Counts events of every name, so a dry run recorded under another event would be caught too.
  EXPECT_EQ(e.AuditEvents().size(), audited);
  EXPECT_EQ(e.repo->StatusNow().Head, head);
  EXPECT_EQ(e.st->Read("dashboards.json")->data, docs);

  // Twelve digits of the commit are enough for a ref. The audit target checked below is the
  // seven-digit form, which shows that it comes from the resolved commit and not from the text
  // sent.
  auto done = e.Do("POST", "/api/config/restore", R"({"ref": ")" + before.substr(0, 12) + R"(", "paths": ["dashboards/"]})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(Body(done).Find("applied")->AsBool());
  // Everything: the sign-in settings differ too, and this engine has no sign-in provider store.
  auto whole = e.Do("POST", "/api/config/restore", R"({"ref": ")" + before + R"("})");
  EXPECT_EQ(whole.status, 400);
  EXPECT_EQ(Str(Body(whole), "error"), "the SSO store is not open; sso.json cannot be restored here");
  // The refused restore of everything has not undone the one before it.
  EXPECT_EQ(e.Do("GET", "/api/dashboards/web").status, 200);
  auto restores = e.Audited("config.restore");
  // The restore that worked and the one refused for sso.json; the dry run adds nothing.
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(Str(restores[0], "target"), before.substr(0, 7));
  EXPECT_EQ(Str(*restores[0].Find("details"), "note"), "Restored: A dashboards/web.json");
  // Committed before the answer, heading the log with its note.
  EXPECT_EQ(e.Git({"log", "-1", "--skip=0", "--format=%s|%an|%b", "main", "--grep=Restored"}),
            "config.restore " + before.substr(0, 7) + "|alice|Request-Id: " + Str(restores[0], "request_id") +
                "\nVia: session\n\nRestored: A dashboards/web.json\n\n");

  // The first body fails on the missing ref, before the audit; the other two reach Restore and are
  // audited as failed.
  struct Bad {
    std::string body, want;
  } bad[] = {
      {R"({"paths": []})", "ref is required: the commit to go back to"},
      {R"({"ref": "nosuch"})", "\"nosuch\" is not a commit in the configuration history"},
      {R"({"ref": "HEAD", "paths": ["detections/x.json"]})",
       "\"detections/x.json\": a path is a kind (dashboards/), one object (dashboards/ops.json), sso.json, "
       "retention.json, mail.json, firewall.json or egress.json"},
  };
  for (const auto& b : bad) {
    auto r = e.Do("POST", "/api/config/restore", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(Str(Body(r), "error"), b.want);
  }
  restores = e.Audited("config.restore");
  // Two from before the loop and two from it, the unknown commit at index 2 and the bad path at
  // index 3.
  ASSERT_EQ(restores.size(), 4u);  // refusals after the check of ref are audited as failed
  EXPECT_FALSE(restores[3].Find("ok")->AsBool());
  EXPECT_EQ(Str(restores[2], "target"), "nosuch");
  // A string where a list belongs already fails in decoding, so Restore is never called.
  auto not_list = e.Do("POST", "/api/config/restore", R"({"ref": "HEAD", "paths": "dashboards/"})");
  EXPECT_EQ(not_list.status, 400);
  EXPECT_TRUE(Str(Body(not_list), "error").starts_with("bad request body: ")) << not_list.body;
  // A ref of 1 MiB makes the body larger than the cap. The count of four that follows shows that
  // neither of these two bodies got as far as the audit.
  auto big = e.Do("POST", "/api/config/restore", R"({"ref": ")" + std::string(1 << 20, 'a') + R"("})");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(e.Audited("config.restore").size(), 4u);
}

// The engine restores firewall.json through the firewall's own save, as the
// caller: a point before a firewall save puts the earlier rules back in force.
TEST(ConfigRoutes, ARestoreBringsTheFirewallRulesBack) {
  // No proxies here: the caller is the loopback peer itself.
  Engine e(true, true);
  const base::Context bg = base::Context::Background();
  // A save names the version it was made from. This one starts at 0 and stores 1, the next starts
  // at 1 and stores 2, and the restore is to store 3.
  ASSERT_EQ(e.Do("PUT", "/api/firewall", R"({"version": 0, "scopes": {"ui": {"mode": "monitor"}}})").status, 200);
  // Flushed so that the head read next is the commit holding the rules without a deny list.
  ASSERT_TRUE(e.repo->Flush(bg));
  const std::string before = e.repo->StatusNow().Head;
  auto saved = e.Do("PUT", "/api/firewall",
                    R"({"version": 1, "scopes": {"ui": {"mode": "monitor", "deny": [{"match": "198.51.100.0/24"}]}}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(e.repo->Flush(bg));
  // Makes sure the second save got a commit of its own; otherwise the restore would have nothing
  // to change and the checks below would prove little.
  ASSERT_NE(e.repo->StatusNow().Head, before);

  auto dry = e.Do("POST", "/api/config/restore", R"({"ref": ")" + before + R"(", "dry_run": true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  ASSERT_EQ(Body(dry).Find("changes")->items().size(), 1u) << dry.body;
  EXPECT_EQ(Str(Body(dry).Find("changes")->items()[0], "path"), "firewall.json");
  // M and not A: the file exists on both sides and differs.
  EXPECT_EQ(Str(Body(dry).Find("changes")->items()[0], "status"), "M");

  // First the file by name, then an empty list, which means everything. The second pass finds the
  // rules already back and so has no changes to report.
  for (std::string paths : {R"(["firewall.json"])", "[]"}) {
    auto done = e.Do("POST", "/api/config/restore", R"({"ref": ")" + before + R"(", "paths": )" + paths + "}");
    ASSERT_EQ(done.status, 200) << paths << done.body;
    auto v = Body(done);
    if (paths == "[]") {
      EXPECT_EQ(v.Find("changes")->items().size(), 0u) << "already back: " << done.body;
      // The checks below count events and versions after exactly one restore, so the second pass
      // must not run them.
      continue;
    }
    EXPECT_TRUE(v.Find("applied")->AsBool());
    EXPECT_TRUE(v.Find("firewall")->AsBool());
    auto cur = firewall::Read(*e.st);
    ASSERT_TRUE(cur);
    ASSERT_TRUE(cur->doc.Scopes.contains("ui"));
    EXPECT_TRUE(cur->doc.Scopes.at("ui").Deny.empty());
    // Going back to the content of version 1 does not bring its number back. The version moves on
    // from 2 to 3, so a save made from an older version is still noticed.
    EXPECT_EQ(cur->doc.Version, 3) << "the version continues from the stored one";
    // Read from the guard's memory without another Load, which shows that the restore went through
    // the running firewall and not just into the store.
    EXPECT_EQ(e.guard->Document().first.Version, 3) << "in force at once";
    auto updates = e.Audited("firewall.update");
    // Two saves through the route and the one that the restore made; via_restore tells the last
    // from a plain save.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(Str(updates[2], "actor"), "alice");
    EXPECT_TRUE(updates[2].Find("details")->Find("via_restore")->AsBool());
    EXPECT_EQ(e.Git({"log", "-1", "--format=%s|%an", "main"}), "config.restore " + before.substr(0, 7) + "|alice\n");
  }
}

// A restore that tightens the web UI's rules starts their trial and says so,
// with the way to confirm it; its dry run judges a self block as the
// firewall's save does, so a restore that would lock the caller out is
// refused before anything is written; a trial that runs out unconfirmed is
// committed as the trial's roll-back.
TEST(ConfigRoutes, ARestoreThatTightensTheFirewallSaysItIsOnTrial) {
  // Proxied, so that DoFrom can pose as a client inside the denied range while Do stays on the
  // loopback address outside it.
  Engine e(true, true, true);
  const base::Context bg = base::Context::Background();
  auto tight = e.Do("PUT", "/api/firewall",
                    R"({"version": 0, "scopes": {"ui": {"mode": "enforce", "deny": [{"match": "198.51.100.0/24"}]}}})");
  ASSERT_EQ(tight.status, 200) << tight.body;
  ASSERT_EQ(Str(*Body(tight).Find("trial"), "state"), "running") << tight.body;
  // Ends the trial, so that the commit taken as the restore point holds settled rules. The
  // confirmation is itself a save: it takes the version from 1 to 2, which is why the next PUT
  // names 2.
  ASSERT_EQ(e.Do("POST", "/api/firewall/confirm").status, 200);
  ASSERT_TRUE(e.repo->Flush(bg));
  const std::string tightened = e.repo->StatusNow().Head;
  // Going from enforce to monitor loosens the rules and starts no trial, as the check of loose
  // below confirms. Restoring the tightened commit over this is what brings a trial about.
  ASSERT_EQ(e.Do("PUT", "/api/firewall", R"({"version": 2, "scopes": {"ui": {"mode": "monitor"}}})").status, 200);
  ASSERT_TRUE(e.repo->Flush(bg));
  const auto loose = *firewall::Read(*e.st);
  ASSERT_FALSE(loose.doc.Trial);

  // Left without its closing brace; the tails below finish it, either with dry_run or with the
  // brace alone.
  const std::string restore = R"({"ref": ")" + tightened + R"(", "paths": ["firewall.json"])";
  for (const std::string& tail : {std::string(R"(, "dry_run": true})"), std::string("}")}) {
    auto refused = e.DoFrom("198.51.100.7", "POST", "/api/config/restore", restore + tail);
    EXPECT_EQ(refused.status, 409) << tail << refused.body;
    EXPECT_EQ(Str(Body(refused), "error"),
              "firewall: this change would block your own address 198.51.100.7 (matched by 198.51.100.0/24 on the "
              "deny list of ui); take 198.51.100.0/24 out of the deny list of ui, or make the change from the host "
              "with `orvanel firewall`")
        << tail;
  }
  // Compares the store's version with the one noted before both refused requests.
  EXPECT_EQ(firewall::Read(*e.st)->version, loose.version) << "a refused restore writes nothing";

  // The same restore from the loopback address, which the deny list does not match, so there is no
  // self block to refuse.
  auto dry = e.Do("POST", "/api/config/restore", restore + R"(, "dry_run": true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  // The dry run foretells a trial but leaves the store alone; the version on the next line is
  // still the earlier one.
  EXPECT_NE(Str(Body(dry), "firewall_trial_until"), "") << "the plan says a trial would start: " << dry.body;
  EXPECT_EQ(firewall::Read(*e.st)->version, loose.version);

  auto done = e.Do("POST", "/api/config/restore", restore + "}");
  ASSERT_EQ(done.status, 200) << done.body;
  auto now = *firewall::Read(*e.st);
  ASSERT_TRUE(now.doc.Trial) << "the restored rules tighten the web UI's";
  const std::string until = base::FormatRFC3339(now.doc.Trial->Until);
  auto v = Body(done);
  // Compared as times and not as text, so the check does not hang on how the answer formats its
  // fractions of a second.
  absl::Time said;
  std::string err;
  ASSERT_TRUE(absl::ParseTime(absl::RFC3339_full, Str(v, "firewall_trial_until"), &said, &err)) << done.body;
  EXPECT_EQ(said, now.doc.Trial->Until);
  ASSERT_NE(v.Find("warnings"), nullptr) << done.body;
  EXPECT_EQ(json::Encode(*v.Find("warnings")),
            "[\"the restored firewall rules tighten the web UI's and are on trial until " + until +
                ": confirm them on the Firewall page from a browser they let in, or the rules before them come back "
                "then\"]");

  // Unconfirmed, the trial runs out: the guard that writes the roll-back
  // commits it as what it is.
  ASSERT_TRUE(e.repo->Flush(bg));
  // A second guard on the same store whose clock stands one second past the end of the trial.
  // Loading it finds the trial expired and writes the earlier rules back, so the test need not
  // wait. Its audit hook has no auditor, just the repository to commit through.
  auto late = firewall::New({.State = e.st,
                             .Node = "n2",
                             .Now = [t = now.doc.Trial->Until] { return t + absl::Seconds(1); },
                             .Audit = firewall::api::AuditHook(nullptr, e.repo)});
  late->Load(bg);
  ASSERT_FALSE(firewall::Read(*e.st)->doc.Trial) << "rolled back";
  ASSERT_TRUE(e.repo->Flush(bg));
  // %s is the subject and %b the body, so the text starts with the event and its target, followed
  // by the explanation.
  std::string last = e.Git({"log", "-1", "--format=%s%n%b", "main"});
  EXPECT_TRUE(last.starts_with("firewall.revert firewall.json\n")) << last;
  EXPECT_NE(last.find("The firewall rules on trial until "), std::string::npos) << last;
  EXPECT_NE(last.find("(saved by alice) were not confirmed; the rules from before the trial are in force again."),
            std::string::npos)
      << last;
}

// A restored retention policy takes the checks of PUT /api/retention: one
// that begins to export an index while no export can be made, or that does
// not validate, is refused by the dry run and the restore alike.
TEST(ConfigRoutes, ARestoreTakesTheRetentionPolicysChecks) {
  // The last argument is the host's reason for refusing exports; the test expects its words at the
  // end of the 409.
  Engine e(true, false, false, [] { return std::string("no export can be made on this host"); });
  const base::Context bg = base::Context::Background();
  // A policy with the status and message it must get. The export is a conflict with the host,
  // hence 409; negative days do not validate, hence 400, with an empty message that leaves the
  // exact wording open.
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {R"({"default_days": 30, "indexes": {"web": 10}, "export": ["web"]})",
       {409, "retention: web cannot be exported: no export can be made on this host"}},
      {R"({"default_days": -3, "indexes": {}})", {400, ""}},
  };
  for (const auto& [policy, want] : cases) {
    // Written past PUT /api/retention, which would have refused it; this is how a policy that
    // fails the checks gets into the history at all.
    ASSERT_TRUE(e.st->Write("retention.json", policy, "*"));
    ASSERT_TRUE(e.repo->Flush(bg));
    const std::string had = e.repo->StatusNow().Head;
    const std::string now = R"({"default_days": 30, "indexes": {"web": 10}})";
    // A valid policy replaces it, so that the restore has a difference to apply and the store a
    // known content to compare with.
    ASSERT_TRUE(e.st->Write("retention.json", now, "*"));
    ASSERT_TRUE(e.repo->Flush(bg));
    for (const std::string& tail : {std::string(R"(, "dry_run": true})"), std::string("}")}) {
      auto r = e.Do("POST", "/api/config/restore", R"({"ref": ")" + had + R"(", "paths": ["retention.json"])" + tail);
      EXPECT_EQ(r.status, want.first) << policy << tail << r.body;
      if (!want.second.empty()) {
        EXPECT_EQ(Str(Body(r), "error"), want.second) << tail;
      }
      // Holds for both cases: the prefix shows that the policy's own checks refused, not the
      // route's handling of paths.
      EXPECT_TRUE(Str(Body(r), "error").starts_with("retention: ")) << r.body;
    }
    // After the dry run and the real attempt the bytes are still those of the valid policy.
    EXPECT_EQ(e.st->Read("retention.json")->data, now) << "nothing written";
  }
}

// A restore writes only what its caller could write through the routes of
// each kind and file: config.history alone restores nothing, and each file
// comes back for a caller who holds the capabilities of its own routes.
TEST(ConfigRoutes, ARestoreTakesTheCapabilitiesOfTheRoutesOfWhatItWrites) {
  Engine e(true);
  // One file of each kind, with the capabilities its own routes ask for.
  struct Case {
    std::string path, data;
    std::vector<std::string> caps;  // besides config.history, all needed
  } cases[] = {
      {"inputs/syslog2.json", R"({"id": "syslog2", "type": "tcp", "enabled": false, "port": 19514})", {"inputs.write"}},
      {"sourcetypes/web.json", R"({"name": "web"})", {"sourcetypes.write"}},
      {"dashboards/old.json", R"({"id": "old", "title": "Old", "owner": "bob"})", {"dashboards.admin"}},
      {"users/bob.json", R"({"name": "bob", "role": "viewer"})", {"users.write"}},
      {"roles/ops.json", R"({"name": "ops", "capabilities": ["config.history"]})", {"roles.write"}},
      {"searches/s1.json", R"({"id": "s1", "name": "s1", "query": "*"})", {"searches.admin"}},
      {"agent-configs/base.json", R"({"name": "base"})", {"agents.write"}},
      {"agent-groups/web.json", R"({"name": "web", "order": 1})", {"agents.write"}},
      {"lookups/hosts.json", R"({"name": "hosts"})", {"lookups.write"}},
      {"macros/m.json", R"({"name": "m", "definition": "x"})", {"macros.write"}},
      {"field-extractions/f.json", R"({"id": "f"})", {"fields.write"}},
      {"sso.json", R"({"providers": []})", {"roles.write", "settings.write"}},
      {"retention.json", R"({"default_days": 31, "indexes": {"web": 9}})", {"settings.write"}},
      {"mail.json", R"({"host": "mail.example"})", {"settings.write"}},
      {"firewall.json", R"({"scopes": {"ui": {"mode": "monitor"}}})", {"settings.write"}},
      {"egress.json", R"({"mode": "direct", "allow": ["old.example"]})", {"settings.write"}},
  };
  std::map<std::string, std::string> files;
  // A single commit holds the files of every case; the path in each request picks out one of them.
  for (const auto& c : cases) files[c.path] = c.data;
  const std::string older = e.CommitWith(files);
  // A full commit id is 40 hex digits; something else here means that a git step failed, and its
  // output is shown.
  ASSERT_EQ(older.size(), 40u) << older;
  auto restore = [&](const std::string& path, const std::string& who) {
    // A dry run, so that the cases leave the configuration as it was and can share one engine and
    // one commit.
    return e.Do("POST", "/api/config/restore",
                R"({"ref": ")" + older + R"(", "paths": [")" + path + R"("], "dry_run": true})", who);
  };
  // Numbers the roles, since they stay for the whole test and a name can be created once. The
  // first call makes role r0 with the user ur0, the second r1 with ur1.
  int n = 0;
  auto as = [&](std::vector<std::string> caps) {
    std::string name = "r" + std::to_string(n++);
    // Each role gets config.history, so it passes the route's own gate and a 403 must come from
    // the restore.
    caps.insert(caps.begin(), "config.history");
    if (!e.accounts->CreateRole("cli", {.Name = name, .Capabilities = caps})) throw std::runtime_error("role");
    e.SignIn("u" + name, name, name);
    return "u" + name;
  };
  const std::string history_only = as({});
  // The capabilities for working on one's own dashboards and searches. The ones in the commit are
  // not this user's, so they are not enough.
  const std::string owner_only = as({"dashboards.write", "searches.save"});
  for (const auto& c : cases) {
    // The dry run's answer is its plan; the capability is judged first.
    auto none = restore(c.path, history_only);
    EXPECT_EQ(none.status, 403) << c.path << none.body;
    EXPECT_EQ(Str(Body(none), "kind"), "forbidden") << c.path;
    // The refusal names the first capability that is missing. For sso.json that is roles.write,
    // although settings.write is missing as well.
    EXPECT_EQ(Str(Body(none), "error"),
              "restoring " + c.path + " takes the " + c.caps[0] + " capability, which you do not hold")
        << c.path;
    auto all = restore(c.path, as(c.caps));
    EXPECT_EQ(all.status, 200) << c.path << all.body;
    EXPECT_EQ(Str(Body(all).Find("changes")->items()[0], "path"), c.path) << all.body;
    // With the first capability held, the refusal moves on to the second, which shows that both
    // are asked for and neither stands in for the other.
    if (c.caps.size() > 1) {
      auto part = restore(c.path, as({c.caps[0]}));
      EXPECT_EQ(part.status, 403) << c.path << part.body;
      EXPECT_EQ(Str(Body(part), "error"),
                "restoring " + c.path + " takes the " + c.caps[1] + " capability, which you do not hold");
    }
    // For these two kinds the routes distinguish an owner from an administrator, so they are tried
    // with the owner's capabilities too.
    if (c.path.starts_with("dashboards/") || c.path.starts_with("searches/")) {
      EXPECT_EQ(restore(c.path, owner_only).status, 403) << "another account's " << c.path;
    }
    EXPECT_EQ(restore(c.path, "alice").status, 200) << "an admin restores " << c.path;
  }
  // A real restore is refused alike, before anything is written, and audited as failed.
  auto real = e.Do("POST", "/api/config/restore", R"({"ref": ")" + older + R"(", "paths": ["users/bob.json"]})",
                   as({"roles.write"}));
  EXPECT_EQ(real.status, 403) << real.body;
  EXPECT_FALSE(e.accounts->User("bob"));
  // Just this one event, although the loop has sent dozens of restores: they were dry runs.
  ASSERT_EQ(e.Audited("config.restore").size(), 1u);
  EXPECT_FALSE(e.Audited("config.restore")[0].Find("ok")->AsBool());
}

// A restore hands out no more than its caller holds, as the roles, users and
// group mapping routes refuse it: a role or account past the caller's
// capabilities or indexes is refused with the routes' sentence after the
// file's path, in the dry run and the restore alike; within them it goes
// through, and an admin restores everything.
TEST(ConfigRoutes, ARestoreGrantsNoMoreThanItsCallerHolds) {
  Engine e(true);
  // What carol may hand out at most: these five capabilities and the index web. She holds the
  // write capabilities of the files below, so a refusal is about what they would grant, not about
  // the kind of file.
  const std::vector<std::string> held = {"config.history", "roles.write", "users.write", "settings.write", "search"};
  ASSERT_TRUE(e.accounts->CreateRole("cli", {.Name = "keeper", .Capabilities = held, .Indexes = {"web"}}));
  // Lies within carol's access: one of her capabilities and her one index.
  ASSERT_TRUE(e.accounts->CreateRole("cli", {.Name = "reader", .Capabilities = {"search"}, .Indexes = {"web"}}));
  // The capability is carol's but the indexes are not: "*" reaches past web.
  ASSERT_TRUE(e.accounts->CreateRole("cli", {.Name = "wider", .Capabilities = {"search"}, .Indexes = {"*"}}));
  e.SignIn("carol", "Carol", "keeper");
  e.SignIn("dave", "Dave", "reader");
  e.SignIn("erin", "Erin", "wider");
  // The three sentences of the accounts routes: handing out too much, changing a role to hold too
  // much, and touching an account that already has more than the caller.
  const std::string grant = "you can only grant capabilities and indexes you hold yourself";
  const std::string change = "you can only change roles within the access you hold yourself";
  const std::string account = "that account has access you do not hold";
  // The first eight cases reach past carol's access, the last five stay within it. Erin is refused
  // although the change would lower her role, because her present one already exceeds carol's.
  // Dave may be renamed but not given the role wider.
  struct Case {
    std::string path, data;
    std::string refused;  // empty: restored
  } cases[] = {
      {"roles/ops.json", R"({"name": "ops", "capabilities": ["search", "inputs.write"], "indexes": ["web"]})", grant},
      {"roles/all.json", R"({"name": "all", "capabilities": ["search"], "indexes": ["*"]})", grant},
      {"roles/reader.json", R"({"name": "reader", "capabilities": ["search"], "indexes": ["web", "auth"]})", change},
      {"users/frank.json", R"({"name": "frank", "role": "admin"})", grant},
      {"users/gina.json", R"({"name": "gina", "role": "reader", "indexes": ["*"]})", grant},
      {"users/dave.json", R"({"name": "dave", "display_name": "Dave", "role": "wider"})", grant},
      {"users/erin.json", R"({"name": "erin", "display_name": "Erin", "role": "reader"})", account},
      {"sso.json", R"({"mapping": {"default_role": "wider"}, "providers": []})", grant},
      {"roles/mine.json", R"({"name": "mine", "capabilities": ["search"], "indexes": ["web"]})", ""},
      {"roles/reader.json", R"({"name": "reader", "description": "web", "capabilities": ["search"],
                                "indexes": ["web"]})", ""},
      {"users/hal.json", R"({"name": "hal", "role": "reader"})", ""},
      {"users/dave.json", R"({"name": "dave", "display_name": "Dave R", "role": "reader"})", ""},
      {"sso.json", R"({"mapping": {"default_role": "reader"}, "providers": []})", ""},
  };
  for (const auto& c : cases) {
    // A commit for each case, because some paths appear twice, once refused and once let through,
    // and one tree holds a single version of a path.
    const std::string older = e.CommitWith({{c.path, c.data}});
    ASSERT_EQ(older.size(), 40u) << older;
    // This engine has no sign-in provider store: sso.json takes the dry run only.
    for (const char* dry : {"true", "false"}) {
      if (c.path == "sso.json" && std::string_view(dry) == "false") continue;
      // The dry run goes first; for a change that is let through, the second request is the one
      // that writes.
      auto r = e.Do("POST", "/api/config/restore",
                    R"({"ref": ")" + older + R"(", "paths": [")" + c.path + R"("], "dry_run": )" + dry + "}", "carol");
      if (c.refused.empty()) {
        EXPECT_EQ(r.status, 200) << c.path << " dry_run " << dry << r.body;
        continue;
      }
      EXPECT_EQ(r.status, 403) << c.path << " dry_run " << dry << r.body;
      // The route's sentence follows the path, so a caller restoring many files can tell which one
      // was refused.
      EXPECT_EQ(Str(Body(r), "error"), c.path + ": " + c.refused) << c.path;
    }
  }
  // Nothing refused was written.
  EXPECT_FALSE(e.accounts->RoleExists("ops"));
  // Checked after the loop, so this covers the real restores and not just the dry runs.
  EXPECT_FALSE(e.accounts->RoleExists("all"));
  EXPECT_FALSE(e.accounts->User("frank"));
  EXPECT_FALSE(e.accounts->User("gina"));
  // Still her first role, which the last refused case for her tried to lower.
  EXPECT_EQ(e.accounts->User("erin")->Role, "wider");
  EXPECT_TRUE(e.accounts->RoleExists("mine"));
  // Shows that the allowed change of the same file went through after the refused one.
  EXPECT_EQ(e.accounts->User("dave")->DisplayName, "Dave R");
  // An admin restores every refused change at once.
  std::map<std::string, std::string> files;
  // Gathers the seven refused files that this engine can write; sso.json is left to the dry run at
  // the end.
  for (const auto& c : cases) {
    if (!c.refused.empty() && c.path != "sso.json") files[c.path] = c.data;
  }
  const std::string all = e.CommitWith(files);
  std::string paths;
  // Builds the inside of a JSON list: the first path gets a bare quote, the later ones a comma
  // before it.
  for (const auto& [path, _] : files) paths += (paths.empty() ? "\"" : ", \"") + path + "\"";
  // One request for all of them, so the roles and the accounts have to work when restored
  // together.
  auto admin = e.Do("POST", "/api/config/restore", R"({"ref": ")" + all + R"(", "paths": [)" + paths + "]}", "alice");
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_TRUE(e.accounts->RoleExists("ops"));
  EXPECT_EQ(e.accounts->User("erin")->Role, "reader");
  EXPECT_EQ(e.accounts->User("frank")->Role, "admin");
  // Again a dry run, as the engine cannot write sso.json; it shows that the mapping refused to
  // carol is open to an admin.
  const std::string sso = e.CommitWith({{"sso.json", R"({"mapping": {"default_role": "wider"}, "providers": []})"}});
  EXPECT_EQ(e.Do("POST", "/api/config/restore",
                 R"({"ref": ")" + sso + R"(", "paths": ["sso.json"], "dry_run": true})", "alice").status,
            200);
}

// A restored input takes what the inputs routes check before they store one:
// the ports this host's other listeners hold, privileged ports Vector cannot
// bind, a port another program holds, a connector's readying by its app, and
// settings.write for a platform index; the dry run refuses it alike and
// nothing is written.
TEST(ConfigRoutes, ARestoredInputTakesTheInputsRoutesChecks) {
  // Nothing listens on this port. It is declared below as held, so the refusal must come from the
  // list and not from trying to bind.
  const int engine_port = testutil::FreePort();
  std::shared_ptr<ingest::Store> inputs;
  // Runs inside the Engine's constructor. The store is also kept in the outer variable, so that
  // the test can look up inputs past the routes.
  Engine e(true, false, false, nullptr, [&](Engine& en, routes::Areas& areas) {
    inputs = std::shared_ptr<ingest::Store>(ingest::NewStoreOn(en.st.get(), en.dir));
    areas.Inputs->Store = inputs;
    areas.Inputs->HeldPorts = {{engine_port, "the engine's own listener"}};
  });
  if (!e.accounts->CreateRole("cli", {.Name = "feeder", .Capabilities = {"config.history", "inputs.write"}})) {
    FAIL() << "no role";
  }
  // May write inputs but lacks settings.write, the one thing that sets him apart from alice in the
  // two _audit cases.
  e.SignIn("ivan", "Ivan", "feeder");
  // A port another program of this host holds, kept bound for the test.
  testutil::Listening taken("0.0.0.0", 0, 1);
  ASSERT_TRUE(taken.ok()) << taken.error();
  const int taken_port = taken.port();
  auto tcp = [](int port, std::string_view more = "") {
    // The doubled braces are fmt's escapes for single ones. The extra text goes in before the
    // closing brace, so it has to start with a comma: tcp(80) gives {"id": "a", "type": "tcp",
    // "enabled": true, "port": 80}.
    return fmt::format(R"({{"id": "a", "type": "tcp", "enabled": true, "port": {}{}}})", port, more);
  };
  // An input, who restores it, and the answer expected. The cases share the id a, so the one that
  // succeeds has to come last: the others check that no input a exists.
  struct Case {
    std::string input, who;
    int status;
    std::string error;
  } cases[] = {
      {tcp(engine_port), "alice", 400,
       fmt::format("inputs/a.json: input a: port {} is the engine's own listener; choose another port", engine_port)},
      {tcp(taken_port), "alice", 400,
       fmt::format("inputs/a.json: input a: port {} is already in use by another program on this host; choose "
                   "another port",
                   taken_port)},
      {tcp(80), "alice", 400,
       "inputs/a.json: input a: port 80 is a privileged port (below 1024) that the Vector service cannot bind; "
       "choose a port from 1024 up"},
      {R"({"id": "a", "type": "connector", "enabled": true, "connector": "okta/logs"})", "alice", 400,
       "inputs/a.json: apps are not available on this engine"},
      {tcp(testutil::FreePort(), R"(, "index": "_audit")"), "ivan", 403,
       "inputs/a.json: _audit: the platform's own indexes take settings.write as well as inputs.write"},
      {tcp(testutil::FreePort(), R"(, "index": "_audit")"), "alice", 200, ""},
  };
  for (const auto& c : cases) {
    // As root the engine's own Vector binds low ports.
    if (c.input == tcp(80) && ::geteuid() == 0) continue;
    // Just one file is added to main's tree, so restoring inputs/ has this input to add and
    // nothing else.
    const std::string older = e.CommitWith({{"inputs/a.json", c.input}});
    for (const std::string& tail : {std::string(R"(, "dry_run": true})"), std::string("}")}) {
      auto r = e.Do("POST", "/api/config/restore", R"({"ref": ")" + older + R"(", "paths": ["inputs/"])" + tail, c.who);
      // The dry run must give the same status as the restore that follows it.
      EXPECT_EQ(r.status, c.status) << c.input << tail << r.body;
      if (c.status != 200) {
        EXPECT_EQ(Str(Body(r), "error"), c.error) << tail;
        EXPECT_FALSE(inputs->Input("a")) << "nothing written: " << c.input;
      }
    }
    if (c.status == 200) {
      // Looked up after both requests of the last case: the dry run planned the input, and the
      // real restore stored it with its platform index.
      auto a = inputs->Input("a");
      ASSERT_TRUE(a) << c.input;
      EXPECT_EQ(a->Index, "_audit");
    }
  }
}

TEST(ConfigRoutes, TheLocalMirror) {
  Engine e(true);
  // An empty bare repository in the engine's directory serves as the mirror, so no network or key
  // is involved.
  std::string bare = e.dir + "/mirror.git";
  testing::run({"git", "init", "--bare", "--quiet", "--initial-branch=main", bare});
  auto set = e.Do("PUT", "/api/config/remote", R"({"url": "file://)" + bare + R"("})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Str(Body(set), "url"), bare);
  EXPECT_EQ(Str(Body(set), "error"), "");
  auto updates = e.Audited("config.remote.update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].Find("details")->Find("pushed")->AsBool());
  // The mirror reports the commit it last received, which is the head since the first push has
  // just gone through.
  EXPECT_EQ(Str(Body(e.Do("GET", "/api/config/remote")), "pushed"), e.repo->StatusNow().Head);

  // A first push that fails still sets the mirror; the audit says so.
  auto failing = e.Do("PUT", "/api/config/remote", R"({"url": "/nonexistent/mirror.git"})");
  ASSERT_EQ(failing.status, 200) << failing.body;
  // The status is 200 although the push failed; the error field is where the caller learns of it.
  EXPECT_NE(Str(Body(failing), "error"), "");
  updates = e.Audited("config.remote.update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_FALSE(updates[1].Find("details")->Find("pushed")->AsBool());

  // A URL of a kind that is not taken is refused with nothing set, yet audited, unlike a body that
  // does not decode.
  auto refused = e.Do("PUT", "/api/config/remote", R"({"url": "https://example.com/r.git"})");
  EXPECT_EQ(refused.status, 400);
  updates = e.Audited("config.remote.update");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_FALSE(updates[2].Find("ok")->AsBool());
  // An array is no request body for this route.
  EXPECT_EQ(e.Do("PUT", "/api/config/remote", "[1]").status, 400);

  auto removed = e.Do("DELETE", "/api/config/remote");
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(Str(Body(removed), "url"), "");
  // Removing the mirror clears its url but not the deploy key, which is still reported.
  EXPECT_TRUE(Str(Body(removed), "public_key").starts_with("ssh-ed25519 "));
  auto deletes = e.Audited("config.remote.delete");
  ASSERT_EQ(deletes.size(), 1u);
  // The url as it was before the removal. It is the second mirror, so the https one refused in
  // between did not replace it.
  EXPECT_EQ(Str(deletes[0], "target"), "/nonexistent/mirror.git");
}

TEST(ConfigRoutes, AnSSHMirrorAsksForItsHostKeyFirst) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "/usr/sbin/sshd is missing (openssh-server)";
  Engine e(true);
  testutil::TempDir tmp("confgit-sshd");
  // A real SSH server on the loopback address, so that git and ssh go through an actual host-key
  // check.
  testing::GitSSHD sshd(tmp);
  ASSERT_TRUE(sshd.ok()) << sshd.log();
  std::string bare = tmp / "served.git";
  testing::run({"git", "init", "--bare", "--quiet", "--initial-branch=main", bare});
  // Logs in as the account running the test. The path of the bare repository starts with a slash,
  // so it can follow the port directly.
  std::string url = "ssh://" + std::string(::getpwuid(::geteuid())->pw_name) + "@127.0.0.1:" +
                    std::to_string(sshd.port()) + bare;
  // No accept_host_key: the server's keys are unknown, so the answer is a question to the operator
  // and not a failure.
  auto first = e.Do("PUT", "/api/config/remote", R"({"url": ")" + url + R"("})");
  ASSERT_EQ(first.status, 409) << first.body;
  auto v = Body(first);
  EXPECT_EQ(Str(v, "kind"), "host_key");
  EXPECT_EQ(Str(v, "host"), "127.0.0.1");
  // The keys the server presents are all listed, so that the operator can compare them with those
  // of the host.
  EXPECT_EQ(v.Find("keys")->items().size(), sshd.host_pubs.size());
  // The refusal also hands over the engine's own public key, which the server has to let in before
  // a push can work.
  std::string deploy = Str(v, "public_key");
  ASSERT_TRUE(deploy.starts_with("ssh-ed25519 ")) << first.body;
  // Nothing has changed yet, so nothing is audited.
  EXPECT_TRUE(e.Audited("config.remote.update").empty());

  // Has to come before the second PUT, which pushes at once and would be turned away otherwise.
  sshd.Authorize(deploy);
  // The operator's confirmation is the fingerprint of one of the server's keys, taken here from
  // the server itself.
  std::string fp = testing::Fingerprint(sshd.host_pubs[0]);
  auto second = e.Do("PUT", "/api/config/remote",
                     R"({"url": ")" + url + R"(", "accept_host_key": ")" + fp + R"("})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Str(Body(second), "host_key"), fp);
  EXPECT_EQ(Str(Body(second), "error"), "") << sshd.log();
  auto updates = e.Audited("config.remote.update");
  // One event for the two requests, and it records the fingerprint that was accepted.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(Str(*updates[0].Find("details"), "host_key"), fp);
  // Asks the mirror itself: its main is the engine's head, so the push arrived and was not merely
  // reported.
  EXPECT_EQ(testing::run({"git", "--git-dir=" + bare, "rev-parse", "main"}), e.repo->StatusNow().Head + "\n");
  // The outbound list names the mirror's host.
  auto dests = e.Do("GET", "/api/egress/destinations");
  ASSERT_EQ(dests.status, 200) << dests.body;
  EXPECT_NE(dests.body.find("\"Configuration history\""), std::string::npos) << dests.body;
  EXPECT_NE(dests.body.find("127.0.0.1:" + std::to_string(sshd.port())), std::string::npos) << dests.body;
}

}  // namespace
}  // namespace orvanel::confgit
