// The TAXII client against medallion, the OASIS reference server, seeded
// with stix2-made objects (testdata/taxii_server.py); taxii2-client reads the
// same collection as the reference. Skips without the Python environment
// (scripts/setup installs it under .deps/venv; ORVANEL_TEST_PYTHON names
// another interpreter).
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/intel/preview.h"
#include "internal/intel/stix.h"
#include "internal/intel/taxii.h"
#include "internal/testutil/testutil.h"


namespace orvanel::intel {
namespace {

constexpr std::string_view kCollection = "91a7b528-80eb-42ed-a74d-c6fbd5a26116";

// A non-empty ORVANEL_TEST_PYTHON wins over the installed environment. An empty result makes SetUp
// skip the test.
std::string Python() {
  if (const char* p = std::getenv("ORVANEL_TEST_PYTHON"); p && *p) return p;
  try {
    return testutil::SourcePath(".deps/venv/bin/python").string();
  } catch (...) {
    return "";
  }
}

// Returns standard output only. The exit status is dropped and a failed popen gives "", so callers
// must judge by the text.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// Starts a server process of its own for each test, on a free port and with its own folder, and
// gives the test a fetcher that carries the reader's credentials.
class TAXIIMedallion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interpreter must exist and import all three modules; only then is exactly "1" printed.
    // The check comes before the spawn, so a skipped test leaves pid_ at -1.
    py_ = Python();
    if (py_.empty() || !std::filesystem::exists(py_) ||
        Shell(py_ + " -c 'import medallion, stix2, taxii2client; print(1)' 2>/dev/null") != "1\n")
      GTEST_SKIP() << "medallion, stix2 and taxii2-client are not installed (scripts/setup)";
    script_ = testutil::SourcePath("internal/intel/testdata/taxii_server.py").string();
    port_ = testutil::FreePort();
    std::string port = std::to_string(port_);
    std::vector<std::string> args{py_, script_, "serve", port, dir_.path(), std::to_string(extra_)};
    // The server's own log stays in its folder.
    pid_ = testutil::Spawn(args, {.out = dir_ / "medallion.log"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testutil::WaitPort(port_)) << "medallion did not start";
    base_ = "http://127.0.0.1:" + port;
    fetchDeps d;
    // The fetcher may reach loopback addresses only, which is where the server is asked for.
    d.Allow = [](const egress::IP& ip) { return ip.IsLoopback(); };
    f_ = *fetcherFor(d, Auth{.Kind = "basic", .User = "reader", .Secret = "s3cret-pass"});
  }
  void TearDown() override {
    // Needed after a skip or a failed spawn: kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so the server is gone before dir_ is destroyed.
      waitpid(pid_, nullptr, 0);
    }
  }
  // taxii2-client's count of objects and pages.
  std::pair<int, int> Reference(int limit) {
    std::string out = Shell(py_ + " " + script_ + " count " + base_ + "/api1/collections/" + std::string(kCollection) +
                          "/ reader s3cret-pass " + std::to_string(limit));
    // Output without numbers leaves -1 in both, which then fails the test's check on the object
    // count.
    int objects = -1, pages = -1;
    std::sscanf(out.c_str(), "%d %d", &objects, &pages);
    return {objects, pages};
  }

  std::string py_, script_, base_;
  // Passed on the server's command line, so it must be set before SetUp runs.
  int extra_ = 0;  // address indicators beyond the usual collection
  int port_ = 0;
  pid_t pid_ = -1;
  testutil::TempDir dir_;
  fetcher f_;
};

