/*
 * Runs the extraction store on a state folder of its own for each test, with a clock the tests
 * move by hand. The checks cover ids, stamps and sort order, and that a refused change leaves the
 * document byte for byte as it was. The last tests start this same binary twice as writers that
 * share one backend, a folder or a ClickHouse database. Marker files in a sync folder hold both
 * writers back until each is ready; the parent then waits for them and counts what was stored.
 */
#include "internal/extract/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::extract {
namespace {

using namespace std::chrono_literals;

// A valid draft without an ID, so Create has to make one. With the empty default name, Create has
// to derive the name as well.
Extraction Status(std::string name = "") {
  return Extraction{.Name = std::move(name), .Sourcetype = "nginx:access", .Method = "kv",
                    .Fields = {{.Name = "status", .Key = "status"}, {.Name = "bytes", .Key = "bytes"}}};
}

class ExtractStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = state::OpenFiles(dir_.path());
    ASSERT_TRUE(f);
    files_ = std::move(*f);
    store_ = std::make_unique<Store>(files_.get());
    // The lambda reads clock_ at each call, so moving clock_ forward changes the stamps of later
    // operations without touching the store.
    store_->Now = [this] { return clock_; };
  }
  // The raw text of the document, read past the store, so a test can compare bytes before and
  // after. A file that cannot be opened gives an empty string.
  std::string Document() {
    std::ifstream in(dir_.path() + "/" + std::string(kDocument));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Members are destroyed in reverse order: the store goes before the backend it points to, and
  // the folder goes after both.
  testutil::TempDir dir_{"extract"};
  std::unique_ptr<state::Files> files_;
  std::unique_ptr<Store> store_;
  // This is 03:04:05.123456789 UTC on 2026-01-02. The document keeps milliseconds, so the stamp is
  // expected as 03:04:05.123Z.
  base::Time clock_ = absl::FromUnixNanos(1767323045123456789);
};

TEST_F(ExtractStore, IdsNamesAndStamps) {
  // The same name three times: the first takes the plain stem, the next ones get -2 and -3.
  for (const char* want : {"nginx-status-codes", "nginx-status-codes-2", "nginx-status-codes-3"}) {
    auto x = store_->Create("alice", Status("Nginx: status codes"));
    ASSERT_TRUE(x) << x.error().message();
    EXPECT_EQ(x->ID, want);
  }
  // No character of this name can stand in an id, so the stem falls back to "extraction". That id
  // is then the taken one below.
  auto p = store_->Create("alice", Status("!!! ..."));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, "extraction");
  auto d = store_->Create("alice", Status());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "nginx:access: status, bytes");
  EXPECT_EQ(d->ID, "nginx-access-status-bytes");
  EXPECT_EQ(d->CreatedBy, "alice");
  EXPECT_NE(Document().find(R"("created_at": "2026-01-02T03:04:05.123Z")"), std::string::npos) << Document();

  // A caller's own id is never given a suffix: when it is taken, Create refuses.
  Extraction taken = Status("x");
  taken.ID = "extraction";
  const std::string before = Document();
  EXPECT_TRUE(base::Is(store_->Create("bob", taken), kErrIDTaken));
  EXPECT_EQ(store_->Create("bob", taken).error().message(), "an extraction with that id exists");
  Extraction bad = Status("x");
  // Method names are case sensitive; "kv" passes where "KV" does not.
  bad.Method = "KV";
  EXPECT_TRUE(base::Is(store_->Create("bob", bad), kErrValidation));
  EXPECT_EQ(Document(), before);
  // The stem is cut at 48 characters: of the 60 letters 48 stay, and the "-b" is lost with the
  // rest.
  EXPECT_EQ(Slug(std::string(60, 'a') + "-b"), std::string(48, 'a'));
  // Without Fields the names come from the named groups of the regex; with neither, only the
  // sourcetype and its colon remain.
  EXPECT_EQ(DefaultName(Extraction{.Sourcetype = "s", .Regex = "(?<u>x)(?<v>y)"}), "s: u, v");
  EXPECT_EQ(DefaultName(Extraction{.Sourcetype = "s"}), "s:");
}

