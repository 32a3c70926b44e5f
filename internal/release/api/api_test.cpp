/*
 * Exercises the upgrade routes over HTTP against an engine with its own root folder, and calls
 * Area directly for what depends on time, such as ticks and the age of a notice. The UpgradeAPI
 * fixture publishes release 1.9.1 on a test channel and starts an engine of version 1.9.0 that
 * asks it, so a newer release is on offer from the start. The channel's request log tells whether
 * the release service was asked. Results are checked in the answers, in the state documents and in
 * the uploads folder. Ages come from times passed in or written into records, not from waiting.
 */
#include "internal/release/api/api.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/cluster/membership.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/logx/logx.h"
#include "internal/ops/job.h"
#include "internal/ops/run/runner.h"
#include "internal/ops/run/testing.h"
#include "internal/release/channel_testing.h"
#include "internal/release/stage.h"
#include "internal/routes/testengine_test.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/upgrade/upgrade.h"
#include "internal/testutil/deadline.h"

namespace orvanel::release::api {
namespace {

namespace fs = std::filesystem;

// Equal to kMaxUpload, so a file of kGiB bytes is the largest one taken and kGiB + 1 the first
// refused.
constexpr int64_t kGiB = int64_t{1} << 30;

// A file of size bytes that starts as an ELF executable does (sparse).
std::string elfFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The literal is split after \x7f because E is a hex digit and would be read as part of the
  // escape. At most four bytes are written; the ftruncate below extends the file to size with a
  // hole of zeros, so even 1 GiB takes next to no disk space.
  if (size > 0) (void)!::write(fd, "\x7f" "ELF", static_cast<size_t>(std::min<int64_t>(size, 4)));
  (void)!::ftruncate(fd, size);
  ::close(fd);
  // The digest of the whole file, zeros included, or "" when it cannot be read.
  auto sum = FileSum(path);
  return sum ? sum->first : "";
}

// Returns what a shell command prints on standard output. Its exit status is dropped, so callers
// have curl print the HTTP status and judge by that.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The shared test engine with a root folder of its own and a second, plain user "bob".
// Construction and Start are separate so that a test can prepare the data folder first: the full
// disk test mounts a tmpfs there before the server runs.
struct Engine : routes::testing::Engine {
  Engine() : routes::testing::Engine("orvanel-upgrade-api") {
    root = dir + "/root";
    fs::create_directories(root + "/var/lib/orvanel/engine");
    SignIn("bob", "Bob", "user");
  }
  // Serve is handed the address of area, and tests reach the Area through e.area afterwards, so
  // Start has to come before any use of it.
  void Start(const std::string& release_server) {
    routes::Areas areas;
    areas.UpgradeArea = &area;
    Serve(std::move(areas), [&](server::Config& c) {
      // One release below the 1.9.1 that the fixture publishes, which is what makes "newer" true.
      c.Version = "1.9.0";
      c.Root = root;
      c.ReleaseServer = release_server;
    });
  }
  std::string uploads() const { return root + "/var/lib/orvanel/engine/upgrade-uploads"; }
  // Counts every entry of the uploads folder, whatever its name. A folder that does not exist sets
  // ec and gives 0, so this can be called before the first upload.
  size_t uploadCount() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(uploads(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // curl's own upload of a file (or of standard input, chunked, for "-").
  std::pair<int, json::Value> Curl(const std::string& method, const std::string& path, const std::string& file,
                                   const std::string& who = "alice") {
    // The answer's body goes to a file and only the status code to standard output, so the two
    // cannot mix. A curl that gets no answer prints 000, which becomes status 0.
    std::string body = dir + "/curl.out";
    std::string cmd = "curl -s -o " + body + " -w '%{http_code}' -X " + method + " -T '" + file +
                      "' -H 'X-Orvanel-Client: web' -H 'Cookie: orvanel_session=" + cookies[who] + "' 'http://" +
                      addr + path + "'" + (file == "-" ? "" : " </dev/null");
    int status = std::atoi(run(cmd).c_str());
    std::ifstream in(body);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A body that is not JSON comes back as a JSON string of the raw text, so that a failed
    // expectation can still print it.
    auto v = json::Parse(text);
    return {status, v ? *v : json::Value(text)};
  }
  std::shared_ptr<Area> area;
  std::string root;
};

class UpgradeAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Published before the engine starts, so the first ask already finds 1.9.1. A file of these
    // same bytes is what ManifestOfAnUpload uploads to get a match.
    ch.Publish(ch.Release("1.9.1", {{BinaryName("amd64"), "\x7f" "ELF one"}}));
    e.Start(ch.base());
  }
  // Counts over the channel's whole log, so the number grows through a test: 1 after the first
  // ask, 2 after the next.
  int latestAsks() {
    int n = 0;
    for (const auto& l : ch.Log()) n += l.Find("path")->AsString() == "/latest";
    return n;
  }
  // The order of these members matters. ch is built from keys, so keys comes first; e is declared
  // last and so is destroyed first, while the channel it asks is still there.
  TestKeys keys;
  TestChannel ch{keys};
  Engine e;
};

TEST_F(UpgradeAPI, ExactlyOneGiBIsTakenAndMatchedOneMoreIsRefused) {
  std::string file = e.dir + "/big";
  std::string digest = elfFile(file, kGiB);
  // The channel's newest release lists that binary, its digest in capitals.
  Manifest m;
  // Built by hand because ch.Release takes a file's contents, and here only the digest and size of
  // a 1 GiB file are at hand.
  m.Version = "1.9.2";
  m.Released = "2026-03-02";
  m.Notes = "Release 1.9.2.\n";
  m.Signed = absl::FromUnixSeconds(1772443800);
  // With the digest in capitals, the match below succeeds only if digests are compared without
  // regard to case. The upload's own sha256 is still expected in lower case.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m.Files = {{BinaryName("amd64"), upper, kGiB}};
  ch.Publish(Sign(keys.release, m));

  // The name decodes to C:\dl\orvanel-linux-amd64, a path as a Windows browser might send it. Only
  // the part after the last backslash is to be kept.
  auto [status, v] = e.Curl("POST", "/api/upgrade/uploads?name=C:%5Cdl%5Corvanel-linux-amd64", file);
  ASSERT_EQ(status, 201) << json::Encode(v);
  EXPECT_EQ(v.Find("match")->AsString(), "1.9.2");
  const json::Value& up = *v.Find("upload");
  EXPECT_EQ(up.Find("size")->AsInt64(), kGiB);
  EXPECT_EQ(up.Find("sha256")->AsString(), digest);
  EXPECT_EQ(up.Find("kind")->AsString(), "binary");
  EXPECT_EQ(up.Find("name")->AsString(), "orvanel-linux-amd64");
  EXPECT_EQ(up.Find("actor")->AsString(), "alice");
  std::string id = up.Find("id")->AsString();
  struct stat st;
  ASSERT_EQ(::stat((e.uploads() + "/" + id + "/release").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kGiB);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(e.Audit().find("\"upgrade.upload\""), std::string::npos);
  // Clears the accepted upload so that the counts after the two refusals can be compared with 0.
  fs::remove_all(e.uploads());

  // One byte more: announced, and unannounced (chunked from a pipe).
  (void)::truncate(file.c_str(), kGiB + 1);
  // For a regular file curl sends a Content-Length, so the server can tell from the headers that
  // the body is one byte too long.
  auto [over, body] = e.Curl("POST", "/api/upgrade/uploads", file);
  EXPECT_EQ(over, 413);
  EXPECT_EQ(body.Find("error")->AsString(), "the file is larger than a release's binary is (1 GiB)");
  EXPECT_EQ(e.uploadCount(), 0u);
  // From a pipe curl does not know the size and sends chunks, so the limit can only be met while
  // the body is coming in. The count of 0 shows that what had been received by then is gone.
  std::string piped = run("cat " + file + " | curl -s -o /dev/null -w '%{http_code}' -X POST -T - -H 'X-Orvanel-Client: web' "
                          "-H 'Cookie: orvanel_session=" + e.cookies["alice"] + "' http://" + e.addr +
                          "/api/upgrade/uploads");
  EXPECT_EQ(piped, "413");
  EXPECT_EQ(e.uploadCount(), 0u);
  fs::remove(file);
}

TEST_F(UpgradeAPI, BodiesThatAreNoReleaseLeaveNoFolder) {
  // The kind is judged by the first bytes alone. An empty file, a lone \x7f (the ELF magic cut
  // short) and a script are refused, while the gzip magic followed by text is taken as a tarball,
  // although it would not unpack.
  for (const auto& [bytes, want] : std::vector<std::pair<std::string, int>>{
           {"", 422}, {"\x7f", 422}, {"#!/bin/sh\n", 422}, {"\x1f\x8b rest", 201}}) {
    std::string file = e.dir + "/small";
    ASSERT_TRUE(fsutil::WriteAtomic(file, bytes, 0644));
    // The accepted row adds a folder, so each refusal is measured against the count just before
    // it, not against 0.
    size_t before = e.uploadCount();
    auto [status, v] = e.Curl("POST", "/api/upgrade/uploads", file);
    EXPECT_EQ(status, want) << bytes.size() << " bytes: " << json::Encode(v);
    if (want == 422) {
      EXPECT_EQ(v.Find("error")->AsString(),
                "this is neither a Linux binary nor a .tar.gz: upload orvanel-linux-amd64 as orvanel.io lists it, "
                "or a tarball that holds it");
      EXPECT_EQ(e.uploadCount(), before);
    } else {
      EXPECT_EQ(v.Find("upload")->Find("kind")->AsString(), "tarball");
      EXPECT_EQ(v.Find("match")->AsString(), "");
    }
  }
  EXPECT_EQ(e.Audit().find("\"upgrade.upload\"") == std::string::npos, false);
  // A plain user may not upload.
  auto [status, v] = e.Curl("POST", "/api/upgrade/uploads", e.dir + "/small", "bob");
  EXPECT_EQ(status, 403);
}

TEST_F(UpgradeAPI, ManifestOfAnUpload) {
  std::string file = e.dir + "/exe";
  ASSERT_TRUE(fsutil::WriteAtomic(file, "\x7f" "ELF one", 0644));
  auto [status, v] = e.Curl("POST", "/api/upgrade/uploads", file);
  ASSERT_EQ(status, 201);
  EXPECT_EQ(v.Find("match")->AsString(), "1.9.1");
  std::string id = v.Find("upload")->Find("id")->AsString();
  // Lists the same bytes as the upload, so its digest fits. The variants below each change one
  // thing about it.
  Manifest good = ch.Release("1.9.1", {{BinaryName("amd64"), "\x7f" "ELF one"}});
  Manifest upper = good;
  for (char& c : upper.Files[0].SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signed again after its digest was put in capitals, since the signature made for the former
  // contents would no longer fit. It must still be accepted for the upload.
  upper = Sign(keys.release, upper);
  // "ELF two" is as long as "ELF one", so size and name agree and only the SHA-256 can tell the
  // two files apart.
  Manifest other = ch.Release("1.9.1", {{BinaryName("amd64"), "\x7f" "ELF two"}});
  // The contents are right and the signature is made with a key other than the release key, so
  // this row's 422 is about the signature.
  Manifest stranger = Sign(keys.stranger, good);
  // One byte more than the largest manifest. The body limit answers 400 here, where an upload that
  // is too large answers 413.
  std::string huge(static_cast<size_t>(kMaxManifest) + 1, ' ');
  struct row {
    std::string id, body;
    int status;
    std::string error;
  };
  // Shaped like a real upload id, so its 404 comes from there being no such folder and not from
  // the form of the id.
  std::string absent = "20260101T000000Z-abcdef";
  // The ".." and "%2F.." rows try to climb out of the uploads folder through the id; %2F decodes
  // to a slash. An empty error means that only the status is checked. The row with the capital
  // digest is the one that succeeds, and the files read after the loop are what it left.
  for (const auto& c : std::vector<row>{
           {absent, *json::Marshal(good), 404, "no such upload"},
           {"..", *json::Marshal(good), 404, ""},
           {id + "%2F..", *json::Marshal(good), 404, "no such upload"},
           {id, huge, 400, "http: request body too large"},
           {id, *json::Marshal(stranger), 422, ""},
           {id, *json::Marshal(other), 422,
            "the upload is not release 1.9.1's orvanel-linux-amd64: its SHA-256 differs from the manifest's"},
           {id, *json::Marshal(upper), 200, ""},
       }) {
    auto r = e.Do("PUT", "/api/upgrade/uploads/" + c.id + "/manifest", c.body);
    EXPECT_EQ(r.status, c.status) << c.id << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    }
  }
  auto meta = fsutil::ReadFile(e.uploads() + "/" + id + "/upload.json");
  ASSERT_TRUE(meta);
  EXPECT_NE(meta->find("\"manifest\": true"), std::string::npos) << *meta;
  // The manifest is kept byte for byte as it was sent, with its digest still in capitals.
  EXPECT_EQ(*fsutil::ReadFile(e.uploads() + "/" + id + "/manifest.json"), *json::Marshal(upper));
}

TEST_F(UpgradeAPI, TwoStatesWithinFifteenMinutesAskOnceAnOlderAnswerIsRefused) {
  auto a = e.Do("GET", "/api/upgrade");
  ASSERT_EQ(a.status, 200) << a.body;
  auto b = e.Do("GET", "/api/upgrade");
  ASSERT_EQ(b.status, 200);
  // The second GET falls within fifteen minutes of the first and is answered from what is known,
  // so the channel has seen a single ask for both.
  EXPECT_EQ(latestAsks(), 1);
  auto v = json::Parse(b.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("latest")->Find("version")->AsString(), "1.9.1");
  EXPECT_TRUE(v->Find("newer")->AsBool());
  EXPECT_EQ(v->Find("latest_error")->AsString(), "");
  // No upgrade record exists under this fresh root, so there is nothing to roll back to. For the
  // same reason "helper" is false next: nothing listens on the helper's socket.
  EXPECT_EQ(v->Find("rollback")->Find("why")->AsString(), "no upgrade has run on this host since its install");
  EXPECT_FALSE(v->Find("helper")->AsBool());
  EXPECT_EQ(v->Find("server")->AsString(), ch.base());
  EXPECT_TRUE(v->Find("check")->Find("on")->AsBool());

  // A replayed older release is no newer "latest".
  ch.Publish(ch.Release("1.9.0", {{BinaryName("amd64"), "\x7f" "ELF zero"}}));
  // refresh=1 asks in spite of the fifteen minutes. The channel now answers 1.9.0, which is older
  // than the known 1.9.1, so 1.9.1 stays the latest and the refusal is told in latest_error.
  auto c = e.Do("GET", "/api/upgrade?refresh=1");
  EXPECT_EQ(latestAsks(), 2);
  v = json::Parse(c.body);
  EXPECT_EQ(v->Find("latest")->Find("version")->AsString(), "1.9.1");
  std::string err = v->Find("latest_error")->AsString();
  Manifest older = ch.Release("1.9.0", {{BinaryName("amd64"), "\x7f" "ELF zero"}});
  Manifest newer = ch.Release("1.9.1", {{BinaryName("amd64"), "\x7f" "ELF one"}});
  // The expected text is taken from FresherOrSame itself, with the known release first and the
  // offered one second, so this check follows its wording.
  EXPECT_EQ(err, FresherOrSame(newer, older).error().message());
  updateCheck kept;
  ASSERT_TRUE(state::Get(*e.st, kLatestDoc, &kept));
  EXPECT_EQ(kept.Manifest->Version, "1.9.1");
  EXPECT_EQ(kept.Error, err);
  // A refused answer counts as a failure although the service did answer. With 1 failure,
  // checkInterval gives a pause of 1 hour instead of 12.
  EXPECT_EQ(kept.Failures, 1);
}

TEST_F(UpgradeAPI, NoticeOffersTheNewerReleaseToThoseWhoMayUpgradeUntilDismissed) {
  // This request is what makes the engine ask the channel and store the answer. The notice route
  // then has a release to offer.
  ASSERT_EQ(e.Do("GET", "/api/upgrade").status, 200);
  // Drops the notice state read so far, so that the next answer is built from the documents as
  // they are now.
  e.area->dropNotices();
  // Gives the version offered to that user, or "" when the answer has no "available" member.
  auto avail = [&](const std::string& who) {
    auto r = e.Do("GET", "/api/upgrade/notice", "", who);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    const json::Value* a = v ? v->Find("available") : nullptr;
    return a ? a->Find("version")->AsString() : std::string();
  };
  EXPECT_EQ(avail("alice"), "1.9.1");
  EXPECT_EQ(avail("bob"), "");
  struct row {
    std::string body;
    int status;
    std::string error;
  };
  // The rows are a version with a leading v, one with two numbers, a body of over 17 KiB against
  // the limit of 16 KiB, and a good one. The first error is searched for in the raw JSON body,
  // which is why its quotes carry backslashes.
  for (const auto& c : std::vector<row>{{R"({"version":"v1.9.1"})", 400, R"(\"v1.9.1\" is not a release version)"},
                                        {R"({"version":"1.9"})", 400, "is not a release version"},
                                        {R"({"version":")" + std::string(17 << 10, '1') + "\"}", 400, ""},
                                        {R"({"version":"1.9.1"})", 200, ""}}) {
    auto r = e.Do("POST", "/api/upgrade/notice/dismiss", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (!c.error.empty()) {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    }
  }
  // The last row dismissed 1.9.1 for alice, so the same release is no longer offered to her.
  EXPECT_EQ(avail("alice"), "");
  EXPECT_EQ(e.Do("POST", "/api/upgrade/notice/dismiss", R"({"version":"1.9.1"})", "bob").status, 403);
}

TEST_F(UpgradeAPI, SwitchAndStoredDocumentsKeepWhatTheyDoNotKnow) {
  // Both documents hold something the engine's types have no place for: an unknown member
  // "future", and a number where the dismissed versions are strings. The writes below have to
  // change their own members and leave these alone.
  ASSERT_TRUE(e.st->Write(kLatestDoc, R"({"checked":"2026-03-01T00:00:00Z","future":{"x":1}})", ""));
  ASSERT_TRUE(e.st->Write(kDismissedDoc, R"({"carol":"1.8.0","note":5})", ""));
  auto r = e.Do("PUT", "/api/upgrade/check", R"({"check":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("turned off by alice on "), std::string::npos) << r.body;
  // Neither a manifest nor an error is given, so this records just that a check took place.
  ASSERT_TRUE(e.area->storeLatest(std::nullopt, nullptr, absl::Now()));
  ASSERT_EQ(e.Do("POST", "/api/upgrade/notice/dismiss", R"({"version":"1.9.1"})").status, 200);
  auto latest = e.st->Read(kLatestDoc);
  EXPECT_NE(latest->data.find("\"future\""), std::string::npos) << latest->data;
  auto dismissed = e.st->Read(kDismissedDoc);
  // The document was written as "note":5 without a space. Finding it with one shows that the file
  // was written anew and the foreign member carried over.
  EXPECT_NE(dismissed->data.find("\"note\": 5"), std::string::npos) << dismissed->data;
  EXPECT_NE(dismissed->data.find("\"alice\": \"1.9.1\""), std::string::npos) << dismissed->data;
  // Off: the state route asks nobody, unless told to.
  e.area->dropNotices();
  auto s = e.Do("GET", "/api/upgrade");
  // alice turned the check off above, so a plain GET asks nobody. The refresh after it is an
  // explicit request and asks all the same.
  EXPECT_EQ(latestAsks(), 0) << s.body;
  e.Do("GET", "/api/upgrade?refresh=1");
  EXPECT_EQ(latestAsks(), 1);
  // null clears the stored choice, which is different from false: the policy falls back to its
  // default, and that is on here.
  r = e.Do("PUT", "/api/upgrade/check", R"({"check":null})");
  EXPECT_NE(r.body.find("on by default"), std::string::npos) << r.body;
}

// A data folder of 64 MiB: an announced upload that cannot fit is refused
// before a byte is written; an unannounced one stops where the disk is full.
TEST(UpgradeUploadSpace, FullDiskAnswers507AndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Engine e;
  std::string data = e.root + "/var/lib/orvanel/engine";
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64m") != 0) GTEST_SKIP() << "no tmpfs: " << strerror(errno);
  // Detaches the mount on every way out of the test, also after a failed assertion. It is declared
  // after e and so runs before e's destructor, and MNT_DETACH lets it succeed even while files
  // there are still open.
  struct unmount {
    std::string at;
    ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } guard{data};
  e.Start("http://127.0.0.1:9");
  auto free_now = [&] { return fsutil::DiskFree(data)->first; };
  // Measured after Start, so that what the engine writes while starting is not taken for something
  // an upload left behind.
  int64_t before = free_now();
  std::string file = e.dir + "/f";
  // A file of 1 MiB would itself fit into the 64 MiB. It is refused because the space asked for is
  // 66.0 MiB, so more than the file's own size is counted.
  elfFile(file, 1 << 20);
  auto [status, v] = e.Curl("POST", "/api/upgrade/uploads", file);
  EXPECT_EQ(status, 507) << json::Encode(v);
  EXPECT_NE(v.Find("error")->AsString().find("a release needs 66.0 MiB there"), std::string::npos)
      << json::Encode(v);
  // 100 MiB from a pipe has no announced size, so the engine starts writing and runs out of space
  // on the way.
  elfFile(file, 100 << 20);
  std::string piped = run("cat " + file + " | curl -s -w ' %{http_code}' -X POST -T - -H 'X-Orvanel-Client: web' "
                          "-H 'Cookie: orvanel_session=" + e.cookies["alice"] + "' http://" + e.addr +
                          "/api/upgrade/uploads");
  // curl prints the body first, then a space and the status, so one string serves both checks.
  EXPECT_TRUE(piped.ends_with(" 507")) << piped;
  EXPECT_NE(piped.find("insufficient_storage"), std::string::npos) << piped;
  EXPECT_EQ(e.uploadCount(), 0u);
  // The folder count alone would miss a deleted file that is still held open, as its blocks stay
  // in use. The free space must be back to within 64 KiB of where it was.
  EXPECT_GE(free_now(), before - (64 << 10));
  EXPECT_EQ(e.Audit().find("upgrade.upload"), std::string::npos);
  fs::remove(file);
  // The server stops before the guard takes the mounted data folder away from under it.
  e.Stop();
}

TEST(UpgradePolicy, TheSwitchAndTheSpacing) {
  // The environment's "off" wins over a stored true, and its value is read without regard to case
  // or spaces around it. Otherwise a stored choice decides, and "dev" only turns the default from
  // on to off: with a stored true, " Dev" is on.
  for (const auto& [env, stored, on, why] : std::vector<std::tuple<std::string, std::optional<bool>, bool, std::string>>{
           {" Off ", true, false,
            "ORVANEL_UPDATE_CHECK=off in the engine's environment (engine.env); the page cannot turn it on"},
           {"1", false, false, "turned off by admin on 2026-03-04"},
           {"on", true, true, "turned on by admin on 2026-03-04"},
           {"", std::nullopt, true, "on by default"},
           {"dev", std::nullopt, false,
            "off on a development engine (scripts/dev) until turned on here, or started with ORVANEL_UPDATE_CHECK=on"},
           {" Dev", true, true, "turned on by admin on 2026-03-04"},
       }) {
    Area a({.UpdateCheck = env});
    updateSetting s{.Check = stored, .By = "admin", .At = absl::FromCivil(absl::CivilDay(2026, 3, 4), absl::UTCTimeZone())};
    EXPECT_EQ(a.updatePolicy(s), std::make_pair(on, why)) << env;
  }
  // The pause doubles from 1 hour with each failure in a row. The fifth would give 16 hours, so it
  // is held at 12, the same pause as after a success.
  for (const auto& [failures, hours] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 12}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 12}, {7, 12}}) {
    EXPECT_EQ(checkInterval(failures), absl::Hours(hours)) << failures;
  }
}

