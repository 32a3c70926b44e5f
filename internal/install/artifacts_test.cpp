/*
 * Drives the pinned list, the download, the extraction and the installer's binaries step with real
 * archives built by tar and gzip and served by a loopback HTTP server. The expected digests come
 * from sha512sum and sha256sum, so the code under test never vouches for its own hashing. Within a
 * test the steps often build on each other: the cache folder, the server's request count and the
 * handler's mode carry over from one block to the next, so their order matters. Two tests run this
 * binary again as a child process, which is told its role by an environment variable.
 */
#include "internal/install/artifacts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/egress/egress.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/installer.h"
#include "internal/install/record.h"
#include "internal/proc/proc.h"
#include "internal/testutil/http_request.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"

namespace orvanel::install {
namespace {

const base::Context bg = base::Context::Background();

// A loopback server whose handler gives the raw bytes of each answer, so a
// test can leave out the length or cut the body short; the connection closes
// after each answer.
class RawServer {
 public:
  using Handler = std::function<std::string(const testutil::HTTPRequest&)>;
  // The thread starts in the body, after every member is constructed, because Loop uses the
  // listening socket, the counters and the handler at once.
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    thread_ = std::thread([this] { Loop(); });
  }
  // Loop notices stop_ within one poll timeout, or after the answer it is busy with. Whatever the
  // handler captures by reference must therefore be declared before the server, so that it
  // outlives this join.
  ~RawServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(listening_.port()) + std::string(path); }
  int requests() const { return requests_; }
  // Gives a copy taken under the lock, so a test can index it while the server thread appends.
  std::vector<testutil::HTTPRequest> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

  // With length false the client learns the end of the body only from the closing connection, and
  // so has no total to compute a percentage from.
  static std::string OK(std::string_view body, bool length = true) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + std::string(body);
  }

 private:
  // Serves one connection at a time on the server's thread, so handler calls never overlap.
  void Loop() {
    while (!stop_) {
      pollfd p{listening_.fd(), POLLIN, 0};
      // A timeout of 20 ms gives 0 here and sends the loop back to look at stop_; a blocking
      // accept would leave the destructor waiting for a client.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(listening_.fd(), nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      // Reads up to the blank line that ends the headers. A read may return any part of them,
      // hence the search over all that has come in so far. A request body is not waited for.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      testutil::HTTPRequest r;
      std::istringstream lines(in.substr(0, in.find("\r\n\r\n")));
      std::string line;
      std::getline(lines, line);
      // A request line such as "GET /ch.tgz HTTP/1.1" gives the method "GET" and the target
      // "/ch.tgz"; the protocol version is left unread.
      std::istringstream first(line);
      first >> r.method >> r.target;
      while (std::getline(lines, line)) {
        // getline splits at the line feed and leaves the carriage return, which would otherwise
        // end up in the header's value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), std::string(base::TrimASCIISpace(line.substr(colon + 1))));
      }
      // Counted and recorded before the answer is sent, so a client that has its answer is already
      // in requests() and seen().
      ++requests_;
      {
        std::lock_guard l(mu_);
        seen_.push_back(r);
      }
      std::string out = handler_(r);
      // A write may take only part of the bytes, so the rest is sent from the new offset; an
      // error, such as a client that has gone, ends the answer early.
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  Handler handler_;
  testutil::Listening listening_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Guards seen_, which the server thread fills and the test thread reads.
  std::mutex mu_;
  std::vector<testutil::HTTPRequest> seen_;
  std::thread thread_;
};

// Runs a tool to its end. A failure is recorded as a test failure but does not stop the caller,
// which goes on with whatever output there is.
proc::Output Cmd(std::vector<std::string> argv) {
  auto run = proc::Run(bg, argv);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  EXPECT_TRUE(run && run->ok()) << (run ? run->err : "");
  return run ? *run : proc::Output{};
}

// The checksum tools print the digest, blanks and then the path; the text before the first space
// is the digest.
std::string Digest(const std::string& tool, const std::string& path) {
  auto out = Cmd({tool, path}).out;
  return out.substr(0, out.find(' '));
}

// A reproducible gzip-compressed tar of the files under dir/tree, made by
// GNU tar and gzip.
std::string Tar(const testutil::TempDir& dir, const std::string& name, const std::vector<std::string>& members,
                const std::string& tree = "tree") {
  std::string path = dir / name;
  // Sorted names and fixed times and owners make equal trees give equal bytes. Sorting applies
  // inside each directory, while the members themselves are stored in the order given, which the
  // extraction tests rely on for "first" and "later".
  std::vector<std::string> argv = {"tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
                                   "-C", dir / tree, "-cf", path + ".tar"};
  argv.insert(argv.end(), members.begin(), members.end());
  Cmd(argv);
  // -n keeps the file name and time out of the gzip header. gzip replaces "<path>.tar" by
  // "<path>.tar.gz", which the rename then gives the name asked for.
  Cmd({"gzip", "-n", "-f", path + ".tar"});
  std::filesystem::rename(path + ".tar.gz", path);
  return path;
}

// A failed write ends only this helper, as ASSERT returns from the function it stands in; the
// calling test continues with a failure recorded.
void Put(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(fsutil::WriteAtomic(path, text, mode));
}

// Pins an archive by SHA-512 alone. The digest is taken at the time of the call, so a later change
// to the file no longer matches the artifact.
Artifact PinnedCH(const std::string& archive, const std::string& url) {
  return Artifact{std::filesystem::path(archive).filename(), url, "", Digest("sha512sum", archive),
                  "/usr/bin/clickhouse", "clickhouse"};
}

// A closing newline adds no empty last element: "a\nb\n" gives two lines, and an empty text gives
// none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Names and versions are spelled out, so moving a pin means changing them here too. The two
// projects name the same architecture differently: for "arm64" the Vector archive says aarch64 and
// the ClickHouse one arm64.
TEST(Artifacts, ThePinnedList) {
  auto [ch, vec, ok] = Artifacts("amd64");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ch.Name, "clickhouse-common-static-26.8.34.13-amd64.tgz");
  EXPECT_EQ(ch.URL, "https://github.com/ClickHouse/ClickHouse/releases/download/v26.8.34.13-lts/" + ch.Name);
  EXPECT_EQ(ch.Member, "/usr/bin/clickhouse");
  EXPECT_EQ(vec.Name, "vector-0.61.0-x86_64-unknown-linux-musl.tar.gz");
  EXPECT_EQ(vec.URL, "https://github.com/vectordotdev/vector/releases/download/v0.61.0/" + vec.Name);
  EXPECT_EQ(vec.Dest, "vector");
  auto [ach, avec, aok] = Artifacts("arm64");
  ASSERT_TRUE(aok);
  EXPECT_EQ(avec.Name, "vector-0.61.0-aarch64-unknown-linux-musl.tar.gz");
  EXPECT_EQ(ach.Name, "clickhouse-common-static-26.8.34.13-arm64.tgz");
  EXPECT_FALSE(std::get<2>(Artifacts("riscv64")));
  EXPECT_FALSE(std::get<2>(Artifacts("")));
  EXPECT_EQ(versionOf("clickhouse"), "26.8.34.13");
  EXPECT_EQ(versionOf("vector"), "0.61.0");
}

