#include "internal/vuln/manager.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/manager_testing.h"
#include "internal/vuln/decide.h"
#include "internal/vuln/epss_file.h"
#include "internal/vuln/fetch.h"
#include "internal/vuln/match.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {
namespace {

using testing::Clock;
using testing::eventually;
using testing::OSVStandin;
using testing::Peer;
using testing::Req;

using StoreFactory = std::function<std::shared_ptr<state::Store>()>;

// A finding's key is the advisory id, a bar, then ecosystem and source package. The name is
// openssl although the installed component is the package libssl3, so a lookup by binary package
// name would find nothing.
constexpr std::string_view kSSLKey = "DEBIAN-CVE-2024-13176|Debian:12/openssl";
constexpr std::string_view kCurlKey = "DEBIAN-CVE-2024-2398|Debian:12/curl";

// A manager over the store, the dpkg root and the clock.
std::unique_ptr<Manager> makeManager(std::shared_ptr<state::Store> store, const std::string& root, Clock* clock,
                                     std::chrono::milliseconds tick = kTick) {
  auto m = std::make_unique<Manager>(tick);
  m->State = std::move(store);
  // The root is captured by value and read again at each call, so a test changes what the next
  // check sees just by rewriting the dpkg files with writeRoot.
  m->Components = [root](const base::Context&) { return testing::dpkgInventory(root); };
  // The manager holds a reference to the clock, not a copy: advance() in a test moves the
  // manager's time too. The clock must therefore outlive the manager, which is why the tests
  // declare it first.
  m->Now = std::ref(*clock);
  m->Agent = "orvanel/test";
  return m;
}

// Renders four fields of each finding in the report's own order, so a single string comparison
// checks the contents and the sorting together.
std::string findingsJSON(const Report& rep) {
  json::Value out = json::Value::NewArray();
  for (const auto& f : rep.Findings) {
    json::Value v = json::Value::NewObject();
    v.Set("advisory", f.Advisory);
    v.Set("fixed", f.Fixed);
    v.Set("severity", f.Severity);
    v.Set("kev", f.KEV);
    out.Push(v);
  }
  return json::Encode(out);
}

// Returns a pointer into the given report, or null when no finding has the key. The pointer dies
// with that report, so callers look the finding up again after they assign a new one.
const Finding* findingOf(const Report& rep, std::string_view key) {
  for (const auto& f : rep.Findings) {
    if (f.Key == key) return &f;
  }
  return nullptr;
}

// Follows the openssl finding through five checks while curl stays vulnerable as a control: found
// on day 0, fixed on day 1, returned on day 31, fixed again at that same moment, and dropped by a
// check 181 days later. The inbox number, the cache and the log are checked along the way, so
// steps cannot be reordered without changing later expectations.
void liveCheckAndLifecycle(const StoreFactory& open) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  // The second CVE in the catalog concerns nothing installed here. The expected report has just
  // two findings, so a catalog entry alone must not create one.
  Peer kev = testing::kevPeer({"CVE-2024-2398", "CVE-2021-44228"});
  Peer epss = testing::epssPeer({{"CVE-2024-13176", "0.00123"}});
  Clock clock;
  auto m = makeManager(open(), root, &clock);
  std::vector<Finding> found;
  // The vector is read right after Check returns, with no lock, so this relies on Check having
  // finished its call of Found by then. Imports differ: they tell of their findings from another
  // task.
  m->Found = [&](const base::Context&, const vuln::Run&, const std::vector<Finding>& f) { found = f; };
  // What the progress says while each request is answered.
  std::mutex mu;
  std::vector<std::string> phases;
  auto seen = [&](const Req& r) {
    auto p = m->Progress();
    std::lock_guard lock(mu);
    // Fetches run four at a time, so the count done is not fixed here.
    std::string line = p ? fmt::format("{} of {}", p->Phase, p->Total) : "none";
    if (p && (p->Done < 0 || p->Done > p->Total)) line += fmt::format(" (done {})", p->Done);
    (void)r;
    // Adjacent repeats collapse into one: two concurrent fetches both give "fetching of 2" and
    // leave a single entry. Going back to an earlier phase would still show up as an extra one.
    if (phases.empty() || phases.back() != line) phases.push_back(line);
  };
  osv.onRequest(seen);
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  s.KEV = true;
  s.KEVURL = kev.base() + "/kev.json";
  s.EPSS = true;
  s.EPSSURL = epss.base() + "/epss";
  ASSERT_TRUE(m->SetSettings("alice", s));

  Outcome first = m->Check(base::Context::Background(), "manual", "alice");
  ASSERT_TRUE(first.err) << first.err.error().message();
  auto rep = m->Report();
  ASSERT_TRUE(rep);
  // The order counts as well: curl, rated high and listed in the catalog, comes before openssl,
  // rated medium.
  EXPECT_EQ(findingsJSON(*rep),
            R"([{"advisory":"DEBIAN-CVE-2024-2398","fixed":"7.88.1-10+deb12u6","severity":"high","kev":true},)"
            R"({"advisory":"DEBIAN-CVE-2024-13176","fixed":"3.0.16-1~deb12u1","severity":"medium","kev":false}])");
  const Finding* ssl = findingOf(*rep, kSSLKey);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(ssl->Matched, "osv");
  EXPECT_EQ(ssl->ScoreSource, "CVSS 3.1");
  EXPECT_EQ(ssl->Score, 5.9);
  EXPECT_EQ(ssl->CVE, "CVE-2024-13176");
  EXPECT_EQ(ssl->Component.Package, "libssl3");
  EXPECT_EQ(ssl->EPSS, 0.00123);
  // Scores fetched live leave the day empty here. In the Uploads test the same field is filled
  // from the score_date of the uploaded file.
  EXPECT_EQ(ssl->EPSSDate, "");
  EXPECT_EQ(ssl->Reach, "unknown");  // Debian's records name no symbols
  EXPECT_EQ(ssl->FirstSeen.t, clock());
  EXPECT_EQ(rep->Source, "osv");
  EXPECT_EQ(found.size(), 2u);

