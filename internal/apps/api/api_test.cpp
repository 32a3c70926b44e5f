// The apps routes over a whole engine on a loopback port, with the app
// manager on the engine's files state store and a library of our own on
// another loopback port, its envelopes signed by openssl for this run.
#include "internal/apps/api/api.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/apps/builtin.h"
#include "internal/apps/signer_test.h"
#include "internal/dashboard/store.h"
#include "internal/detections/store.h"
#include "internal/fsutil/fsutil.h"
#include "internal/ingest/store.h"
#include "internal/routes/testengine_test.h"
#include "internal/connector/fakeapi_test.h"
#include "internal/connector/run.h"
#include "internal/apps/prepare.h"
#include "internal/ingest/api/api.h"
#include "internal/saved/store.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::apps::api {
namespace {

using server::testing::Response;

using server::testing::Body;
using server::testing::Str;
// Engine hands the same fixed key to both the input store and the saved searches, so each call
// must return equal bytes.
secrets::Key key() {
  std::array<uint8_t, secrets::kKeySize> raw;
  raw.fill(7);
  return secrets::Key::FromBytes(raw);
}

// The envelope of app as the library sends it, signed by signer.
std::string Envelope(testing::Signer& signer, std::string_view app, std::string_view item, int64_t version) {
  // The digest is taken over app exactly as it is spliced in below. app must already be JSON text,
  // because it goes in without quoting or escaping.
  Meta m{.SHA256 = sha256Hex(app), .Publisher = "Acme Inc.", .Official = false, .Item = std::string(item),
         .Version = version, .Signed = *base::ParseRFC3339("2026-03-01T10:00:00Z")};
  // The signature covers the meta's SignedText, not the envelope's own bytes, so m has to be
  // complete before sign is called.
  return fmt::format(R"({{"app": {}, "meta": {}, "signature": {}}})", app, json::Encode(json::ToValue(m)),
                     json::QuoteString(signer.sign(m.SignedText())));
}

// A library on 127.0.0.1: canned answers by request target, every target asked kept.
class Library {
 public:
  // The defaults make an answer with only .body set a 200 OK; failures are given in field order:
  // status, reason, body.
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::string body;
  };
  // The thread starts in the body, not in a member initializer, because loop uses mu_, answers_,
  // asked_ and headers_, which are declared after thread_ and so constructed after it.
  Library() {
    base = fmt::format("http://127.0.0.1:{}", listening_.port());
    thread_ = std::thread([this] { loop(); });
  }
  // The flag goes up first, then the shutdown ends the accept that loop waits in. The join has to
  // finish before the members go, since the thread still uses them.
  ~Library() {
    stop_ = true;
    listening_.Shutdown();
    thread_.join();
  }
  // The target is matched as raw text, query and percent escapes included, so the same parameters
  // in another order are another target. Setting a target again replaces its answer. Tests may
  // call this while the thread is serving.
  void Set(const std::string& target, Answer a) {
    std::lock_guard l(mu_);
    answers_[target] = std::move(a);
  }
  // Returns a copy in the order of the requests, with targets that had no canned answer included.
  std::vector<std::string> Asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  // The text read for the latest request, its request line included; empty before the first one.
  std::string LastHeaders() {
    std::lock_guard l(mu_);
    return headers_;
  }
  // Ends in the port, without a trailing slash.
  std::string base;

 private:
  // Serves one connection at a time and one request on each, so asked_ keeps the order in which
  // requests were accepted.
  void loop() {
    while (!stop_) {
      int c = ::accept(listening_.fd(), nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The header block can arrive in pieces, so the whole of req is searched after each read.
      // Reading stops at the blank line; a request body is not waited for, which is enough for
      // GETs.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, n);
      }
      // "GET /api/library/apps/big HTTP/1.1" is cut after the first space, then before the next,
      // leaving "/api/library/apps/big". For a connection that sent nothing, find gives npos, npos
      // + 1 wraps to 0, and the target is simply empty.
      std::string target = req.substr(req.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      // Sent for a target nobody set. Its body is not JSON, so the routes have only the status
      // line to report.
      Answer a{404, "Not Found", "no such page"};
      {
        // The request is recorded before the answer goes out, so a test that has its response
        // already finds the request in Asked and LastHeaders. The answer is copied so that the
        // lock is not held while sending.
        std::lock_guard l(mu_);
        asked_.push_back(target);
        headers_ = req;
        if (auto it = answers_.find(target); it != answers_.end()) a = it->second;
      }
      std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", a.status,
                                    a.reason, a.body.size()) +
                        a.body;
      // send may take only part of a body of megabytes, hence the offset. A client may hang up
      // early on an answer that is too long; MSG_NOSIGNAL turns that into an error return instead
      // of a SIGPIPE that would end the test process.
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      ::close(c);
    }
  }
  testutil::Listening listening_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards answers_, asked_ and headers_, which the serving thread and the test both touch.
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> asked_;
  std::string headers_;
};