// Whether a tick asks the release service, by the record it finds.
TEST(UpgradeCheck, TheTickAsksWhenTheSpacingSaysSo) {
  TestKeys keys;
  TestChannel ch{keys};
  ch.Publish(ch.Release("1.9.1", {{BinaryName("amd64"), "x"}}));
  // One time for all rows, used both for the records and for the ticks, so that an age such as
  // 3h59m is exact however long the test takes.
  absl::Time now = absl::Now();
  struct row {
    std::string name;
    std::optional<absl::Duration> ago;  // none: no record
    int64_t failures;
    bool first, leader;
    std::string env;
    bool asks;
  };
  // The channel and its log are shared by all rows, so a row's own asks are the difference from
  // the total before it.
  int asked_before = 0;
  // The first tick after a start asks again once a success is more than 15 minutes old: 20 minutes
  // do, 10 do not. Later ticks wait the full 12 hours. After failures a restart shortens nothing:
  // with 3 in a row the pause is 4 hours, so 3h59m does not ask even on the first tick, and 4h01m
  // does.
  for (const auto& c : std::vector<row>{
           {"no record", std::nullopt, 0, false, true, "", true},
           {"restart 20 minutes after a success", absl::Minutes(20), 0, true, true, "", true},
           {"a later tick 20 minutes after", absl::Minutes(20), 0, false, true, "", false},
           {"restart 10 minutes after a success", absl::Minutes(10), 0, true, true, "", false},
           {"12 hours after a success", absl::Hours(12), 0, false, true, "", true},
           {"3 failures, 3h59m", absl::Hours(4) - absl::Minutes(1), 3, true, true, "", false},
           {"3 failures, 4h01m", absl::Hours(4) + absl::Minutes(1), 3, false, true, "", true},
           {"7 failures, 11h", absl::Hours(11), 7, false, true, "", false},
           {"not the leader", std::nullopt, 0, false, false, "", false},
           {"switched off", std::nullopt, 0, false, true, "off", false},
           {"a development engine", std::nullopt, 0, false, true, "dev", false},
       }) {
    // A new store for each row, or the record written by one ask would hold back the next row's.
    testutil::TempDir dir("upgrade-tick");
    auto st = std::shared_ptr<state::Store>(std::move(*state::OpenFiles(dir.path())));
    if (c.ago) {
      updateCheck rec{.Checked = now - *c.ago, .Failures = c.failures};
      ASSERT_TRUE(state::Put(*st, kLatestDoc, rec));
    }
    Area a({.State = st,
            .Log = std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kInfo),
            .Version = "1.9.0",
            .UpdateCheck = c.env, .ReleaseServer = ch.base(),
            .Leader = [&] { return c.leader; }});
    a.updateTick(base::Context::Background(), c.first, now);
    int asked = 0;
    for (const auto& l : ch.Log()) asked += l.Find("path")->AsString() == "/latest";
    EXPECT_EQ(asked - asked_before, c.asks ? 1 : 0) << c.name;
    asked_before = asked;
    if (c.asks) {
      // An ask that succeeds replaces the record found: the row with 3 failures is back at 0, and
      // Engine holds the version of the engine that asked.
      updateCheck rec;
      ASSERT_TRUE(state::Get(*st, kLatestDoc, &rec));
      EXPECT_EQ(rec.Manifest->Version, "1.9.1") << c.name;
      EXPECT_EQ(rec.Failures, 0) << c.name;
      EXPECT_EQ(rec.Engine, "1.9.0") << c.name;
    }
  }
}

