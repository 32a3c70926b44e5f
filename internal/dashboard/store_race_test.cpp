// Two processes on one state store: draws counted while a link is revoked,
// and report minutes claimed by both. On the files backend and on the
// ClickHouse stand-in.
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/ch/client.h"
#include "internal/dashboard/store.h"
#include "internal/fsutil/fsutil.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::dashboard {
namespace {

using namespace std::chrono_literals;

// Process 1 revokes the link at its round 50 and then still makes 250 draws of the other link,
// each rewriting the same document, so a write based on an old reading would bring the revoked
// link back.
constexpr int kRounds = 300;
constexpr int kRevokeAt = 50;
constexpr int kMinutes = 100;
const absl::Time kFirstMinute = absl::FromUnixSeconds(1767225600);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An empty db picks the files backend, any other value the ClickHouse one. The documents go in a
// data subdirectory so the ready, go and out files in dir stay apart from them. Null means the
// backend could not be opened.
std::unique_ptr<state::Store> openBackend(const std::string& dir, const std::string& db) {
  if (db.empty()) {
    auto f = state::OpenFiles(dir + "/data");
    return f ? std::move(*f) : nullptr;
  }
  auto client = testutil::StandIn();
  if (!client) return nullptr;
  auto st = state::OpenClickHouse(base::Context::Background().WithTimeout(60s), *client, db, 200ms);
  if (!st) fmt::print(stderr, "opening the ClickHouse state store: {}\n", st.error().message());
  return st ? std::move(*st) : nullptr;
}

// Looks every 50 ms until the path exists; false once the deadline has passed.
bool waitFile(const std::string& path) {
  for (testutil::Deadline d; d.Before();) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    ::usleep(50000);
  }
  return false;
}

// Retries what lost five rounds against the other process; nothing else.
template <typename F>
auto persist(F&& f) {
  // There is no limit on the tries. Each one calls f again, so it starts from a fresh read, and
  // any other error goes straight back to the caller.
  for (;;) {
    auto r = f();
    if (r || !r.error().Is(state::kErrDocumentChanged)) return r;
  }
}

// One of the two processes, started by race() below.
TEST(DashboardRaceHelper, Run) {
  // Unset in an ordinary run of the test binary, so the helper skips itself there. start() sets it
  // to 0 or 1, which picks the role and the names of the files written.
  const std::string k = Env("ORVANEL_DASH_RACE");
  if (k.empty()) GTEST_SKIP() << "run by the two-process tests";
  const std::string dir = Env("ORVANEL_DASH_RACE_DIR");
  // Each process has its own Store and so its own mutex; between the two, only the document
  // versions keep order.
  auto backend = openBackend(dir, Env("ORVANEL_DASH_RACE_DB"));
  ASSERT_TRUE(backend);
  std::shared_ptr<state::Store> st = std::move(backend);
  Store store(st);
  const std::string link = Env("ORVANEL_DASH_RACE_L"), other = Env("ORVANEL_DASH_RACE_M");
  // Announced only after the backend is open, so a slow start cannot let one process finish its
  // rounds before the other begins.
  ASSERT_TRUE(fsutil::WriteAtomic(dir + "/ready-" + k, "", 0600));
  ASSERT_TRUE(waitFile(dir + "/go"));

  int drawn = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (k == "0") {
      auto r = store.CountDraw(link);
      // Process 0 draws the link past its revocation, so a missing link is an expected answer, as
      // is a lost race.
      ASSERT_TRUE(r || r.error().Is(kErrNoSuchEmbed) || r.error().Is(state::kErrDocumentChanged))
          << r.error().message();
    } else if (i == kRevokeAt) {
      auto r = persist([&] { return store.DeleteEmbed("web", link); });
      ASSERT_TRUE(r) << r.error().message();
    }
    // Not retried: only draws reported as stored are counted, which lets race() demand an exact
    // total.
    auto r = store.CountDraw(other);
    if (r) {
      drawn++;
    } else {
      ASSERT_TRUE(r.error().Is(state::kErrDocumentChanged)) << r.error().message();
    }
  }
  std::string claimed;
  for (int m = 0; m < kMinutes; ++m) {
    // Both processes try the minutes in ascending order. One reaches m + 1 only after m has been
    // answered, so no minute is jumped over even though a later claim shuts out earlier ones.
    auto r = persist([&] { return store.TakeReportMinute("web/r1", kFirstMinute + absl::Minutes(m)); });
    ASSERT_TRUE(r) << r.error().message();
    if (*r) claimed += fmt::format("{} ", m);
  }
  // The first line is the count of draws, the second the claimed minutes, such as "0 2 5 ".
  ASSERT_TRUE(fsutil::WriteAtomic(dir + "/out-" + k, fmt::format("{}\n{}\n", drawn, claimed), 0600));
  (void)st->Close();
}