TEST_F(ExtractStore, UpdateSwitchDeleteAndOrder) {
  auto a = store_->Create("alice", Status("a"));
  ASSERT_TRUE(a);
  clock_ += absl::Seconds(1);
  Extraction changed = *a;
  changed.Description = "new";
  // The creator is taken from the stored entry, not from the caller, so this value has to be
  // dropped.
  changed.CreatedBy = "mallory";
  // A loaded stamp one second off the stored one counts as stale; the exact stamp passes on the
  // next call.
  EXPECT_TRUE(base::Is(store_->Update("bob", a->UpdatedAt - absl::Seconds(1), changed), kErrStale));
  auto u = store_->Update("bob", a->UpdatedAt, changed);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->CreatedBy, "alice");
  EXPECT_EQ(u->UpdatedBy, "bob");
  EXPECT_EQ(u->Description, "new");
  EXPECT_TRUE(store_->Update("carol", base::kZeroTime, changed));
  // A missing id is a validation error, whereas a well-formed id that is not stored is "not
  // found".
  EXPECT_TRUE(base::Is(store_->Update("c", base::kZeroTime, Status("none")), kErrValidation));
  Extraction ghost = Status("g");
  ghost.ID = "ghost";
  EXPECT_TRUE(base::Is(store_->Update("c", base::kZeroTime, ghost), kErrNotFound));

  clock_ += absl::Seconds(1);
  auto off = store_->SetDisabled(a->ID, true, "dave");
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->Disabled);
  // Switching to the state it already has must write nothing: stamp, bytes and file version stay,
  // although the clock and the actor differ.
  const std::string before = Document();
  const auto version = files_->Stat(kDocument);
  clock_ += absl::Seconds(1);
  auto again = store_->SetDisabled(a->ID, true, "erin");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->UpdatedAt, off->UpdatedAt);
  EXPECT_EQ(Document(), before);
  EXPECT_EQ(*files_->Stat(kDocument), *version);

  Extraction zeta = Status("z");
  zeta.Sourcetype = "Zeta";
  ASSERT_TRUE(store_->Create("a", zeta));
  Extraction alpha = Status("b");
  alpha.Sourcetype = "alpha";
  ASSERT_TRUE(store_->Create("a", alpha));
  // Ids are unique across sourcetypes: "a" belongs to the nginx:access entry, so this one becomes
  // a-2. The order is by bytes, which puts "Zeta" before "alpha".
  alpha.Name = "a";
  ASSERT_TRUE(store_->Create("a", alpha));
  auto list = store_->List();
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& x : *list) order.push_back(x.Sourcetype + "/" + x.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta/z", "alpha/a-2", "alpha/b", "nginx:access/a"}));

  // The list is a snapshot, so deleting while walking it is fine. The emptied document stays as
  // "[]" and is not removed.
  for (const auto& x : *list) ASSERT_TRUE(store_->Delete(x.ID));
  EXPECT_TRUE(base::Is(store_->Delete("a"), kErrNotFound));
  EXPECT_TRUE(base::Is(store_->Get("a"), kErrNotFound));
  EXPECT_EQ(Document(), "[]\n");
}