TEST(Artifacts, ProgressReportsEachBandOnce) {
  std::ostringstream out;
  Log log(&out);
  // With a total of 100 the bytes read are the percentage. The first read ends at 15, below the
  // first multiple of 20, and so prints nothing. A line shows the true share, such as 65%, not the
  // band's lower edge of 60.
  progress pr{.total = 100, .log = &log, .name = "a.tgz", .started = absl::Now()};
  pr.Read(15);
  pr.Read(50);  // 15 to 65 in one read: one line, at 65
  pr.Read(10);  // 75: still the 60 band
  pr.Read(6);   // 81
  pr.Read(19);  // 100
  EXPECT_EQ(Lines(out.str()), (std::vector<std::string>{"      a.tgz: 65% (65 B of 100 B, 0s)",
                                                        "      a.tgz: 81% (81 B of 100 B, 0s)",
                                                        "      a.tgz: 100% (100 B of 100 B, 0s)"}));
  std::ostringstream none;
  Log quiet(&none);
  // A total of 0 means the length is unknown, so even a mebibyte read prints no line.
  progress unknown{.total = 0, .log = &quiet, .name = "b", .started = absl::Now()};
  unknown.Read(1 << 20);
  EXPECT_EQ(none.str(), "");
}

TEST(Artifacts, FetchChecksWhatItTakes) {
  testutil::TempDir dir;
  Put(dir / "tree/pkg/usr/bin/clickhouse", "#!/bin/sh\necho clickhouse\n", 0755);
  std::string archive = Tar(dir, "ch.tgz", {"pkg"});
  std::string body = *fsutil::ReadFile(archive);
  // Chooses the server's next answer. The handler reads it on the server thread, so it is changed
  // only between fetches, never while one runs.
  std::string mode = "ok";
  RawServer server([&](const testutil::HTTPRequest&) -> std::string {
    if (mode == "404") return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
    // Promises the full length and sends half the body, so the transfer itself fails before any
    // checksum could be compared.
    if (mode == "cut") return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2);
    if (mode == "nolength") return RawServer::OK(body, false);
    // The length header counts the junk as well, so the transfer is complete and only the checksum
    // can reject it.
    if (mode == "other") return RawServer::OK(body + "junk");
    return RawServer::OK(body);
  });
  Artifact a = PinnedCH(archive, server.url("/ch.tgz"));
  std::string cache = dir / "cache";

  // Each call gets a fresh log, so *said holds the lines of that one fetch; the cache folder is
  // shared by all of them.
  auto fetch = [&](const Artifact& art, std::string* said) {
    std::ostringstream out;
    Log log(&out);
    auto got = Fetch(bg, log, cache, art);
    *said = out.str();
    return got;
  };
  std::string said;

  // A download, checked, with its lines.
  auto got = fetch(a, &said);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, cache + "/ch.tgz");
  EXPECT_EQ(*fsutil::ReadFile(*got), body);
  auto lines = Lines(said);
  // How many progress lines lie between depends on how the body is split into reads, so only the
  // first and the last line are fixed.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "    downloading " + a.URL);
  EXPECT_EQ(lines.back(), "    ch.tgz: " + std::to_string(body.size()) + " B, checksum verified");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].Header("User-Agent"), "orvanel-install");
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The cache folder did not exist before the first fetch, so this is the mode Fetch creates it
  // with.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // The cached copy, digest pinned in upper case, without the network.
  Artifact upper = a;
  std::transform(upper.SHA512.begin(), upper.SHA512.end(), upper.SHA512.begin(), ::toupper);
  // Nothing answers at this address, so an attempt to download would fail; success shows that the
  // cached copy was enough, and that the digest's letter case does not matter.
  upper.URL = "http://127.0.0.1:1/never";
  ASSERT_TRUE(fetch(upper, &said));
  EXPECT_EQ(Lines(said), (std::vector<std::string>{"    ch.tgz: cached copy verified"}));
  EXPECT_EQ(server.requests(), 1);

  // Both digests set: SHA-512 alone decides.
  Artifact both = a;
  both.SHA256 = std::string(64, '0');
  EXPECT_TRUE(fetch(both, &said));

  // A damaged cached copy is fetched again and replaced.
  ASSERT_TRUE(fsutil::WriteAtomic(cache + "/ch.tgz", "damaged", 0640));
  ASSERT_TRUE(fetch(a, &said));
  // The rejected copy is only a warning: Fetch goes on to download and still succeeds.
  EXPECT_TRUE(said.starts_with("    warning: ch.tgz: cached copy rejected (checksum mismatch: got ")) << said;
  EXPECT_EQ(*fsutil::ReadFile(cache + "/ch.tgz"), body);

  // No length: no progress lines.
  std::filesystem::remove(cache + "/ch.tgz");
  mode = "nolength";
  ASSERT_TRUE(fetch(a, &said));
  EXPECT_EQ(Lines(said), (std::vector<std::string>{"    downloading " + a.URL,
                                                   "    ch.tgz: " + std::to_string(body.size()) + " B, checksum verified"}));

  // Only the start of each message is compared, as what follows varies with the run, such as the
  // digest found or the count of bytes outstanding.
  struct Case {
    std::string mode;
    std::string want_prefix;
  } failures[] = {
      {"404", "download " + a.URL + ": HTTP 404 Not Found"},
      {"cut", "download " + a.URL + ": GET " + a.URL + ": transfer closed with "},
      {"other", "ch.tgz: checksum mismatch: got "},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.mode);
    // The copy left by the fetch before would be accepted from the cache, and the server's bad
    // answer would never be asked for.
    std::filesystem::remove(cache + "/ch.tgz");
    mode = c.mode;
    auto bad = fetch(a, &said);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with(c.want_prefix)) << bad.error().message();
    // A failed download leaves neither the final name nor the partial file, so the next run cannot
    // take either for a good copy.
    EXPECT_FALSE(std::filesystem::exists(cache + "/ch.tgz"));
    EXPECT_FALSE(std::filesystem::exists(cache + "/ch.tgz.part"));
  }
  // The mode is still "other" from the last round of the loop, so this repeats that failure to
  // look at the end of its message. A case added after "other" would change what is tested here.
  EXPECT_NE(fetch(a, &said).error().message().find(
                "(the download is corrupt or the release was replaced; refusing to install it)"),
            std::string::npos);

  // Nothing listens: the operator is told how to install offline.
  Artifact away = a;
  away.URL = "http://127.0.0.1:1/ch.tgz";
  auto offline = fetch(away, &said);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().message().starts_with("download http://127.0.0.1:1/ch.tgz: ")) << offline.error().message();
  EXPECT_TRUE(offline.error().message().ends_with("(no network? copy the file into " + cache + " and re-run)"));

  // Unpinned: refused before any request, cached or not.
  int before = server.requests();
  Artifact unpinned = a;
  unpinned.SHA512.clear();
  // The server would now send the right bytes, so the refusal can only come from the artifact
  // having no checksum.
  mode = "ok";
  auto refused = fetch(unpinned, &said);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ch.tgz: no checksum pinned for this version; refusing to install it");
  EXPECT_EQ(server.requests(), before);
  // verify applies the same rule when called directly, even on the intact archive.
  EXPECT_EQ(verify(archive, unpinned).error().message(), "no checksum pinned");
}

