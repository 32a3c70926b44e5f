/*
 * Checks staging and the readers of operator input against real files, judging both the returned
 * record or error and what is left on disk. In the fixture, Release builds and signs a manifest,
 * Put streams bytes through Staging::Put, and Entries lists what the staging directory then holds.
 * Tarballs adds archives made by outside tools and runs them through Unpack into a file from Temp,
 * so python3, tar and bsdtar must be on the host. Many refusals are compared word for word, so
 * rewording a message in the code under test means changing it here too. Hooks reach the moments
 * between two file system steps that ordinary calls cannot hit reliably.
 */
#include "internal/release/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing.h"
#include "internal/release/explain.h"
#include "internal/release/testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::release {
namespace {

namespace fs = std::filesystem;

// A stream over a string.
class StringStream : public fsutil::stream::Stream {
 public:
  explicit StringStream(std::string s) : s_(std::move(s)) {}
  // Gives at most what is left and then 0, which marks the end. at_ never passes the string's
  // size, so the unsigned subtraction cannot wrap.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - at_);
    std::copy_n(s_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

// The literal is split because a hex escape takes every hex digit that follows: written in one
// piece, the E of ELF would become part of the escape. The result is 4 + 1000 = 1004 bytes, enough
// for Unpack to see a Linux binary.
const std::string kExe = std::string("\x7f" "ELF", 4) + std::string(1000, 'e');

// Each test gets its own keys, temporary directory and Staging, so no test sees another's
// releases.
class Stage : public ::testing::Test {
 protected:
  // A signed manifest with a single file entry that describes exe. The digest is written in upper
  // case while the tests expect the lower-case form back, so matching must not depend on case.
  // Signing comes last: a field changed afterwards makes the signature fail, which some tests do
  // on purpose.
  Manifest Release(std::string version, const std::string& exe = kExe, std::string name = "orvanel-linux-amd64") {
    Manifest m;
    m.Version = std::move(version);
    m.Files = {{std::move(name), absl::AsciiStrToUpper(NotesSum(exe)), static_cast<int64_t>(exe.size())}};
    m.Signed = absl::FromUnixSeconds(1772357400);
    return Sign(keys.release, m);
  }
  // Stages exe under m, which need not describe it; the refusal tests pass a manifest made for
  // other bytes. A stream can be read once only, so each call makes a new one. The time is fixed,
  // with 250 ms added so that the record's fraction of a second is tested as well.
  base::Result<Staged> Put(const Manifest& m, const std::string& exe = kExe, std::string source = "orvanel.io",
                           std::string actor = "alice") {
    StringStream in(exe);
    return s.Put(in, "amd64", source, m, actor, absl::FromUnixSeconds(1772400000) + absl::Milliseconds(250));
  }
  // Includes dot files, so work directories and downloads left behind show up. A staging directory
  // that does not exist yet gives an empty list through ec instead of an exception. Sorting makes
  // the result comparable, and puts names starting with a dot before version numbers.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.Dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Permission bits without the file type. lstat reports on a link itself, not its target; a
  // missing path gives 0, which equals none of the modes expected here.
  static mode_t Mode(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TestKeys keys;
  // Must stay above s, whose directory is built from it: members are initialized in the order they
  // are declared. The upgrades directory itself is not made here, so the first Put or Temp has to
  // cope without it.
  testutil::TempDir dir{"stage"};
  Staging s{dir / "upgrades"};
};

TEST_F(Stage, PutThenGet) {
  auto rec = Put(Release("1.9.1"));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Binary, s.Binary("1.9.1"));
  EXPECT_EQ(rec->SHA256, NotesSum(kExe));
  EXPECT_EQ(rec->Size, static_cast<int64_t>(kExe.size()));
  EXPECT_EQ(rec->File, "orvanel-linux-amd64");
  EXPECT_EQ(Mode(s.Dir), 0755u);
  EXPECT_EQ(Mode(s.Binary("1.9.1")), 0700u);
  EXPECT_EQ(Mode(s.Path("1.9.1") + "/release.json"), 0644u);
  auto text = fsutil::ReadFile(s.Path("1.9.1") + "/release.json");
  ASSERT_TRUE(text);
  // Pins the stored layout: two-space indent, the manifest first, a newline at the end. The time
  // 1772400000.250 is written as 21:20:00.25Z, in UTC and without the trailing zero.
  EXPECT_TRUE(text->starts_with("{\n  \"manifest\": {\n    \"version\": \"1.9.1\",")) << *text;
  EXPECT_NE(text->find("\"staged\": \"2026-03-01T21:20:00.25Z\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"actor\": \"alice\""), std::string::npos);
  EXPECT_TRUE(text->ends_with("}\n"));
  auto got = s.Get("1.9.1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Source, "orvanel.io");
  // The version is the sole entry, so the work directory Put used is gone after success.
  EXPECT_EQ(Entries(), std::vector<std::string>{"1.9.1"});

  // Staged again: replaced whole, nothing left aside.
  rec = Put(Release("1.9.1"), kExe, "file rel.tar.gz", "");
  ASSERT_TRUE(rec);
  // The empty actor is omitted from the JSON, so reading it back relies on the field's default,
  // the empty string.
  got = s.Read("1.9.1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "file rel.tar.gz");
  EXPECT_EQ(got->Actor, "");
  EXPECT_EQ(Entries(), std::vector<std::string>{"1.9.1"});
}

TEST_F(Stage, PutRefusalsLeaveNothing) {
  Manifest other_arch = Release("1.9.1", kExe, "orvanel-linux-arm64");
  // Signed correctly, but for kExe with one more byte; Put streams plain kExe, so the digest is
  // what fails.
  Manifest wrong = Release("1.9.2", kExe + "x");
  Manifest unsigned_m = Release("1.9.3");
  // Takes just the signature made with the stranger's key. The rest of the manifest stays as
  // Release made it, so nothing but the signature can be the cause of the refusal.
  unsigned_m.Signature = Sign(keys.stranger, unsigned_m).Signature;
  struct Case {
    std::string what;
    Manifest m;
    std::string text;
  } cases[] = {
      {"no file for this host", other_arch, "release 1.9.1 has no orvanel-linux-amd64: this host is amd64"},
      {"another digest", wrong,
       "the file is not release 1.9.2's orvanel-linux-amd64: its SHA-256 is " + NotesSum(kExe) +
           ", the signed manifest says " + NotesSum(kExe + "x")},
      {"not signed by a key in force", unsigned_m, "the release's signature does not verify"},
  };
  for (const auto& c : cases) {
    auto rec = Put(c.m);
    ASSERT_FALSE(rec) << c.what;
    EXPECT_EQ(rec.error().message(), c.text) << c.what;
    // Reports each leftover by name, hidden ones included, and goes on to the next case.
    for (const auto& e : Entries()) ADD_FAILURE() << c.what << " left " << e;
  }
  auto rec = Put(wrong);
  // Callers can tell a wrong digest by its type and read the wanted one from it, without parsing
  // the message. The assertion also guards the dereference below.
  ASSERT_NE(rec.error().As<ChecksumError>(), nullptr);
  EXPECT_EQ(rec.error().As<ChecksumError>()->Want, NotesSum(kExe + "x"));
}

// Staged again and again while another thread reads it: the reader never
// finds the version missing (the copies trade places in one step).
TEST_F(Stage, ARestagedVersionIsNeverMissingToAReader) {
  ASSERT_TRUE(Put(Release("1.9.1")));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Holds the first failure the reader met. It needs no lock: the reader thread alone touches it
  // until join, and the main thread looks at it after that.
  std::string miss;
  std::thread reader([&] {
    while (!done) {
      auto r = s.Get("1.9.1");
      if (!r && miss.empty()) miss = r.error().message();
      ++reads;
    }
  });
  for (int i = 0; i < 50; ++i) {
    auto rec = Put(Release("1.9.1"), kExe, "again " + std::to_string(i));
    if (!rec) {
      ADD_FAILURE() << rec.error().message();
      // Leaves the loop instead of the test. Returning here would destroy a thread not yet joined,
      // which ends the whole process.
      break;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(miss, "");
  // Without at least one read, the empty miss above would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Entries(), std::vector<std::string>{"1.9.1"});
  // The loop counts from 0 to 49, so the last copy staged is the one found.
  EXPECT_EQ(s.Get("1.9.1")->Source, "again 49");
}

// Killed (SIGKILL) just before its rename, Put leaves its whole work
// directory and nothing else: the copy staged before stays whole, List does
// not see the leftover, and staging again works.
TEST_F(Stage, KilledJustBeforeTheRenameLeavesTheOlderCopyWhole) {
  ASSERT_TRUE(Put(Release("1.9.1"), kExe, "first"));
  std::string ready = dir / "ready";
  // The hook is set inside the child, so it exists in the child's memory alone and the parent's
  // later Put runs without it.
  pid_t pid = testutil::ForkRun([&] {
    BeforeRenameForTesting([&](const std::string&) {
      ::close(::open(ready.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      // Holds the child at this point until it is killed. pause returns after a handled signal,
      // hence the loop.
      for (;;) ::pause();
    });
    // Not reached when the hook runs. Were the hook skipped, the child would exit by itself and
    // the check for SIGKILL below would fail.
    return Put(Release("1.9.1"), kExe, "second") ? 0 : 1;
  });
  ASSERT_GT(pid, 0);
  // The result is kept and asserted after the kill and waitpid, so a child that never got this far
  // is still killed and reaped.
  bool reached = testutil::WaitFile(ready);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(reached) << "the child never reached the rename";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto left = Entries();
  ASSERT_EQ(left.size(), 2u);
  // The dot sorts before the digit, so the work directory is first and the staged version second.
  EXPECT_TRUE(left[0].starts_with(".1.9.1-")) << left[0];
  EXPECT_EQ(left[1], "1.9.1");
  // The record is already in the work directory, so the kill came after the work was complete and
  // just the rename was outstanding.
  EXPECT_TRUE(fs::exists(s.Dir + "/" + left[0] + "/release.json"));
  auto got = s.Get("1.9.1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Source, "first");
  ASSERT_EQ(s.List()->size(), 1u);

  ASSERT_TRUE(Put(Release("1.9.1"), kExe, "third"));
  EXPECT_EQ(s.Get("1.9.1")->Source, "third");
  // Put clears up after itself but leaves another run's work directory alone: the same two names
  // remain, with the third copy in place of the first.
  EXPECT_EQ(Entries(), left);
  EXPECT_EQ(s.List()->size(), 1u);
}

// A stream of exactly 1 GiB is a release's binary; one byte more is not, and
// leaves nothing. On a tmpfs (memory, no disk), when it has the room.
TEST(StageLimit, OneGiBAndNotAByteMore) {
  const int64_t gib = int64_t{1} << 30;
  auto free = fsutil::DiskFree("/dev/shm");
  // 1 GiB for the executable plus 256 MiB to spare. The two stagings below are never on disk
  // together, so this is enough for both.
  if (!free || free->first < gib + (int64_t{256} << 20)) GTEST_SKIP() << "no 1.25 GiB free on /dev/shm";
  // 'e' bytes, n in all, made as they are read.
  class Bytes : public fsutil::stream::Stream {
   public:
    explicit Bytes(int64_t n) : left_(n) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      // The minimum is taken in 64 bits, so the count left is not cut down before it is compared.
      // Once left_ is 0, each read returns 0, the end of the stream.
      size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
      std::memset(buf, 'e', k);
      left_ -= static_cast<int64_t>(k);
      return k;
    }

   private:
    int64_t left_;
  };
  TestKeys keys;
  // head -c 1073741824 /dev/zero | tr '\0' e | sha256sum
  const std::string sum = "a496ccf9674f92440597c656d56c3616245acf8c75390ba1e554eb1c7d054cd4";
  Manifest m;
  m.Version = "1.9.1";
  m.Files = {{"orvanel-linux-amd64", sum, gib}};
  m.Signed = absl::FromUnixSeconds(1772357400);
  m = Sign(keys.release, m);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char made[] = "/dev/shm/stage-gib-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  // Removes the directory when the test ends, also when an ASSERT returns early; otherwise up to 1
  // GiB of memory would stay taken.
  struct Gone {
    std::string path;
    ~Gone() { fs::remove_all(path); }
  } gone{made};
  Staging s{gone.path + "/upgrades"};
  Bytes exact(gib);
  auto rec = s.Put(exact, "amd64", "test", m, "", absl::Now());
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Size, gib);
  // Frees the first copy before the second run, which would otherwise need about twice the room
  // checked for above.
  fs::remove_all(s.Path("1.9.1"));
  Bytes over(gib + 1);
  rec = s.Put(over, "amd64", "test", m, "", absl::Now());
  ASSERT_FALSE(rec);
  // The size limit is what must be reported, although the extra byte would also make the digest
  // differ from the manifest's.
  EXPECT_EQ(rec.error().message(), "the file is larger than a release's binary is");
  EXPECT_TRUE(fs::is_empty(s.Dir));
}

TEST_F(Stage, ReadAndGetFailures) {
  ASSERT_TRUE(Put(Release("1.9.1")));
  struct Case {
    std::string version, text;
  } reads[] = {
      {"1.2", "\"1.2\" is not a release version"},
      {"../x", "\"../x\" is not a release version"},
      {"1.9.5", "release 1.9.5 is not staged on this host"},
  };
  for (const auto& c : reads) {
    auto r = s.Get(c.version);
    ASSERT_FALSE(r) << c.version;
    EXPECT_EQ(r.error().message(), c.text);
  }
  std::string record = s.Path("1.9.1") + "/release.json";
  std::string good = *fsutil::ReadFile(record);
  // Writes the intact record with one piece of text replaced. It starts from good each time, so
  // changes do not add up. The text must occur in the record: replace throws when find comes back
  // empty-handed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    ASSERT_TRUE(fsutil::WriteAtomic(record, t, 0644));
  };
  // The record moved under another version's name.
  fs::rename(s.Path("1.9.1"), s.Path("1.9.0"));
  auto r = s.Get("1.9.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the record under 1.9.0 is release 1.9.1");
  fs::rename(s.Path("1.9.0"), s.Path("1.9.1"));
  // Alters the record's own file field, not the manifest, which still lists the amd64 file alone.
  with("\"file\": \"orvanel-linux-amd64\"", "\"file\": \"orvanel-linux-arm64\"");
  r = s.Get("1.9.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "release 1.9.1's record names a file its manifest does not sign");
  // Puts the good record back, so that in the next check the binary is the one thing wrong.
  ASSERT_TRUE(fsutil::WriteAtomic(record, good, 0644));
  ASSERT_TRUE(fsutil::WriteAtomic(s.Binary("1.9.1"), kExe + "!", 0700));
  r = s.Get("1.9.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the staged binary of 1.9.1 changed since it was staged (SHA-256 " +
                                     NotesSum(kExe + "!") + ", signed " + NotesSum(kExe) + "); stage it again");
  // Read checks no signature or digest, but it still has to decode the record; the error names the
  // file that could not be parsed.
  ASSERT_TRUE(fsutil::WriteAtomic(record, "{", 0644));
  r = s.Read("1.9.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), record + ": unexpected end of JSON input");
}

TEST_F(Stage, ListAndPrune) {
  // Nothing has been staged and the directory is not there yet: that is an empty list, not an
  // error.
  auto none = s.List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // All four get the same staging time from Put, so the newest-first order expected below cannot
  // come from that time. They are staged oldest version first, the reverse of the expected order.
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0-rc1"}) ASSERT_TRUE(Put(Release(v)));
  // From here on, entries List must pass over without failing: a name that is no version, a link
  // to a staged release, a version whose record is not JSON, and two hidden leftovers.
  fs::create_directories(s.Dir + "/latest");
  fs::create_directory_symlink(s.Path("1.2.0"), s.Path("1.2.3"));
  fs::create_directories(s.Path("1.4.0"));
  ASSERT_TRUE(fsutil::WriteAtomic(s.Path("1.4.0") + "/release.json", "not json", 0644));
  fs::create_directories(s.Dir + "/.1.5.0-0a0b0c0d");
  // What a killed stager leaves: its work directory and its download.
  ASSERT_TRUE(fsutil::WriteAtomic(s.Dir + "/.1.5.0-0a0b0c0d/orvanel", "part", 0700));
  ASSERT_TRUE(fsutil::WriteAtomic(s.Dir + "/.incoming-0123456789abcdef", "part", 0600));
  auto list = s.List();
  ASSERT_TRUE(list);
  std::vector<std::string> versions;
  for (const auto& r : *list) versions.push_back(r.Manifest.Version);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.3.0-rc1", "1.2.0", "1.1.0", "1.0.0"}));
  // The two newest, 1.3.0-rc1 and 1.2.0, stay by count and 1.0.0 stays because it is named, so
  // 1.1.0 is the one to go.
  s.Prune(2, {"1.0.0"});
  versions.clear();
  auto left = s.List();
  ASSERT_TRUE(left);
  for (const auto& r : *left) versions.push_back(r.Manifest.Version);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.3.0-rc1", "1.2.0", "1.0.0"}));
}

TEST_F(Stage, TempIsPrivateAndNew) {
  auto t = s.Temp();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(fs::path(t->path()).filename().string().starts_with(".incoming-"));
  EXPECT_EQ(Mode(t->path()), 0600u);
  // A download in progress sits in the staging directory itself and must not be taken for a
  // release.
  EXPECT_TRUE(s.List()->empty());
  fs::remove(t->path());
}

TEST_F(Stage, OpenRegularRefusals) {
  std::string base = dir / "data";
  fs::create_directories(base + "/upgrade-uploads/20260301T093000Z-a1b2c3");
  ASSERT_TRUE(fsutil::WriteAtomic(base + "/upgrade-uploads/20260301T093000Z-a1b2c3/release", "x", 0600));
  // Two links for the refusals below: one in the middle of a path, leading to a real directory,
  // and one as the last component, leading to a real file. Both targets would open if links were
  // followed.
  fs::create_directory_symlink(base + "/upgrade-uploads", base + "/linked");
  fs::create_symlink(base + "/upgrade-uploads/20260301T093000Z-a1b2c3/release",
                     base + "/upgrade-uploads/20260301T093000Z-a1b2c3/manifest.json");
  std::string up = "upgrade-uploads", id = "20260301T093000Z-a1b2c3";
  auto f = OpenRegular(base, {up, id, "release"});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->second.st_size, 1);
  struct Case {
    std::vector<std::string> parts;
    std::string text;
  } cases[] = {
      {{}, "no file named"},
      {{up, "..", "release"}, "\"..\" is not a name"},
      {{up, id + "/release"}, "\"" + id + "/release\" is not a name"},
      {{up, ""}, "\"\" is not a name"},
      {{"linked", id, "release"}, base + "/linked is a link"},
      {{up, id, "manifest.json"}, base + "/upgrade-uploads/" + id + "/manifest.json is a link"},
      {{up, id}, base + "/upgrade-uploads/" + id + " is not a regular file"},
      {{up, id, "release", "x"}, base + "/upgrade-uploads/" + id + "/release is not a directory"},
  };
  // Each name is refused for itself: an empty one, a dot-dot, or one with a slash could step out
  // of the one-component-at-a-time walk. After that the type decides: a directory cannot be the
  // last component, nor a file a middle one.
  for (const auto& c : cases) {
    auto got = OpenRegular(base, c.parts);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.text);
  }
  auto missing = OpenRegular(base, {up, id, "upload.json"});
  ASSERT_FALSE(missing);
  // A missing file keeps its kind, so a caller can tell "not there" from a refusal.
  EXPECT_TRUE(missing.error().Is(fsutil::kErrNotExist));

  // A fifo is refused unopened; a file swapped for another between the look
  // and the open is refused after it.
  ASSERT_EQ(::mkfifo((base + "/upgrade-uploads/" + id + "/fifo").c_str(), 0600), 0);
  // Opening a fifo for reading normally waits for a writer, so it has to be refused from the
  // inspection alone; an open here could hang the test.
  auto fifo = OpenRegular(base, {up, id, "fifo"});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), base + "/upgrade-uploads/" + id + "/fifo is not a regular file");
  ASSERT_TRUE(fsutil::WriteAtomic(base + "/other", "y", 0600));
  // Puts another regular file in place after the inspection. Both files hold one byte and have the
  // same mode, so size and type cannot give the swap away; the file's identity must be compared.
  fsutil::BetweenInspectAndOpenForTesting([&](const std::string& path) { fs::rename(base + "/other", path); });
  auto swapped = OpenRegular(base, {up, id, "release"});
  // Reset before the assertions, since a failing one returns and would leave a hook holding
  // references to this test's variables.
  fsutil::BetweenInspectAndOpenForTesting(nullptr);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), base + "/upgrade-uploads/" + id + "/release changed while it was opened");
}

// Tarballs made by Python's tarfile, GNU tar and bsdtar.
class Tarballs : public Stage {
 protected:
  // Builds a gzip'd tar by running script after a small add helper. The program is passed to the
  // shell in single quotes, so script must not contain one, and the output path is not quoted at
  // all.
  std::string Py(const std::string& name, const std::string& script) {
    std::string out = dir / name;
    std::string cmd = "/usr/bin/python3 -c 'import io, sys, tarfile\nt = tarfile.open(sys.argv[1], \"w:gz\")\n"
                      "def add(n, data=b\"\", kind=tarfile.REGTYPE, link=\"\", size=None):\n"
                      "    i = tarfile.TarInfo(n); i.type = kind; i.linkname = link\n"
                      "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
                      "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n" +
                      script + "\nt.close()' " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  base::Result<std::pair<Unpacked, std::string>> Run(const std::string& path,
                                                     const std::function<base::Status(int64_t)>& room = nullptr) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Closes the input when Run returns. For a bare executable the returned fd is this same
    // descriptor, so it must not be used afterwards; the body is read out first for that reason.
    OpenFile input(in, path);
    auto t = s.Temp();
    if (!t) return base::Fail(t.error());
    // Stored in the fixture before Unpack runs, so a test can inspect or remove the file even when
    // Unpack fails.
    temp = std::move(*t);
    auto u = Unpack(in, "amd64", temp.fd(), room);
    if (!u) return base::Fail(std::move(u).error());
    std::string body;
    char buf[4096];
    // Reads from wherever Unpack left the descriptor, without seeking, so a position other than
    // the start shows up as a wrong body. A read error ends the loop too and shows as a short
    // body.
    for (ssize_t n; (n = ::read(u->fd, buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(n));
    return std::pair{*u, body};
  }
  OpenFile temp;
};

TEST_F(Tarballs, MemberRules) {
  struct Case {
    // In the manifest column "-" stands for no manifest found, which an empty text could not be
    // told from. A case with an error text expects failure and its body and manifest are not
    // looked at.
    std::string what, script, body, manifest, error;
  } cases[] = {
      {"dist/orvanel", "add(\"dist/\", kind=tarfile.DIRTYPE)\nadd(\"dist/orvanel\", b\"\\x7fELF1\")", "\x7f" "ELF1", "-", ""},
      {"the architecture's name, a second ignored",
       "add(\"orvanel-linux-amd64\", b\"one\")\nadd(\"orvanel\", b\"two\")\nadd(\"x.release.json\", b\"{}\")\n"
       "add(\"release.json\", b\"second\")",
       "one", "{}", ""},
      {"links and devices are skipped",
       "add(\"orvanel\", kind=tarfile.SYMTYPE, link=\"/etc/passwd\")\nadd(\"orvanel-linux-amd64\", kind=tarfile.LNKTYPE, "
       "link=\"x\")\nadd(\"orvanel\", kind=tarfile.CHRTYPE)",
       "", "", "the tarball holds no orvanel-linux-amd64"},
      {"a path is judged by its base name only", "add(\"../../orvanel\", b\"up\")\nadd(\"/abs/release.json\", b\"m\")",
       "up", "m", ""},
      {"a name that only ends in release.json", "add(\"orvanel\", b\"x\")\nadd(\"xrelease.json\", b\"m\")", "x", "-", ""},
  };
  for (const auto& c : cases) {
    auto got = Run(Py("t.tar.gz", c.script));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->first.kind, "tarball");
      EXPECT_EQ(got->second, c.body) << c.what;
      EXPECT_EQ(got->first.manifest.value_or("-"), c.manifest) << c.what;
    }
    fs::remove(temp.path());
  }
  // Nothing appears outside the temporary file.
  EXPECT_TRUE(s.List()->empty());
  // This is where ../../orvanel would land if it were resolved from the staging directory, so it
  // shows that member paths are not used for writing.
  EXPECT_FALSE(fs::exists(dir.path() + "/../orvanel"));
}

TEST_F(Tarballs, GNUTarAndBsdtarAndBadInput) {
  fs::create_directories(dir / "src/dist");
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "src/dist/orvanel", kExe, 0755));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "src/dist/release.json", "{\"version\":\"1.9.1\"}", 0644));
  // Archiving the directory gives members such as dist/orvanel, next to the entry for dist itself.
  // The division operator binds tighter than +, so each path is joined before the command is put
  // together.
  ASSERT_EQ(std::system(("tar -C " + dir / "src" + " -czf " + dir / "gnu.tar.gz dist").c_str()), 0);
  ASSERT_EQ(std::system(("bsdtar -C " + dir / "src" + " -czf " + dir / "bsd.tar.gz dist").c_str()), 0);
  for (const char* t : {"gnu.tar.gz", "bsd.tar.gz"}) {
    auto got = Run(dir / t);
    ASSERT_TRUE(got) << t << ": " << got.error().message();
    EXPECT_EQ(got->second, kExe) << t;
    EXPECT_EQ(got->first.manifest.value_or(""), "{\"version\":\"1.9.1\"}") << t;
    fs::remove(temp.path());
  }
  // The bare executable is given back as it is.
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "bare", kExe, 0644));
  auto bare = Run(dir / "bare");
  ASSERT_TRUE(bare);
  // Nothing is unpacked here: the descriptor returned is the input's own, and the temporary file
  // is left unused.
  EXPECT_EQ(bare->first.kind, "binary");
  EXPECT_EQ(bare->second, kExe);
  fs::remove(temp.path());

  // A header that claims 2 GiB, without the bytes.
  std::string big = dir / "big.tar.gz";
  // A header block alone, with 2 << 30 as the size and no data after it. The expected error is
  // about size, not a cut-off archive, so the claim has to be judged before the content is read.
  ASSERT_EQ(std::system(("/usr/bin/python3 -c 'import gzip, sys, tarfile\ni = tarfile.TarInfo(\"orvanel\"); "
                         "i.size = 2 << 30\nopen(sys.argv[1], \"wb\").write(gzip.compress(i.tobuf(format=tarfile.GNU_FORMAT)))' " +
                         big)
                            .c_str()),
            0);
  // Three bytes cannot hold the four-byte ELF magic, so this and the empty file count as too
  // short. The text file is long enough to be examined and is refused for what it holds.
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "three", "abc", 0644));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "empty", "", 0644));
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "text", "hello there", 0644));
  std::string gnu = *fsutil::ReadFile(dir / "gnu.tar.gz");
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "cut.tar.gz", gnu.substr(0, gnu.size() / 2), 0644));
  struct Case {
    std::string file, text;
  } cases[] = {
      {big, "orvanel in the tarball is larger than a release's binary is"},
      {dir / "three", "the upload is too short to be a release: unexpected EOF"},
      {dir / "empty", "the upload is too short to be a release: unexpected EOF"},
      {dir / "text",
       "the upload is neither a Linux binary nor a .tar.gz: upload orvanel-linux-amd64 as the release lists it, or a "
       "tarball that holds it"},
  };
  for (const auto& c : cases) {
    auto got = Run(c.file);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().message(), c.text);
    fs::remove(temp.path());
  }
  auto cut = Run(dir / "cut.tar.gz");
  ASSERT_FALSE(cut);
  // Just the prefix is fixed; the rest is the reader's own account of where the archive broke off.
  EXPECT_TRUE(cut.error().message().starts_with("the tarball: ")) << cut.error().message();
  fs::remove(temp.path());

  // Room for the executable's own size, asked before it is copied.
  int64_t asked = 0;
  // The room check is given a disk with 1 byte free, against the 1004 bytes of kExe, so it must
  // fail.
  auto full = Run(dir / "gnu.tar.gz", [&](int64_t size) {
    asked = size;
    return CheckRoom([](const std::string&) { return base::Result<std::pair<int64_t, int64_t>>(std::pair{1, 1}); },
                     s.Dir, size);
  });
  ASSERT_FALSE(full);
  EXPECT_EQ(asked, static_cast<int64_t>(kExe.size()));
  EXPECT_NE(full.error().As<SpaceError>(), nullptr);
  struct stat st;
  ASSERT_EQ(::stat(temp.path().c_str(), &st), 0);
  // Still empty, so the refusal came before the first byte was copied.
  EXPECT_EQ(st.st_size, 0);
  fs::remove(temp.path());
}

TEST_F(Stage, ParseManifest) {
  Manifest m = Release("1.9.1");
  // A round trip: what Marshal writes must decode to a manifest whose signature still verifies.
  auto ok = ParseManifest(*json::Marshal(m));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Version, "1.9.1");
  auto bad = ParseManifest("<html>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("the manifest is not a release manifest: invalid character"));
  // The signature was made for 1.9.1, so the JSON decodes well and the failure comes from
  // verification, told apart by its kind.
  m.Version = "1.9.2";
  auto forged = ParseManifest(*json::Marshal(m));
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().Is(kErrSignature));
}

}  // namespace
}  // namespace orvanel::release