  EXPECT_TRUE(first.run.OK);
  EXPECT_EQ(first.run.Via, "manual");
  EXPECT_EQ(first.run.By, "alice");
  EXPECT_EQ(first.run.Source, osv.base());
  EXPECT_EQ(first.run.Components, 2);
  EXPECT_EQ(first.run.Checked, 2);
  EXPECT_EQ(first.run.Advisories, 4);  // two hits and the CVE behind each
  EXPECT_EQ(first.run.Counts, (std::map<std::string, int64_t>{{"high", 1}, {"medium", 1}}));
  EXPECT_EQ(first.run.New.size(), 2u);
  EXPECT_TRUE(first.run.Warnings.empty()) << first.run.Warnings[0];
  auto p = m->Progress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->State, "done");
  EXPECT_EQ(p->Phase, "done");
  EXPECT_EQ(p->Run, first.run.ID);
  EXPECT_EQ(phases, (std::vector<std::string>{"querying of 2", "fetching of 2", "ratings of 2"}))
      << fmt::format("{}", fmt::join(phases, "\n"));
  // The ratings' records are cached with the hits, so a second check asks
  // only the batch.
  Advisories cache;
  ASSERT_TRUE(state::Get(*m->State, kAdvisoriesDocument, &cache));
  EXPECT_EQ(cache.size(), 4u);

  // openssl raised past the fix: "fixed".
  testing::writeRoot(root, "3.0.16-1~deb12u1", "7.88.1-10+deb12u5");
  clock.advance(absl::Hours(24));
  size_t asked = osv.requests().size();
  Outcome second = m->Check(base::Context::Background(), "schedule", "");
  ASSERT_TRUE(second.err) << second.err.error().message();
  EXPECT_EQ(osv.requests().size(), asked + 1);
  EXPECT_EQ(second.run.Resolved, std::vector<std::string>{std::string(kSSLKey)});
  EXPECT_TRUE(second.run.New.empty());
  rep = m->Report();
  ssl = findingOf(*rep, kSSLKey);
  // A fixed finding stays in the report and is marked by ResolvedAt. That retained entry is what
  // lets it come back later with its first-seen time and inbox number.
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(ssl->ResolvedAt.t, clock());
  // The inbox number the alerts would have written.
  ASSERT_TRUE(state::UpdateJSON<Report>(*m->State, kReportDocument, [](Report& r) {
    for (auto& f : r.Findings) {
      if (f.Key == kSSLKey) f.Inbox = 42;
    }
    return base::kOk;
  }));

  // Lowered again within 180 days: "returned", first seen and inbox kept.
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  clock.advance(absl::Hours(24 * 30));
  // Emptied so that the size checked below can only come from the third check. It must tell of the
  // returned finding alone; curl has been open all along and is not new.
  found.clear();
  Outcome third = m->Check(base::Context::Background(), "schedule", "");
  ASSERT_TRUE(third.err);
  EXPECT_EQ(third.run.New, std::vector<std::string>{std::string(kSSLKey)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Key, kSSLKey);
  rep = m->Report();
  ssl = findingOf(*rep, kSSLKey);
  ASSERT_NE(ssl, nullptr);
  EXPECT_TRUE(ssl->ResolvedAt.IsZero());
  // The clock's value at the first check, written out because the clock has since moved on by 1 +
  // 30 days. LastSeen, by contrast, follows the current time.
  EXPECT_EQ(ssl->FirstSeen.t, absl::FromUnixSeconds(1767225600));
  EXPECT_EQ(ssl->LastSeen.t, clock());
  EXPECT_EQ(ssl->Inbox, 42);

  // Fixed again and left for 181 days: it leaves the report.
  testing::writeRoot(root, "3.0.16-1~deb12u1", "7.88.1-10+deb12u5");
  // The clock has not moved since the third check, so ResolvedAt is set to that same moment. The
  // advance that follows then puts the next check exactly 181 days after the fix.
  ASSERT_TRUE(m->Check(base::Context::Background(), "schedule", "").err);
  clock.advance(absl::Hours(24 * 181));
  ASSERT_TRUE(m->Check(base::Context::Background(), "schedule", "").err);
  rep = m->Report();
  EXPECT_EQ(findingOf(*rep, kSSLKey), nullptr);
  // Age alone removes nothing: curl was first seen even longer ago but is still found, so it
  // stays.
  EXPECT_NE(findingOf(*rep, kCurlKey), nullptr);

  auto log = m->Log();
  ASSERT_TRUE(log);
  std::vector<std::string> actions;
  // The log lists its newest entry first, so it is walked backwards to get the order of events.
  // Four entries are expected for this key, which means that dropping the finding after 181 days
  // writes none.
  for (auto it = log->rbegin(); it != log->rend(); ++it) {
    if (it->Key == kSSLKey) actions.push_back(it->Action + ": " + it->Text);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"found: openssl 3.0.15-1~deb12u1", "fixed: no longer found",
                                               "returned: found again at 3.0.15-1~deb12u1", "fixed: no longer found"}));
  auto history = m->History();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 5u);
  // History is newest first as well, so the first check is at the back.
  EXPECT_EQ(history->back().ID, first.run.ID);
}