// Builds the stores on the base engine's state store and directory and keeps them as members, so a
// test can check or change behind the routes what the routes work on.
struct Engine : routes::testing::Engine {
  std::shared_ptr<ingest::Store> ingest;
  std::shared_ptr<dashboard::Store> dashboards;
  std::shared_ptr<saved::Store> saved;
  std::shared_ptr<detections::Store> detections;
  std::shared_ptr<Manager> apps;

  // runs: the connector runs whose statuses the routes serve; with them the
  // input routes are served too.
  Engine(const Library* lib = nullptr, const testing::Signer* signer = nullptr,
         std::function<connector::RunOptions(Engine&)> runs = nullptr)
      : routes::testing::Engine("orvanel-apps") {
    ingest = std::shared_ptr<ingest::Store>(ingest::NewStoreOn(st.get(), dir));
    ingest->Key = key();
    dashboards = std::make_shared<dashboard::Store>(st);
    saved = std::shared_ptr<saved::Store>(std::move(*saved::OpenStore(st.get(), key())));
    // Takes bare pointers to the state store and the saved searches, so both must exist before it
    // and stay in place while it is used.
    detections = std::make_shared<detections::Store>(st.get(), saved.get(), [] { return absl::Now(); });
    apps = std::make_shared<Manager>();
    apps->St = st;
    apps->Sourcetypes = SourcetypesOf(ingest);
    apps->Dashboards = DashboardsOf(dashboards);
    apps->Searches = SearchesOf(saved);
    apps->Detections = DetectionsOf(detections);
    apps->Version = "1.0.0";
    // Tells the manager which inputs hold an app back from removal. The app is the part of
    // Connector before the slash, compared whole: "okta/system-log" counts for "okta". Disabled
    // inputs count as well.
    apps->InUse = [in = ingest](std::string_view app) {
      std::vector<std::string> out;
      // Held in a variable because the loop below walks a reference into it; a temporary could be
      // gone before the first step.
      auto all = in->Inputs();
      for (const auto& i : *all) {
        if (i.Type == "connector" && std::string_view(i.Connector).substr(0, i.Connector.find('/')) == app)
          out.push_back(i.ID);
      }
      return out;
    };
    routes::Areas areas;
    areas.Apps->Apps = apps;
    areas.Apps->Ingest = ingest;
    areas.Apps->Version = "1.0.0";
    if (lib) {
      // The extra slashes exercise Deps::library(), which strips them. Were they left in, targets
      // would begin with more than one slash and miss the canned answers, which match exactly.
      areas.Apps->Library = lib->base + "//";
      // Replaces the default address test with one that passes loopback only, which is where
      // Library listens.
      areas.Apps->Allow = [](const egress::IP& ip) { return ip.IsLoopback(); };
    }
    // Left empty, the keys would be signing::PublicKeys(), and not the key that Envelope's
    // signatures are made with.
    if (signer) areas.Apps->Keys = {signer->key()};
    if (runs) {
      // runs receives this engine half built: it may read the stores and apps set above, but the
      // routes are not being served yet.
      connectors = std::make_shared<connector::connectorState>(runs(*this));
      areas.Apps->ConnectorStatuses = [c = connectors] { return c->StatusesJSON(); };
      auto v = std::make_shared<ingest::api::VectorSettings>();
      v->OutDir = dir + "/vector";
      v->Render.DataDir = dir + "/vdata";
      v->Render.ConfigDir = dir + "/vector";
      areas.Inputs->Vector = v;
      areas.Inputs->Store = ingest;
      areas.Inputs->ProbePorts = false;
    }
    // Gives areas away, so everything the routes need must be filled in by now.
    Serve(std::move(areas));
  }
  ~Engine() override {
    // The runs are stopped here, while the stores they work on are still alive; members and the
    // base engine are destroyed only after this body. connectors is null in engines made without
    // runs.
    if (connectors) connectors->stopAll();
  }
  std::shared_ptr<connector::connectorState> connectors;
  Response Install(const std::string& body, const std::string& who = "alice") {
    return Do("POST", "/api/apps/install", body, who);
  }
  // Keeps overwriting, so the last match in AuditEvents' order wins. Without a match the result is
  // empty, and a test searching it for text then fails.
  std::string LastAudit(std::string_view event) {
    std::string last;
    for (const auto& e : AuditEvents()) {
      if (Str(e, "event") == event) last = json::Encode(e);
    }
    return last;
  }
};