TEST(Artifacts, ExtractMemberTakesTheFirstRegularFile) {
  testutil::TempDir dir;
  // A directory of the member's name, then the member itself under "./".
  std::filesystem::create_directories(dir / "tree/a/usr/bin/clickhouse");
  // The content tells which entry was taken: a holds only a directory of that name, b the first
  // regular file, and c a later one.
  Put(dir / "tree/b/usr/bin/clickhouse", "the program\n", 0755);
  Put(dir / "tree/c/usr/bin/clickhouse", "a later copy\n", 0755);
  std::string dotted = Tar(dir, "dotted.tgz", {"./a", "./b", "./c"});
  std::string plain = Tar(dir, "plain.tgz", {"b"});
  for (const auto& archive : {dotted, plain}) {
    SCOPED_TRACE(archive);
    std::string dest = dir / "opt/bin/clickhouse";
    // Without this the second archive could pass on the file left by the first. On the first round
    // the folder opt/bin does not exist either, so ExtractMember has to create it.
    std::filesystem::remove(dest);
    Artifact a = PinnedCH(archive, "");
    ASSERT_TRUE(ExtractMember(archive, dest, a));
    EXPECT_EQ(*fsutil::ReadFile(dest), "the program\n");
    struct stat st;
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
  }
}

TEST(Artifacts, ExtractMemberRefusesBadArchives) {
  testutil::TempDir dir;
  Put(dir / "tree/pkg/usr/bin/clickhouse", std::string(300000, 'x'), 0755);
  // Sorted after usr/bin, so the archive goes on after the wanted member.
  Put(dir / "tree/pkg/usr/share/doc", "doc", 0644);
  std::string good = Tar(dir, "good.tgz", {"pkg"});
  std::string bytes = *fsutil::ReadFile(good);
  Artifact pinned = PinnedCH(good, "");
  // The member as a hard link to a file stored before it, and as a symlink.
  Put(dir / "links/0real", "real", 0755);
  std::filesystem::create_directories(dir / "links/pkg/usr/bin");
  // tar stores the content under the first name it meets, 0real, and the second name only as a
  // link to it. That entry carries no bytes of its own, so there is nothing to extract from it.
  ASSERT_EQ(::link((dir / "links/0real").c_str(), (dir / "links/pkg/usr/bin/clickhouse").c_str()), 0);
  std::string hard = Tar(dir, "hard.tgz", {"0real", "pkg"}, "links");
  std::filesystem::remove(dir / "links/pkg/usr/bin/clickhouse");
  std::filesystem::create_symlink("/bin/sh", dir / "links/pkg/usr/bin/clickhouse");
  std::string sym = Tar(dir, "sym.tgz", {"pkg"}, "links");
  // Many entries before the member.
  std::string many = dir / "many.tgz";
  // Python writes the 20000 empty entries straight into the archive, with no files on disk. The
  // member does exist, after twice the limit of 10000, so the refusal comes from the limit and not
  // from a missing member.
  Cmd({"python3", "-c",
       "import tarfile, io, sys\n"
       "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
       "  for i in range(20000):\n"
       "    t.addfile(tarfile.TarInfo('pkg/f%d' % i), io.BytesIO(b''))\n"
       "  ti = tarfile.TarInfo('pkg/usr/bin/clickhouse'); ti.size = 2\n"
       "  t.addfile(ti, io.BytesIO(b'ok'))\n",
       many});

  auto write = [&](const std::string& name, const std::string& data) {
    Put(dir / name, data);
    return dir / name;
  };
  // Errors in reading the archive start with its path, while those about its checksum or members
  // start with the artifact's Name. That is why the junk case, stored as junk.tgz, is reported as
  // good.tgz.
  struct Case {
    std::string name, archive;
    Artifact art;
    std::string want;  // a prefix of the error
  } cases[] = {
      {"truncated", write("cut.tgz", bytes.substr(0, bytes.size() / 2)), pinned, dir / "cut.tgz" + ": "},
      {"trailing junk", write("junk.tgz", bytes + std::string(4096, 'j')), pinned, "good.tgz: checksum mismatch: got "},
      {"not gzip", write("text.tgz", "just text, no archive\n"), pinned, dir / "text.tgz" + ": "},
      {"hard link", hard, PinnedCH(hard, ""), "hard.tgz: no member ending in /usr/bin/clickhouse"},
      {"symlink", sym, PinnedCH(sym, ""), "sym.tgz: no member ending in /usr/bin/clickhouse"},
      {"many entries", many, PinnedCH(many, ""), "many.tgz: more than 10000 entries before /usr/bin/clickhouse"},
  };
  std::string dest = dir / "opt/bin/clickhouse";
  // An earlier program stands at the destination through all the cases; each failure must leave
  // its content as it was and no partial file beside it.
  Put(dest, "the old program", 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ExtractMember(c.archive, dest, c.art);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_EQ(*fsutil::ReadFile(dest), "the old program");
    EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
  }
}

