/*
 * Drives the health area's host routes through a real engine over temporary roots, where files
 * written by each test stand for the host's state: the backup index, the last check and the audit
 * log. Service calls go to a helper daemon run on a thread, which finds fake systemctl and
 * journalctl scripts first on PATH. Tests that need a working helper start it themselves and are
 * skipped from that point unless run as root. The search filter and the guard's JSON are also
 * called directly, without a request.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/auth/records/audit.h"
#include "internal/backup/backup_index.h"
#include "internal/backup/run/backup_verify.h"
#include "internal/health/api/api.h"
#include "internal/health/api/engine_test.h"
#include "internal/helper/helperd.h"
#include "internal/helper/client/client.h"
#include "internal/hostpaths/paths.h"
#include "internal/logx/logx.h"
#include "internal/routes/host/host.h"
#include "internal/server/reply.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::health::api {
namespace {

using server::testing::MakeRequest;
using server::testing::MemoryWriter;

// A file that does not exist reads as an empty string; the tests rely on this to show that nothing
// was audited or run.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text, bool exec = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // mode changes or anything reads or runs the file. An existing file is replaced.
  std::ofstream(path) << text;
  if (exec) ::chmod(path.c_str(), 0755);
}

using testing::Engine;

// A body that does not parse fails the test without stopping it, and gives an empty value.
json::Value parsed(const MemoryWriter& w) {
  auto v = json::Parse(w.body);
  EXPECT_TRUE(v) << w.body;
  return v ? *v : json::Value();
}

TEST(Backups, AHostThatNeverBackedUp) {
  testutil::TempDir root("backups");
  // Only Root is given here; the Backups provider comes from the engine's fill step, without which
  // the route would not be registered and the request could not answer 200.
  Engine e({.Root = root.path()});
  auto w = e.Do("GET", "/api/backups");
  ASSERT_EQ(w.status, 200);
  auto v = parsed(w);
  EXPECT_FALSE(v.Find("indexed")->AsBool());
  EXPECT_TRUE(v.Find("backups")->is_array());
  EXPECT_EQ(v.Find("backups")->size(), 0u);
  EXPECT_EQ(v.Find("keep")->AsInt64(), 0);
  // Both groups are present as empty objects, so a reader need not check for them.
  EXPECT_EQ(json::Encode(*v.Find("verified")), R"({"host":{},"target":{}})");
  for (const char* absent : {"status", "error", "check", "schedule"}) EXPECT_EQ(v.Find(absent), nullptr) << absent;
}

// One engine answers before and after the index is replaced, so the index has to be read on each
// request. The broken index gives an error but still a 200 with the check of /old; once the index
// names /new, that check is hidden.
TEST(Backups, ABadIndexAndACheckOfAnOlderTarget) {
  testutil::TempDir root("backups");
  hostpaths::Paths paths{root.path()};
  writeFile(backup::BackupIndexFile(root.path()), "{not json");
  writeFile(paths.Data() + "/backup-check.json", R"({"time":"2026-12-18T02:00:00Z","location":"/old","ok":true})");
  Engine e({.Root = root.path()});
  auto v = parsed(e.Do("GET", "/api/backups"));
  EXPECT_FALSE(v.Find("indexed")->AsBool());
  ASSERT_NE(v.Find("error"), nullptr);
  EXPECT_NE(v.Find("error")->AsString(), "");
  EXPECT_NE(v.Find("check"), nullptr) << "an index without a location shows any check";
  ASSERT_NE(v.Find("local"), nullptr);

  // A null backups list in the index must still reach the caller as an array.
  writeFile(backup::BackupIndexFile(root.path()),
            R"({"time":"2026-12-19T02:00:00Z","target":"path","location":"/new","encrypted":true,"backups":null})");
  v = parsed(e.Do("GET", "/api/backups"));
  EXPECT_TRUE(v.Find("indexed")->AsBool());
  EXPECT_EQ(v.Find("location")->AsString(), "/new");
  EXPECT_TRUE(v.Find("backups")->is_array());
  EXPECT_EQ(v.Find("error"), nullptr);
  EXPECT_EQ(v.Find("check"), nullptr) << "the test of /old says nothing of /new";
}

// The last verifications as recorded, the target's only for the index's
// current location.
TEST(Backups, VerificationsOfThisHostAndOfTheCurrentTarget) {
  testutil::TempDir root("backups");
  hostpaths::Paths paths{root.path()};
  writeFile(backup::BackupIndexFile(root.path()),
            R"({"time":"2026-12-19T02:00:00Z","target":"path","location":"/new","encrypted":false,"backups":[]})");
  install::Log discard;
  install::Sys sys(&discard, true);
  // The same moment as 2026-12-19T02:00:00Z, the time expected in the last assertion.
  const base::Time t = absl::FromUnixSeconds(1797645600);
  const std::string a = "orvanel-20261218T020000Z", b = "orvanel-20261219T020000Z";
  // An empty location records a check of this host's own copy, a path one of the target's. Of the
  // four records, the two host ones are both shown, the failed one with its error; of the target
  // ones only /new remains, as that is the index's location.
  ASSERT_TRUE(backup::RecordVerification(root.path(), sys, a, "", base::kOk, t));
  ASSERT_TRUE(backup::RecordVerification(root.path(), sys, b, "", base::Failf("a checksum differs"), t));
  ASSERT_TRUE(backup::RecordVerification(root.path(), sys, a, "/old", base::kOk, t));
  ASSERT_TRUE(backup::RecordVerification(root.path(), sys, b, "/new", base::kOk, t));
  Engine e({.Root = root.path()});
  auto v = parsed(e.Do("GET", "/api/backups"));
  const json::Value* host = v.Find("verified")->Find("host");
  ASSERT_EQ(host->size(), 2u);
  EXPECT_TRUE(host->Find(a)->Find("ok")->AsBool());
  EXPECT_FALSE(host->Find(b)->Find("ok")->AsBool());
  EXPECT_EQ(host->Find(b)->Find("error")->AsString(), "a checksum differs");
  const json::Value* target = v.Find("verified")->Find("target");
  EXPECT_EQ(json::Encode(*target), R"({")" + b + R"(":{"location":"/new","ok":true,"time":"2026-12-19T02:00:00Z"}})");
}

// systemctl and journalctl that log their arguments, first on PATH.
class FakeSystemd {
 public:
  // Each script appends its own base name and arguments as one line to the log, so a restart reads
  // "systemctl restart orvanel-vector.service". The journalctl one also prints a fixed line, which
  // becomes the body of the logs route.
  explicit FakeSystemd(const testutil::TempDir& tmp) : dir_(tmp / "bin"), log_(tmp / "argv.log") {
    std::string head = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + log_ + "\n";
    writeFile(dir_ + "/systemctl", head, true);
    writeFile(dir_ + "/journalctl", head + "echo '2026-12-19T10:00:00+0000 vector[1]: started'\n", true);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":" + old_).c_str(), 1);
  }
  // PATH belongs to the whole process, so it is put back for the tests that follow.
  ~FakeSystemd() { ::setenv("PATH", old_.c_str(), 1); }
  std::string Calls() const { return readAll(log_); }

 private:
  std::string dir_, log_, old_;
};

// Member order carries the setup and the teardown. The temporary directory comes first because the
// others build their paths from it, and the fakes change PATH before the engine is made. On the
// way out the daemon's thread, declared last, is joined first, while the directory and the fakes
// still exist.
class Services : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"services"};
  // Runs chmod as part of construction, so that accounts other than the owner can enter the
  // directory; the helper is given the user nobody.
  bool searchable = ::chmod(tmp.path().c_str(), 0755) == 0;
  std::string root = tmp / "root";
  FakeSystemd fakes{tmp};
  std::shared_ptr<auth::Audit> audit = auth::NewAudit(tmp / "data");
  Engine engine{{.Root = root, .Audit = std::make_shared<server::Auditor>(audit, nullptr)}};
  std::string audited() { return readAll(tmp / "data/audit/audit.jsonl"); }

  // The real helper daemon on the root's socket, served by a thread until
  // the test ends.
  void helper() {
    // The client in the handlers derives the socket path from the same root, which is how the two
    // meet without further setup.
    std::string sock = helper::HelperSocket(root);
    std::filesystem::create_directories(std::filesystem::path(sock).parent_path());
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    daemon_ = std::jthread([ctx, sock, r = root] {
      // Static, so the log outlives every daemon thread that refers to it.
      static auto log = logx::New(std::make_shared<logx::MemorySink>(), "text");
      (void)helper::serveHelperAs(ctx, sock, *log, {.root = r, .user = "nobody", .group = "nogroup"});
    });
    // The thread may not have opened its socket yet, so this pings every 10 ms until it answers or
    // the deadline passes. Running out of time is not reported here; the requests that follow
    // would fail instead.
    for (testutil::Deadline d; !helper::HelperClient{sock}.Ping(base::Context::Background()) && d.Before();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Empty in tests that never start the helper, hence the check in the destructor.
  base::Context::CancelFunc cancel_;
  std::jthread daemon_;
  ~Services() override {
    // Must come before the thread is joined: the daemon follows this context, not the stop token
    // of the jthread, so the join relies on the cancel to end it.
    if (cancel_) cancel_();
  }
};

TEST_F(Services, NamesOutsideTheTableAreRefusedFirst) {
  // The second path keeps its slash encoded, so it is still one path segment and reaches the
  // handler as a name. The error text checked below shows that the handler refused it.
  for (const char* path : {"/api/services/mail/restart", "/api/services/..%2Fx/restart"}) {
    auto w = engine.Do("POST", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(parsed(w).Find("error")->AsString(), "no such service") << path;
  }
  EXPECT_EQ(engine.Do("GET", "/api/services/mail/logs").status, 404);
  EXPECT_EQ(audited(), "") << "no audit event for a refused name";
  EXPECT_EQ(fakes.Calls(), "");
}

// No daemon is started, so the client's "not running" error has to come back as 503. Both attempts
// are audited all the same, since the handlers record the outcome before they answer.
TEST_F(Services, WithTheHelperStopped) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/services/vector/restart"}, {"GET", "/api/services/vector/logs"}}) {
    auto w = engine.Do(method, path);
    EXPECT_EQ(w.status, 503) << path;
    EXPECT_EQ(parsed(w).Find("error")->AsString(), "the orvanel-helper service is not running");
  }
  std::string a = audited();
  EXPECT_NE(a.find(R"("event":"service.restart")"), std::string::npos) << a;
  EXPECT_NE(a.find(R"("event":"service.logs")"), std::string::npos) << a;
}

TEST_F(Services, RestartAndLogsThroughTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper serves root and its engine user only";
  helper();
  auto w = engine.Do("POST", "/api/services/vector/restart");
  ASSERT_EQ(w.status, 200) << w.body;
  // The handler sets ok first, yet message leads here, so this also pins the key order of the
  // reply.
  EXPECT_EQ(w.body, R"({"message":"restarted orvanel-vector.service","ok":true})" "\n");
  EXPECT_NE(fakes.Calls().find("systemctl restart orvanel-vector.service"), std::string::npos) << fakes.Calls();

  // The query sent and the line count journalctl must be given. A missing, unreadable, negative or
  // zero count turns into 200; only the positive 5 goes through unchanged.
  struct Case {
    std::string query;
    std::string asked;
  } cases[] = {{"", "200"}, {"?lines=abc", "200"}, {"?lines=-5", "200"}, {"?lines=0", "200"}, {"?lines=5", "5"}};
  for (const auto& c : cases) {
    w = engine.Do("GET", "/api/services/vector/logs" + c.query);
    ASSERT_EQ(w.status, 200) << c.query << " " << w.body;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "2026-12-19T10:00:00+0000 vector[1]: started\n");
    // The space after the number makes the match exact: "-n 5 " does not match a call with "-n
    // 50".
    EXPECT_NE(fakes.Calls().find("-n " + c.asked + " "), std::string::npos) << c.query << "\n" << fakes.Calls();
  }
  std::string a = audited();
  EXPECT_NE(a.find(R"("event":"service.restart","ip":"192.0.2.10","target":"vector","ok":true)"), std::string::npos) << a;
  // The default appears as a number in the audit details even when the query gave none.
  EXPECT_NE(a.find(R"("details":{"lines":200})"), std::string::npos) << a;
  EXPECT_NE(a.find(R"("lines":5)"), std::string::npos) << a;
}

// The sink is shared by every run, so the single empty check after the third covers all the quiet
// cases. Each run is ended by its 300 ms context, which leaves room for the first firing only.
TEST_F(Services, TheBackupCheckLoop) {
  auto sink = std::make_shared<logx::MemorySink>();
  auto log = logx::New(sink, "text");
  auto once = [&] {
    // The first firing at once; the next is 12 hours away, past the context.
    routes::host::RunBackupChecks(base::Context::Background().WithTimeout(std::chrono::milliseconds(300)), root, log,
                    std::chrono::seconds(0));
  };
  // No index, then a local-only index: the helper is never asked.
  once();
  writeFile(backup::BackupIndexFile(root), R"({"time":"2026-12-19T02:00:00Z","target":"","backups":[]})");
  once();
  // A target with the helper down: nothing is logged either.
  writeFile(backup::BackupIndexFile(root), R"({"time":"2026-12-19T02:00:00Z","target":"path","location":"/b"})");
  once();
  EXPECT_EQ(sink->Text(), "");
  if (::geteuid() != 0) GTEST_SKIP() << "the helper serves root and its engine user only";
  // A helper that cannot run the check: one warning with its reason.
  helper();
  once();
  EXPECT_NE(sink->Text().find("backups: the target's check through the helper did not run"), std::string::npos)
      << sink->Text();
}

// Builds a caller in memory with exactly these capabilities, so the filter can be tested without a
// login.
server::principal principalWith(std::string name, std::vector<std::string> caps) {
  server::principal p;
  p.User.Name = std::move(name);
  for (auto& c : caps) p.Access.Capabilities.push_back(auth::Capability(c));
  return p;
}

TEST(Report, SearchesACallerMaySee) {
  limits::Status all{.Running = 3, .Concurrency = 8, .PerUser = 2, .PerAdmin = 4,
                     .ByUser = {{"ann", 1}, {"bob", 1}, {"cat", 1}},
                     .Searches = {{.ID = "1", .User = "ann"}, {.ID = "2", .User = "bob"}, {.ID = "3", .User = "cat"}}};
  auto admin = principalWith("root", {"searches.admin"});
  // Compared as JSON, so every encoded field of the admin's view must equal the unfiltered status.
  EXPECT_EQ(*json::Marshal(visibleSearches(all, &admin)), *json::Marshal(all));

  auto bob = principalWith("bob", {"health.read"});
  auto mine = visibleSearches(all, &bob);
  EXPECT_EQ(mine.Running, 3);
  EXPECT_EQ(mine.Concurrency, 8);
  ASSERT_EQ(mine.Searches.size(), 1u);
  EXPECT_EQ(mine.Searches[0].ID, "2");
  EXPECT_EQ(mine.ByUser, (std::map<std::string, int64_t>{{"bob", 1}}));

  // A caller with no search gets an empty list but still an entry of 0 under the own name.
  auto dan = principalWith("dan", {"health.read"});
  EXPECT_TRUE(visibleSearches(all, &dan).Searches.empty());
  EXPECT_EQ(visibleSearches(all, &dan).ByUser, (std::map<std::string, int64_t>{{"dan", 0}}));
}

// Pins the default marks and the key order, and that "off", "halted", "shedding", "reason" and
// "since" are absent when there is no guard.
TEST(Report, WithoutAGuardTheDefaultMarks) {
  EXPECT_EQ(json::Encode(healthGuard(nullptr)),
            R"({"running":false,"disk":{"warn":80,"critical":90,"resume":85},"memory":{"warn":85,"critical":95,)"
            R"("resume":90},"disk_action":"halt","memory_action":"halt","early_minutes":10,"resources":[]})");
}

TEST(Report, AnswersWithClickHouseDownAndSharesASweep) {
  // A port picked as free, so that nothing answers there and the report has to be built with
  // ClickHouse down.
  auto client = ch::Client::Open("http://127.0.0.1:" + std::to_string(testutil::FreePort()), "orvanel");
  ASSERT_TRUE(client);
  testutil::TempDir root("report");
  // Counts runs of the first extra row; a sweep runs it once, so this is the number of sweeps.
  // Atomic because requests arrive on several threads.
  std::atomic<int> sweeps = 0;
  Engine e({.Root = root.path(),
            .Client = *client,
            .Database = "orvanel",
            .Rows = {[&](const base::Context&) {
                       ++sweeps;
                       // Long enough for every caller below to arrive during it.
                       std::this_thread::sleep_for(std::chrono::milliseconds(500));
                       return std::vector<health::Check>{{"outbound destinations", "warn", "refused", ""}};
                     },
                     [](const base::Context&) {
                       return std::vector<health::Check>{{"resource guard", "fail", "halted", ""}};
                     }}});
  // Sized before the threads start, so each caller writes to its own element and nothing is moved.
  // Leaving the inner block joins all six before the answers are read.
  std::vector<MemoryWriter> answers(6);
  {
    std::vector<std::jthread> callers;
    for (auto& a : answers) callers.emplace_back([&] { a = e.Do("GET", "/api/health/report"); });
  }
  EXPECT_EQ(sweeps.load(), 1) << "callers during a sweep join it";
  for (const auto& w : answers) {
    ASSERT_EQ(w.status, 200) << w.body;
    auto v = parsed(w);
    // The extra rows bring a warn and a fail; the worse one decides the overall status.
    EXPECT_EQ(v.Find("status")->AsString(), "fail");
    EXPECT_NE(v.Find("clickhouse")->Find("error")->AsString(), "");
    EXPECT_TRUE(v.Find("searches")->is_object());
    EXPECT_TRUE(v.Find("guard")->Find("resources")->is_array());
    auto& checks = v.Find("checks")->items();
    // At least two, since the sweep may add rows of its own; the last extra row must still come
    // last.
    ASSERT_GE(checks.size(), 2u);
    EXPECT_EQ(checks.back().Find("name")->AsString(), "resource guard");
  }
  e.Do("GET", "/api/health/report");
  EXPECT_EQ(sweeps.load(), 2) << "nothing is kept past the sweep";
}

}  // namespace
}  // namespace orvanel::health::api