TEST(AppsAPI, InstallUpgradeListRemove) {
  Engine e;
  auto dry = e.Install(R"({"builtin": "okta", "dry_run": true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  auto dv = Body(dry);
  EXPECT_EQ(json::Encode(*dv.Find("address_hosts")), "[]");
  EXPECT_EQ(Str(*dv.Find("app"), "name"), "okta");
  EXPECT_EQ(Str(*dv.Find("source"), "kind"), "builtin");
  // Points into dv, which has to outlive it.
  const auto& conn = dv.Find("app")->Find("connectors")->items().at(0);
  EXPECT_EQ(Str(conn, "ref"), "okta/system-log");
  // Checks only that an interval is present, so the built-in app may change its own without
  // breaking this test.
  EXPECT_NE(Str(conn, "interval"), "<absent>");
  EXPECT_EQ(Str(conn.Find("settings")->items().at(0), "name"), "domain");
  // The dry run described the app but stored nothing.
  ASSERT_TRUE(e.apps->List()->empty());

  // With both builtin and library in the body, builtin is the one used: this engine has no test
  // library, and the install still succeeds.
  auto first = e.Install(R"({"builtin": "okta", "library": "elsewhere"})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto fv = Body(first);
  EXPECT_TRUE(fv.Find("pending")->AsBool());
  EXPECT_EQ(fv.Find("result")->Find("from"), nullptr);
  EXPECT_NE(e.LastAudit("app.install").find(R"("target":"okta","ok":true)"), std::string::npos) << e.Audit();

  // Installing the same version again is accepted and counts as an upgrade: "from" names the
  // version replaced, and the audit event changes from app.install to app.upgrade.
  auto again = e.Install(R"({"builtin": "okta"})");
  ASSERT_EQ(again.status, 200) << again.body;
  auto av = Body(again);
  EXPECT_EQ(Str(*av.Find("result"), "from"), "1.0.0");
  EXPECT_TRUE(av.Find("pending")->AsBool()) << again.body;  // its sourcetype was written again
  EXPECT_NE(e.LastAudit("app.upgrade").find(R"("target":"okta","ok":true)"), std::string::npos) << e.Audit();

  // Even a disabled input blocks the removal below, since InUse does not look at Enabled.
  ingest::Input in{.ID = "okta-off", .Type = "connector", .Enabled = false, .Connector = "okta/system-log"};
  in.Settings = {{"domain", "example.okta.com"}};
  ASSERT_TRUE(e.ingest->AddInput(in));
  auto list = e.Do("GET", "/api/apps");
  ASSERT_EQ(list.status, 200) << list.body;
  auto lv = Body(list);
  const auto& okta = lv.Find("installed")->items().at(0);
  EXPECT_EQ(Str(okta, "name"), "okta");
  EXPECT_EQ(json::Encode(*okta.Find("inputs")), R"(["okta-off"])");
  EXPECT_EQ(Str(*okta.Find("app"), "title"), Builtin("okta")->Title);
  EXPECT_EQ(lv.Find("builtin")->size(), Builtins().Apps.size());
  EXPECT_EQ(Str(lv, "version"), "1.0.0");

  auto busy = e.Do("DELETE", "/api/apps/okta");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(Str(Body(busy), "error"), "connector inputs use this app: okta-off; remove them first");
  EXPECT_EQ(e.apps->List()->size(), 1u);
  EXPECT_NE(e.LastAudit("app.remove").find(R"("ok":false)"), std::string::npos);
  // The name is looked up as one decoded segment and never followed as a path: "okta%2F..%2F.." is
  // just an unknown name. okta is untouched, as its own removal further down still succeeds.
  for (std::string bad : {"..", "okta%2F..%2F..", "nothing"}) {
    auto r = e.Do("DELETE", "/api/apps/" + bad);
    EXPECT_EQ(r.status, 404) << bad << " " << r.body;
    EXPECT_TRUE(Str(Body(r), "error").starts_with("no app named ")) << r.body;
  }
  ASSERT_TRUE(e.ingest->RemoveInput("okta-off"));
  auto gone = e.Do("DELETE", "/api/apps/okta");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(Body(gone).Find("pending")->AsBool());
  EXPECT_TRUE(e.apps->List()->empty());
}

TEST(AppsAPI, RefusedInstalls) {
  Engine e;
  App inner = *Builtin("okta");
  inner.Name = "inner";
  // Host list and request URL are changed together so that they still agree. What remains wrong
  // with the app is that it names an address instead of a host name.
  inner.Connectors.at(0).Hosts = {"10.0.0.5"};
  inner.Connectors.at(0).Request.URL = "https://10.0.0.5/api/v1/logs";
  std::string doc = inner.Marshal();
  std::string unsigned_msg =
      "this app is not signed by the library, so nobody reviewed it: install it only if you trust where it came "
      "from, and say so (unsigned)";
  // An empty kind skips that check. error is compared as a prefix, so an empty one accepts
  // whatever message comes.
  struct Case {
    std::string body;
    int status;
    std::string kind, error;
  } cases[] = {
      {R"({})", 400, "invalid", "say what to install: builtin, library or document"},
      {R"({"builtin": "nope"})", 404, "not_found", "no built-in app named nope"},
      {R"({"document": "an app"})", 400, "invalid", "the file is not JSON: "},
      {R"({"document": {"format": 1}, "signature": 1})", 400, "invalid", unsigned_msg},
      {R"({"document": {"app": {}, "signature": "AAAA"}})", 400, "invalid", ""},
      {R"({"document": )" + doc + "}", 400, "invalid", unsigned_msg},
      {R"({"document": )" + doc + R"(, "unsigned": true})", 400, "internal_endpoints",
       "app inner's connectors reach addresses (10.0.0.5), not host names: "},
      {R"({"document": ")" + std::string(2 * 1048576, 'x') + "\"}", 400, "", "bad request body: "},
  };
  // A signature placed beside the document does not make it an envelope; only one inside it does.
  // The last body exceeds kMaxInstallBody by its wrapping alone: 14 characters before and 2 after
  // 2097152 give 2097168. Failure output is cut short because of that body.
  for (const auto& c : cases) {
    auto r = e.Install(c.body);
    auto v = Body(r);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << " " << r.body.substr(0, 300);
    if (!c.kind.empty()) {
      EXPECT_EQ(Str(v, "kind"), c.kind) << r.body.substr(0, 300);
    }
    EXPECT_TRUE(Str(v, "error").starts_with(c.error)) << r.body.substr(0, 300);
  }
  EXPECT_TRUE(e.apps->List()->empty());
  // The refusal itself lists the addresses, so a caller can show them and ask before trying again.
  auto internal = Body(e.Install(R"({"document": )" + doc + R"(, "unsigned": true})"));
  EXPECT_EQ(json::Encode(*internal.Find("address_hosts")), R"(["10.0.0.5"])");
  // A dry run reports the addresses with a 200 and does not need internal_endpoints; only the real
  // install does.
  auto dry = e.Install(R"({"document": )" + doc + R"(, "unsigned": true, "dry_run": true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(json::Encode(*Body(dry).Find("address_hosts")), R"(["10.0.0.5"])");
  EXPECT_EQ(Str(*Body(dry).Find("source"), "kind"), "file");
  // Both consents are needed here: unsigned for the missing signature, internal_endpoints for the
  // address. The second is kept in the install's record and in the audit event.
  auto ok = e.Install(R"({"document": )" + doc + R"(, "unsigned": true, "internal_endpoints": true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE((*e.apps->Get("inner")).second.Source.InternalEndpoints);
  EXPECT_NE(e.LastAudit("app.install").find(R"("internal_endpoints":true)"), std::string::npos);

  // inner brought okta's objects under its own name; one changed since is in okta's way.
  auto dash = DashboardsOf(e.dashboards)->Get("okta-sign-ins");
  ASSERT_TRUE(dash);
  dash->Title = "Mine now";
  ASSERT_TRUE(DashboardsOf(e.dashboards)->Update(*dash, dash->UpdatedAt));
  // The conflict stops the whole install: the answer names the objects in the way, the failure is
  // audited, and okta is not left listed as an app.
  auto conflict = e.Install(R"({"builtin": "okta"})");
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(Str(Body(conflict), "kind"), "conflict");
  EXPECT_NE(json::Encode(*Body(conflict).Find("objects")).find(R"("dashboard okta-sign-ins")"), std::string::npos)
      << conflict.body;
  EXPECT_NE(e.LastAudit("app.install").find(R"("target":"okta","ok":false)"), std::string::npos) << e.Audit();
  EXPECT_FALSE(e.apps->Get("okta"));

  // Only "apps.write" installs; a reader still lists.
  e.SignIn("vic", "Vic", "user");
  EXPECT_EQ(e.Do("GET", "/api/apps", "", "vic").status, 200);
  EXPECT_EQ(e.Install(R"({"builtin": "duo"})", "vic").status, 403);
  // inner is installed at this point, so the 403 comes from the account's missing capability and
  // not from an unknown name.
  EXPECT_EQ(e.Do("DELETE", "/api/apps/inner", "", "vic").status, 403);
}

TEST(AppsAPI, Library) {
  testing::Signer signer;
  Library lib;
  Engine e(&lib, &signer);
  App acme = *Builtin("duo");
  acme.Name = "acme";
  acme.Publisher = "Acme Inc.";
  std::string doc = acme.Marshal();
  // The item has a space and a slash so that escaping shows: it must arrive as the single segment
  // "acme%20tools%2Fx".
  std::string env = Envelope(signer, doc, "acme tools/x", 3);
  // Spaces after the JSON bring the answer to exactly kMaxFetchAnswer bytes without changing its
  // meaning. This one must be accepted; "big", one space longer, must be refused.
  std::string padded = env + std::string(kMaxFetchAnswer - env.size(), ' ');
  lib.Set("/api/library/apps/acme%20tools%2Fx?v=3", {.body = padded});
  lib.Set("/api/library/apps/big", {.body = padded + " "});
  std::string tampered = env;
  // The replacement is nine characters too, so the JSON stays well formed. find hits the app's
  // text, which comes before the meta in the envelope, so the app no longer matches what was
  // signed.
  tampered.replace(tampered.find("Acme Inc."), 9, "Acme Ink.");
  lib.Set("/api/library/apps/tampered", {.body = tampered});
  lib.Set("/api/library/apps/broken", {500, "Internal Server Error", R"({"error": "the shelf fell over"})"});
  // The space after the last brace shows below that the library's answer is passed on byte for
  // byte, markup included, and not encoded anew.
  std::string search = R"({"apps": [{"item": "acme", "description": "<img src=x onerror=alert(1)>"}]} )";
  lib.Set("/api/library/apps?connects=duo&q=a+b", {.body = search});

  // The route builds its own query: "other" is dropped, the parameters come out as connects then
  // q, and "a%20b" becomes "a+b". Any other form would miss the canned target and get the 404.
  auto found = e.Do("GET", "/api/apps/library?q=a%20b&connects=duo&other=1");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.body, search);
  EXPECT_NE(lib.LastHeaders().find("User-Agent: orvanel/1.0.0\r\n"), std::string::npos) << lib.LastHeaders();
  EXPECT_NE(lib.LastHeaders().find("Accept: application/json\r\n"), std::string::npos);

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"library": "big"})", 400, "the library's answer is too large"},
      {R"({"library": "tampered"})", 400, "the app's signature does not verify"},
      {R"({"library": "broken"})", 400, "the library: the shelf fell over"},
      {R"({"library": "missing", "version": -1})", 400, "the library: 404 Not Found"},
  };
  // A negative version counts as none, so "missing" is asked for without "?v=". An error message
  // in the library's JSON is passed on; otherwise the status line stands in for it.
  for (const auto& c : cases) {
    auto r = e.Install(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body.substr(0, 300);
    EXPECT_TRUE(Str(Body(r), "error").starts_with(c.error)) << r.body.substr(0, 300);
  }
  EXPECT_EQ(lib.Asked().back(), "/api/library/apps/missing");
  auto ok = e.Install(R"({"library": "acme tools/x", "version": 3})");
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 300);
  auto rec = (*e.apps->Get("acme")).second;
  EXPECT_EQ(rec.Source.Kind, "library");
  // Source.Library holds the item's version, the 3 that was asked for and that Envelope wrote into
  // the meta.
  EXPECT_EQ(rec.Source.Library, 3);

  // The same library failure that makes an install answer 400 makes a search answer 502. "oops" is
  // not JSON, so the message falls back to the status line.
  lib.Set("/api/library/apps?q=x", {500, "Internal Server Error", "oops"});
  auto down = e.Do("GET", "/api/apps/library?q=x");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(Str(Body(down), "error"), "the library: 500 Internal Server Error");
  EXPECT_EQ(Str(Body(down), "kind"), "unavailable");
}