TEST(UpgradePolicy, TheNoticeAsShown) {
  absl::Time now = absl::FromUnixSeconds(1800000000);
  // Last updated 6 minutes ago. A running notice counts as lost after 5 minutes without an update,
  // and its end is put at that moment: now - 6 min + 5 min = now - 1 min.
  upgradeNotice run{.ID = "j", .State = "running", .Started = now - absl::Minutes(10), .Updated = now - absl::Minutes(6)};
  auto lost = noticeView(run, now, true);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->State, "lost");
  EXPECT_EQ(lost->Ended.t, now - absl::Minutes(1));
  // A lost notice is shown only to someone who may upgrade. Two minutes later its end is 3 minutes
  // past, and nobody sees it any more.
  EXPECT_FALSE(noticeView(run, now, false));
  EXPECT_FALSE(noticeView(run, now + absl::Minutes(2), true));
  upgradeNotice old = run;
  // Updated 10 seconds ago, so it is not lost for silence. The other limit applies: it started 61
  // minutes ago, and a run may take one hour.
  old.Updated = now - absl::Seconds(10);
  old.Started = now - absl::Minutes(61);
  EXPECT_EQ(noticeView(old, now, true)->Error, "it started more than 1h0m0s ago and has not ended");
  // A finished notice is shown to everyone for two minutes after its end; 119 and 121 seconds are
  // the two sides of that.
  upgradeNotice done{.ID = "j", .State = "done", .Ended = now - absl::Seconds(119)};
  EXPECT_TRUE(noticeView(done, now, false));
  done.Ended = now - absl::Seconds(121);
  EXPECT_FALSE(noticeView(done, now, true));
  EXPECT_EQ(nodeRole({"witness"}), "witness");
  // The order in the list does not matter: data comes before ingest, and either comes before
  // witness. A node that is only an engine has no role to name.
  EXPECT_EQ(nodeRole({"witness", "engine", "ingest"}), "ingest");
  EXPECT_EQ(nodeRole({"data", "ingest"}), "data");
  EXPECT_EQ(nodeRole({"engine"}), "");
}