TEST(ManagerTest, LiveCheckAndTheFindingsLifecycle) {
  // The store's directory is made out here rather than in the shared body, so it outlives the
  // manager and the store opened in it.
  testutil::TempDir dir("vuln-store");
  liveCheckAndLifecycle([&] { return testing::openStore(dir / "state"); });
}

// What a host without outside access gets from `vulns fetch` on a connected
// machine, read as the upload and `vulns import` read it (only the records
// about this platform kept), rates each finding as a live check does.
TEST(ManagerTest, AnOfflineImportOfAFetchResultRatesAsALiveCheck) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  Clock clock;
  const auto ctx = base::Context::Background();
  auto live = makeManager(testing::openStore(dir / "live"), root, &clock);
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  ASSERT_TRUE(live->SetSettings("alice", s));
  ASSERT_TRUE(live->Check(ctx, "manual", "alice").err);

  // The fetch gets just ecosystem, name and version for each component, which is all that has to
  // be carried from the cut-off host to the connected machine.
  std::vector<PackageVersion> asked;
  for (const auto& c : testing::dpkgInventory(root).components) asked.push_back({c.Ecosystem, c.Name, c.Version});
  const std::string result = dir / "result.json";
  auto said = fetchAdvisories(ctx, asked, Client{.Base = osv.base()}, result, clock());
  ASSERT_TRUE(said) << said.error().message();
  auto offline = makeManager(testing::openStore(dir / "offline"), root, &clock);
  const std::string bytes = *fsutil::ReadFile(result);
  fsutil::stream::MemoryReaderAt r(bytes);
  auto parsed = ParseFile("result.json", r, static_cast<int64_t>(bytes.size()),
                          Keep(offline->ComponentsNow(ctx).components));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Records, 4);
  EXPECT_EQ(parsed->Advisories.size(), 4u) << "the two about the platform and the CVE each is rated from";
  Outcome imported = offline->Import(ctx, "result.json", "upload", "alice", *parsed);
  ASSERT_TRUE(imported.err) << imported.err.error().message();

  // Compares what a rating consists of and leaves out how the match was made. Matched would differ
  // by route: the tests here see "osv" after a live check and "local" after an upload of records.
  auto ratings = [](const Report& rep) {
    std::vector<std::string> out;
    for (const auto& f : rep.Findings) {
      out.push_back(fmt::format("{} {} {} {} {}", f.Key, f.Severity, f.Score, f.Vector, f.ScoreSource));
    }
    return out;
  };
  const auto want = ratings(*live->Report());
  // The live result is pinned to literal values first. Comparing the two reports only with each
  // other would also pass if both were empty or wrong in the same way.
  EXPECT_EQ(want, (std::vector<std::string>{
                      std::string(kCurlKey) + " high 7.5 CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:H CVSS 3.1",
                      std::string(kSSLKey) + " medium 5.9 CVSS:3.1/AV:N/AC:H/PR:N/UI:N/S:U/C:H/I:N/A:N CVSS 3.1"}));
  EXPECT_EQ(ratings(*offline->Report()), want);
  EXPECT_EQ(imported.run.Counts, (std::map<std::string, int64_t>{{"high", 1}, {"medium", 1}}));
}

// An import answers once its findings are stored; telling people of them
// runs in a task of its own, which may take its time.
TEST(ManagerTest, AnImportAnswersBeforeItsFindingsAreTold) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  Clock clock;
  auto m = makeManager(testing::openStore(dir / "state"), root, &clock);
  // A gate for the Found callback: until the promise is fulfilled, the telling stays blocked and
  // the test can look at the state in between.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<size_t> told{0};
  m->Found = [&](const base::Context&, const vuln::Run& run, const std::vector<Finding>& f) {
    // The wait is bounded, so an import that did wait for the telling would not hang the test. It
    // would return after the timeout with told already at 2, and the check for 0 would fail with
    // its message.
    go.wait_for(testutil::kWait);
    EXPECT_EQ(run.Via, "upload");
    told = f.size();
  };
  const std::string list = "[" + testing::kOpenSSLRecord + "," + testing::kCurlRecord + "]";
  Outcome out = m->Import(base::Context::Background(), "osv.json", "upload", "alice",
                          testing::parseUpload("osv.json", list));
  ASSERT_TRUE(out.err) << out.err.error().message();
  EXPECT_EQ(told, 0u) << "the import waited for its findings to be told";
  // The report is complete while the callback is still held, so storing the findings does not
  // depend on telling them.
  EXPECT_EQ(m->Report()->Findings.size(), 2u);
  // The gate opens before waitTold is called. In the other order waitTold would sit until the
  // callback's own timeout ran out.
  release.set_value();
  m->waitTold();
  EXPECT_EQ(told, 2u);
}