// An app's saved searches run as its installer: another account replaces or
// removes them only when its access covers the installer's.
TEST(AppsAPI, OthersNeedTheInstallersAccess) {
  Engine e;
  // The role holds apps.write, so the refusals below come from its reach, one index, being
  // narrower than the installer's, and not from a missing capability.
  ASSERT_TRUE(e.accounts->CreateRole("alice", {.Name = "appkeeper", .Capabilities = {"apps.write", "inputs.read",
                                                                                     "search"},
                                               .Indexes = {"okta"}}));
  e.SignIn("kim", "Kim", "appkeeper");
  e.SignIn("ada", "Ada", "admin");
  ASSERT_EQ(e.Install(R"({"builtin": "okta"})").status, 200);  // alice, an admin, reads every index
  // The cases build on one another and must run in this order: a refused call has to leave the app
  // in place for the next, and the successful POST changes whose access counts from then on.
  struct Case {
    std::string who, method;
    int status;
  } cases[] = {
      {"kim", "POST", 403},
      {"kim", "DELETE", 403},
      {"ada", "POST", 200},  // ada covers alice; okta's searches now run as ada
      {"kim", "DELETE", 403},
      {"alice", "DELETE", 200},
  };
  for (const auto& c : cases) {
    auto r = c.method == "POST" ? e.Install(R"({"builtin": "okta"})", c.who) : e.Do("DELETE", "/api/apps/okta", "", c.who);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << r.body;
  }
  EXPECT_FALSE(e.apps->Get("okta"));
  // An app of one's own is one's own to replace.
  ASSERT_EQ(e.Install(R"({"builtin": "okta"})", "kim").status, 200);
  EXPECT_EQ(e.Install(R"({"builtin": "okta"})", "kim").status, 200);
  EXPECT_EQ(e.Do("DELETE", "/api/apps/okta", "", "kim").status, 200);
}