TEST_F(ExtractStore, ReplaceAndLimits) {
  ASSERT_TRUE(store_->Create("a", Status("kept")));
  const std::string before = Document();
  Extraction one = Status("x");
  one.ID = "same";
  // One bad entry refuses the whole set, and the message names its id; the entry stored before
  // survives both attempts.
  auto st = store_->Replace({one, one}, "restore");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(extraction "same": an empty or repeated id)");
  Extraction bad = one;
  bad.Method = "nope";
  st = store_->Replace({bad}, "restore");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrValidation));
  EXPECT_TRUE(st.error().message().starts_with("same: method ")) << st.error().message();
  EXPECT_EQ(Document(), before);

  std::vector<Extraction> many;
  // One more than kMaxExtractions. Replace takes them all, while the next Create meets the limit.
  for (int i = 0; i < 2001; ++i) {
    Extraction x = Status("x");
    x.ID = "x" + std::to_string(i);
    many.push_back(x);
  }
  ASSERT_TRUE(store_->Replace(many, "restore"));
  auto list = store_->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2001u);
  EXPECT_EQ(list->at(0).UpdatedBy, "restore");
  auto refused = store_->Create("a", Status("one more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "at most 2000 field extractions");
}

// A document that does not parse must fail each operation before it writes, even Replace with an
// empty list, or the damaged content would be lost.
TEST_F(ExtractStore, BadJSONIsNeverOverwritten) {
  ASSERT_TRUE(fsutil::WriteAtomic(dir_.path() + "/" + std::string(kDocument), "[{", 0600));
  auto l = store_->List();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("field-extractions.json is not valid JSON: ")) << l.error().message();
  auto c = store_->Create("a", Status("x"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("field-extractions.json is not valid JSON: "));
  EXPECT_FALSE(store_->SetDisabled("x", true, "a"));
  EXPECT_FALSE(store_->Delete("x"));
  EXPECT_FALSE(store_->Replace({}, "a"));
  EXPECT_EQ(Document(), "[{");
}

using testutil::Env;

// The state store the writers share: a folder, or a ClickHouse database.
std::unique_ptr<state::Store> OpenShared(const std::string& where) {
  // A leading slash means a folder; any other string is a database name. A backend that cannot be
  // opened gives null, which the callers assert on.
  if (where.starts_with("/")) {
    auto f = state::OpenFiles(where);
    return f ? std::unique_ptr<state::Store>(std::move(*f)) : nullptr;
  }
  auto c = testutil::StandIn();
  if (!c) return nullptr;
  auto st = state::OpenClickHouse(base::Context::Background().WithTimeout(60s), *c, where, 200ms);
  return st ? std::unique_ptr<state::Store>(std::move(*st)) : nullptr;
}

using testutil::WaitFile;

// One writer of the tests below, in a process of its own.
TEST(ExtractWriter, CreatesWhenTold) {
  // In an ordinary run the variable is unset and the test skips itself; only TwoWriters sets it.
  const std::string k = Env("ORVANEL_EXTRACT_WRITER");
  if (k.empty()) GTEST_SKIP() << "run by the two-process tests";
  const std::string sync = Env("ORVANEL_EXTRACT_SYNC");
  auto backend = OpenShared(Env("ORVANEL_EXTRACT_STATE"));
  ASSERT_TRUE(backend);
  Store store(backend.get());
  // Reports ready only once the backend is open, then waits, so that both writers' saves overlap
  // instead of running one after the other.
  ASSERT_TRUE(fsutil::WriteAtomic(sync + "/ready-" + k, "", 0600));
  ASSERT_TRUE(WaitFile(sync + "/go"));
  for (int i = 0; i < 20; ++i) {
    auto c = store.Create("w" + k, Status("writer " + k + " n " + std::to_string(i)));
    EXPECT_TRUE(c) << c.error().message();
  }
  (void)backend->Close();
}

void TwoWriters(const std::string& where) {
  testutil::TempDir sync("extract-sync");
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    // Starts this very binary again, with a filter that leaves only the writer test.
    pid_t pid = testutil::Spawn({"/proc/self/exe", "--gtest_filter=ExtractWriter.CreatesWhenTold"},
                                 {.env = {{"ORVANEL_EXTRACT_WRITER", std::to_string(k)}, {"ORVANEL_EXTRACT_SYNC", sync.path()}, {"ORVANEL_EXTRACT_STATE", where}}});
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  // An EXPECT, so that a late writer still gets its go file and is still waited for below.
  EXPECT_TRUE(WaitFile(sync.path() + "/ready-0") && WaitFile(sync.path() + "/ready-1"));
  ASSERT_TRUE(fsutil::WriteAtomic(sync.path() + "/go", "", 0600));
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A failed expectation in the child shows up here as a non-zero exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto backend = OpenShared(where);
  ASSERT_TRUE(backend);
  auto list = Store(backend.get()).List();
  ASSERT_TRUE(list) << list.error().message();
  // Two writers times 20 creates. A save that overwrote the other writer's change would leave
  // fewer than 40.
  EXPECT_EQ(list->size(), 40u);
  (void)backend->Close();
}

TEST(ExtractStoreProcesses, TwoWritersOnFiles) {
  testutil::TempDir dir("extract-files");
  TwoWriters(dir.path());
}

class ExtractStoreIT : public testutil::StandInTest {
 protected:
  ExtractStoreIT() : StandInTest("orvanel_extract_test") {}
};

TEST_F(ExtractStoreIT, TwoWritersOnClickHouse) {
  {
    auto first = OpenShared(db_);  // makes the table before the writers
    ASSERT_TRUE(first);
    (void)first->Close();
  }
  TwoWriters(db_);
}

}  // namespace
}  // namespace orvanel::extract