TEST_F(UpgradeAPI, AStartedUpgradeIsNoticedAndEndsLostWithoutTheHelper) {
  // Neither of these two calls comes with a job, so no notice is written, though the second names
  // the upgrade step itself.
  e.area->noticeForOp("upgrade-check", {{"version", "1.9.1"}}, nullptr, "alice");
  std::string job = "20260301T093000Z-abcdef";
  e.area->noticeForOp("upgrade", {{"version", "1.9.1"}}, nullptr, "alice");
  EXPECT_FALSE(e.st->Read(kNoticeDoc));
  e.area->noticeForOp("upgrade", {{"version", "1.9.1"}, {"confirm", "1.9.1"}}, &job, "alice");
  // bob may not upgrade, yet a running upgrade is shown to him as well.
  auto r = e.Do("GET", "/api/upgrade/notice", "", "bob");
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v && v->Find("running")) << r.body;
  const json::Value& n = *v->Find("running");
  EXPECT_EQ(n.Find("kind")->AsString(), "upgrade");
  EXPECT_EQ(n.Find("from")->AsString(), "1.9.0");
  EXPECT_EQ(n.Find("state")->AsString(), "running");
  // Outside a cluster the node is empty, and an empty node is left out of the answer altogether.
  EXPECT_EQ(n.Find("node"), nullptr);
  // No helper answers here: the tick leaves the notice as it is.
  EXPECT_TRUE(e.area->noticeTick(base::Context::Background(), absl::Now()));
  upgradeNotice kept;
  ASSERT_TRUE(state::Get(*e.st, kNoticeDoc, &kept));
  EXPECT_EQ(kept.State, "running");
  // A request no node took ends lost after 16 minutes.
  auto local = cluster::Local{};
  // This engine is node "a" and the request is for "b", so "b" becomes the watcher and the tick
  // here does not end the notice. Fifteen minutes are still within the time a node has to take the
  // request.
  local.This = "a";
  e.area->noticeForRequest(false, "1.9.0", {.ID = "r1", .Node = "b", .Step = "upgrade", .Version = "1.9.1", .Actor = "alice"},
                           local);
  EXPECT_TRUE(e.area->noticeTick(base::Context::Background(), absl::Now() + absl::Minutes(15)));
  // The document holds a single notice, so the request's has taken the place of the job's written
  // above.
  ASSERT_TRUE(state::Get(*e.st, kNoticeDoc, &kept));
  EXPECT_EQ(kept.State, "running");
  EXPECT_EQ(kept.Watcher, "b");
}