pid_t start(int k, const std::string& dir, const std::string& db, const std::string& link,
            const std::string& other) {
  // Runs this same binary again, filtered down to the helper test; the environment carries its
  // role and the link ids.
  return testutil::Spawn({"/proc/self/exe", "--gtest_filter=DashboardRaceHelper.Run"},
                               {.env = {{"ORVANEL_DASH_RACE", std::to_string(k)}, {"ORVANEL_DASH_RACE_DIR", dir}, {"ORVANEL_DASH_RACE_DB", db}, {"ORVANEL_DASH_RACE_L", link}, {"ORVANEL_DASH_RACE_M", other}}});
}

void race(const std::string& dir, const std::string& db) {
  std::shared_ptr<state::Store> st = openBackend(dir, db);
  ASSERT_TRUE(st);
  Store store(st);
  Dashboard d;
  d.ID = "web";
  d.Title = "Web";
  d.Owner = "alice";
  Panel p;
  p.ID = "p1";
  p.Type = "single";
  p.Query = "index=web | stats count";
  p.Layout = {0, 0, 3, 2};
  d.Panels.push_back(p);
  ASSERT_TRUE(store.Create(d));
  auto link = store.CreateEmbed("web", "p1", "alice");
  auto other = store.CreateEmbed("web", "p1", "alice");
  ASSERT_TRUE(link && other);

  std::vector<pid_t> kids = {start(0, dir, db, link->Embed.ID, other->Embed.ID),
                             start(1, dir, db, link->Embed.ID, other->Embed.ID)};
  // Not an ASSERT, so go is still written and the children are still waited for when one is late.
  EXPECT_TRUE(waitFile(dir + "/ready-0") && waitFile(dir + "/ready-1"));
  ASSERT_TRUE(fsutil::WriteAtomic(dir + "/go", "", 0600));
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int drawn = 0;
  std::multiset<int> claims;
  for (int k : {0, 1}) {
    std::ifstream in(dir + "/out-" + std::to_string(k));
    // A missing or empty file leaves n at -1, which the next check refuses.
    int n = -1;
    in >> n;
    ASSERT_GE(n, 0);
    drawn += n;
    for (int m; in >> m;) claims.insert(m);
  }
  auto links = store.Embeds("web");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u) << "the revoked link came back";
  EXPECT_EQ(links->front().ID, other->Embed.ID);
  // Fewer stored draws would mean a lost update; more, a draw stored although its caller was told
  // it failed.
  EXPECT_EQ(links->front().Draws, drawn);
  EXPECT_TRUE(store.FindEmbed(link->Token).error().Is(kErrNoSuchEmbed));
  ASSERT_EQ(claims.size(), static_cast<size_t>(kMinutes));
  for (int m = 0; m < kMinutes; ++m) EXPECT_EQ(claims.count(m), 1u) << "minute " << m;
  (void)st->Close();
}

TEST(DashboardRace, OnFiles) {
  testutil::TempDir dir("dash-race");
  race(dir.path(), "");
}

TEST(DashboardRaceIT, OnClickHouse) {
  if (Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  unsigned char rnd[6];
  ASSERT_EQ(::getrandom(rnd, sizeof rnd, 0), 6);
  std::string db = "orvanel_dash_race_" + base::HexEncode(std::string_view(reinterpret_cast<char*>(rnd), 6));
  testutil::TempDir dir("dash-race-ch");
  race(dir.path(), db);
  // A failed ASSERT inside race() returns from race() only, so the database is dropped in that
  // case too.
  if (auto c = testutil::StandIn()) (void)c->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db + "`");
}

}  // namespace
}  // namespace orvanel::dashboard