// A second import answers while the first one's findings are still being
// told: the telling is queued, and each import's findings are told in turn.
TEST(ManagerTest, ASecondImportDoesNotWaitForTheFirstOnesTelling) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  Clock clock;
  auto m = makeManager(testing::openStore(dir / "state"), root, &clock);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::mutex mu;
  std::vector<size_t> told;
  m->Found = [&](const base::Context&, const vuln::Run&, const std::vector<Finding>& f) {
    go.wait_for(testutil::kWait);
    std::lock_guard lock(mu);
    told.push_back(f.size());
  };
  Outcome first = m->Import(base::Context::Background(), "one.json", "upload", "alice",
                            testing::parseUpload("one.json", "[" + testing::kOpenSSLRecord + "]"));
  ASSERT_TRUE(first.err) << first.err.error().message();
  const std::string both = "[" + testing::kOpenSSLRecord + "," + testing::kCurlRecord + "]";
  Outcome second = m->Import(base::Context::Background(), "two.json", "upload", "alice",
                             testing::parseUpload("two.json", both));
  ASSERT_TRUE(second.err) << second.err.error().message();
  {
    // The lock is confined to this block. The callback takes the same mutex, so still holding it
    // at waitTold would leave both sides waiting for each other.
    std::lock_guard lock(mu);
    EXPECT_TRUE(told.empty()) << "the second import waited for the first one's findings to be told";
  }
  EXPECT_EQ(m->Report()->Findings.size(), 2u);
  release.set_value();
  m->waitTold();
  std::lock_guard lock(mu);
  // The second upload holds both records, but openssl was already found by the first, so just curl
  // is new: one finding told for each import, not one and then two.
  EXPECT_EQ(told, (std::vector<size_t>{1, 1}));
}

// Covers three failures at different depths: refused before anything is asked, no answer to the
// batch query, and an advisory fetch that fails after the query succeeded. Each gives its own
// message, and the first two are also checked in the history and against the report.
TEST(ManagerTest, FailedRuns) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  Clock clock;
  auto m = makeManager(testing::openStore(dir / "state"), root, &clock);
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  s.Offline = true;
  ASSERT_TRUE(m->SetSettings("alice", s));
  Outcome off = m->Check(base::Context::Background(), "manual", "alice");
  ASSERT_FALSE(off.err);
  EXPECT_EQ(off.err.error().message(),
            "the host is set to offline: nothing is asked of OSV; upload an advisory file instead");
  // Even a check that is refused at once goes through the progress and the history, with the same
  // text that the caller gets.
  EXPECT_EQ(m->Progress()->State, "failed");
  EXPECT_EQ(m->Progress()->Error, off.err.error().message());

  s.Offline = false;
  ASSERT_TRUE(m->SetSettings("alice", s));
  osv.fail(500);
  Outcome down = m->Check(base::Context::Background(), "manual", "alice");
  ASSERT_FALSE(down.err);
  EXPECT_TRUE(down.err.error().message().starts_with("OSV did not answer, so the platform is not checked: "))
      << down.err.error().message();
  // A failed run leaves the phase at the step it had reached, here the batch query, while State
  // says that it failed.
  EXPECT_EQ(m->Progress()->Phase, "querying");
  auto h = m->History();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  // Newest first, so index 1 is the offline run. It stopped before the components were counted and
  // records 0; the later run had read both before OSV failed and records 2.
  EXPECT_FALSE((*h)[1].OK);
  EXPECT_EQ((*h)[1].Components, 0);
  EXPECT_EQ((*h)[0].Components, 2);
  EXPECT_EQ((*h)[0].Error, down.err.error().message());
  // A failed run never changes the report.
  EXPECT_TRUE(m->Report()->CheckedAt.IsZero());

  // A fetch that fails.
  osv.fail(200);
  osv.put(R"({"id":"DEBIAN-CVE-2099-1","modified":"2099-01-01T00:00:00Z",)"
          R"("affected":[{"package":{"name":"curl","ecosystem":"Debian:12"},"versions":["7.88.1-10+deb12u5"]}]})");
  // The stand-in names it, but answers its fetch with a failure.
  osv.onRequest([&](const Req& r) {
    // The status flips when this advisory is requested, not before, so the batch query still
    // succeeds and names it. Setting 502 up front would repeat the previous failure instead of
    // reaching the fetch.
    if (r.target == "/v1/vulns/DEBIAN-CVE-2099-1") osv.fail(502);
  });
  Outcome partial = m->Check(base::Context::Background(), "manual", "alice");
  // One advisory that cannot be fetched fails the whole run, rather than giving a report that
  // silently lacks it.
  ASSERT_FALSE(partial.err);
  EXPECT_TRUE(partial.err.error().message().starts_with("OSV did not give every advisory: "))
      << partial.err.error().message();
}

// A damaged cache costs requests, not the check: the run succeeds, logs why it fetched everything,
// and writes a readable cache in its place.
TEST(ManagerTest, AnUnreadableCacheIsFetchedAgain) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  Clock clock;
  auto m = makeManager(testing::openStore(dir / "state"), root, &clock);
  auto sink = std::make_shared<logx::MemorySink>();
  m->Logger = std::make_shared<logx::Logger>(sink, false, logx::Level::kInfo);
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  ASSERT_TRUE(m->SetSettings("alice", s));
  // The closing brace is missing, so the document fails to parse as a whole and no entry of it can
  // be reused.
  ASSERT_TRUE(m->State->Write(kAdvisoriesDocument, "{\"DEBIAN-CVE-2024-13176\": 7", "*"));
  Outcome out = m->Check(base::Context::Background(), "manual", "alice");
  ASSERT_TRUE(out.err) << out.err.error().message();
  EXPECT_EQ(m->Report()->Findings.size(), 2u);
  EXPECT_NE(sink->Text().find("msg=\"vulnerabilities: the advisory cache does not read; fetching every advisory\" "
                              "err=\"vulns/advisories.json is not valid JSON"),
            std::string::npos)
      << sink->Text();
  Advisories cache;
  // Reading the document again shows that the check has replaced the damaged text. The four
  // entries are the two advisories and the CVE behind each.
  EXPECT_TRUE(state::Get(*m->State, kAdvisoriesDocument, &cache));
  EXPECT_EQ(cache.size(), 4u);
}