TEST(Artifacts, AnArchiveSwappedAfterTheCheckIsRefused) {
  testutil::TempDir dir;
  Put(dir / "tree/pkg/usr/bin/clickhouse", "checked\n", 0755);
  std::string archive = Tar(dir, "ch.tgz", {"pkg"});
  RawServer server([&](const testutil::HTTPRequest&) { return RawServer::OK(*fsutil::ReadFile(archive)); });
  Artifact a = PinnedCH(archive, server.url("/ch.tgz"));
  std::ostringstream out;
  Log log(&out);
  auto cached = Fetch(bg, log, dir / "cache", a);
  ASSERT_TRUE(cached);
  // Another user with the cache folder swaps the file between the two steps.
  Put(dir / "tree/pkg/usr/bin/clickhouse", "swapped\n", 0755);
  // Built under another name, so that the rename replaces only the cached copy. It is a
  // well-formed archive with the same member, so nothing but the digest sets it apart from the
  // checked one.
  std::string other = Tar(dir, "other.tgz", {"pkg"});
  std::filesystem::rename(other, *cached);
  std::string dest = dir / "bin/clickhouse";
  auto st = ExtractMember(*cached, dest, a);
  ASSERT_FALSE(st);
  // Fetch accepted the old file, so the mismatch is found only because ExtractMember hashes again
  // what it reads.
  EXPECT_TRUE(st.error().message().ends_with("(the archive changed after it was checked; refusing to install it)"))
      << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
}

