/*
 * Checks a Manager from upload to removal, first with a data directory alone and then against a
 * ClickHouse server. The Staging cases feed Stage with bodies made by FileBody or by hand and
 * compare its answer with the files left in "geoip-uploads". The ManagerIT cases load fixture
 * files and then compare three things that must agree: the status, "geoip.json" and the
 * dictionaries and rows in the database. Several managers wired to one store and one database play
 * several engines, and HookStore or a replaced Nodes function fixes the moment at which their
 * loads cross. Both fixtures have gen.py write their input files before each case, so python3 must
 * be on the path.
 */
#include "internal/geoip/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <zlib.h>

#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::geoip {
namespace {
namespace fs = std::filesystem;

// Gives what the command prints on its standard output; a non-zero exit fails the test but still
// returns the output. The pipe is read to its end before pclose, which waits for the command: one
// still writing into a full pipe would never exit.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// The bytes of a file as an upload body, in pieces of 1000 bytes.
BodyReader FileBody(const std::string& path) {
  // Shared, because a std::function must be copyable and an ifstream is not. Copies of the reader
  // therefore go on from one common position, and a body can be read once.
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  return [in](std::span<char> buf) -> base::Result<size_t> {
    // Gives less than was asked for even in mid-file, so Stage has to take a short piece as a
    // piece and not as the end.
    in->read(buf.data(), static_cast<std::streamsize>(std::min<size_t>(buf.size(), 1000)));
    // The last piece sets the stream's fail bit, after which reads count 0, and 0 is the end a
    // BodyReader must signal. A path that does not open looks like an empty body for the same
    // reason.
    return static_cast<size_t>(in->gcount());
  };
}

// A manager with a store and a data directory but no Nodes function, so staging works in full and
// a load has nowhere to go.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testutil::TempDir>("geoip-stage");
    // Apart from dir_, which is the manager's data directory, so the generated files never mix
    // with what Stage writes.
    fixtures_ = std::make_unique<testutil::TempDir>("geoip-fix");
    Shell("python3 " + testutil::SourcePath("internal/geoip/testdata/gen.py").string() + " " + fixtures_->path());
    auto st = state::OpenFiles(*dir_ / "state");
    ASSERT_TRUE(st);
    store_ = std::move(*st);
    m_.State = store_.get();
    m_.DB = "nowhere";
    m_.Dir = dir_->path();
  }
  std::string F(std::string_view n) { return *fixtures_ / n; }
  // The names in the upload folder, sorted because a directory is listed in no fixed order. With
  // the error code given, a folder not made yet reads as an empty list instead of throwing.
  std::vector<std::string> Staged() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*dir_ / "geoip-uploads", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Members go in reverse order: m_ first, then the store it points to, then the directories under
  // both. Keep m_ last, or its destructor would run with State dangling.
  std::unique_ptr<testutil::TempDir> dir_, fixtures_;
  std::unique_ptr<state::Store> store_;
  Manager m_;
};

// Follows one upload through its whole life: three files under one id, read back by Staged,
// removed by Discard.
TEST_F(Staging, StagesReviewsAndDiscards) {
  auto r = m_.Stage(FileBody(F("GeoLite2-City-CSV_20240507.zip")), "GeoLite2-City-CSV_20240507.zip", "ann");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(ValidUploadID(r->ID)) << r->ID;
  EXPECT_EQ(r->counts.Rows, 6);
  EXPECT_EQ(Staged(), (std::vector<std::string>{r->ID + ".by", r->ID + ".json", r->ID + ".upload"}));
  struct stat st{};
  ASSERT_EQ(::stat((*dir_ / "geoip-uploads").c_str(), &st), 0);
  // The folder and the upload are open to the group for reading and closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((*dir_ / "geoip-uploads/" + r->ID + ".upload").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto back = m_.Staged(r->ID);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->first.Date, "2024-05-07");
  EXPECT_EQ(back->first.License.Title, "MaxMind GeoLite2 City");
  EXPECT_EQ(back->first.counts.Skipped, 1);
  // The review file gone, the upload still there: the discard succeeds once.
  fs::remove(*dir_ / "geoip-uploads/" + r->ID + ".json");
  // Staged needs the review file, so the upload counts as gone although its bytes are still there;
  // Discard must still be able to clear those bytes.
  EXPECT_TRUE(Is(m_.Staged(r->ID), kErrNoUpload));
  EXPECT_TRUE(m_.Discard(r->ID));
  auto again = m_.Discard(r->ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrNoUpload));
  // Each one breaks the id rule differently: empty, a path, upper-case digits, 15 digits instead
  // of 16. The path is exactly 16 characters long, so a check of the length alone would let it
  // through to the file system.
  for (std::string bad : {"", "../../etc/passwd", "ABCDEF0123456789", "0123456789abcde"}) {
    EXPECT_TRUE(Is(m_.Staged(bad), kErrNoUpload)) << bad;
    EXPECT_FALSE(m_.Discard(bad)) << bad;
  }
}