TEST(ManagerTest, RatingsAreFetchedForAtMost200) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.16-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  // Doubled braces are fmt's escape for a literal brace, and {0} is used twice so that advisory N
  // points to CVE N upstream. The records carry no severity, which is what sends the manager to
  // the CVEs for ratings.
  for (int i = 0; i < 250; ++i) {
    osv.put(fmt::format(R"({{"id":"DEBIAN-CVE-2098-{0}","modified":"2025-01-01T00:00:00Z","upstream":["CVE-2098-{0}"],)"
                        R"("affected":[{{"package":{{"name":"curl","ecosystem":"Debian:12"}},)"
                        R"("versions":["7.88.1-10+deb12u5"]}}]}})",
                        i));
  }
  Clock clock;
  auto m = makeManager(testing::openStore(dir / "state"), root, &clock);
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  ASSERT_TRUE(m->SetSettings("alice", s));
  Outcome out = m->Check(base::Context::Background(), "manual", "alice");
  ASSERT_TRUE(out.err) << out.err.error().message();
  int asked = 0;
  // The prefix leaves out the hits themselves, whose ids start with DEBIAN-CVE-, and counts just
  // the requests made for ratings.
  for (const auto& r : osv.requests()) asked += r.target.starts_with("/v1/vulns/CVE-") ? 1 : 0;
  EXPECT_EQ(asked, 200);
  // 251 hits, and the CVE behind every unrated one (the 50 not fetched too).
  EXPECT_EQ(out.run.Advisories, 251 + 251);
  // Reaching the limit gives one warning for the run, not one for each CVE left out, and the check
  // still succeeds with all 251 findings.
  ASSERT_EQ(out.run.Warnings.size(), 1u);
  EXPECT_TRUE(out.run.Warnings[0].starts_with("some ratings were not fetched: ")) << out.run.Warnings[0];
  EXPECT_EQ(m->Report()->Warnings, out.run.Warnings);
  EXPECT_EQ(m->Report()->Findings.size(), 251u);
}

TEST(ManagerTest, ReachOfALiveFinding) {
  // The symbol tables come from a real engine binary. Without them the reach of a finding cannot
  // be worked out, so the test is skipped instead of failing.
  if (testing::engineTables()->empty()) GTEST_SKIP() << "ORVANEL_BINARY is not set";
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  // Debian's records name no symbols; this one does, as the reach needs.
  osv.put(R"({"id":"DEBIAN-CVE-2099-7","modified":"2025-01-01T00:00:00Z","upstream":["CVE-2099-7"],)"
          R"("affected":[{"package":{"name":"openssl","ecosystem":"Debian:12"},"versions":["3.0.15-1~deb12u1"],)"
          R"("ecosystem_specific":{"imports":[{"path":"libssl.so.3","symbols":["SSL_read","SSL_no_such"]}]}}]})");
  Clock clock;
  auto m = makeManager(testing::openStore(dir / "state"), root, &clock);
  m->Funcs = [] { return testing::engineTables(); };
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  ASSERT_TRUE(m->SetSettings("alice", s));
  // Runs a full check at each call, so a change to Calls between calls takes effect. The result is
  // the reach, a space, then the matched symbols joined by commas; with no symbols the trailing
  // space remains, as in "not-called ".
  auto reachOf = [&] {
    Outcome out = m->Check(base::Context::Background(), "manual", "alice");
    EXPECT_TRUE(out.err) << out.err.error().message();
    auto rep = m->Report();
    const Finding* f = findingOf(*rep, "DEBIAN-CVE-2099-7|Debian:12/openssl");
    EXPECT_NE(f, nullptr);
    return f ? f->Reach + " " + fmt::format("{}", fmt::join(f->Symbols, ",")) : "";
  };
  // With just the symbol tables set, the finding can be shown as linked but not as called.
  // SSL_no_such is named by the advisory but absent from the tables, so it is left out of the
  // symbols.
  EXPECT_EQ(reachOf(), "linked libssl.so.3.SSL_read");
  EXPECT_EQ(findingOf(*m->Report(), kSSLKey)->Reach, "unknown");
  // The lambda below hands out this same pointer each time, so assigning to the table later
  // changes what the next check reads without setting Calls again.
  auto graph = std::make_shared<FuncTables>(FuncTables{{"engine", {"libssl.so.3.SSL_read"}}});
  m->Calls = [graph] { return graph; };
  EXPECT_EQ(reachOf(), "called libssl.so.3.SSL_read");
  (*graph)["engine"] = {"libssl.so.3.SSL_write"};
  // The graph now holds a different function of the same library. SSL_read is still linked but no
  // longer reached, so the finding drops from "called" to "not-called" and lists no symbols.
  EXPECT_EQ(reachOf(), "not-called ");
}