// A real archive no one here wrote: set ORVANEL_TEST_CHDB_TGZ to the npm
// tarball of @chdb/lib-linux-x64-gnu (npm pack, as scripts/setup fetches it).
TEST(Artifacts, ALargeForeignArchiveMatchesTar) {
  std::string tgz = testutil::Env("ORVANEL_TEST_CHDB_TGZ");
  if (tgz.empty()) GTEST_SKIP() << "ORVANEL_TEST_CHDB_TGZ is not set";
  testutil::TempDir dir;
  // The digest is computed from the file itself, so this test compares the extraction with tar's
  // and says nothing about where the archive came from.
  Artifact a{"chdb.tgz", "", "", Digest("sha512sum", tgz), "/libchdb.so", "libchdb.so"};
  ASSERT_TRUE(ExtractMember(tgz, dir / "libchdb.so", a));
  // The archive's path is passed as $0 rather than pasted into the script, so the shell does not
  // interpret its characters.
  auto theirs = proc::Run(bg, {"sh", "-c", "tar -xzOf \"$0\" package/libchdb.so | sha256sum", tgz});
  ASSERT_TRUE(theirs && theirs->ok());
  EXPECT_EQ(Digest("sha256sum", dir / "libchdb.so"), theirs->out.substr(0, theirs->out.find(' ')));
}