TEST_F(UpgradeAPI, ListingKeepsTheTwoNewestAndWhatIsStillComingIn) {
  absl::Time now = absl::Now();
  // Makes an upload folder whose id and upload.json carry the same time. Without meta it is a
  // folder as it looks while the file is still coming in.
  auto upload = [&](absl::Time at, bool meta, const std::string& suffix) {
    std::string id = absl::FormatTime("%Y%m%dT%H%M%SZ", at, absl::UTCTimeZone()) + "-" + suffix;
    fs::create_directories(e.uploads() + "/" + id);
    if (meta) {
      UploadMeta m{.ID = id, .Name = "x", .Size = 1, .SHA256 = "00", .Kind = "binary", .At = at};
      EXPECT_TRUE(fsutil::WriteAtomic(e.uploads() + "/" + id + "/upload.json", *json::Marshal(m), 0640));
    }
    return id;
  };
  std::string newest = upload(now - absl::Minutes(1), true, "aaaaa1");
  std::string second = upload(now - absl::Minutes(2), true, "aaaaa2");
  std::string third = upload(now - absl::Minutes(3), true, "aaaaa3");
  std::string stale = upload(now - absl::Hours(25), true, "aaaaa4");
  std::string coming = upload(now - absl::Minutes(1), false, "aaaaa5");
  std::string abandoned = upload(now - absl::Hours(2), false, "aaaaa6");
  // The folder's own time says when it was last written to.
  struct timespec old[2] = {{.tv_sec = absl::ToUnixSeconds(now) - 7200}, {.tv_sec = absl::ToUnixSeconds(now) - 7200}};
  // The folder has just been created, so its own time is now, whatever its id says. Set back by
  // 7200 seconds it counts as given up; without this it would be kept like the other one that has
  // no upload.json.
  ASSERT_EQ(::utimensat(AT_FDCWD, (e.uploads() + "/" + abandoned).c_str(), old, 0), 0);
  // These two are not uploads: a folder whose name is no id, and a plain file whose name is one.
  // Pruning must leave both in place.
  fs::create_directories(e.uploads() + "/not-an-upload");
  ASSERT_TRUE(fsutil::WriteAtomic(e.uploads() + "/20260101T000000Z-bbbbbb", "a file", 0640));
  auto kept = e.area->listUploads();
  // The folder still being filled stays on disk but is not listed, since it has no upload.json
  // yet. The third newest and the one from 25 hours ago are removed.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].ID, newest);
  EXPECT_EQ(kept[1].ID, second);
  for (const auto& [id, there] : std::vector<std::pair<std::string, bool>>{
           {newest, true}, {second, true}, {third, false}, {stale, false}, {coming, true}, {abandoned, false},
           {"not-an-upload", true}, {"20260101T000000Z-bbbbbb", true}}) {
    EXPECT_EQ(fs::exists(e.uploads() + "/" + id), there) << id;
  }
}