// Components is left unset. That is a warning and not an error: the check succeeds with no
// findings and still sets CheckedAt, unlike a failed run, which leaves it zero.
TEST(ManagerTest, NoComponentSource) {
  testutil::TempDir dir("vuln-manager");
  OSVStandin osv;
  Manager m;
  m.State = testing::openStore(dir / "state");
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  ASSERT_TRUE(m.SetSettings("alice", s));
  Outcome out = m.Check(base::Context::Background(), "cli", "cli");
  ASSERT_TRUE(out.err) << out.err.error().message();
  EXPECT_EQ(out.run.Warnings, std::vector<std::string>{"no component source is set"});
  auto rep = m.Report();
  EXPECT_FALSE(rep->CheckedAt.IsZero());
  EXPECT_TRUE(rep->Findings.empty());
  EXPECT_EQ(rep->Warnings, out.run.Warnings);
}

TEST(ManagerTest, OneRunAtATime) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  Clock clock;
  auto m = makeManager(testing::openStore(dir / "state"), root, &clock);
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  ASSERT_TRUE(m->SetSettings("alice", s));
  osv.hold();
  std::atomic<bool> done{false};
  vuln::Run finished;
  // The flag is set last, after the run has been copied. The test reads the copy only once it sees
  // the flag, and that order is what makes reading it from another thread sound.
  ASSERT_TRUE(m->Start("manual", "alice", [&](const base::Status& err, const vuln::Run& r) {
    EXPECT_TRUE(err);
    finished = r;
    done = true;
  }));
  ASSERT_TRUE(eventually([&] { return !osv.requests().empty(); }));
  auto again = m->Start("manual", "bob", nullptr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrCheckRunning));
  EXPECT_EQ(again.error().message(), "a check is running; wait for it to finish");
  Outcome cli = m->Check(base::Context::Background(), "cli", "cli");
  EXPECT_TRUE(base::Is(cli.err.error(), kErrCheckRunning));
  // An import takes the same single slot as a check. The nearly empty Parsed is enough, since the
  // refusal comes before its contents matter.
  auto dup = m->Import(base::Context::Background(), "x.json", "upload", "bob", Parsed{.Kind = "osv"});
  EXPECT_TRUE(base::Is(dup.err.error(), kErrCheckRunning));
  // A refused attempt must not touch the running check's progress: it still names alice, not bob.
  // The single history entry at the end shows that refusals are not recorded as runs either.
  EXPECT_EQ(m->Progress()->By, "alice");
  osv.release();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(finished.OK);
  EXPECT_EQ(m->History()->size(), 1u);
}

TEST(ManagerTest, AStartedCheckEndsWithTheManager) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  Clock clock;
  // A reference to the store is kept here so that a second manager can read the history after the
  // first one is destroyed.
  auto store = testing::openStore(dir / "state");
  auto m = makeManager(store, root, &clock);
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  ASSERT_TRUE(m->SetSettings("alice", s));
  osv.hold();
  std::string said;
  ASSERT_TRUE(m->Start("manual", "alice", [&](const base::Status& err, const vuln::Run&) {
    said = err ? "" : err.error().message();
  }));
  ASSERT_TRUE(eventually([&] { return !osv.requests().empty(); }));
  m.reset();  // waits for the run to be recorded
  osv.release();
  EXPECT_EQ(said, "OSV did not answer, so the platform is not checked: the engine is stopping");
  Manager reader;
  reader.State = store;
  auto h = reader.History();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].Error, said);
}

