#include <dirent.h>
#include <sodium.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <absl/time/clock.h>
#include <absl/strings/ascii.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/auth/records/audit.h"
#include "internal/destinations/api/api.h"
#include "internal/destinations/destinations.h"
#include "internal/inbox/api/api.h"
#include "internal/inbox/store.h"
#include "internal/routes/routes.h"
#include "internal/routes/testengine_test.h"
#include "internal/state/json_helpers.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/manager_testing.h"
#include "internal/vuln/sbom.h"
#include "internal/release/manifest.h"
#include "internal/release/testing.h"
#include "internal/testutil/deadline.h"

namespace orvanel::vuln::api {
namespace {

using vuln::testing::OSVStandin;
using vuln::testing::Peer;
using vuln::testing::Reply;
using vuln::testing::Req;

using server::testing::Body;
// Gives "" both for a missing key and for a value that is not a string, so an expected "" cannot
// tell the two apart. It takes a reference: where a test passes *Find(...), that field must exist,
// or the dereference itself fails.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->is_string() ? f->AsString() : "";
}

// A high-severity record about curl; n makes the id.
std::string curlRecord(int n) {
  // The doubled braces are literal ones to fmt. For n = 3 the id is DEBIAN-CVE-2024-9003 and the
  // summary "flaw 3"; the three-digit padding keeps the ids one length up to 999. The vector
  // scores 7.5, which is high, and the range ends at deb12u6, so the deb12u5 that Engine installs
  // is affected.
  return fmt::format(
      R"({{"id":"DEBIAN-CVE-2024-9{:03d}","modified":"2024-04-01T00:00:00Z","summary":"flaw {}",)"
      R"("severity":[{{"type":"CVSS_V3","score":"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:H"}}],)"
      R"("affected":[{{"package":{{"name":"curl","ecosystem":"Debian:12"}},"ranges":[{{"type":"ECOSYSTEM",)"
      R"("events":[{{"introduced":"0"}},{{"fixed":"7.88.1-10+deb12u6"}}]}}]}}]}})",
      n, n);
}

// A release manifest of the engine executable and the given files, signed.
std::string signedManifest(const signing::PrivateKey& key, std::string version, std::vector<release::File> files,
                           absl::Time signed_at = absl::FromUnixSeconds(1772357400)) {
  // The default signing time is 2026-03-01T09:30:00Z. The test of replayed releases counts from it
  // and expects that date in its error text, so the two must change together.
  release::Manifest m;
  m.Version = std::move(version);
  m.Files = std::move(files);
  // The engine executable is listed after the caller's files, so even an empty list gives a
  // manifest with one file.
  m.Files.push_back({"orvanel-linux-amd64", std::string(64, 'a'), 0});
  m.Signed = signed_at;
  // Signing comes last, once every field is set: a field changed afterwards would no longer be the
  // one that was signed.
  return *json::Marshal(release::Sign(key, m));
}

// The engine with a manager over a Debian root (openssl and curl both
// affected), the inbox, the destinations and a release server.
struct Engine : routes::testing::Engine {
  // With manager false, m stays null and the routes get no manager. Everything the server uses is
  // wired before Serve, which takes the areas over.
  explicit Engine(bool manager = true) : routes::testing::Engine("orvanel-vulnapi"), root("vulnapi-root") {
    vuln::testing::writeRoot(root.path(), "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
    // Points the temporary folder at a directory of this engine, so that Leftovers sees only what
    // its own uploads leave. The variable belongs to the whole process: two engines alive at once
    // would share the value set last.
    setenv("TMPDIR", tmpdir.path().c_str(), 1);
    SignIn("bob", "Bob", "user");
    routes::Areas areas;
    auto& v = *areas.Vulns;
    if (manager) {
      m = std::make_shared<vuln::Manager>();
      m->State = st;
      // Captures a copy of the path and reads the packages afresh on each call. A test can
      // therefore rewrite the root with writeRoot, and the next check sees the new versions.
      m->Components = [r = root.path()](const base::Context&) { return vuln::testing::dpkgInventory(r); };
      v.Manager = m;
    }
    v.Version = "1.9.0";
    v.Root = root.path();
    v.Host = "testhost";
    v.Nodes = [] { return std::vector<geoip::Node>{}; };
    v.Release = HTTPRelease(releases.base(), "orvanel/1.9.0", "");
    // Reads the member when called, not now, so a test may set public_url after the engine has
    // started.
    v.PublicURL = [this] { return public_url; };
    inbox = inbox::Store::Open(*st);
    areas.Inbox->Inbox = inbox;
    dests = std::make_shared<destinations::Store>();
    dests->State = st.get();
    areas.Destinations->Store = dests;
    Serve(std::move(areas));
  }
  // The server must stop here and not in the base destructor: the members below, which its
  // handlers use, are destroyed before the base class gets its turn.
  ~Engine() override {
    Stop();
    unsetenv("TMPDIR");
  }
  // The settings, with the OSV stand-in.
  void Settings(const std::string& more = "") {
    // The text in more goes just before the closing brace, so it must begin with a comma, as in
    // ,"destination":"ops". A failed ASSERT leaves only this function; the calling test runs on.
    auto r = Do("PUT", "/api/vulns/settings",
                R"({"osv_url":")" + osv.base() + R"(","inbox":true,"alert_min":"high")" + more + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Writes the request by hand and always uses alice's session. The name goes into the request
  // line unescaped, which lets a test send "../../x" as it is, but a space in it would break the
  // line.
  server::testing::Response Upload(const std::string& name, const std::string& body) {
    int fd = server::testing::Dial(addr);
    std::string req = "POST /api/vulns/upload?name=" + name + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" +
                      "Cookie: orvanel_session=" + cookies["alice"] + "\r\nX-Orvanel-Client: web\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    server::testing::SendAll(fd, req);
    // Allows two minutes for the answer, since an upload is answered only after its records have
    // been read and stored.
    auto r = server::testing::ReadResponse(fd, std::chrono::seconds(120));
    ::close(fd);
    return r;
  }
  // Waits for the running check to end; its progress.
  json::Value WaitCheck() {
    // Polls every 50 ms until the state is something other than "running". Call it only after a
    // check was accepted: with no progress at all it waits out the whole deadline.
    for (testutil::Deadline d; d.Before();) {
      auto p = Body(Do("GET", "/api/vulns/progress"));
      const json::Value* prog = p.Find("progress");
      // Returns a copy, because prog points into p, which ends with this pass of the loop.
      if (prog && !prog->is_null() && Str(*prog, "state") != "running") return *prog;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A null value means the deadline passed; callers assert on is_null() before they read a
    // state.
    return nullptr;
  }
  // Files in the temporary folder that an upload could leave.
  int Leftovers() {
    int n = 0;
    // Looks at the top level of the folder only, and counts by name prefix. Files under another
    // name would go unnoticed, so the prefix must follow the one the upload uses.
    for (const auto& e : std::filesystem::directory_iterator(tmpdir.path())) {
      if (e.path().filename().string().starts_with("orvanel-vulns-")) ++n;
    }
    return n;
  }

  testutil::TempDir root;
  testutil::TempDir tmpdir{"vulnapi-tmp"};
  OSVStandin osv;
  release::TestKeys keys;
  std::mutex rel_mu;
  // Needs keys, so it must stay declared below it. Version 1.9.0 equals the running one, so by
  // default there is nothing newer to offer.
  std::string manifest = signedManifest(keys.release, "1.9.0", {});
  std::string sbom;
  // Declared after the mutex and the strings its handler reads, so it is destroyed before them.
  // The SBOM exists under 2.0.0 only; other paths get 404.
  Peer releases{[this](const Req& r) {
    std::lock_guard l(rel_mu);
    if (r.target == "/latest") return Reply{200, manifest};
    if (r.target == "/2.0.0/orvanel-sbom.cdx.json") return Reply{200, sbom};
    return Reply{404, "{}"};
  }};
  // Empty means no public address, in which case filed items carry no link.
  std::string public_url;
  std::shared_ptr<vuln::Manager> m;
  std::shared_ptr<inbox::Store> inbox;
  std::shared_ptr<destinations::Store> dests;
};

// Both access tests walk this table, so a new route is covered by them only once it is added here.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/api/vulns"},           {"GET", "/api/vulns/components"}, {"GET", "/api/vulns/sbom"},
    {"POST", "/api/vulns/check"},    {"GET", "/api/vulns/progress"},   {"POST", "/api/vulns/upload"},
    {"GET", "/api/vulns/finding"},   {"POST", "/api/vulns/decision"},  {"POST", "/api/vulns/reopen"},
    {"POST", "/api/vulns/inbox"},    {"GET", "/api/vulns/history"},    {"GET", "/api/vulns/export"},
    {"GET", "/api/vulns/settings"},  {"PUT", "/api/vulns/settings"}};

TEST(VulnAPI, OnlyAdministratorsAndOnlyWithAManager) {
  {
    // The inner block ends this engine before the next one starts. Otherwise its destructor would
    // unset the TMPDIR that the second one had just set.
    Engine e;
    for (const auto& [method, path] : kRoutes) {
      // bob is signed in, but as a plain user: 403 shows that the role is refused, not a missing
      // session. Each route must refuse before it looks at the body, which is empty JSON here.
      EXPECT_EQ(e.Do(method, path, method == "GET" ? "" : "{}", "bob").status, 403) << method << " " << path;
    }
  }
  Engine none(false);
  for (const auto& [method, path] : kRoutes) {
    // An administrator without a manager gets 404 everywhere, as if the routes did not exist.
    EXPECT_EQ(none.Do(method, path, method == "GET" ? "" : "{}").status, 404) << method << " " << path;
  }
}

TEST(VulnAPI, StateCheckProgressAndHistory) {
  Engine e;
  auto before = e.Do("GET", "/api/vulns");
  ASSERT_EQ(before.status, 200) << before.body;
  auto b = Body(before);
  for (const char* k : {"check", "settings", "summary", "findings", "progress", "components", "checked_components",
                        "parts", "release", "version", "can_upgrade", "can_inbox", "inbox"}) {
    EXPECT_NE(b.Find(k), nullptr) << k;
  }
  // The exact count makes a new field fail here too, until it is added to the list above.
  EXPECT_EQ(b.members().size(), 13u) << before.body;
  ASSERT_NE(b.Find("parts"), nullptr);
  ASSERT_NE(b.Find("parts")->Find("os"), nullptr) << before.body;
  EXPECT_TRUE(b.Find("findings")->items().empty());
  EXPECT_TRUE(b.Find("progress")->is_null());
  // The root holds two packages, openssl and curl. Both can be checked, and both count under the
  // "os" part.
  EXPECT_EQ(b.Find("components")->AsInt64(), 2);
  EXPECT_EQ(b.Find("checked_components")->AsInt64(), 2);
  EXPECT_EQ(b.Find("parts")->Find("os")->AsInt64(), 2);
  EXPECT_TRUE(b.Find("inbox")->AsBool());
  EXPECT_EQ(Str(*b.Find("check"), "state"), "never");

  e.Settings();
  e.osv.hold();
  auto started = e.Do("POST", "/api/vulns/check");
  EXPECT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(Str(*Body(started).Find("progress"), "state"), "running");
  auto again = e.Do("POST", "/api/vulns/check");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Str(Body(again), "kind"), "busy");
  EXPECT_EQ(Str(Body(again), "error"), "a check is running; wait for it to finish");
  // A busy engine refuses an upload before reading it.
  EXPECT_EQ(e.Upload("x.json", vuln::testing::kCurlRecord).status, 409);
  // Must come before WaitCheck, which would otherwise wait for a check that cannot finish.
  e.osv.release();
  auto done = e.WaitCheck();
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(Str(done, "state"), "done") << json::Encode(done);

  auto after = Body(e.Do("GET", "/api/vulns"));
  EXPECT_EQ(after.Find("findings")->items().size(), 2u) << json::Encode(after);
  auto hist = e.Do("GET", "/api/vulns/history");
  ASSERT_EQ(hist.status, 200);
  auto h = Body(hist);
  // One run only: neither the refused second check nor the refused upload left a trace in the
  // history.
  ASSERT_EQ(h.Find("runs")->items().size(), 1u);
  EXPECT_EQ(Str(h.Find("runs")->items()[0], "via"), "manual");
  EXPECT_EQ(Str(h.Find("runs")->items()[0], "by"), "alice");
  EXPECT_TRUE(h.Find("log")->is_array());
  bool audited = false;
  // Searches the whole log, since signing in and saving settings may have written events of their
  // own.
  for (const auto& ev : e.AuditEvents()) audited |= Str(ev, "event") == "vuln.check";
  EXPECT_TRUE(audited);
}

TEST(VulnAPI, Exports) {
  Engine e;
  e.Settings();
  ASSERT_EQ(e.Do("POST", "/api/vulns/check").status, 202);
  ASSERT_FALSE(e.WaitCheck().is_null());
  // Counts the export events written so far; it reads the log anew on each call, so it can be
  // compared before and after a request.
  auto exports = [&] {
    int n = 0;
    for (const auto& ev : e.AuditEvents()) n += Str(ev, "event") == "vuln.export";
    return n;
  };
  auto csv = e.Do("GET", "/api/vulns/export");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Cache-Control"), "no-store");
  const std::string disposition = csv.Header("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"orvanel-vulnerabilities-")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".csv\"")) << disposition;
  EXPECT_TRUE(csv.body.starts_with("advisory,cve,aliases,severity,")) << csv.body;
  // Three line ends: the header row and one row for each of the two findings.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 3);
  json::Value last;
  // The loop runs to the end, so last holds the newest export event and not the first.
  for (const auto& ev : e.AuditEvents()) {
    if (Str(ev, "event") == "vuln.export") last = ev;
  }
  EXPECT_EQ(Str(last, "target"), "csv");
  EXPECT_EQ(last.Find("details")->Find("findings")->AsInt64(), 2);

  // "PDF" is refused like "xml", so the format is matched in lower case only.
  for (const char* bad : {"PDF", "xml"}) {
    auto refused = e.Do("GET", std::string("/api/vulns/export?format=") + bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Str(Body(refused), "error"), "format is csv or pdf");
  }
  EXPECT_EQ(exports(), 1) << "a refused format is not audited";
  // A plus sign in a query is a space, so this severity filter holds nothing but blanks. It must
  // act as no filter and must not be refused as an unknown severity.
  auto pdf = e.Do("GET", "/api/vulns/export?format=pdf&severity=+,+&kev=yes");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.Header("Content-Type"), "application/pdf");
  EXPECT_TRUE(pdf.body.starts_with("%PDF-"));
  // The check ran without the catalog, so kev=1 keeps nothing; kev=yes above
  // read as false and kept both; severity=low keeps nothing.
  auto kev = e.Do("GET", "/api/vulns/export?kev=1");
  // Only the header row is left.
  EXPECT_EQ(std::count(kev.body.begin(), kev.body.end(), '\n'), 1) << kev.body;
  // A blank entry and a second status parameter must not hide anything: both findings are open, so
  // the header and two rows come back.
  auto open = e.Do("GET", "/api/vulns/export?status=open,+&status=fixed");
  EXPECT_EQ(std::count(open.body.begin(), open.body.end(), '\n'), 3) << open.body;
  // "low" is an exact choice here, which neither finding matches, so the header stands alone.
  auto none = e.Do("GET", "/api/vulns/export?severity=low");
  EXPECT_EQ(std::count(none.body.begin(), none.body.end(), '\n'), 1) << none.body;
}

TEST(VulnAPI, HistoryKeepsTheNewest300) {
  Engine e;
  std::vector<LogEntry> entries;
  for (int i = 0; i < 2000; ++i) entries.push_back({.At = absl::Now(), .Key = "k" + std::to_string(i), .Action = "new"});
  // Writes straight into the manager's log as one batch, which spares two thousand requests.
  e.m->log(entries);
  auto h = Body(e.Do("GET", "/api/vulns/history"));
  ASSERT_EQ(h.Find("log")->items().size(), 300u);
  // The front of the log counts as the newest and a batch keeps its own order. Of k0 to k1999 the
  // answer therefore starts at k0 and is cut after 300.
  EXPECT_EQ(Str(h.Find("log")->items()[0], "key"), "k0");
  EXPECT_TRUE(h.Find("runs")->is_array());
}

TEST(VulnAPI, Settings) {
  Engine e;
  // An empty object is a valid request: the fields left out take the defaults checked below.
  auto empty = e.Do("PUT", "/api/vulns/settings", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Copies the value. Body returns a temporary that is gone after this statement, so a reference
  // into it would dangle.
  auto s = *Body(empty).Find("settings");
  EXPECT_EQ(s.Find("every_hours")->AsInt64(), 0);
  EXPECT_FALSE(s.Find("inbox")->AsBool());
  EXPECT_EQ(Str(s, "alert_min"), "high");
  EXPECT_EQ(s.Find("stale_days")->AsInt64(), 7);
  EXPECT_EQ(Str(s, "updated_by"), "alice");

  // The numbers lie one past their limits, 721 hours against 720 and 366 days against 365, so an
  // off-by-one in the check shows. The error texts are compared whole because users read them.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"every_hours":721})", "the schedule is 0 (on demand) to 720 hours"},
      {R"({"alert_min":"severe"})", "alert_min is critical, high, medium, low or none"},
      {R"({"stale_days":366})", "stale_days is at most 365"},
      {R"({"osv_url":"ftp://x"})", "\"ftp://x\" is not an http or https URL"},
      {R"({"destination":"nope"})", "no destination \"nope\" under Settings, Chat and paging"},
  };
  for (const auto& c : cases) {
    auto r = e.Do("PUT", "/api/vulns/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Str(Body(r), "error"), c.error) << c.body;
    EXPECT_EQ(Str(Body(r), "kind"), "invalid") << c.body;
  }
  auto bad = e.Do("PUT", "/api/vulns/settings", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Str(Body(bad), "error").starts_with("bad request body")) << bad.body;
  // Well-formed JSON of a little over 2 MiB, so the refusal is about size and not syntax. The
  // failure message prints 200 characters of the answer at most.
  auto big = e.Do("PUT", "/api/vulns/settings", R"({"osv_url":")" + std::string(2 << 20, 'a') + "\"}");
  EXPECT_EQ(big.status, 400) << big.body.substr(0, 200);
  // Nothing of the refused ones was written.
  auto got = Body(e.Do("GET", "/api/vulns/settings"));
  EXPECT_EQ(got.Find("settings")->Find("every_hours")->AsInt64(), 0);
  // With no destination stored the list is null, not an empty array, and a client has to cope with
  // that.
  EXPECT_TRUE(got.Find("destinations")->is_null());
  EXPECT_EQ(Str(*got.Find("defaults"), "osv"), "https://api.osv.dev");
  EXPECT_TRUE(Str(*got.Find("defaults"), "kev").ends_with("/sites/default/files/feeds/known_exploited_vulnerabilities.json"));

  // The same kind of request failed above for "nope"; once "ops" exists, its id is accepted.
  ASSERT_TRUE(e.dests->Create("alice", {.ID = "ops", .Name = "Ops", .Type = "chat", .URL = "https://c.example/h"}));
  auto set = e.Do("PUT", "/api/vulns/settings", R"({"destination":"ops","every_hours":24})");
  ASSERT_EQ(set.status, 200) << set.body;
  got = Body(e.Do("GET", "/api/vulns/settings"));
  ASSERT_EQ(got.Find("destinations")->items().size(), 1u);
  EXPECT_EQ(Str(got.Find("destinations")->items()[0], "type"), "chat");

  // The outbound list names the OSV address.
  e.Settings();
  auto out = e.Do("GET", "/api/egress/destinations");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_NE(out.body.find("Vulnerabilities"), std::string::npos) << out.body;
  // The address must be the one just saved. The list follows the settings and not the built-in
  // default.
  EXPECT_NE(out.body.find(e.osv.base()), std::string::npos) << out.body;
}

TEST(VulnAPI, Uploads) {
  Engine e;
  // CISA's catalog needs a report first.
  auto kev = e.Upload("kev.json", R"({"title":"CISA Catalog","catalogVersion":"2025.06.01","dateReleased":"2025-06-01T12:00:00.000Z","vulnerabilities":[{"cveID":"CVE-2024-2398"}]})");
  // Scores and catalog entries only add to findings, so with no report stored there is nothing to
  // apply the catalog to.
  EXPECT_EQ(kev.status, 400) << kev.body;
  EXPECT_NE(Str(Body(kev), "error").find("CISA's catalog is stored"), std::string::npos) << kev.body;

  // The name tries to climb out of a folder. The audit event below must show just "x", the last
  // part of the path.
  auto osv = e.Upload("../../x", "[" + vuln::testing::kCurlRecord + "," + vuln::testing::kOpenSSLRecord + "]");
  ASSERT_EQ(osv.status, 200) << osv.body;
  auto b = Body(osv);
  EXPECT_EQ(Str(b, "kind"), "osv");
  EXPECT_EQ(b.Find("records")->AsInt64(), 2);
  EXPECT_EQ(b.Find("kept")->AsInt64(), 2);
  EXPECT_NE(b.Find("as_of"), nullptr);
  // A stored upload counts as a run of its own, told apart from a check by its "via".
  EXPECT_EQ(Str(*b.Find("run"), "via"), "upload");
  bool named = false;
  for (const auto& ev : e.AuditEvents()) named |= Str(ev, "event") == "vuln.upload" && Str(ev, "target") == "x";
  EXPECT_TRUE(named) << e.Audit();

  // The same catalog as before, byte for byte; it is accepted now because the OSV upload has left
  // a report.
  auto kev2 = e.Upload("kev.json", R"({"title":"CISA Catalog","catalogVersion":"2025.06.01","dateReleased":"2025-06-01T12:00:00.000Z","vulnerabilities":[{"cveID":"CVE-2024-2398"}]})");
  EXPECT_EQ(kev2.status, 200) << kev2.body;
  EXPECT_EQ(Str(Body(kev2), "kind"), "kev");
  auto epss = e.Upload("epss.csv", "#model_version:v2025.03.14,score_date:2025-06-01T00:00:00+0000\n"
                                   "cve,epss,percentile\nCVE-2024-2398,0.5,0.9\nCVE-2099-0001,0.1,0.2\n");
  EXPECT_EQ(epss.status, 200) << epss.body;
  EXPECT_EQ(Str(Body(epss), "kind"), "epss");
  // Every score is counted; the stored advisories' are the ones kept.
  EXPECT_EQ(Body(epss).Find("records")->AsInt64(), 2);
  EXPECT_EQ(Body(epss).Find("kept")->AsInt64(), 2);
  auto with_cve = e.Upload("cve.json", "[" + vuln::testing::kCurlRecord + "," + vuln::testing::kCurlCVE + "]");
  ASSERT_EQ(with_cve.status, 200) << with_cve.body;
  // This time without the leading "#model_version" line: a file that starts at the column names is
  // read as well.
  epss = e.Upload("epss.csv", "cve,epss,percentile\nCVE-2024-2398,0.5,0.9\nCVE-2099-0001,0.1,0.2\n");
  EXPECT_EQ(epss.status, 200) << epss.body;
  // Two scores were sent, but only CVE-2024-2398 belongs to a stored advisory. The run's text
  // counts matches, not rows.
  EXPECT_NE(Str(*Body(epss).Find("run"), "source").find(": 1 of the advisories' CVEs scored"), std::string::npos)
      << epss.body;

  auto nobody = e.Upload("", "");
  EXPECT_EQ(nobody.status, 400) << nobody.body;
  EXPECT_EQ(Str(Body(nobody), "error"), "the file is empty");
  // Checked after accepted and refused uploads alike: neither kind may leave its temporary file
  // behind.
  EXPECT_EQ(e.Leftovers(), 0);
}

TEST(VulnAPI, AnUploadOverTheCapIsRefusedWhole) {
  Engine e;
  // Builds the request head by hand, so that each case can announce its body in its own way.
  // Whatever is passed in extra must end with its own line break; the last one here closes the
  // head.
  auto head = [&](const std::string& extra) {
    return "POST /api/vulns/upload?name=x HTTP/1.1\r\nHost: test\r\nCookie: orvanel_session=" + e.cookies["alice"] +
           "\r\nX-Orvanel-Client: web\r\n" + extra + "\r\n";
  };
  {
    int fd = server::testing::Dial(e.addr);
    // Announces 513 MiB, one over the cap, and sends no body. An answer can come only if the
    // length alone is enough to refuse.
    server::testing::SendAll(fd, head("Content-Length: 537919488\r\n"));
    auto r = server::testing::ReadResponse(fd);
    ::close(fd);
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_EQ(Str(Body(r), "kind"), "invalid");
    EXPECT_TRUE(Str(Body(r), "error").starts_with("the file did not arrive whole (at most 512 MiB): ")) << r.body;
  }
  {
    int fd = server::testing::Dial(e.addr);
    // Chunked, so no length is known in advance and the cap must act while reading. Sending needs
    // a thread of its own: the server may answer and stop reading midway, and a single thread
    // would be stuck in the send.
    std::thread sender([&] {
      server::testing::SendAll(fd, head("Transfer-Encoding: chunked\r\n"));
      std::string chunk = fmt::format("{:x}\r\n", 1 << 20) + std::string(1 << 20, '\0') + "\r\n";
      // 514 chunks of 1 MiB pass the cap by two. A failed send ends the loop, as the server may
      // close the connection as soon as it has refused.
      for (int i = 0; i < 514; ++i) {
        if (!server::testing::SendAll(fd, chunk)) break;
      }
      server::testing::SendAll(fd, "0\r\n\r\n");
    });
    auto r = server::testing::ReadResponse(fd, std::chrono::seconds(120));
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above wakes a send that is still blocked; without it this join could wait for
    // ever. The close comes after the join, so the sender cannot write to a descriptor number that
    // has been given out again.
    sender.join();
    ::close(fd);
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_EQ(Str(Body(r), "kind"), "invalid");
  }
  // The chunked upload was cut off partway, so whatever had reached the disk by then must be gone.
  EXPECT_EQ(e.Leftovers(), 0);
}

// Debian's records name their CVE only as upstream: an uploaded score for it
// reaches the finding as the page shows it.
TEST(VulnAPI, UploadedScoresReachUpstreamCVEs) {
  Engine e;
  ASSERT_EQ(e.Upload("osv.json", "[" + vuln::testing::kCurlRecord + "]").status, 200);
  auto epss = e.Upload("epss.csv", "#model_version:v2025.03.14,score_date:2025-06-01T00:00:00+0000\n"
                                   "cve,epss,percentile\nCVE-2024-2398,0.25,0.9\nCVE-2099-0001,0.1,0.2\n");
  // No check has run in this test: an upload alone makes the report that the scores are matched
  // against.
  ASSERT_EQ(epss.status, 200) << epss.body;
  EXPECT_NE(Str(*Body(epss).Find("run"), "source").find(": 1 of the advisories' CVEs scored"), std::string::npos)
      << epss.body;
  auto list = Body(e.Do("GET", "/api/vulns")).Find("findings")->items();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Str(list[0], "cve"), "CVE-2024-2398");
  ASSERT_NE(list[0].Find("epss"), nullptr) << json::Encode(list[0]);
  // 0.25 is the uploaded score unchanged. The finding's page shows it as 25.0%, and the date comes
  // from score_date in the file's first line.
  EXPECT_EQ(list[0].Find("epss")->AsDouble(), 0.25);
  EXPECT_EQ(Str(list[0], "epss_date"), "2025-06-01");
  // A finding's key can hold characters such as "|" and "/", so it is escaped before it goes into
  // the query.
  auto one = e.Do("GET", "/api/vulns/finding?key=" + base::EscapeUnreserved(Str(list[0], "key")));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_NE(one.body.find("chance of exploitation in the next 30 days at 25.0%"), std::string::npos) << one.body;
}

TEST(VulnAPI, DecisionsPreviewsAndReopen) {
  Engine e;
  e.Settings();
  ASSERT_EQ(e.Upload("osv.json", "[" + vuln::testing::kCurlRecord + "]").status, 200);
  auto list = Body(e.Do("GET", "/api/vulns")).Find("findings")->items();
  ASSERT_EQ(list.size(), 1u);
  std::string key = Str(list[0], "key");

  auto finding = e.Do("GET", "/api/vulns/finding?key=" + base::EscapeUnreserved(key));
  ASSERT_EQ(finding.status, 200) << finding.body;
  EXPECT_EQ(Str(*Body(finding).Find("finding"), "key"), key);
  EXPECT_TRUE(Body(finding).Find("timeline")->is_array());
  EXPECT_EQ(e.Do("GET", "/api/vulns/finding?key=nope").status, 404);

  // Taken in UTC, the zone endOfDay uses. The end of tomorrow is then between 24 and 48 hours away
  // at any time of day, which is the "1 days" expected in the preview.
  std::string tomorrow = absl::FormatTime("%Y-%m-%d", absl::Now() + absl::Hours(24), absl::UTCTimeZone());
  // Puts its arguments into the JSON as they are, so none of them may contain a quote or a
  // backslash.
  auto req = [&](const std::string& owner, const std::string& expires, bool preview) {
    return fmt::format(R"({{"key":"{}","kind":"accept","reason":"a fix ships with the next release","owner":"{}",)"
                       R"("expires":"{}","preview":{}}})",
                       key, owner, expires, preview ? "true" : "false");
  };
  // Counted before the preview and compared after it: a preview must write neither an audit event
  // nor a decision.
  size_t audits = e.AuditEvents().size();
  auto prev = e.Do("POST", "/api/vulns/decision", req("alice", tomorrow, true));
  ASSERT_EQ(prev.status, 200) << prev.body;
  auto lines = Body(prev).Find("preview")->items();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].AsString().find("(1 days), owned by alice."), std::string::npos) << lines[0].AsString();
  EXPECT_EQ(lines[3].AsString(), "The decision goes to the audit log and the configuration history.");
  EXPECT_EQ(e.AuditEvents().size(), audits);
  EXPECT_TRUE(e.m->Decisions()->empty());

  struct Case {
    std::string body, error;
  } cases[] = {
      {req("alice", "31.12.2025", false), "\"31.12.2025\" is not a date (YYYY-MM-DD)"},
      {req("   ", tomorrow, false), "no account \"   \": the owner is an account here"},
      {req("nobody", tomorrow, false), "no account \"nobody\": the owner is an account here"},
  };
  for (const auto& c : cases) {
    auto r = e.Do("POST", "/api/vulns/decision", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Str(Body(r), "error"), c.error);
  }
  // The owner is checked before the finding.
  auto unknown = e.Do("POST", "/api/vulns/decision",
                      R"({"key":"nope","kind":"accept","reason":"xxxxxxxxxxxx","owner":"nobody"})");
  // The key is unknown as well, which alone would give 404, so 400 shows which of the two was
  // looked at first.
  EXPECT_EQ(unknown.status, 400);

  auto stored = e.Do("POST", "/api/vulns/decision", req("alice", tomorrow, false));
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(Str(*Body(stored).Find("decision"), "kind"), "accept");
  auto events = e.AuditEvents();
  ASSERT_FALSE(events.empty());
  // The event is named after the kind of decision. The log is in order of writing, so the last
  // event is the one just caused.
  EXPECT_EQ(Str(events.back(), "event"), "vuln.accept");
  EXPECT_EQ(Str(*events.back().Find("details"), "expires"), tomorrow) << json::Encode(events.back());
  EXPECT_EQ(Str(*events.back().Find("details"), "advisory"), "DEBIAN-CVE-2024-2398");

  auto reopen = e.Do("POST", "/api/vulns/reopen", R"({"key":")" + key + R"("})");
  ASSERT_EQ(reopen.status, 200) << reopen.body;
  EXPECT_EQ(Str(*Body(reopen).Find("reopened"), "kind"), "accept");
  // The first reopen removed the decision, so a second one finds nothing to undo and answers 404.
  auto none = e.Do("POST", "/api/vulns/reopen", R"({"key":")" + key + R"("})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Str(Body(none), "error"), "no such finding");
  events = e.AuditEvents();
  EXPECT_EQ(Str(events.back(), "event"), "vuln.reopen");
  EXPECT_EQ(Str(*events.back().Find("details"), "was"), "");

  // Fixed: the upgraded curl leaves the finding behind on the next check.
  vuln::testing::writeRoot(e.root.path(), "3.0.15-1~deb12u1", "7.88.1-10+deb12u6");
  e.osv.put(vuln::testing::kCurlRecord);
  ASSERT_EQ(e.Do("POST", "/api/vulns/check").status, 202);
  ASSERT_FALSE(e.WaitCheck().is_null());
  // Owner and date are as valid as before; the request fails only because the finding has left the
  // report.
  auto fixed = e.Do("POST", "/api/vulns/decision", req("alice", tomorrow, false));
  EXPECT_EQ(fixed.status, 404) << fixed.body;
}