// The outbound settings of a test: a manual proxy.
class ProxySettings : public egress::Source {
 public:
  explicit ProxySettings(std::string url) : url_(std::move(url)) {}
  // The default settings with only the proxy changed, so every other outbound rule stays as it is
  // by default.
  egress::Loaded Load() override {
    egress::Settings s = egress::DefaultSettings();
    s.Proxy.Mode = "manual";
    s.Proxy.URL = url_;
    return egress::Loaded{s, "test"};
  }
  std::string Version() override { return "test"; }

 private:
  std::string url_;
};

// Run by ADownloadGoesThroughTheManualProxy in a mount namespace whose
// /etc/hosts names the loopback server, so the call is not a loopback one.
TEST(ArtifactsChild, Proxied) {
  // Five fields separated by blanks: folder, URL, SHA-512, proxy configuration and proxy port. A
  // blank inside one of them would shift those after it.
  std::string arg = testutil::Env("ORVANEL_INSTALL_PROXY_CHILD");
  if (arg.empty()) GTEST_SKIP() << "runs as a child of ADownloadGoesThroughTheManualProxy";
  std::istringstream in(arg);
  std::string dir, url, sha512, conf;
  int proxy_port = 0;
  in >> dir >> url >> sha512 >> conf >> proxy_port;
  // -d keeps tinyproxy in the foreground, so the process spawned is the one that is signalled and
  // waited for below.
  pid_t proxy = testutil::Spawn({"tinyproxy", "-d", "-c", conf}, {.out = dir + "/tinyproxy.out"});
  ASSERT_TRUE(testutil::WaitPort(proxy_port));
  // Has to be in force before Fetch; a true result here means the settings were not taken.
  ASSERT_FALSE(egress::Use(std::make_shared<ProxySettings>(fmt::format("http://127.0.0.1:{}", proxy_port))));
  Log log;
  auto got = Fetch(bg, log, dir + "/cache", Artifact{"ch.tgz", url, "", sha512, "/usr/bin/clickhouse", "clickhouse"});
  ::kill(proxy, SIGTERM);
  ::waitpid(proxy, nullptr, 0);
  // Checked only after the proxy has been stopped, as a failing ASSERT returns at once and would
  // leave it running.
  ASSERT_TRUE(got) << got.error().message();
}

TEST(Artifacts, ADownloadGoesThroughTheManualProxy) {
  if (!proc::LookPath("tinyproxy") || !proc::LookPath("unshare")) GTEST_SKIP() << "needs tinyproxy and unshare";
  testutil::TempDir dir;
  Put(dir / "tree/pkg/usr/bin/clickhouse", "through the proxy\n", 0755);
  std::string archive = Tar(dir, "ch.tgz", {"pkg"});
  RawServer server([&](const testutil::HTTPRequest&) { return RawServer::OK(*fsutil::ReadFile(archive)); });
  int proxy_port = testutil::FreePort();
  std::string url = server.url("/ch.tgz");
  // The 9 characters of the loopback address give way to a name under .test, a domain reserved for
  // testing, which the hosts file written below resolves.
  url.replace(url.find("127.0.0.1"), 9, "download.orvanel.test");
  Put(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 download.orvanel.test\n");
  Put(dir / "tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{}\"\nLogLevel Info\n"
                                          "MaxClients 10\nAllow 127.0.0.1\n",
                                          proxy_port, dir / "tinyproxy.log"));
  std::string self = testutil::SelfExe();
  // The mount namespace belongs to the child alone, and --make-rprivate keeps the bind mount over
  // /etc/hosts from spreading to the host. $0 is the hosts file and $1 this binary; exec makes the
  // test's exit status that of the whole command.
  auto run = proc::Run(
      bg,
      {"unshare", "-m", "sh", "-c",
       "mount --make-rprivate / && mount --bind \"$0\" /etc/hosts && exec \"$1\" --gtest_filter=ArtifactsChild.Proxied",
       dir / "hosts", self},
      {.extra_env = {{"ORVANEL_INSTALL_PROXY_CHILD", fmt::format("{} {} {} {} {}", dir.path(), url,
                                                                 Digest("sha512sum", archive), dir / "tinyproxy.conf",
                                                                 proxy_port)}}});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->ok()) << run->out << run->err;
  // A skipped test, or a filter that matches nothing, also exits with success, so the count of
  // passed tests is needed to know that the child did its work.
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
  EXPECT_EQ(*fsutil::ReadFile(dir / "cache/ch.tgz"), *fsutil::ReadFile(archive));
  auto log = fsutil::ReadFile(dir / "tinyproxy.log");
  ASSERT_TRUE(log);
  // The bytes alone would be the same on a direct connection; the host's name in the proxy's log
  // shows the way they took.
  EXPECT_NE(log->find("download.orvanel.test"), std::string::npos) << *log;
  EXPECT_EQ(server.requests(), 1);
}