// Follows the path a user takes: discovery, a bare API root, a full read, a read from a cursor,
// and a read cut short by the page limit.
TEST_F(TAXIIMedallion, DiscoverAndRead) {
  auto ctx = base::Context::Background();
  auto d = Discover(f_, ctx, base_ + "/taxii2/");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Title, "Test TAXII");
  EXPECT_TRUE(d->Notes.empty());
  ASSERT_EQ(d->Roots.size(), 1u);  // default and listed: once
  EXPECT_EQ(d->Roots[0].URL, base_ + "/api1/");
  EXPECT_EQ(d->Roots[0].Title, "API root one");
  ASSERT_TRUE(d->Roots[0].Collections);
  ASSERT_EQ(d->Roots[0].Collections->size(), 1u);
  EXPECT_EQ((*d->Roots[0].Collections)[0].ID, kCollection);
  EXPECT_EQ((*d->Roots[0].Collections)[0].Title, "Indicators");

  auto root = Discover(f_, ctx, base_ + "/api1");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->Notes, (std::vector<std::string>{"no discovery document there; read as an API root"}));
  ASSERT_EQ(root->Roots.size(), 1u);
  EXPECT_EQ(root->Roots[0].Collections->size(), 1u);

  auto [ref_objects, ref_pages] = Reference(5);
  // With five objects or fewer one page would hold them all and paging would go untested.
  ASSERT_GT(ref_objects, 5);
  // Twenty pages of five leave room for 100 objects, so the read ends by itself and adds no note.
  auto r = taxiiObjects(f_, ctx, base_ + "/api1/", kCollection, "", 5, 20);
  ASSERT_TRUE(r) << r.error().message();
  const Parsed& p = r->parsed;
  EXPECT_EQ(p.Read, ref_objects);
  EXPECT_TRUE(p.Notes.empty());
  // 8 "=" addresses, 3 from "IN", one SHA-256.
  EXPECT_EQ(p.Indicators.size(), 12u);
  // Skipped: the other language, the revoked version, the expired one.
  EXPECT_EQ(p.Skipped, 3);
  std::vector<std::string> withdrawn;
  // The revoked and the expired object count as skipped and are also reported here, by type and
  // value.
  for (const auto& w : p.Withdrawn) withdrawn.push_back(w.Type + ":" + w.Value);
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"domain:revoked.example", "url:http://expired.example/a"}));
  // The cursor is the last page's X-TAXII-Date-Added-Last: the 13th object.
  EXPECT_EQ(p.Cursor, "2024-01-01T10:00:12.000Z");

  // From a cursor: only what was added later.
  auto later = taxiiObjects(f_, ctx, base_ + "/api1/", kCollection, "2024-01-01T10:00:09.000Z", 5, 20);
  ASSERT_TRUE(later) << later.error().message();
  // The stamp asked from is itself excluded: after :09 come :10, :11 and :12.
  EXPECT_EQ(later->parsed.Read, 3);

  auto one = taxiiObjects(f_, ctx, base_ + "/api1/", kCollection, "", 5, 1);
  ASSERT_TRUE(one) << one.error().message();
  // One page of five was allowed and more remained, so the result is a partial read with a note,
  // not an error.
  EXPECT_EQ(one->parsed.Read, 5);
  EXPECT_EQ(one->parsed.Notes, (std::vector<std::string>{"stopped after 1 pages; the next refresh reads on"}));
}

// A collection larger than a preview's one page of 200.
class TAXIIMedallionLarge : public TAXIIMedallion {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which passes it to the server. 236 addresses alone overflow a
    // page of 200.
    extra_ = 236;
    TAXIIMedallion::SetUp();
  }
};

TEST_F(TAXIIMedallionLarge, PreviewReadsOnePage) {
  Manager m;
  m.Allow = [](const egress::IP& ip) { return ip.IsLoopback(); };
  auto ctx = base::Context::Background();
  Feed f;
  f.Kind = "taxii", f.URL = base_ + "/api1/", f.Collection = std::string(kCollection);
  f.Auth = Auth{.Kind = "basic", .User = "reader", .Secret = "s3cret-pass"};  // typed, not sealed
  auto p = m.Preview(ctx, "", f);
  ASSERT_TRUE(p) << p.error().message();
  // The limit of one page shows twice: exactly 200 objects read, and the note that more remain.
  EXPECT_EQ(p->Parsed.Read, 200);
  EXPECT_EQ(p->Parsed.Notes, (std::vector<std::string>{"stopped after 1 pages; the next refresh reads on"}));
  // The sample is a short extract, 25 rows out of the 200 objects read.
  EXPECT_EQ(p->Sample.size(), 25u);
  EXPECT_GT(p->Bytes, 0);

  auto d = m.Discover(ctx, base_ + "/taxii2/", f.Auth);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->Roots.size(), 1u);
  EXPECT_EQ(d->Roots[0].Collections->size(), 1u);
}

}  // namespace
}  // namespace orvanel::intel