// Three failures at different points: the wrong edition, a bad row, and a body that breaks off
// while arriving. The folder is looked at after all three, so a leftover of any of them shows.
TEST_F(Staging, WrongFilesAndBrokenBodiesLeaveNothing) {
  auto r = m_.Stage(FileBody(F("GeoLite2-ASN-CSV_20240507.zip")), "GeoLite2-ASN-CSV_20240507.zip", "ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this is a MaxMind ASN edition; iplocation needs the City edition (GeoLite2 City, CSV)");
  r = m_.Stage(FileBody(F("dbip-reversed.csv")), "dbip.csv", "ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "line 2: the range ends before it starts");
  int calls = 0;
  r = m_.Stage(
      [&](std::span<char> buf) -> base::Result<size_t> {
        // Three pieces of 100 bytes arrive and the fourth call fails, so there is already a
        // partial file on disk to clean up.
        if (++calls > 3) return base::Fail("connection reset by peer");
        std::fill(buf.begin(), buf.begin() + 100, 'x');
        return size_t{100};
      },
      "x.csv", "ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "receiving the file: connection reset by peer");
  EXPECT_TRUE(Staged().empty());
  // Dir is empty here, and Stage has to refuse with a sentence of its own instead of writing
  // relative to the working directory.
  Manager none;
  EXPECT_EQ(none.Stage(FileBody(F("dbip-city.csv")), "x", "ann").error().message(),
            "this engine has no data directory to keep an upload in");
}

TEST_F(Staging, OldUploadsExpireAtTheNextUpload) {
  auto old = m_.Stage(FileBody(F("dbip-city.csv")), "dbip-city-lite-2024-05.csv", "ann");
  ASSERT_TRUE(old);
  // A day and a bit old: still loadable until another upload arrives.
  for (const char* ext : {".upload", ".json", ".by"}) {
    std::string p = *dir_ / "geoip-uploads/" + old->ID + ext;
    // Access and modification time both go 25 hours back, one hour past the day. All three files
    // are aged, so the result does not hang on which of them the expiry looks at.
    struct utimbuf t{time(nullptr) - 25 * 3600, time(nullptr) - 25 * 3600};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }
  // Staged does not look at the age; the expiry happens inside the next Stage call, which is why
  // the same id is found here and missing after it.
  EXPECT_TRUE(m_.Staged(old->ID));
  auto fresh = m_.Stage(FileBody(F("dbip-city.csv")), "dbip-city-lite-2024-05.csv", "ann");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Is(m_.Staged(old->ID), kErrNoUpload));
  EXPECT_TRUE(m_.Staged(fresh->ID));
}

// One account keeps a few uploads of bounded bytes; another account is not
// held by them, and a load or discard makes room again.
TEST_F(Staging, AnAccountsStagedUploadsAreBounded) {
  m_.MaxStaged = 2;
  auto a = m_.Stage(FileBody(F("dbip-city.csv")), "a.csv", "ann");
  auto b = m_.Stage(FileBody(F("dbip-city.csv")), "b.csv", "ann");
  ASSERT_TRUE(a && b);
  // Ann holds a and b, which is the bound of 2, so the third is refused before it can be kept.
  auto c = m_.Stage(FileBody(F("dbip-city.csv")), "c.csv", "ann");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kErrStagedFull));
  EXPECT_EQ(c.error().message(),
            "you have 2 GeoIP uploads waiting and one account keeps at most 2; load or discard one first (an upload "
            "is kept for a day)");
  // The same file under another account passes while ann is still full, so the count goes by
  // account and not by folder.
  EXPECT_TRUE(m_.Stage(FileBody(F("dbip-city.csv")), "c.csv", "bob"));
  ASSERT_TRUE(m_.Discard(a->ID));
  EXPECT_TRUE(m_.Stage(FileBody(F("dbip-city.csv")), "c.csv", "ann"));

  // Bytes: the body is cut off where the account's uploads would pass the bound.
  m_.MaxStaged = 10;
  m_.MaxStagedBytes = 3 << 20;
  size_t sent = 0;
  auto big = m_.Stage(
      [&](std::span<char> buf) -> base::Result<size_t> {
        // Would give about 8 MiB if it were read to the end. sent counts every byte handed out,
        // which shows afterwards how far Stage really read.
        if (sent >= (size_t{8} << 20)) return size_t{0};
        std::fill(buf.begin(), buf.end(), 'x');
        sent += buf.size();
        return buf.size();
      },
      "big.csv", "cy");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kErrStagedFull));
  EXPECT_EQ(big.error().message(),
            "your GeoIP uploads waiting would pass 3 MiB, the most one account keeps; load or discard one first");
  // One MiB of slack over the 3 MiB bound, since a buffer has to be filled before its bytes can be
  // counted.
  EXPECT_LE(sent, size_t{4} << 20) << "read no further than the bound";
  // The uploads of ann and bob are still in the folder, so it cannot be expected empty. Instead
  // the owner in each ".by" file is read, and none may be cy: a refused upload must not go on
  // counting against its account.
  size_t cys = 0;
  for (const std::string& f : Staged()) {
    std::ifstream in(*dir_ / ("geoip-uploads/" + f));
    std::string owner((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.ends_with(".by") && owner == "cy") ++cys;
  }
  EXPECT_EQ(cys, 0u);
}

