// The background sweep of dead sessions over both state stores: exactly the
// dead go, whichever engine left them, the unknown ones are read in one batch,
// and a session made or used while it runs stays.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/auth/testing_test.h"
#include "internal/state/clickhouse.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::auth {
namespace {

using namespace std::chrono_literals;
using testing::Hooked;
using testing::TempDir;
using Strings = std::vector<std::string>;

const base::Time kEight = absl::FromCivil(absl::CivilSecond(2026, 1, 1, 8, 0, 0), absl::UTCTimeZone());

// A backend two engines open over one place (a data folder, a database); open
// gives nullptr after GTEST_SKIP.
struct Backend {
  std::string label;
  std::function<std::unique_ptr<state::Store>(const std::string& place)> open;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.label; }

class SweepTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    place_ = GetParam().label == "Files" ? dir_.path() : database_.name();
    for (int i = 0; i < 2; ++i) {
      backends_.push_back(GetParam().open(place_));
      if (!backends_.back()) return;
    }
    hooked_ = std::make_unique<Hooked>(*backends_[0]);
    a_ = OpenOn(*hooked_, &nowA_);
    b_ = OpenOn(*backends_[1], &nowB_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    for (auto& st : backends_) {
      if (st) {
        EXPECT_TRUE(st->Close());
      }
    }
  }
  std::unique_ptr<Store> OpenOn(state::Store& st, base::Time* now) {
    auto s = OpenStore(st);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->Now = [now] { return *now; };
    (*s)->OnError = [this](const base::Error& e) { errors_.push_back(e.message()); };
    return std::move(*s);
  }
  // Until the second engine's view holds what the first wrote (ClickHouse polls).
  void WaitSeen(const std::function<bool()>& seen, std::string_view what) {
    testutil::Deadline d;
    while (!seen() && d.Before()) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(seen()) << "the second engine never saw " << what;
  }

  TempDir dir_;
  testutil::TestDatabase database_{"orvanel_sweep_test_"};
  std::string place_;
  std::vector<std::unique_ptr<state::Store>> backends_;
  std::unique_ptr<Hooked> hooked_;
  std::unique_ptr<Store> a_, b_;
  base::Time nowA_ = kEight, nowB_ = kEight;
  std::vector<std::string> errors_;
};