// Writes the two artifacts as tab-separated rows, the architecture first. An empty digest leaves
// two tabs next to each other, so the later columns keep their places.
std::string Table(const Artifact& ch, const Artifact& vec) {
  auto row = [](const Artifact& a) {
    return fmt::format("amd64\t{}\t{}\t{}\t{}\t{}\t{}\n", a.Name, a.URL, a.SHA256, a.SHA512, a.Member, a.Dest);
  };
  return "# test table\n" + row(ch) + row(vec);
}

TEST(Artifacts, BinariesInstallOnceAndRecordTheVersions) {
  testutil::TempDir dir;
  Put(dir / "tree/ch/usr/bin/clickhouse", "clickhouse stand-in\n", 0755);
  Put(dir / "tree/vector-x86_64/bin/vector", "vector stand-in\n", 0755);
  std::string ch_archive = Tar(dir, "clickhouse-common-static-26.8.34.13-amd64.tgz", {"ch"});
  std::string vec_archive = Tar(dir, "vector-0.61.0-x86_64-unknown-linux-musl.tar.gz", {"vector-x86_64"});
  RawServer server([&](const testutil::HTTPRequest& r) {
    // Drops the leading slash of the target: "/x.tgz" is served from x.tgz in the test's folder.
    return RawServer::OK(*fsutil::ReadFile(dir / r.target.substr(1)));
  });
  Artifact ch = PinnedCH(ch_archive, server.url("/" + std::filesystem::path(ch_archive).filename().string()));
  // Pinned by SHA-256, where the ClickHouse artifact has SHA-512, so one run of the step goes
  // through both kinds of checksum.
  Artifact vec{std::filesystem::path(vec_archive).filename(), server.url("/" + std::filesystem::path(vec_archive).filename().string()),
               Digest("sha256sum", vec_archive), "", "/bin/vector", "vector"};
  std::string table = Table(ch, vec);

  // A rehearsal with an empty cache downloads nothing and records nothing.
  {
    testutil::TempDir root;
    std::ostringstream out;
    auto in = New("1.0.0", {.Root = root.path(), .Out = &out});
    in->facts.Arch = "amd64";
    in->artifactsTable = table;
    std::filesystem::create_directories(in->p.Bin());
    // Leads back to the running program, so the step finds its engine already in place and the
    // output holds only the lines about the archives.
    std::filesystem::create_symlink("/proc/self/exe", in->p.Engine());
    ASSERT_TRUE(in->binaries(bg));
    auto lines = Lines(out.str());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "    engine already at " + in->p.Engine(),
                         "    rehearsal: not downloading " + ch.Name + " (put it in " + in->p.Cache() + " to include it)",
                         "    rehearsal: not downloading " + vec.Name + " (put it in " + in->p.Cache() + " to include it)",
                     }));
    EXPECT_FALSE(std::filesystem::exists(in->p.Versions()));
    EXPECT_EQ(server.requests(), 0);
  }

  testutil::TempDir root;
  std::string versions;
  // Three runs on one root and one cache: the first installs, and the other two must find
  // everything in place and change nothing.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::ostringstream out;
    auto in = New("1.0.0", {.Root = root.path(), .CacheDir = dir / "cache", .Out = &out});
    in->facts.Arch = "amd64";
    in->artifactsTable = table;
    in->rehearsal = false;  // a host's step, on a scratch tree; the versions file is written plainly
    std::filesystem::create_directories(in->p.Bin());
    ASSERT_TRUE(in->binaries(bg)) << out.str();
    if (run == 0) {
      EXPECT_NE(out.str().find("    copy "), std::string::npos) << out.str();
      EXPECT_NE(out.str().find("    installed clickhouse 26.8.34.13 at " + in->p.ClickHouseBinary()), std::string::npos);
      EXPECT_NE(out.str().find("    installed vector 0.61.0 at " + in->p.VectorBinary()), std::string::npos);
      EXPECT_EQ(*fsutil::ReadFile(in->p.ClickHouseBinary()), "clickhouse stand-in\n");
      EXPECT_EQ(*fsutil::ReadFile(in->p.VectorBinary()), "vector stand-in\n");
      versions = *fsutil::ReadFile(in->p.Versions());
      // The exact bytes, kept in versions so the later runs can show that the file is unchanged.
      EXPECT_EQ(versions, "{\n  \"clickhouse\": \"26.8.34.13\",\n  \"vector\": \"0.61.0\"\n}");
      // The engine now sits at its place; the next runs see it as the same.
      std::filesystem::remove(in->p.Engine());
      std::filesystem::create_symlink("/proc/self/exe", in->p.Engine());
    } else {
      EXPECT_NE(out.str().find("    clickhouse 26.8.34.13 already installed\n    vector 0.61.0 already installed"),
                std::string::npos)
          << out.str();
      EXPECT_NE(out.str().find("    engine already at "), std::string::npos);
      EXPECT_EQ(*fsutil::ReadFile(in->p.Versions()), versions);
    }
  }
  // One download for each archive over all three runs.
  EXPECT_EQ(server.requests(), 2);

  // Without versions.json both are installed again, from the cache.
  std::filesystem::remove(hostpaths::Paths{root.path()}.Versions());
  std::ostringstream out;
  // Both executables are still on disk, but without their recorded versions they do not count as
  // installed. The rehearsal flag stays as New sets it here: archives found in the cache are
  // installed without the network.
  auto in = New("1.0.0", {.Root = root.path(), .CacheDir = dir / "cache", .Out = &out});
  in->facts.Arch = "amd64";
  in->artifactsTable = table;
  ASSERT_TRUE(in->binaries(bg));
  EXPECT_NE(out.str().find("cached copy verified"), std::string::npos);
  EXPECT_NE(out.str().find("installed vector 0.61.0"), std::string::npos);
  EXPECT_EQ(server.requests(), 2);

  in->facts.Arch = "mips";
  EXPECT_EQ(in->binaries(bg).error().message(), "no artifacts for mips");
}