// A small file that decompresses to far more than itself is refused at its
// review, in a sentence naming the bound, before it is read to the end.
TEST_F(Staging, AFileThatInflatesFarPastItsSizeIsRefused) {
  // The bound is the greater of 10 times the file's size and 1 MiB. The file below stays under 100
  // KiB, so 10 times its size is less than 1,024,000 bytes and the floor of 1,048,576 applies; its
  // rows come to 60000 * 32 = 1,920,000 bytes and pass it.
  m_.InflateFloor = 1 << 20;
  m_.InflateRatio = 10;
  std::string rows;
  for (int i = 0; i < 60000; ++i) rows += "1.0.0.0,1.0.0.255,OC,AU,Q,S,1,2\n";  // about 1.9 MiB
  std::string gz = *fixtures_ / "bomb.csv.gz";
  gzFile g = gzopen(gz.c_str(), "wb9");
  ASSERT_NE(g, nullptr);
  gzwrite(g, rows.data(), static_cast<unsigned>(rows.size()));
  gzclose(g);
  // Guards the arithmetic of the case: were the file larger, the ratio could set the bound instead
  // of the floor and the message would name another size.
  ASSERT_LT(fs::file_size(gz), size_t{100} << 10);
  auto r = m_.Stage(FileBody(gz), "dbip-city-lite-2024-05.csv.gz", "ann");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("the file decompresses to more than 1 MiB, "), std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find(" times its own size; a GeoIP database does not compress that far"),
            std::string::npos)
      << r.error().message();
  EXPECT_TRUE(Staged().empty());
  // The same rows uncompressed are read whole.
  std::string plain = *fixtures_ / "plain.csv";
  // The unnamed stream is closed at the end of the statement, so the rows are on disk before
  // FileBody opens the path.
  std::ofstream(plain, std::ios::binary) << rows;
  EXPECT_TRUE(m_.Stage(FileBody(plain), "dbip-city-lite-2024-05.csv", "ann"));
}

// Start answers at once with a running status; the failure comes later, in the background, and is
// seen through Status after Wait.
TEST_F(Staging, NothingToLoadInto) {
  auto r = m_.Stage(FileBody(F("dbip-city.csv")), "dbip-city.csv", "ann");
  ASSERT_TRUE(r);
  auto s = m_.Start(r->ID, "admin");
  ASSERT_TRUE(s) << s.error().message();
  // s is a copy taken at the start, so these values hold even if the load has failed by now.
  EXPECT_EQ(s->State, "running");
  EXPECT_EQ(s->Phase, "reading");
  EXPECT_EQ(s->Total, 5);
  m_.Wait();
  auto done = m_.Status();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, "failed");
  EXPECT_EQ(done->Error, "no ClickHouse to load the database into");
  EXPECT_TRUE(m_.Staged(r->ID));  // stays staged after a failure
  // Resolve looks for an active database before it looks at nodes, so an empty node list gives the
  // same answer.
  EXPECT_TRUE(Is(m_.Resolve(base::Context::Background(), {}), kErrNoneLoaded));
}