// A filing stopped before its end (the engine stopping) drops nothing
// unseen: every finding it did not file says so on its timeline, which the
// finding's page shows.
TEST(VulnAPI, FindingsNotFiledInTheInboxSaySoOnTheirPage) {
  Engine e;
  e.Settings();
  // Wraps the callback the engine installed. The capture copies the old one before the assignment
  // replaces it, so the wrapper calls the original and not itself.
  e.m->Found = [found = e.m->Found](const base::Context& ctx, const vuln::Run& run,
                                    const std::vector<vuln::Finding>& f) {
    auto [stopped, cancel] = ctx.WithCancelCause();
    // Cancelled before the filing begins, so not one of the three is filed. The cause given here
    // is the first half of the text expected on the timeline below.
    cancel(base::Error("the engine is stopping"));
    found(stopped, run, f);
  };
  std::string list;
  for (int i = 0; i < 3; ++i) list += (list.empty() ? "" : ",") + curlRecord(i);
  auto up = e.Upload("three.json", "[" + list + "]");
  ASSERT_EQ(up.status, 200) << up.body;
  // The upload may answer before the callback is done, so reading the inbox at once could pass for
  // the wrong reason.
  e.m->waitTold();
  EXPECT_EQ(e.inbox->Items()->size(), 0u);
  auto rep = e.m->Report();
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->Findings.size(), 3u);
  for (const auto& f : rep->Findings) {
    // Zero is the mark of a finding with no inbox item.
    EXPECT_EQ(f.Inbox, 0);
    auto page = e.Do("GET", "/api/vulns/finding?key=" + base::EscapeUnreserved(f.Key));
    ASSERT_EQ(page.status, 200) << page.body;
    bool said = false;
    // Needs a name of its own: looping straight over Body(page) would walk a list whose owner is
    // already destroyed.
    json::Value body = Body(page);
    for (const auto& t : body.Find("timeline")->items()) {
      said = said || (Str(t, "action") == "inbox_failed" &&
                      Str(t, "text") == "the engine is stopping; file it from the finding's page");
    }
    EXPECT_TRUE(said) << f.Key << " " << page.body;
  }
}