// The engine copied is the program that runs, even once the file at its
// path was replaced (an upgrade, a rebuild): a copy of this binary replaces
// its own file and then takes the step.
TEST(Artifacts, TheEngineCopiedIsTheRunningProgramAfterItsFileWasReplaced) {
  // The test runs in two roles. Started normally it goes to the end, where it launches a copy of
  // this binary with the variable set; that child takes this branch.
  if (testutil::Env("ORVANEL_INSTALL_REPLACED_CHILD") == "1") {
    // Read before the replacement: once the file is replaced, Linux adds " (deleted)" to the
    // link's target, which the expected log line below appends itself.
    const std::string file = std::filesystem::read_symlink("/proc/self/exe");
    ASSERT_TRUE(fsutil::WriteAtomic(file, "#!/bin/sh\nexit 3\n", 0755));
    testutil::TempDir root;
    std::ostringstream out;
    auto in = New("1.0.0", {.Root = root.path(), .Out = &out});
    in->facts.Arch = "amd64";
    std::filesystem::create_directories(in->p.Bin());
    ASSERT_TRUE(in->binaries(bg)) << out.str();
    EXPECT_NE(out.str().find("    copy " + file + " (deleted) -> " + in->p.Engine()), std::string::npos) << out.str();
    auto copied = fsutil::ReadFile(in->p.Engine());
    // Opening /proc/self/exe reaches the program that is running, not the script now stored at its
    // path.
    auto running = fsutil::ReadFile("/proc/self/exe");
    ASSERT_TRUE(copied && running);
    // The script is 17 bytes long, so this rules out that both reads returned the replacement and
    // merely agree with each other.
    EXPECT_GT(running->size(), 1000u);
    // Compared as a bool, since EXPECT_EQ would print both executables on a mismatch.
    EXPECT_TRUE(*copied == *running) << "copied " << copied->size() << " bytes of " << running->size();
    // The child must stop here, or it would go on to launch another copy of itself.
    return;
  }
  testutil::TempDir dir("replaced");
  // The child overwrites its own executable, so it is given a copy in the scratch folder and the
  // real test binary stays intact.
  auto run = testutil::RunInACopy(dir.path(), "Artifacts.TheEngineCopiedIsTheRunningProgramAfterItsFileWasReplaced",
                                  {{"ORVANEL_INSTALL_REPLACED_CHILD", "1"}});
  EXPECT_TRUE(run.ok) << run.out;
}

}  // namespace
}  // namespace orvanel::install