// A store that runs after_write once, after the first write through it.
class HookStore : public state::Store {
 public:
  explicit HookStore(state::Store& in) : in_(in) {}
  // The inner store belongs to the fixture and is used after this wrapper is gone, so it is left
  // open.
  base::Status Close() override { return base::kOk; }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return in_.List(p); }
  base::Result<state::Document> Read(std::string_view n) override { return in_.Read(n); }
  base::Status Remove(std::string_view n) override { return in_.Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return in_.Stat(n); }
  base::Result<std::string> Write(std::string_view n, std::string_view d, std::string_view e) override {
    auto r = in_.Write(n, d, e);
    if (r && after_write) {
      // Taken out before it runs, so a write made through this store by the hook cannot start it
      // again. A moved-from function has no promised state, hence the explicit nullptr.
      auto f = std::move(after_write);
      after_write = nullptr;
      f();
    }
    // The version text of this write, even when the hook has changed the document since; the
    // caller then holds an outdated one, as with a real second engine.
    return r;
  }
  std::function<void()> after_write;

 private:
  state::Store& in_;
};

// Runs against a ClickHouse server through the client_, ctx_ and db_ of the base class, with a
// database made for the case.
class ManagerIT : public testutil::StandInTest {
 protected:
  ManagerIT() : StandInTest("geoipm") {}
  void SetUp() override {
    StandInTest::SetUp();
    // A skip in the base returns from the base's SetUp only, so without this line the setup would
    // go on without a server.
    if (IsSkipped()) return;
    dir_ = std::make_unique<testutil::TempDir>("geoip-m");
    Shell("python3 " + testutil::SourcePath("internal/geoip/testdata/gen.py").string() + " " + dir_->path());
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE " + q(db_)));
    auto st = state::OpenFiles(*dir_ / "state");
    ASSERT_TRUE(st);
    store_ = std::move(*st);
    Wire(m_);
  }
  // Makes a manager one more engine on the same store, database and directory. What it remembers
  // in memory, such as its load status and the nodes it has readied, stays its own. It also undoes
  // a test's own State or Nodes.
  void Wire(Manager& m) {
    m.State = store_.get();
    m.DB = db_;
    m.Dir = dir_->path();
    m.Logger = logx::New(sink_, "text");
    m.Nodes = [this] { return std::vector<Node>{Local()}; };
  }
  Node Local() { return Node{"local", *client_, std::nullopt}; }
  std::string F(std::string_view n) { return *dir_ / n; }
  // The first cell of the first row as text. A failed query marks the test and gives "", the same
  // as no rows, so an expected "" still cannot hide an error.
  std::string One(const std::string& sql) {
    auto r = client_->Query(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    if (!r || r->rows.empty()) return "";
    const auto& v = r->rows[0][0];
    return v.is_text() ? std::string(v.text()) : v.String();
  }
  // The dictionaries of the test database by name, joined with commas; "" when there are none.
  // Sorted inside the subquery, so that _loc comes before _net in what is expected.
  std::string Dicts() {
    return One("SELECT arrayStringConcat(groupArray(name), ',') FROM (SELECT name FROM system.dictionaries WHERE "
               "database = " + lit(db_) + " ORDER BY name)");
  }
  // The versions that still have rows in the table, in rising order: "2" after version 1's
  // partition is dropped, "" after a removal.
  std::string Versions() {
    return One("SELECT arrayStringConcat(arrayMap(x -> toString(x), arraySort(groupUniqArray(version))), ',') FROM " +
               q(db_) + ".`geoip`");
  }
  std::unique_ptr<testutil::TempDir> dir_;
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<logx::MemorySink> sink_ = std::make_shared<logx::MemorySink>();
  Manager m_;
};

TEST_F(ManagerIT, LoadsSwapsAndReplacesVersions) {
  // Runs in this thread, so status, document and dictionaries are final when it returns.
  auto meta = m_.LoadFile(ctx_, F("GeoLite2-City-CSV_20240507.zip"), "GeoLite2-City-CSV_20240507.zip", "cli");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->Version, 1);
  EXPECT_EQ(meta->counts.Networks, 30);
  EXPECT_EQ(meta->counts.Locations, 5);
  EXPECT_EQ(meta->LoadedBy, "cli");
  EXPECT_EQ(m_.Status()->State, "done");
  EXPECT_EQ(m_.Status()->Phase, "");
  auto [doc, version] = *m_.Doc();
  // The claim moved next on to 2 while taking 1 for this load.
  EXPECT_EQ(doc.Next, 2);
  ASSERT_TRUE(doc.Active);
  EXPECT_EQ(doc.Active->Date, "2024-05-07");
  auto def = m_.Resolve(ctx_, {Local()});
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->Net, "geoip_v1_net");
  EXPECT_EQ(def->Loc, "geoip_v1_loc");

  // The second load: version 2, and version 1's dictionaries and partition go.
  auto r = m_.Stage(FileBody(F("dbip-city-lite-2024-05.csv.gz")), "dbip-city-lite-2024-05.csv.gz", "ann");
  ASSERT_TRUE(r);
  auto s = m_.Start(r->ID, "admin");
  ASSERT_TRUE(s);
  m_.Wait();
  auto done = m_.Status();
  ASSERT_EQ(done->State, "done") << done->Error;
  EXPECT_EQ(done->Version, 2);
  EXPECT_EQ(done->NodeDone, 1);
  EXPECT_TRUE(Is(m_.Staged(r->ID), kErrNoUpload));  // discarded once loaded
  EXPECT_EQ(Dicts(), "geoip_v2_loc,geoip_v2_net");
  EXPECT_EQ(Versions(), "2");
  EXPECT_NE(sink_->Text().find("GeoIP database loaded"), std::string::npos) << sink_->Text();

  // "next" behind the active version (an older copy restored): active + 1.
  ASSERT_TRUE(state::UpdateJSON<Doc>(*store_, kDocName, [](Doc& d) -> base::Status {
    d.Next = 1;
    return base::kOk;
  }));
  auto third = m_.LoadFile(ctx_, F("dbip-city.csv"), "dbip-city.csv", "cli");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->Version, 3);

  auto removed = m_.Remove(ctx_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Version, 3);
  EXPECT_EQ(Dicts(), "");
  EXPECT_EQ(Versions(), "");
  // Nothing is active any more: a second removal is an error, not a silent success.
  EXPECT_TRUE(m_.Remove(ctx_).error().Is(kErrNotLoaded));
  EXPECT_TRUE(Is(m_.Resolve(ctx_, {Local()}), kErrNoneLoaded));
}