TEST_F(UpgradeAPI, TheKeptBinarySaysWhichVersionARollbackGoesBackTo) {
  hostpaths::Paths p{e.root};
  fs::create_directories(fs::path(p.PreviousEngine()).parent_path());
  ASSERT_TRUE(fsutil::WriteAtomic(p.PreviousEngine(), "#!/bin/sh\n", 0755));
  // The record says 1.8.0, while the probe set below has the kept binary answer 1.8.1. The
  // binary's own answer is the one to be shown, with the recorded version beside it.
  ASSERT_TRUE(fsutil::WriteAtomic(p.UpgradeRecord(),
                                  R"({"at":"2026-03-01T10:00:00Z","from_engine":"1.8.0","to_engine":"1.9.0",)"
                                  R"("previous_binary":")" + p.PreviousEngine() + R"(","backup":"/b/pre-upgrade-1.tar","outcome":"ok"})",
                                  0644));
  int runs = 0;
  // versionProbe gives a reference to a hook shared by the whole process. The former value is put
  // back before the first assertion that can leave the test, so no later test calls a lambda that
  // refers to this one's locals.
  auto before = upgrade::versionProbe();
  upgrade::versionProbe() = [&](const base::Context&, const std::string&, bool) {
    ++runs;
    return std::string("1.8.1");
  };
  auto r = e.Do("GET", "/api/upgrade");
  // A second request for the same state, made only for the count at the end: path, size and time
  // of the file are unchanged, so it is not run again.
  e.Do("GET", "/api/upgrade");
  upgrade::versionProbe() = before;
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ(v->Find("record")->Find("from_engine")->AsString(), "1.8.1");
  EXPECT_EQ(v->Find("record")->Find("from_engine_recorded")->AsString(), "1.8.0");
  const json::Value& rb = *v->Find("rollback");
  EXPECT_TRUE(rb.Find("possible")->AsBool());
  EXPECT_EQ(rb.Find("to")->AsString(), "1.8.1");
  EXPECT_EQ(rb.Find("recorded")->AsString(), "1.8.0");
  // Only the file name of the backup is answered, not the /b folder it lies in.
  EXPECT_EQ(rb.Find("backup")->AsString(), "pre-upgrade-1.tar");
  EXPECT_EQ(runs, 1) << "the memo runs a file once";
}