// No OSV server is involved: everything comes from files, and the order of uploads is the subject.
// Catalog and scores come too early, then records create a report, scores and flags refine it, and
// a smaller record file shrinks it.
TEST(ManagerTest, Uploads) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  Clock clock;
  auto m = makeManager(testing::openStore(dir / "state"), root, &clock);
  const std::string kev = R"({"title":"CISA Catalog","catalogVersion":"2025.06.02","dateReleased":"2025-06-02T00:00:00.000Z",)"
                          R"("vulnerabilities":[{"cveID":"CVE-2024-13176"}]})";
  // The leading comment line carries the day that the findings later show. The second CVE belongs
  // to no advisory here, which is why the run further down reports just 1 scored.
  const std::string scores = "#model_version:v2025.03.14,score_date:2025-06-01T00:00:00+0000\n"
                             "cve,epss,percentile\nCVE-2024-13176,0.97100,0.99900\nCVE-2000-1,0.1,0.2\n";

  // Catalog and scores before any report: refused, the catalog kept.
  Outcome early = m->Import(base::Context::Background(), "kev.json", "upload", "alice",
                            testing::parseUpload("kev.json", kev));
  ASSERT_FALSE(early.err);
  EXPECT_EQ(early.err.error().message(),
            "CISA's catalog is stored, but the platform has not been checked yet; upload OSV records or a result "
            "file first");
  // The error is marked as a validation error, so callers can tell an upload that came too early
  // from a failure of the manager.
  EXPECT_NE(AsValidationError(early.err.error()), nullptr);
  EXPECT_TRUE(m->State->Read(kKEVDocument));
  Outcome early_epss = m->Import(base::Context::Background(), "epss.csv", "upload", "alice",
                                 testing::parseUpload("epss.csv", scores));
  EXPECT_EQ(early_epss.err.error().message(),
            "the EPSS file was read, but the platform has not been checked yet; upload OSV records or a result file "
            "first");
  // Unlike the catalog, early scores are not kept, so the same file has to be uploaded again once
  // a report exists.
  EXPECT_FALSE(m->State->Read(kEPSSDocument));

  // OSV records: matched locally, flagged from the stored catalog.
  std::string list = "[" + testing::kOpenSSLRecord + "," + testing::kOpenSSLCVE + "," + testing::kCurlRecord + "]";
  // openssl comes with the CVE record that it is rated from, while curl comes without one. That is
  // why the report below gives medium for the first and unknown for the second.
  Outcome recs = m->Import(base::Context::Background(), "osv.json", "upload", "alice",
                           testing::parseUpload("osv.json", list));
  ASSERT_TRUE(recs.err) << recs.err.error().message();
  EXPECT_EQ(recs.run.Source, "upload: osv.json");
  EXPECT_EQ(recs.run.Advisories, 3);
  auto rep = m->Report();
  EXPECT_EQ(rep->Source, "upload");
  EXPECT_EQ(findingsJSON(*rep),
            R"([{"advisory":"DEBIAN-CVE-2024-13176","fixed":"3.0.16-1~deb12u1","severity":"medium","kev":true},)"
            R"({"advisory":"DEBIAN-CVE-2024-2398","fixed":"7.88.1-10+deb12u6","severity":"unknown","kev":false}])");
  EXPECT_EQ(findingOf(*rep, kSSLKey)->Matched, "local");

  // Scores uploaded: the findings carry the file's day.
  Outcome sc = m->Import(base::Context::Background(), "epss.csv", "upload", "alice",
                         testing::parseUpload("epss.csv", scores));
  ASSERT_TRUE(sc.err) << sc.err.error().message();
  EXPECT_EQ(sc.run.Source, "upload (EPSS scores of 2025-06-01 from epss.csv: 1 of the advisories' CVEs scored)");
  rep = m->Report();
  const Finding* ssl = findingOf(*rep, kSSLKey);
  EXPECT_EQ(ssl->EPSS, 0.971);
  EXPECT_EQ(ssl->EPSSDate, "2025-06-01");

  // A record upload replaces the cache whole.
  Outcome only = m->Import(base::Context::Background(), "curl.json", "upload", "alice",
                           testing::parseUpload("curl.json", testing::kCurlRecord));
  // The upload is a single record without the surrounding array, which the parser accepts as well.
  ASSERT_TRUE(only.err);
  rep = m->Report();
  // The installed openssl has not changed. With its record gone from the cache there is nothing
  // left to match, so the finding counts as resolved.
  EXPECT_EQ(findingOf(*rep, kSSLKey)->ResolvedAt.t, clock());
  Advisories cache;
  ASSERT_TRUE(state::Get(*m->State, kAdvisoriesDocument, &cache));
  EXPECT_EQ(cache.size(), 1u);

  Outcome flags = m->Import(base::Context::Background(), "kev.json", "upload", "alice",
                            testing::parseUpload("kev.json", kev));
  // The same file that was refused at the start is accepted now, because there is a report to put
  // the flags on.
  ASSERT_TRUE(flags.err);
  EXPECT_EQ(flags.run.Source, "upload (KEV flags from kev.json)");
}

TEST(ManagerTest, StoredScoresServeWithEPSSOff) {
  testutil::TempDir dir("vuln-manager");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  Clock clock;
  auto m = makeManager(testing::openStore(dir / "state"), root, &clock);
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  ASSERT_TRUE(m->SetSettings("alice", s));
  // This check has to come first: scores uploaded before there is a report are refused and not
  // stored.
  ASSERT_TRUE(m->Check(base::Context::Background(), "manual", "alice").err);
  const std::string scores = "#model_version:v2025.03.14,score_date:2025-06-01T00:00:00+0000\n"
                             "cve,epss,percentile\nCVE-2024-13176,0.5,0.6\n";
  ASSERT_TRUE(m->Import(base::Context::Background(), "epss.csv", "upload", "alice",
                        testing::parseUpload("epss.csv", scores))
                  .err);
  // A fresh check rebuilds the findings without asking for scores, so the values checked below can
  // come only from the stored upload.
  ASSERT_TRUE(m->Check(base::Context::Background(), "manual", "alice").err);
  auto rep = m->Report();
  const Finding* ssl = findingOf(*rep, kSSLKey);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(ssl->EPSS, 0.5);
  EXPECT_EQ(ssl->EPSSDate, "2025-06-01");
}