// A data node this engine made no client of (an unreadable CA, a bad
// address): the load is done on the others and says which it left out,
// in its status and its log; never a plain done.
TEST_F(ManagerIT, ALoadNamesTheNodeItCouldNotReach) {
  const std::string why = "no client of it was made here (no certificate in the CA file)";
  // The second node has a name and a reason but no client. The reason is what has to come out
  // again as "n3: ..." in Left.
  m_.Nodes = [&] { return std::vector<Node>{Local(), Node{"n3", std::nullopt, std::nullopt, why}}; };
  auto meta = m_.LoadFile(ctx_, F("dbip-city.csv"), "dbip-city.csv", "cli");
  ASSERT_TRUE(meta) << meta.error().message();
  auto s = m_.Status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "done");
  // Nodes counts the nodes the load works on, so NodeDone can reach it although n3 was left out;
  // Left alone tells the two outcomes apart.
  EXPECT_EQ(s->Nodes, 1);
  EXPECT_EQ(s->NodeDone, 1);
  EXPECT_EQ(s->Left, std::vector<std::string>{"n3: " + why});
  EXPECT_NE(json::Encode(ToJSON(*s)).find(R"("left_out":["n3: no client of it was made here)"), std::string::npos)
      << json::Encode(ToJSON(*s));
  EXPECT_NE(sink_->Text().find("the GeoIP database was not prepared on every node"), std::string::npos)
      << sink_->Text();
  EXPECT_EQ(Dicts(), "geoip_v1_loc,geoip_v1_net");
  // Every node reached: nothing left out.
  m_.Nodes = [this] { return std::vector<Node>{Local()}; };
  ASSERT_TRUE(m_.LoadFile(ctx_, F("dbip-city.csv"), "dbip-city.csv", "cli"));
  EXPECT_TRUE(m_.Status()->Left.empty());
  // An empty list is left out of the JSON altogether, so a reader must take a missing key as none.
  EXPECT_EQ(json::Encode(ToJSON(*m_.Status())).find("left_out"), std::string::npos);
}