TEST_P(SweepTest, RemovesExactlyTheDeadAndKeepsOneUsedMeanwhile) {
  if (!a_ || !b_) return;
  state::Store& st = *backends_[0];
  ASSERT_TRUE(a_->CreateUser("ann", "", "user", "correct-horse-battery", false));
  const base::Time sweep = kEight + a_->SessionIdle + absl::Seconds(30);

  // Left by another engine or an earlier start: unknown to engine a.
  const Session pastLife{.Hash = std::string(64, 'a'), .User = "ann",
                         .ExpiresAt = sweep - absl::Seconds(1), .LastSeen = sweep - absl::Minutes(5)};
  const Session idle{.Hash = std::string(64, 'b'), .User = "ann",
                     .ExpiresAt = sweep + absl::Hours(5), .LastSeen = sweep - a_->SessionIdle - absl::Seconds(1)};
  const Session live{.Hash = std::string(64, 'c'), .User = "ann",
                     .ExpiresAt = sweep + absl::Seconds(1), .LastSeen = sweep - a_->SessionIdle};
  for (const Session& s : {pastLife, idle, live}) ASSERT_TRUE(state::Put(st, sessionDoc(s.Hash), s));

  // Made by engine a at eight and never used since: idle by the sweep, and
  // one of them used by engine b just before.
  const std::string mine = *a_->CreateSession("ann", "", "");
  const std::string used = *a_->CreateSession("ann", "", "");
  WaitSeen([&] { return b_->User("ann").has_value(); }, "the account");
  WaitSeen([&] { return !backends_[1]->Stat(sessionDoc(hashSecret(used))).value_or("").empty(); },
           "the session");

  nowA_ = sweep;
  nowB_ = kEight + a_->SessionIdle;  // the last moment it is still alive
  std::string madeMeanwhile;
  hooked_->after_read_many = [&] {
    auto u = b_->Session(used);
    EXPECT_TRUE(u) << "engine b refused the session: " << u.error().message();
    // The sweep holds no lock while it reads: a sign-in goes on.
    madeMeanwhile = *a_->CreateSession("ann", "", "");
  };
  a_->SweepSessions();

  EXPECT_EQ(hooked_->read_manys, 1);
  for (const Session& s : {pastLife, idle, live}) {
    EXPECT_EQ(hooked_->reads[sessionDoc(s.Hash)], 0) << "read alone: " << sessionDoc(s.Hash);
  }
  Strings want{sessionDoc(live.Hash), sessionDoc(hashSecret(used)), sessionDoc(hashSecret(madeMeanwhile))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(st.List("sessions/").value_or(Strings{"?"}), want);
  EXPECT_TRUE(a_->Session(madeMeanwhile));
  EXPECT_FALSE(a_->Session(mine));
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// One session of a generated case: its times as offsets from the sweep
// (seconds), whether engine a cached it before and whether engine b uses it
// just before a's sweep decides.
struct GenSession {
  int expires;  // ExpiresAt - sweep
  int seen;     // LastSeen - (sweep - SessionIdle)
  bool known;
  bool used;
};

std::string Show(const std::vector<GenSession>& c) {
  std::string out;
  for (const GenSession& g : c) {
    out += fmt::format("  {{expires {:+d}s, seen {:+d}s{}{}}}\n", g.expires, g.seen, g.known ? ", known" : "",
                       g.used ? ", used" : "");
  }
  return out;
}

// Runs the case on a fresh place; "" when the sweep left exactly what it should.
std::string RunCase(const Backend& backend, const std::vector<GenSession>& c) {
  TempDir dir;
  testutil::TestDatabase database("orvanel_sweep_gen_");
  const std::string place = backend.label == "Files" ? dir.path() : database.name();
  auto stA = backend.open(place);
  auto stB = backend.open(place);
  if (!stA || !stB) return "no store";
  Hooked hooked(*stA);
  base::Time nowA = kEight, nowB = kEight;
  std::vector<std::string> errors;
  auto open = [&](state::Store& st, base::Time* now) {
    auto s = std::move(*OpenStore(st));
    s->Now = [now] { return *now; };
    s->OnError = [&errors](const base::Error& e) { errors.push_back(e.message()); };
    return s;
  };
  auto a = open(hooked, &nowA);
  auto b = open(*stB, &nowB);
  std::string why;
  auto done = [&] {
    a.reset();
    b.reset();
    (void)stA->Close();
    (void)stB->Close();
    return why;
  };
  if (!a->CreateUser("ann", "", "user", "correct-horse-battery", false)) return why = "no account", done();
  const absl::Duration idle = a->SessionIdle;
  const base::Time sweep = kEight + idle + absl::Minutes(30);
  const base::Time use = sweep - absl::Seconds(10);
  auto alive = [&](const Session& s, base::Time t) { return s.ExpiresAt > t && !(t - s.LastSeen > idle); };
  std::vector<Session> docs;
  std::vector<std::string> secrets;
  for (size_t i = 0; i < c.size(); ++i) {
    secrets.push_back(fmt::format("generated-secret-{}", i));
    docs.push_back(Session{.Hash = hashSecret(secrets.back()), .User = "ann",
                           .ExpiresAt = sweep + absl::Seconds(c[i].expires),
                           .LastSeen = sweep - idle + absl::Seconds(c[i].seen)});
  }
  auto put = [&](bool known) {
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i].known == known && !state::Put(*stA, sessionDoc(docs[i].Hash), docs[i])) why = "no write";
    }
  };
  put(true);
  a->SweepSessions();  // at eight every one is alive: a learns them, removes none
  put(false);
  testutil::Deadline d;
  auto seen = [&] {
    if (!b->User("ann")) return false;
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i].used && stB->Stat(sessionDoc(docs[i].Hash)).value_or("").empty()) return false;
    }
    return true;
  };
  while (!seen() && d.Before()) std::this_thread::sleep_for(20ms);
  if (!seen()) return why = "engine b never saw the documents", done();

  std::set<std::string> want;
  std::string made;
  nowA = sweep;
  nowB = use;
  auto useThem = [&] {
    for (size_t i = 0; i < c.size(); ++i) {
      if (!c[i].used) continue;
      const bool ok = b->Session(secrets[i]).has_value();
      if (ok != alive(docs[i], use)) why += fmt::format("engine b's check of session {} said {}\n", i, ok);
      if (ok && use - docs[i].LastSeen > absl::Minutes(1)) docs[i].LastSeen = use;
    }
    made = *a->CreateSession("ann", "", "");
  };
  // While the sweep runs, between its read and its judgement; with nothing
  // unknown to read, it reads nothing, and they come just before it instead.
  if (std::all_of(c.begin(), c.end(), [](const GenSession& g) { return g.known; })) {
    useThem();
  } else {
    hooked.after_read_many = useThem;
  }
  a->SweepSessions();
  if (hooked.after_read_many) why += "the sweep read nothing\n";
  want.insert(sessionDoc(hashSecret(made)));
  for (const Session& s : docs) {
    if (alive(s, sweep)) want.insert(sessionDoc(s.Hash));
  }
  auto left = stA->List("sessions/");
  if (!left) return why = left.error().message(), done();
  const std::set<std::string> got(left->begin(), left->end());
  for (const auto& n : want) {
    if (!got.contains(n)) why += "removed alive: " + n + "\n";
  }
  for (const auto& n : got) {
    if (!want.contains(n)) why += "kept dead: " + n + "\n";
  }
  for (const auto& e : errors) why += "error: " + e + "\n";
  return done();
}