TEST(VulnAPI, AlertsFileInTheInboxAndSendOneMessage) {
  Engine e;
  e.public_url = "https://siem.example/";
  std::mutex mu;
  std::vector<Req> posts;
  Peer chat([&](const Req& r) {
    std::lock_guard l(mu);
    posts.push_back(r);
    return Reply{200, "ok"};
  });
  ASSERT_TRUE(e.dests->Create("alice", {.ID = "ops", .Name = "Ops", .Type = "chat", .Format = "text",
                                        .URL = chat.base() + "/hook", .Internal = true}));
  // With "inbox" already on, each finding has two ways out: an inbox item of its own and a share
  // in one chat message.
  e.Settings(R"(,"destination":"ops")");
  std::string list;
  for (int i = 0; i < 12; ++i) list += (list.empty() ? "" : ",") + curlRecord(i);
  auto up = e.Upload("twelve.json", "[" + list + "]");
  ASSERT_EQ(up.status, 200) << up.body;
  e.m->waitTold();  // the upload answered once its findings were stored
  auto items = e.inbox->Items();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 12u);
  EXPECT_EQ((*items)[0].Source, "platform");
  EXPECT_EQ((*items)[0].Severity, "high");
  for (testutil::Deadline d; d.Before();) {
    {
      std::lock_guard l(mu);
      if (!posts.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard l(mu);
    // Twelve findings and one post: the message is sent per run, not per finding.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find("12 new platform vulnerabilities on testhost"), std::string::npos) << posts[0].body;
  }
  auto rep = e.m->Report();
  ASSERT_TRUE(rep);
  ASSERT_FALSE(items->empty());
  // The public address already ends in a slash, and the link must not double it.
  EXPECT_TRUE((*items)[0].Link.starts_with("https://siem.example/#vulns/finding/")) << (*items)[0].Link;

  // Filing one again gives the same item and no second timeline entry.
  std::string key = rep->Findings[0].Key;
  // The item's number as noted on the finding in the stored report; filing again must return this
  // same number.
  int64_t noted = rep->Findings[0].Inbox;
  EXPECT_GT(noted, 0);
  // Counts the timeline entries that say this finding was filed. It reads the log anew on each
  // call.
  auto count = [&] {
    int n = 0;
    auto log = e.m->Log();
    for (const auto& l : *log) n += l.Key == key && l.Action == "inbox";
    return n;
  };
  EXPECT_EQ(count(), 1);
  auto again = e.Do("POST", "/api/vulns/inbox", R"({"key":")" + key + R"("})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Body(again).Find("item")->AsInt64(), noted);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(e.Do("POST", "/api/vulns/inbox", R"({"key":"nope"})").status, 404);
  auto item = e.inbox->Item(noted);
  ASSERT_TRUE(item);
}

std::string hexSHA256(const std::string& b) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  std::string out;
  // Two digits per byte keep leading zeros, so a byte of 5 gives "05" and the text is 64
  // characters long.
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

TEST(VulnAPI, TheNewerReleasesSBOMIsFetchedOnceAndChecked) {
  Engine e;
  Component c;
  c.Name = "openssl";
  c.Version = "3.0.16";
  c.Part = "engine";
  auto bytes = SBOM{"orvanel", "2.0.0", absl::Now(), {c}}.CycloneDX();
  ASSERT_TRUE(bytes);
  auto fetches = [&] {
    int n = 0;
    for (const auto& r : e.releases.requests()) n += r.target == "/2.0.0/orvanel-sbom.cdx.json";
    return n;
  };
  {
    std::lock_guard l(e.rel_mu);
    e.manifest = signedManifest(e.keys.release, "2.0.0", {});
  }
  Deps d{.Manager = e.m, .Release = HTTPRelease(e.releases.base(), "orvanel/1.9.0", ""), .Version = "1.9.0"};
  // The manifest names a newer version but lists no SBOM file: the version is reported, and the
  // document is not asked for.
  auto rel = vulnRelease(d, base::Context::Background(), true);
  EXPECT_TRUE(rel.Newer);
  EXPECT_FALSE(rel.SBOM);
  EXPECT_EQ(rel.Latest, "2.0.0");

  // A changed file is refused and not kept.
  d.Release = HTTPRelease(e.releases.base(), "orvanel/1.9.0", "");
  {
    // The source above is made anew so that the changed manifest is read. One that has just been
    // asked may still go by its earlier answer.
    std::lock_guard l(e.rel_mu);
    // One more space leaves the JSON as valid as before, so only the comparison of sums can catch
    // it.
    e.sbom = *bytes + " ";
    // The sum covers the unchanged bytes and is written in upper case. The later success with
    // those bytes shows that letter case does not matter.
    e.manifest = signedManifest(e.keys.release, "2.0.0",
                                {{"orvanel-sbom.cdx.json", absl::AsciiStrToUpper(hexSHA256(*bytes)), 0}});
  }
  rel = vulnRelease(d, base::Context::Background(), true);
  EXPECT_EQ(rel.Error, "the release's SBOM does not match its signed sum");
  EXPECT_FALSE(rel.Components);
  {
    std::lock_guard l(e.rel_mu);
    e.sbom = *bytes;
  }
  // The same source and manifest, now with the right bytes: the earlier refusal must not stick.
  rel = vulnRelease(d, base::Context::Background(), true);
  EXPECT_EQ(rel.Error, "");
  ASSERT_TRUE(rel.Components);
  EXPECT_EQ(rel.Components->size(), 1u);
  rel = vulnRelease(d, base::Context::Background(), true);
  ASSERT_TRUE(rel.Components);
  EXPECT_EQ(fetches(), 2);  // the refused one and the kept one
  // Without fetch: from the kept document only.
  rel = vulnRelease(d, base::Context::Background(), false);
  ASSERT_TRUE(rel.Components);

  // Offline: only the running version.
  ASSERT_EQ(e.Do("PUT", "/api/vulns/settings", R"({"offline":true})").status, 200);
  // Fetching is asked for and a newer document is already kept, yet offline hides both.
  rel = vulnRelease(d, base::Context::Background(), true);
  EXPECT_EQ(rel.Running, "1.9.0");
  EXPECT_FALSE(rel.Newer);
  EXPECT_FALSE(rel.SBOM);
  EXPECT_EQ(rel.Latest, "");
}

TEST(VulnAPI, OnlyASignedNewestReleaseThatDoesNotGoBackIsTaken) {
  Engine e;
  auto set = [&](std::string m) {
    std::lock_guard l(e.rel_mu);
    e.manifest = std::move(m);
  };
  // Each call makes a source with no memory of earlier answers, so one refused manifest cannot
  // influence the next.
  auto fresh = [&] {
    Deps d{.Manager = e.m, .Release = HTTPRelease(e.releases.base(), "orvanel/1.9.0", ""), .Version = "1.9.0"};
    return d;
  };
  // Unsigned, or signed by another key: no release line, the signature's
  // sentence.
  for (const std::string& m : {std::string(R"({"version":"2.0.0","files":[]})"),
                               signedManifest(e.keys.stranger, "2.0.0", {})}) {
    set(m);
    // Tried with no signature at all and with a signature by a key other than the release key.
    // Both must end the same way, with no version shown.
    auto rel = vulnRelease(fresh(), base::Context::Background(), true);
    EXPECT_EQ(rel.Latest, "");
    EXPECT_FALSE(rel.Newer);
    EXPECT_TRUE(rel.Error.starts_with("the release's signature does not verify")) << rel.Error;
    EXPECT_NE(rel.Error.find("is never used"), std::string::npos) << rel.Error;
  }

  // A replayed older "latest" after a newer one: the newer one stays.
  absl::Time now = absl::Now();
  // Unlike fresh, this one source lives through all the steps below, because it has to remember
  // the newest release seen. Its clock is the variable now, which the test moves by hand.
  auto src = HTTPRelease(e.releases.base(), "orvanel/1.9.0", "", [&] { return now; });
  auto ask = [&](std::string m) {
    set(std::move(m));
    // Sixteen minutes on, so that the source asks the service again and does not repeat its last
    // answer.
    now += absl::Minutes(16);
    return src->latest(base::Context::Background(), true);
  };
  auto got = ask(signedManifest(e.keys.release, "2.0.1", {}));
  ASSERT_TRUE(got.Found);
  EXPECT_EQ(got.Found->Version, "2.0.1");
  // The placeholder takes the version offered. The date is the day the 2.0.1 manifest was signed,
  // not the day the test runs. Since this is a variable, fmt needs runtime() to accept it as a
  // format.
  std::string frozen =
      "the release service answered {} as the newest release, older than 2.0.1 seen on 2026-03-01; an answer that "
      "goes backwards is not taken";
  // The cases build on one another and must stay in order. Version 2.0.0 is lower and refused;
  // 2.0.1 signed a day earlier counts as older; 2.0.1 signed a minute later is taken. The last,
  // 2.0.2, carries the default time, a minute before the third, and is still taken because the
  // version weighs more than the time.
  struct Case {
    std::string manifest, version, error;
  } cases[] = {
      {signedManifest(e.keys.release, "2.0.0", {}), "2.0.1", fmt::format(fmt::runtime(frozen), "2.0.0")},
      {signedManifest(e.keys.release, "2.0.1", {}, absl::FromUnixSeconds(1772357400 - 86400)), "2.0.1",
       fmt::format(fmt::runtime(frozen), "2.0.1")},
      {signedManifest(e.keys.release, "2.0.1", {}, absl::FromUnixSeconds(1772357400 + 60)), "2.0.1", ""},
      {signedManifest(e.keys.release, "2.0.2", {}), "2.0.2", ""},
  };
  for (const auto& c : cases) {
    got = ask(c.manifest);
    // A refused answer still gives a release, the one held before, with the error beside it.
    ASSERT_TRUE(got.Found);
    EXPECT_EQ(got.Found->Version, c.version);
    EXPECT_EQ(got.Error, c.error);
  }
}

TEST(VulnAPI, TheMessageOfARun) {
  Deps d;
  d.Host = "h1";
  std::vector<Finding> found;
  for (int i = 0; i < 12; ++i) {
    Finding f{.Key = "k" + std::to_string(i), .Advisory = "CVE-" + std::to_string(i), .Severity = "low"};
    f.Component.Name = "curl";
    f.Component.Version = "1.0";
    found.push_back(f);
  }
  // Sits among low findings to show that an unknown severity does not become the severity of the
  // message.
  found[3].Severity = "unknown";
  found[11].Severity = "high";
  found[11].Fixed = "1.1";
  auto m = vulnMessage(d, vuln::Run{.ID = "r1", .At = absl::FromUnixSeconds(1700000000)}, found);
  EXPECT_EQ(m.Title, "12 new platform vulnerabilities on h1");
  // The highest severity of the run, here from the last finding alone, so the whole list must be
  // looked at.
  EXPECT_EQ(m.Severity, "high");
  // Nine line breaks make ten lines for twelve findings: the text is cut short, while Rows and
  // Count below still cover all twelve.
  EXPECT_EQ(std::count(m.Text.begin(), m.Text.end(), '\n'), 9);
  EXPECT_TRUE(m.Text.starts_with("CVE-0 (low) in curl 1.0, fixed in no release yet")) << m.Text;
  EXPECT_EQ(m.Rows.size(), 12u);
  EXPECT_EQ(m.Count, 12);
  EXPECT_EQ(m.Page, "");
  d.PublicURL = [] { return std::string("https://siem.example/"); };
  // Leaves only the first finding, which is low: the title turns singular and the severity drops
  // with it.
  found.resize(1);
  m = vulnMessage(d, vuln::Run{.ID = "r1"}, found);
  EXPECT_EQ(m.Title, "1 new platform vulnerability on h1");
  EXPECT_EQ(m.Severity, "low");
  EXPECT_EQ(m.Page, "https://siem.example/#vulns");

  auto row = vulnRow(found[0]);
  // No score and not in the catalog: the columns are left out, not filled with 0 or "no".
  EXPECT_EQ(row.count("cvss"), 0u);
  EXPECT_EQ(row.count("kev"), 0u);
  found[0].KEV = true;
  found[0].Score = 7.5;
  row = vulnRow(found[0]);
  EXPECT_EQ(row["kev"].AsString(), "yes");
  EXPECT_EQ(row["cvss"].AsDouble(), 7.5);
}

// The engine's own callbacks over a real store, inbox and audit log.
struct Callbacks {
  Callbacks() {
    auto files = state::OpenFiles(tmp.path());
    // EXPECT and not ASSERT, because ASSERT returns from the function and a constructor cannot use
    // it.
    EXPECT_TRUE(files);
    st = std::move(*files);
    d.Manager = std::make_shared<vuln::Manager>();
    d.Manager->State = st;
    d.Inbox = inbox::Store::Open(*st);
    // Writes under the same folder as the store; events() reads the file from there.
    d.Audit = std::make_shared<server::Auditor>(std::shared_ptr<auth::Audit>(auth::NewAudit(tmp.path())), nullptr);
    d.Host = "h1";
  }
  std::vector<json::Value> events() {
    std::ifstream in(tmp.path() + "/audit/audit.jsonl");
    std::vector<json::Value> out;
    for (std::string line; std::getline(in, line);) {
      // A line that is not valid JSON is skipped, so a test that counts events should state the
      // exact number it expects.
      if (auto v = json::Parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  // Declared first and so removed last, after the store and the audit log that write into it.
  testutil::TempDir tmp{"vulnapi-callbacks"};
  std::shared_ptr<state::Store> st;
  Deps d;
};

TEST(VulnAPI, WhatAlertsAndHowItFiles) {
  Callbacks c;
  ASSERT_TRUE(c.d.Manager->SetSettings("alice", vuln::Settings{.Inbox = true, .AlertMin = "high"}));
  auto finding = [](std::string id, std::string severity, bool kev) {
    Finding f{.Key = id + "|Debian:12/curl", .Advisory = id, .Severity = severity, .KEV = kev};
    f.Component.Name = "curl";
    f.Component.Version = "1.0";
    return f;
  };
  // At "high", A-1 (unknown) and A-3 (low) stay out, A-4 (critical) is filed, and A-2 is filed
  // despite its unknown severity because it is in the catalog.
  vulnFound(c.d, base::Context::Background(), vuln::Run{.ID = "r1", .At = absl::Now()},
            {finding("A-1", "unknown", false), finding("A-2", "unknown", true), finding("A-3", "low", false),
             finding("A-4", "critical", false)});
  auto items = c.d.Inbox->Items();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  std::map<std::string, std::string> severities;
  // A message starts with the advisory, so its first three characters tell the items apart
  // whatever their order. Ids in this test must be three characters long for that.
  for (const auto& it : *items) severities[it.Message.substr(0, 3)] = it.Severity;
  // An inbox item needs a real severity, so an unknown one that alerts is filed as medium.
  EXPECT_EQ(severities["A-2"], "medium");
  EXPECT_EQ(severities["A-4"], "critical");
  // No public address: no link.
  EXPECT_EQ((*items)[0].Link, "");

  // "none": only the catalog's findings alert.
  ASSERT_TRUE(c.d.Manager->SetSettings("alice", vuln::Settings{.Inbox = true, .AlertMin = "none"}));
  vulnFound(c.d, base::Context::Background(), vuln::Run{.ID = "r2", .At = absl::Now()},
            {finding("B-1", "critical", false), finding("B-2", "low", true)});
  // Two from the first run and B-2 from this one. B-1 is critical and stays out all the same.
  EXPECT_EQ(c.d.Inbox->Items()->size(), 3u);
}

// Counts the writes of each document, over the real store.
class CountingWrites : public state::Store {
 public:
  // Passes each call on to the inner store and shares its data, so a test can also write to the
  // inner one directly without being counted.
  explicit CountingWrites(std::shared_ptr<state::Store> inner) : inner_(std::move(inner)) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return inner_->List(p); }
  base::Result<state::Document> Read(std::string_view n) override { return inner_->Read(n); }
  base::Status Remove(std::string_view n) override { return inner_->Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return inner_->Stat(n); }
  base::Result<std::string> Write(std::string_view n, std::string_view d, std::string_view e) override {
    {
      std::lock_guard lock(mu);
      // Counts the attempt before its outcome is known. The lock ends with this block, so it is
      // not held during the real write.
      ++writes[std::string(n)];
    }
    return inner_->Write(n, d, e);
  }
  int Writes(std::string_view n) {
    std::lock_guard lock(mu);
    auto it = writes.find(std::string(n));
    // A document that was not written gives 0, and asking for it adds no entry to the map.
    return it == writes.end() ? 0 : it->second;
  }

 private:
  std::mutex mu;
  std::map<std::string, int> writes;  // guarded by mu
  std::shared_ptr<state::Store> inner_;
};

// Each filed item is noted on its finding, all in one write of the report
// and one of the timeline: a write per item rewrote the whole report each
// time, so a thousand new findings took over a minute to file.
TEST(VulnAPI, ManyFilingsAreNotedInOneWrite) {
  Callbacks c;
  auto counting = std::make_shared<CountingWrites>(c.st);
  // Only the manager goes through the counter. The inbox was opened on the plain store, so its own
  // writes do not count here.
  c.d.Manager->State = counting;
  ASSERT_TRUE(c.d.Manager->SetSettings("alice", vuln::Settings{.Inbox = true, .AlertMin = "high"}));
  Report rep;
  for (int i = 0; i < 200; ++i) {
    Finding f{.Key = fmt::format("A-{}|Debian:12/curl", i), .Advisory = fmt::format("A-{}", i), .Severity = "high"};
    f.Component.Name = "curl";
    f.Component.Version = "1.0";
    rep.Findings.push_back(std::move(f));
  }
  // Written past the counter, so the single write expected below is the one that notes the items.
  // The findings must be in the stored report for an item to be noted on them.
  ASSERT_TRUE(state::Put(*c.st, kReportDocument, rep));
  vulnFound(c.d, base::Context::Background(), vuln::Run{.ID = "r1", .At = absl::Now()}, rep.Findings);
  EXPECT_EQ(c.d.Inbox->Items()->size(), 200u);
  auto stored = c.d.Manager->Report();
  ASSERT_TRUE(stored);
  std::set<int64_t> items;
  for (const auto& f : stored->Findings) items.insert(f.Inbox);
  // 200 different numbers, none of them 0: every finding has an item of its own.
  EXPECT_EQ(items.size(), 200u);
  EXPECT_FALSE(items.contains(0));
  EXPECT_EQ(counting->Writes(kReportDocument), 1);
  EXPECT_EQ(counting->Writes(kLogDocument), 1);
  auto log = c.d.Manager->Log();
  ASSERT_TRUE(log);
  EXPECT_EQ(std::count_if(log->begin(), log->end(), [](const LogEntry& l) { return l.Action == "inbox"; }), 200);
  // Filed again: the same items recur, nothing new to note, nothing written.
  vulnFound(c.d, base::Context::Background(), vuln::Run{.ID = "r2", .At = absl::Now()}, rep.Findings);
  // The findings passed in still carry no item number, so the repeat is recognised from what is
  // stored and not from the arguments.
  EXPECT_EQ(counting->Writes(kReportDocument), 1);
  EXPECT_EQ(c.d.Inbox->Items()->size(), 200u);
}

TEST(VulnAPI, ScheduledEndsAndExpiriesAreAuditedAsTheEngine) {
  Callbacks c;
  // A failed run on the schedule has no user behind it, so this callback must write the event
  // itself, with ok false.
  vulnDone(c.d, base::Status(base::Fail("the OSV API is down")), vuln::Run{.ID = "r1", .Via = "schedule"});
  // Adds no event here, so three remain in all. A manual check is audited under the user who asked
  // for it.
  vulnDone(c.d, base::kOk, vuln::Run{.ID = "r2", .Via = "manual"});
  vulnExpired(c.d, {Decision{.Key = "k1", .Kind = "accept", .Advisory = "A-1", .Owner = "ops"},
                    Decision{.Key = "k2", .Kind = "mitigate", .Advisory = "A-2", .Owner = "ops"}});
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(Str(ev[0], "event"), "vuln.check");
  EXPECT_EQ(Str(ev[0], "target"), "r1");
  EXPECT_EQ(Str(ev[0], "actor"), "orvanel");
  EXPECT_EQ(Str(ev[0], "via"), "schedule");
  EXPECT_FALSE(ev[0].Find("ok")->AsBool());
  // The two kinds end differently: an acceptance expires, while a mitigation is due for another
  // look.
  EXPECT_EQ(Str(ev[1], "event"), "vuln.accept.expired");
  EXPECT_EQ(Str(*ev[1].Find("details"), "owner"), "ops");
  EXPECT_EQ(Str(ev[2], "event"), "vuln.mitigate.recheck");
}

TEST(VulnAPI, TheDateReader) {
  // A date stands for the last second of its day in UTC, so a decision holds through the day it
  // names. Blank input is a success with the zero time, meaning no date. Refused are an impossible
  // day, missing leading zeros and a time after the date.
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // RFC 3339; empty: no date
  } cases[] = {{"2026-03-01", true, "2026-03-01T23:59:59Z"}, {"  2026-03-01 ", true, "2026-03-01T23:59:59Z"},
               {"   ", true, ""},          {"", true, ""},
               {"31.12.2025", false, ""},  {"2026-02-30", false, ""},
               {"2026-3-1", false, ""},    {"2026-03-01T00:00:00Z", false, ""}};
  for (const auto& c : cases) {
    auto t = endOfDay(c.in);
    // ASSERT, because the lines below take t as either an error or a value according to this
    // result.
    ASSERT_EQ(bool(t), c.ok) << c.in;
    if (!t) {
      EXPECT_EQ(t.error().message(), base::Quote(c.in) + " is not a date (YYYY-MM-DD)");
      continue;
    }
    // The zero time is written as "" to match the table, which keeps "no date" apart from a
    // refusal.
    EXPECT_EQ(base::IsZeroTime(*t) ? "" : base::FormatRFC3339(*t), c.want) << c.in;
  }
}

}  // namespace
}  // namespace orvanel::vuln::api