// The failure comes after the version is claimed, so there is something to undo in the database,
// while "geoip.json" gets no active entry.
TEST_F(ManagerIT, FileWithoutPlacesFailsAndCleansUp) {
  auto meta = m_.LoadFile(ctx_, F("dbip-reserved.csv"), "dbip-reserved.csv", "cli");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "the file has no networks with a location");
  auto s = m_.Status();
  EXPECT_EQ(s->State, "failed");
  EXPECT_EQ(s->Phase, "reading");  // kept as it was
  EXPECT_EQ(Dicts(), "");
  EXPECT_EQ(Versions(), "");
  // A number is not given back after a failure, so no later load can meet remains stored under the
  // same version.
  EXPECT_EQ(m_.Doc()->first.Next, 2);  // the version stays used
  EXPECT_FALSE(m_.Doc()->first.Active);
}

TEST_F(ManagerIT, OneLoadAtATimeAndTheGreaterVersionWins) {
  // The background load held at its first step until released.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> entered{false};
  // Stops the load when it asks for its nodes. entered tells the test that the load has got there,
  // and the shared future lets later calls pass once it is released.
  m_.Nodes = [this, go, &entered] {
    entered = true;
    go.wait();
    return std::vector<Node>{Local()};
  };
  auto r = m_.Stage(FileBody(F("dbip-city.csv")), "dbip-city.csv", "ann");
  ASSERT_TRUE(r);
  ASSERT_TRUE(m_.Start(r->ID, "a"));
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Must be refused before it asks for nodes: this thread is the one that releases the gate, so a
  // call to Nodes here would wait forever.
  auto busy = m_.LoadFile(ctx_, F("dbip-city.csv"), "dbip-city.csv", "b");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kErrBusy));
  EXPECT_EQ(busy.error().message(), "a GeoIP database is being loaded; wait for it to finish");
  // The refused call has not overwritten the status of the load that is running.
  EXPECT_EQ(m_.Status()->By, "a");
  release.set_value();
  m_.Wait();
  EXPECT_EQ(m_.Status()->State, "done") << m_.Status()->Error;
  // Puts back the plain Nodes in place of the gated one.
  Wire(m_);
  ASSERT_TRUE(m_.LoadFile(ctx_, F("dbip-city.csv"), "dbip-city.csv", "b"));  // once the first is done
  // Two engines on one store. The other loads between this one's claim and
  // its swap: its greater version wins and this one fails and cleans up.
  Manager other;
  Wire(other);
  HookStore hooked(*store_);
  int64_t other_version = 0;
  // Say y has claimed 3: this load then claims 4 and swaps it in, and y finds 4 active when it
  // comes to swap its 3. other may load while m_ is loading, since the busy check belongs to one
  // manager. A failed ASSERT leaves only this lambda, and other_version stays 0.
  hooked.after_write = [&] {
    auto meta = other.LoadFile(ctx_, F("GeoLite2-City-CSV_20240507.zip"), "g.zip", "x");
    ASSERT_TRUE(meta) << meta.error().message();
    other_version = meta->Version;
  };
  m_.State = &hooked;
  auto lost = m_.LoadFile(ctx_, F("dbip-city.csv"), "dbip-city.csv", "y");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "another load finished first and is the one searches read");
  EXPECT_EQ(m_.Doc()->first.Active->Version, other_version);
  // Only the winner's dictionaries are left, so the losing load has dropped the ones it made.
  EXPECT_EQ(Dicts(), fmt::format("geoip_v{0}_loc,geoip_v{0}_net", other_version));
  EXPECT_EQ(Versions(), std::to_string(other_version));
  // The other way round: the lesser swaps first and the greater replaces it.
  hooked.after_write = [&] {
    auto meta = other.LoadFile(ctx_, F("GeoLite2-City-CSV_20240507.zip"), "g.zip", "x");
    ASSERT_TRUE(meta);
    other_version = meta->Version;
  };
  // Comes before Nodes is set, because Wire sets Nodes too.
  Wire(m_);
  m_.Nodes = [&] {
    // Before this load claims: the other claims first and swaps a lesser version.
    if (hooked.after_write) {
      auto f = std::move(hooked.after_write);
      hooked.after_write = nullptr;
      f();
    }
    return std::vector<Node>{Local()};
  };
  auto wins = m_.LoadFile(ctx_, F("dbip-city.csv"), "dbip-city.csv", "y");
  ASSERT_TRUE(wins) << wins.error().message();
  EXPECT_GT(wins->Version, other_version);
  EXPECT_EQ(m_.Doc()->first.Active->Version, wins->Version);
}