// Generated sets of sessions around the sweep's moment, on both stores.
TEST_P(SweepTest, GeneratedSessionsLeaveExactlyTheAlive) {
  if (!a_ || !b_) return;
  // Each case costs a few writes per session on ClickHouse: a small budget in CI.
  auto gen = testutil::GenFromEnv(265, 3);
  std::mt19937_64 rng(gen.seed);
  const int offsets[] = {-90, -1, 0, 1, 90};
  // Found before: one alive only by the use that this engine's view lacks.
  const std::vector<std::vector<GenSession>> found = {{{90, -1, true, true}}};
  for (uint64_t n = 0; n < found.size() || gen.More(n - found.size()); ++n) {
    std::vector<GenSession> c;
    if (n < found.size()) {
      c = found[n];
    } else {
      c.resize(1 + rng() % 8);
      for (auto& g : c) g = GenSession{offsets[rng() % 5], offsets[rng() % 5], rng() % 2 == 0, rng() % 2 == 0};
    }
    std::string why = RunCase(GetParam(), c);
    if (why.empty()) continue;
    // Shrunk: drop sessions while it still fails.
    for (size_t i = 0; i < c.size();) {
      auto fewer = c;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (auto w = RunCase(GetParam(), fewer); !fewer.empty() && !w.empty()) {
        c = std::move(fewer);
        why = w;
      } else {
        ++i;
      }
    }
    FAIL() << "seed " << gen.seed << ", case " << n << ", shrunk to:\n" << Show(c) << why;
  }
}

std::unique_ptr<state::Store> OpenFolder(const std::string& dir) {
  auto st = state::OpenFiles(dir + "/data");
  EXPECT_TRUE(st) << st.error().message();
  return st ? std::move(*st) : nullptr;
}

std::unique_ptr<state::Store> OpenDatabase(const std::string& db) {
  auto c = testutil::StandIn("default");
  if (!c) {
    [] { GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set"; }();
    return nullptr;
  }
  auto st = state::OpenClickHouse(base::Context::Background().WithTimeout(60s), *c, db, 200ms);
  EXPECT_TRUE(st) << st.error().message();
  return st ? std::move(*st) : nullptr;
}

std::string Label(const ::testing::TestParamInfo<Backend>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Files, SweepTest, ::testing::Values(Backend{"Files", OpenFolder}), Label);
INSTANTIATE_TEST_SUITE_P(ClickHouseIT, SweepTest, ::testing::Values(Backend{"ClickHouse", OpenDatabase}), Label);

}  // namespace
}  // namespace orvanel::auth