// Uses the base engine with default areas, so the routes are registered but have no manager behind
// them.
TEST(AppsAPI, NoAppsHere) {
  routes::testing::Engine e("orvanel-noapps");
  e.Serve(routes::Areas{});
  auto r = e.Do("GET", "/api/apps");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Str(Body(r), "error"), "apps are not available on this engine");
  // The status route does not depend on the manager: without a ConnectorStatuses function it
  // answers 200 with an empty object.
  auto s = e.Do("GET", "/api/connectors/status");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(json::Encode(*Body(s).Find("connectors")), "{}");
}

// Connector inputs through the input routes, and their runs' status.
TEST(AppsAPI, ConnectorInputsAndTheirStatus) {
  // Declared before the engine, whose callback and runs use it, so it is destroyed after the
  // engine has stopped them.
  connector::testing::FakeAPI api;
  if (!api.ok()) GTEST_SKIP() << api.why();
  Engine e(nullptr, nullptr, [&](Engine& en) {
    // Sleep ignores the wait it is asked for and takes 50 ms, so that a run's pauses do not slow
    // the test; it still sleeps through ctx.
    return connector::RunOptions{
        .Ingest = en.ingest,
        .St = en.st,
        .Apps = RunnerApps(en.apps),
        .Sleep = [](const base::Context& ctx, std::chrono::nanoseconds) { return ctx.SleepFor(std::chrono::milliseconds(50)); },
        .Transport = api.transport()};
  });
  ASSERT_EQ(e.Install(R"({"builtin": "okta"})").status, 200);
  auto made = e.Do("POST", "/api/inputs",
                   R"({"id": "okta", "type": "connector", "enabled": false, "connector": "okta/system-log",
                       "settings": {"domain": "acme.okta.com"}, "secrets": {"token": "t0k"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  // The request gave no sourcetype; the input got it from the connector.
  EXPECT_EQ(Str(*Body(made).Find("input"), "sourcetype"), "okta:system");
  // The test never adds an input with this id: it came about through the calls above.
  auto reserved = e.ingest->Input("orvanel-connectors");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->Port, 18090);
  // An empty secret asks to keep the stored one. With a new domain, the old token would go to a
  // host it was not entered for, so the change is refused and the stored input keeps its token.
  auto moved = e.Do("PUT", "/api/inputs/okta",
                    R"({"type": "connector", "enabled": false, "connector": "okta/system-log",
                        "settings": {"domain": "evil.okta.com"}, "secrets": {"token": ""}})");
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_EQ(Str(Body(moved), "error"), "the connector's hosts changed; enter its secrets again");
  EXPECT_EQ(e.ingest->Input("okta")->Secrets.at("token"), "t0k");

  // A run whose API does not answer: its status never shows the query key.
  auto feed = Parse(R"({"format": 1, "name": "feed", "version": "1.0.0", "title": "Feed", "description": "The fake API.",
                        "publisher": "Acme", "connectors": [)" +
                        connector::testing::FeedSpecJSON("/events", R"({"type": "link"})") + "]}",
                    "1.0.0");
  ASSERT_TRUE(feed) << feed.error().message();
  // Goes straight to the manager and not through the route, so the source, with its consent to
  // internal endpoints, is written out by hand.
  ASSERT_TRUE(e.apps->Install(*feed, "alice", {.Kind = "file", .Publisher = "Acme", .InternalEndpoints = true}));
  testutil::HeldPort closed;
  ingest::Input in{.ID = "feed-in", .Type = "connector", .Enabled = true, .Connector = "feed/feed",
                   .Settings = {{"port", std::to_string(closed.port())}}, .Secrets = {{"key", "s3cretkey"}}};
  ASSERT_TRUE(e.ingest->AddInput(in));
  // Called directly to bring the runs in line with the inputs. The run's outcome is not there on
  // return, hence the polling below.
  e.connectors->reconcileConnectors(base::Context::Background());
  Response status;
  // Ends at the first "failed" or at the deadline. status lives outside the loop, so after a
  // timeout the checks below fail on the last answer and print it.
  for (testutil::Deadline d; d.Before();) {
    status = e.Do("GET", "/api/connectors/status");
    if (status.body.find("\"failed\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status.status, 200);
  json::Value served = Body(status);
  // Points into served, which is named so that it lives as long as st.
  const json::Value* st = served.Find("connectors")->Find("feed-in");
  ASSERT_NE(st, nullptr) << status.body;
  EXPECT_EQ(Str(*st, "state"), "failed") << status.body;
  EXPECT_NE(Str(*st, "error").find("api_key=xxxxx"), std::string::npos) << status.body;
  // Searches the whole answer, not just the error field, so the key showing up anywhere in it
  // fails the test.
  EXPECT_EQ(status.body.find("s3cretkey"), std::string::npos) << status.body;
}

}  // namespace
}  // namespace orvanel::apps::api