TEST_F(ManagerIT, ResolveReadiesNodesOnceAMinuteAndNamesTheNode) {
  auto meta = m_.LoadFile(ctx_, F("dbip-city.csv"), "dbip-city.csv", "cli");
  ASSERT_TRUE(meta) << meta.error().message();
  // As after a restart: dictionaries gone from memory, created again unloaded.
  Manager fresh;
  Wire(fresh);
  ASSERT_TRUE(client_->Exec(ctx_, "DROP DICTIONARY " + q(db_) + ".`geoip_v1_net`"));
  // The first statement of dictDDL makes the _net dictionary. Creating it does not load it, which
  // the NOT_LOADED below confirms before Resolve is asked to do it.
  ASSERT_TRUE(client_->Exec(ctx_, dictDDL(db_, 1, nullptr, nullptr)[0]));
  EXPECT_EQ(dictState(ctx_, *client_, db_, "geoip_v1_net")->first, "NOT_LOADED");
  // Many searches at once: one readies, the others wait for it.
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (fresh.Resolve(ctx_, {Local()})) ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(dictState(ctx_, *client_, db_, "geoip_v1_net")->first, "LOADED");
  // Within the minute the node is not asked again, even with its data gone.
  ASSERT_TRUE(client_->Exec(ctx_, "ALTER TABLE " + q(db_) + ".`geoip` DROP PARTITION 1"));
  ASSERT_TRUE(client_->Exec(ctx_, "DROP DICTIONARY " + q(db_) + ".`geoip_v1_net`"));
  EXPECT_TRUE(fresh.Resolve(ctx_, {Local()}));
  // A new manager asks: the node cannot be readied, and with two nodes it is named.
  Manager later;
  Wire(later);
  auto one = later.Resolve(ctx_, {Local()});
  ASSERT_FALSE(one);
  // The day is formatted in UTC from the stored load time and not from the clock now, so a run
  // across midnight still matches.
  EXPECT_TRUE(one.error().message().starts_with(
      "iplocation: the GeoIP database (DB-IP IP to City Lite, loaded " +
      absl::FormatTime("%Y-%m-%d", meta->LoadedAt, absl::UTCTimeZone()) +
      ") is not ready in ClickHouse: the GeoIP table here holds 0 of the database's 29 rows; load the file again"))
      << one.error().message();
  Node b = Local();
  b.Name = "b";
  // With one node the message leaves the name out; with two it says which. Node a has no client,
  // and the error has to be about b, the one that was asked.
  auto two = later.Resolve(ctx_, {Node{"a", std::nullopt, std::nullopt}, b});
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("is not ready in ClickHouse on node b: "), std::string::npos)
      << two.error().message();
}

TEST_F(ManagerIT, TidyDropsOlderDictionaries) {
  ASSERT_TRUE(m_.LoadFile(ctx_, F("dbip-city.csv"), "dbip-city.csv", "cli"));
  // Makes dictionaries of a version that no document names and that has no rows, as a load on
  // another engine could have before its swap.
  for (const auto& sql : dictDDL(db_, 7, nullptr, nullptr)) {
    std::string older = sql;
    ASSERT_TRUE(client_->Exec(ctx_, older));
  }
  // v7 is above the active v1: tidy keeps it; a removal takes all.
  ASSERT_TRUE(m_.Tidy(ctx_, Local()));
  EXPECT_EQ(Dicts(), "geoip_v1_loc,geoip_v1_net,geoip_v7_loc,geoip_v7_net");
  // With no active version left there is none for Tidy to compare with, and v7 has to go as well.
  ASSERT_TRUE(m_.Remove(ctx_));
  ASSERT_TRUE(m_.Tidy(ctx_, Local()));
  EXPECT_EQ(Dicts(), "");
}

}  // namespace
}  // namespace orvanel::geoip