// Runs the manager's loop with a 5 ms tick on a clock that moves only when told to. Runs that
// should happen are awaited through done; runs that should not are ruled out by letting several
// ticks pass and counting the history.
void schedule(const StoreFactory& open) {
  testutil::TempDir dir("vuln-schedule");
  const std::string root = dir / "root";
  testing::writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  Clock clock;
  auto m = makeManager(open(), root, &clock, std::chrono::milliseconds(5));
  std::atomic<int> ticks{0};
  std::atomic<bool> leading{true};
  std::atomic<int> done{0};
  // Declared after the manager, the clock and the counters, so it is stopped and joined before
  // they are destroyed, also when an ASSERT leaves the function early.
  std::jthread loop([&](std::stop_token st) {
    m->Run(base::Context::FromStopToken(st), [&] {
      ++ticks;
      return leading.load();
    }, [&](const base::Status&, const vuln::Run&) { ++done; }, nullptr);
  });
  // Some whole ticks pass after the moment this is called.
  auto quiet = [&] {
    int from = ticks;
    // A failed ASSERT inside a lambda leaves just the lambda, so the test body carries on after a
    // timeout here.
    ASSERT_TRUE(eventually([&] { return ticks >= from + 3; }));
  };
  auto runs = [&] { return m->History()->size(); };

  quiet();
  EXPECT_EQ(runs(), 0u) << "a fresh installation checks nothing";
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  // Saving settings is what makes the first check due; no time has to pass for it.
  ASSERT_TRUE(m->SetSettings("alice", s));
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_EQ(m->History()->front().Via, "schedule");
  EXPECT_TRUE(m->History()->front().OK);

  // One every_hours later, failing; the next every_hours after the failure.
  osv.fail(500);
  // The failure is set up before the clock moves, because the run becomes due at the very next
  // tick.
  clock.advance(absl::Hours(24));
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_FALSE(m->History()->front().OK);
  osv.fail(200);
  // The interval counts from the failed run, so a failure brings no early retry. At 23:59:59 after
  // it nothing may run; one more second completes the 24 hours and the third run starts.
  clock.advance(absl::Hours(24) - absl::Seconds(1));
  quiet();
  EXPECT_EQ(runs(), 2u);
  clock.advance(absl::Seconds(1));
  ASSERT_TRUE(eventually([&] { return done == 3; }));

  // Offline, and on a node that is not the leader: none.
  s.Offline = true;
  ASSERT_TRUE(m->SetSettings("alice", s));
  // A tick that read the settings before the change ends before time moves.
  quiet();
  // From here on a check is overdue, so the reason being tested is the one thing that holds it
  // back: first offline, then not leading, then an interval of 0.
  clock.advance(absl::Hours(48));
  quiet();
  EXPECT_EQ(runs(), 3u);
  s.Offline = false;
  // Leadership goes before the online settings are saved. The other way round, a tick in between
  // could start the overdue check.
  leading = false;
  ASSERT_TRUE(m->SetSettings("alice", s));
  quiet();
  EXPECT_EQ(runs(), 3u);
  s.EveryHours = 0;
  // Likewise the interval of 0 is stored before leadership returns, so no tick sees a leader with
  // the old interval.
  ASSERT_TRUE(m->SetSettings("alice", s));
  leading = true;
  quiet();
  EXPECT_EQ(runs(), 3u);
  loop.request_stop();
}

TEST(ManagerTest, Schedule) {
  testutil::TempDir dir("vuln-store");
  schedule([&] { return testing::openStore(dir / "state"); });
}

// Two managers over one store, as the engine and the command would be.
void twoWriters(const StoreFactory& open) {
  // Each manager opens its own store over the same data, so no lock within one manager or store
  // object can be what keeps the writes apart.
  Manager a, b;
  a.State = open();
  b.State = open();
  constexpr int kEach = 20;
  // Each step adds one run and one log entry under a unique name, a0 to a19 and b0 to b19. A write
  // based on a stale copy of the shared document would drop the other side's entry and leave fewer
  // than 40 names.
  auto writes = [](Manager& m, const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      m.addRun(vuln::Run{.ID = fmt::format("{}{}", who, i)});
      m.log({LogEntry{.Key = fmt::format("{}{}", who, i), .Action = "found"}});
    }
  };
  {
    // Both threads are joined at the end of this block, so all writes are done before the reading
    // starts.
    std::jthread ta([&] { writes(a, "a"); });
    std::jthread tb([&] { writes(b, "b"); });
  }
  // Each store may see the other's last writes a poll later.
  std::set<std::string> ids, keys;
  // Reads crosswise, the runs through one manager and the log through the other, so each store
  // must also see what the other wrote. The sets are cleared at each try, so they hold one
  // complete reading and not a sum of several.
  EXPECT_TRUE(eventually([&] {
    auto h = a.History();
    auto l = b.Log();
    if (!h || !l) return false;
    ids.clear();
    keys.clear();
    for (const auto& r : *h) ids.insert(r.ID);
    for (const auto& e : *l) keys.insert(e.Key);
    return ids.size() == 2u * kEach && keys.size() == 2u * kEach;
  }));
  // Repeats the condition so that a failure shows how many names were left, which the wait alone
  // does not tell.
  EXPECT_EQ(ids.size(), 2u * kEach);
  EXPECT_EQ(keys.size(), 2u * kEach);
}

TEST(ManagerTest, TwoWritersLoseNothing) {
  testutil::TempDir dir("vuln-store");
  twoWriters([&] { return testing::openStore(dir / "state"); });
}

// Repeats the shared bodies on stores opened over the fixture's database. Each call of the factory
// opens another store, which gives twoWriters two separate ones on the same database.
class ManagerIT : public testutil::StandInTest {
 protected:
  ManagerIT() : StandInTest("vulnmgr") {}
  StoreFactory factory() {
    // Captures the fixture itself, so the factory may be used only while the test is running.
    return [this] { return testing::openStore("", db_); };
  }
};

TEST_F(ManagerIT, LiveCheckAndTheFindingsLifecycle) { liveCheckAndLifecycle(factory()); }
TEST_F(ManagerIT, Schedule) { schedule(factory()); }
TEST_F(ManagerIT, TwoWritersLoseNothing) { twoWriters(factory()); }

}  // namespace
}  // namespace orvanel::vuln