// Through the operations routes and the real root helper: starting the
// upgrade step writes the notice, and the follow loop ends it with the job.
TEST_F(UpgradeAPI, TheOperationsRoutesNoticeAStartedUpgradeThatTheLoopFollows) {
  hostpaths::Paths p{e.root};
  fs::create_directories(fs::path(p.HelperSocket()).parent_path());
  std::atomic<bool> finish{false};
  // Launch stands in for starting the job's unit: it reads the op from job.json, leaves the work
  // to a thread and returns the unit's name at once. Steps other than "upgrade" finish right away;
  // the upgrade waits for finish, which holds it in the running state for as long as the test
  // needs.
  ops::Runner runner{.Paths = {e.root}, .Launch = [&](const std::string& id, const std::string& dir) {
                       auto text = fsutil::ReadFile(dir + "/job.json");
                       ops::Job j;
                       if (text) (void)json::Unmarshal(*text, &j);
                       // The upgrade stays running until the test lets it end.
                       std::thread([dir, op = j.Op, &finish] {
                         while (op == "upgrade" && !finish) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                         (void)fsutil::WriteAtomic(dir + "/output.log", "ok\n", 0600);
                         (void)fsutil::WriteAtomic(dir + "/stdout", op == "upgrade" ? "" : "[]", 0600);
                         // result.json is written after output.log and stdout, so that whoever
                         // finds the result also finds the output complete.
                         ops::result r{.Ended = absl::Now(), .OK = true};
                         (void)fsutil::WriteAtomic(dir + "/result.json", *json::Marshal(r), 0600);
                       }).detach();
                       return base::Result<std::string>("orvanel-op-" + id);
                     }};
  ops::testing::Helper helper(p.HelperSocket(), e.root, runner);
  // Posts a step, expects 202 and returns the id of its job, or "" when the answer is not JSON.
  auto start = [&](const std::string& body) {
    auto r = e.Do("POST", "/api/ops", body);
    EXPECT_EQ(r.status, 202) << r.body;
    auto v = json::Parse(r.body);
    return v ? v->Find("id")->AsString() : std::string();
  };
  std::string check = start(R"({"op":"upgrade-staged-check","params":{"version":"1.9.1"}})");
  // Waits until the check has ended, so that the missing notice below is judged on a finished job
  // and not on one still under way.
  for (testutil::Deadline d; d.Before();) {
    auto r = e.Do("GET", "/api/ops/" + check);
    if (r.body.find("\"state\":\"done\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(e.st->Read(kNoticeDoc)) << "a check is no upgrade";
  std::string job = start(R"({"op":"upgrade","params":{"version":"1.9.1","confirm":"1.9.1"}})");
  upgradeNotice n;
  ASSERT_TRUE(state::Get(*e.st, kNoticeDoc, &n));
  // A notice from the operations routes takes the job's id as its own, so both fields equal the id
  // that was answered.
  EXPECT_EQ(n.ID, job);
  EXPECT_EQ(n.Job, job);
  EXPECT_EQ(n.State, "running");
  EXPECT_EQ(n.Actor, "alice");
  EXPECT_EQ(n.Version, "1.9.1");
  // finish is still false, so the job cannot have ended, and a tick that follows it must leave the
  // notice running.
  ASSERT_TRUE(e.area->noticeTick(base::Context::Background(), absl::Now()));
  ASSERT_TRUE(state::Get(*e.st, kNoticeDoc, &n));
  EXPECT_EQ(n.State, "running");
  finish = true;
  // The job's thread looks at finish every 20 ms and then writes its files, so one tick may come
  // too early. Ticks are repeated until the stored state changes; if the deadline passes first,
  // the expectation below fails with the state reached.
  for (testutil::Deadline deadline; n.State == "running" && deadline.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(e.area->noticeTick(base::Context::Background(), absl::Now()));
    ASSERT_TRUE(state::Get(*e.st, kNoticeDoc, &n));
  }
  EXPECT_EQ(n.State, "done");
  EXPECT_FALSE(n.Ended.IsZero());
}

}  // namespace
}  // namespace orvanel::release::api
