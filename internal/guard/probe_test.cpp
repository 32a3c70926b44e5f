/*
 * Checks the probe in three settings. A fixture writes small /proc and /sys trees under a
 * temporary root and compares what the file readers make of them, malformed lines included. Plain
 * tests cover path handling and the conversion of ClickHouse cells, and take a whole sample of the
 * live host without a client, compared with findmnt. The last test starts this binary again in its
 * own mount namespace, mounts two small filesystems there, compares the samples with psutil and
 * feeds a growing one to the judge.
 */
#include "internal/guard/probe.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/guard/judge.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::guard {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;
const base::Time kT0 = absl::FromUnixSeconds(1800000000);

// Creates missing parent folders and replaces an existing file, so a test can change one file
// between two reads. The temporary stream closes at the end of its statement, before the next
// read.
void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Collects standard output and ignores the exit status. A command that cannot run gives little or
// no text, which shows when the caller parses it.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The /proc and /sys files of a host whose process runs in
// /system.slice/orvanel.service, under a root folder.
class FixtureRoot : public ::testing::Test {
 protected:
  // The figures are in kB, so 16 * 1024 * 1024 stands for 16 GiB. The tiny MemFree would show if
  // it were taken for the available memory.
  void Meminfo(int64_t total_kb, int64_t avail_kb) {
    Write(root_ + "/proc/meminfo",
          fmt::format("MemTotal: {} kB\nMemFree: 1 kB\nMemAvailable: {} kB\n", total_kb, avail_kb));
  }
  // An empty current or stat writes no file, and leaves one from an earlier call in place.
  void Group(const std::string& path, std::string_view max, std::string_view current = "",
             std::string_view stat = "") {
    const std::string dir = root_ + "/sys/fs/cgroup" + path;
    Write(dir + "/memory.max", max);
    if (!current.empty()) Write(dir + "/memory.current", current);
    if (!stat.empty()) Write(dir + "/memory.stat", stat);
  }
  // root_ is initialised from dir_, so dir_ has to be declared first.
  testutil::TempDir dir_{"guard-root"};
  std::string root_ = dir_.path();
};

TEST_F(FixtureRoot, EveryGroupWithoutALimitLeavesTheHost) {
  Meminfo(16 * 1024 * 1024, 8 * 1024 * 1024);
  // The "1:name=systemd" line belongs to another hierarchy and must be passed over; the group's
  // path comes from the "0::" line.
  Write(root_ + "/proc/self/cgroup", "1:name=systemd:/x\n0::/system.slice/orvanel.service\n");
  Group("/system.slice", "max\n");
  Group("/system.slice/orvanel.service", "max\n");
  Memory m = readMemory(root_);
  EXPECT_EQ(m.Source, "host");
  EXPECT_EQ(m.Total, 16 * kGiB);
  EXPECT_EQ(m.Available, 8 * kGiB);
  EXPECT_EQ(m.Error, "");
  // The engine's figure comes from the running test process, not from the files under the root, so
  // it is positive here too.
  EXPECT_GT(m.Engine, 0);
}

TEST_F(FixtureRoot, AnEnclosingSliceLimitIsTighter) {
  Meminfo(16 * 1024 * 1024, 8 * 1024 * 1024);
  Write(root_ + "/proc/self/cgroup", "0::/system.slice/orvanel.service \n");
  // Inactive file pages can be reclaimed, so they do not count as in use: 4 GiB - (1 GiB - 0.5
  // GiB) leaves 3.5 GiB, less than the host's 8 GiB.
  Group("/system.slice", fmt::format("{}\n", 4 * kGiB), fmt::format("{}\n", kGiB),
        fmt::format("anon 1\ninactive_file {}\nactive_file 9\n", kGiB / 2));
  // The service's own group is passed over, however tight.
  Group("/system.slice/orvanel.service", fmt::format("{}\n", kGiB), "1", "inactive_file 0\n");
  Memory m = readMemory(root_);
  EXPECT_EQ(m.Source, "cgroup /system.slice");
  EXPECT_EQ(m.Total, 4 * kGiB);
  EXPECT_EQ(m.Available, 3 * kGiB + kGiB / 2);
  // Not tighter than the host: the host stays.
  Meminfo(16 * 1024 * 1024, 3 * 1024 * 1024);
  // Tighter is decided by what is available, not by the total: the host's 3 GiB is below the
  // slice's 3.5 GiB, though the slice's limit of 4 GiB is far below the host's 16 GiB.
  EXPECT_EQ(readMemory(root_).Source, "host");
}

TEST_F(FixtureRoot, UnreadableMeminfoAndMalformedFiles) {
  // The root holds no files yet, so this reads a host without /proc.
  Memory m = readMemory(root_);
  EXPECT_EQ(m.Total, 0);
  EXPECT_EQ(m.Error, "/proc/meminfo is not readable here");
  // A limit found later replaces the host's figures and clears the error.
  Write(root_ + "/proc/self/cgroup", "0::/a.slice/b.scope\n");
  // In use is 4096 - 1024 = 3072 bytes against a limit of 2048. The difference of -1024 must not
  // come out as a negative amount.
  Group("/a.slice", "2048", "4096", "inactive_file 1024");
  m = readMemory(root_);
  EXPECT_EQ(m.Source, "cgroup /a.slice");
  EXPECT_EQ(m.Total, 2048);
  EXPECT_EQ(m.Available, 0) << "in use beyond the limit gives 0 available";
  EXPECT_EQ(m.Error, "");

  // A value that is no number, a line without a colon and one without a name are each passed over
  // without failing the read.
  Write(root_ + "/proc/meminfo", "MemTotal: lots kB\nMemAvailable\n::\n");
  // An empty path after "0::" means the root group. The files of /a.slice are still there, but
  // this line no longer leads to them.
  Write(root_ + "/proc/self/cgroup", "garbage\n0::\n");
  m = readMemory(root_);
  EXPECT_EQ(m.Total, 0);
  EXPECT_EQ(m.Source, "host") << "the root group is never read";

  Write(root_ + "/x", "max\n");
  EXPECT_EQ(readLimit(root_ + "/x"), 0);
  EXPECT_EQ(readInt(root_ + "/x"), 0);
  Write(root_ + "/x", " 42\n");
  EXPECT_EQ(readLimit(root_ + "/x"), 42);
  // Too large for 64 bits, which counts as a failure and reads as 0. The cell reader num differs:
  // it gives the nearest limit.
  Write(root_ + "/x", "99999999999999999999999\n");
  EXPECT_EQ(readInt(root_ + "/x"), 0);
  EXPECT_EQ(readInt(root_ + "/none"), 0);
  // The name must match whole, so inactive_filex does not count, and a line without a value is
  // skipped. The first line with both wins: 7, not 8.
  Write(root_ + "/x", "inactive_filex 5\ninactive_file\ninactive_file  7 \ninactive_file 8\n");
  EXPECT_EQ(statField(root_ + "/x", "inactive_file"), 7);
  EXPECT_EQ(ownCgroup(root_ + "/none"), "");
  Write(root_ + "/x", "0::/a/../b/./c\n");
  EXPECT_EQ(ownCgroup(root_ + "/x"), "/b/c");
  EXPECT_EQ(meminfo(root_ + "/none").size(), 0u);
}

TEST_F(FixtureRoot, MountTableLines) {
  // Device 8:1 appears twice and keeps its first mount point, "/". The line of 0:51 ends before
  // its mount point and is dropped, as is the empty line.
  Write(root_ + "/proc/self/mountinfo",
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 8:1 /x /again rw - ext4 /dev/sda1 rw\n"
        "24 22 0:50 / /data\\040dir rw - tmpfs tmpfs rw\n"
        "25 22 0:51 /\n"
        "\n"
        "26 22 0:52 / /odd\\\\040\\400\\12 rw - tmpfs tmpfs rw\n");
  auto m = readMounts(root_ + "/proc/self/mountinfo");
  // In the last path the first backslash is followed by another, not by digits, and stands. The
  // second begins \040, a blank. \400 is 256, too large for a byte, and \12 has two digits instead
  // of three, so both stay as written.
  std::map<std::string, std::string> want = {
      {"8:1", "/"}, {"0:50", "/data dir"}, {"0:52", "/odd\\ \\400\\12"}};
  EXPECT_EQ(m, want);
  EXPECT_TRUE(readMounts(root_ + "/none").empty());
  // An escape is a backslash and three octal digits up to \377, which is 255. Decoding goes over
  // the text once: in the last case \134 becomes a backslash that is not read again as the start
  // of an escape.
  struct Case {
    std::string in, want;
  } cases[] = {{"plain", "plain"},   {"a\\040b", "a b"},     {"\\011tab", "\ttab"}, {"\\377", "\xff"},
               {"\\400", "\\400"},   {"\\777x", "\\777x"},   {"end\\", "end\\"},    {"end\\04", "end\\04"},
               {"\\08x", "\\08x"},   {"\\\\134", "\\\\"}};
  for (const auto& c : cases) EXPECT_EQ(base::UnescapeMountField(c.in), c.want) << c.in;
}

TEST(Probe, PathsAndKeys) {
  testutil::TempDir dir("guard-paths");
  std::filesystem::create_directories(dir / "a/b");
  EXPECT_EQ(nearestExisting(dir / "a/b"), dir / "a/b");
  EXPECT_EQ(nearestExisting(dir / "a/b/c/d/"), dir / "a/b");
  // The path is cleaned before anything is looked up, so the missing folder x drops out together
  // with the "..".
  EXPECT_EQ(nearestExisting(dir / "a/x/../b"), dir / "a/b");
  EXPECT_EQ(nearestExisting("/no-such-top/dir"), "/");
  EXPECT_EQ(shortestPath({}), "");
  // "/bb" and "/ab" tie at three bytes and byte order decides. "/abc" sorts before "/bb" but loses
  // by length.
  EXPECT_EQ(shortestPath({{"/bb", "x"}, {"/ab", "y"}, {"/abc", "z"}}), "/ab");
  auto st = statFS(dir.path());
  ASSERT_TRUE(st) << st.error().message();
  struct stat s{};
  ASSERT_EQ(::stat(dir.path().c_str(), &s), 0);
  EXPECT_EQ(st->key, fmt::format("dev:{}:{}", major(s.st_dev), minor(s.st_dev)));
  EXPECT_GT(st->total, 0);
  // A missing path is an error here; falling back to an ancestor is the work of nearestExisting.
  EXPECT_FALSE(statFS(dir / "none"));
}

TEST(Probe, Cells) {
  ch::Row row{ch::Value(int64_t{7}),
              ch::Value(3.9),
              ch::Value(-3.9),
              ch::Value("12"),
              ch::Value("x1"),
              ch::Value("18446744073709551615"),
              ch::Value("-99999999999999999999"),
              ch::Value(1e300),
              ch::Value(nullptr),
              ch::Value(true),
              ch::Value(std::numeric_limits<double>::quiet_NaN())};
  // Fractions are cut toward zero, so -3.9 gives -3. Text and doubles beyond the range give the
  // nearest limit; converting such a double directly would be undefined in C++. Text that is no
  // number, null, a boolean and NaN give 0.
  const int64_t want[] = {7, 3, -3, 12, 0, INT64_MAX, INT64_MIN, INT64_MAX, 0, 0, 0};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(num(row, i), want[i]) << i;
  // An index past the end of the row counts as a missing cell.
  EXPECT_EQ(num(row, 99), 0);
  EXPECT_EQ(str(row, 3), "12");
  EXPECT_EQ(str(row, 0), "7");
  EXPECT_EQ(str(row, 8), "");
  EXPECT_EQ(str(row, 99), "");
  EXPECT_EQ(quote("it's a \\ path"), "'it\\'s a \\\\ path'");
}

TEST(Probe, UsesWithoutClickHouse) {
  testutil::TempDir dir("guard-uses");
  std::filesystem::create_directories(dir / "data");
  // The second use repeats the first in path and label and is dropped; the third shares the path
  // alone and is kept. The last folder does not exist, so its filesystem is that of the nearest
  // existing ancestor, while the use keeps the path it was given.
  HostProber p({{dir / "data", "the engine's data"},
                {dir / "data", "the engine's data"},
                {dir / "data", "the logs"},
                {dir / "later/vector", "Vector's buffer"}},
               std::nullopt, "orvanel");
  Sample s = p.Sample(base::Context::Background(), kT0);
  EXPECT_EQ(s.At, kT0);
  ASSERT_EQ(s.FS.size(), 1u);
  const FS& f = s.FS[0];
  EXPECT_EQ(f.Uses, (std::vector<Use>{{dir / "data", "the engine's data"},
                                      {dir / "data", "the logs"},
                                      {dir / "later/vector", "Vector's buffer"}}));
  EXPECT_TRUE(f.Key.starts_with("dev:")) << f.Key;
  EXPECT_EQ(f.Error, "");
  // The live host's mount of that folder, as findmnt sees it.
  std::string found = Output("findmnt -J -o TARGET -T " + dir.path());
  json::Value v;
  ASSERT_TRUE(json::Unmarshal(found, &v)) << found;
  ASSERT_TRUE(v.Find("filesystems") && !v.Find("filesystems")->items().empty()) << found;
  EXPECT_EQ(f.Mount, v.Find("filesystems")->items()[0].Find("target")->AsString()) << found;
  EXPECT_EQ(s.Memory.Error, "") << "no client, nothing to miss";
  EXPECT_GT(s.Memory.Total, 0) << "the live host's memory";
  EXPECT_EQ(s.Memory.ClickHouseUsed, 0);
}

// The filesystem figures psutil gives for a path: total, used, free.
std::vector<int64_t> Psutil(const std::string& path) {
  std::string out = Output("/usr/bin/python3 -c 'import psutil, sys; u = psutil.disk_usage(sys.argv[1]); "
                           "print(u.total, u.used, u.free, u.percent)' '" + path + "'");
  // Starting from -1 makes a script that printed nothing fail the comparison, where zeros might
  // pass for real figures.
  std::vector<int64_t> v(3, -1);
  double pct = -1;
  std::sscanf(out.c_str(), "%ld %ld %ld %lf", &v[0], &v[1], &v[2], &pct);
  // A fourth entry holds the percentage in tenths, 12.3 as 123, so that whole vectors can be
  // compared as integers.
  v.push_back(static_cast<int64_t>(std::llround(pct * 10)));
  return v;
}

// The path is quoted for the shell because one of the mount points has a blank in its name. Gives
// "" when findmnt finds nothing or its answer does not parse.
std::string FindmntTarget(const std::string& path) {
  json::Value v;
  if (!json::Unmarshal(Output("findmnt -J -o TARGET -T '" + path + "'"), &v)) return "";
  const json::Value* fs = v.Find("filesystems");
  if (!fs || fs->items().empty() || !fs->items()[0].Find("target")) return "";
  return fs->items()[0].Find("target")->AsString();
}

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Real small filesystems: a 4 MiB tmpfs mounted on a folder with a blank in
// its name and a 16 MiB ext4 image, in a mount namespace of the test's own.
// The test runs again inside `unshare -m`; the run outside reports it.
TEST(MountNamespace, SmallFilesystems) {
  // The variable does two jobs: its presence marks the run inside the namespace, and its value is
  // the file where that run writes why it had to skip.
  if (!std::getenv("ORVANEL_GUARD_MOUNTNS")) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting in a namespace of our own needs root";
    if (!Sh("unshare -m true")) GTEST_SKIP() << "unshare -m is refused here";
    testutil::TempDir out("guard-mountns");
    const std::string skip = out / "skipped";
    // The process id is put in here because /proc/self in the command would name another process.
    // This process waits in std::system, so its entry stays valid.
    std::string cmd = "ORVANEL_GUARD_MOUNTNS=" + skip + " unshare -m /proc/" + std::to_string(::getpid()) +
                      "/exe --gtest_filter=MountNamespace.* > " + (out / "log") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    // The reason is read before the exit code is judged: a skipped run of googletest exits with 0
    // and would otherwise pass for a success.
    std::ifstream why(skip);
    std::string reason((std::istreambuf_iterator<char>(why)), std::istreambuf_iterator<char>());
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::ifstream log(out / "log");
    std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << "the run in the namespace failed:\n" << said;
    return;
  }
  const std::string skip_file = std::getenv("ORVANEL_GUARD_MOUNTNS");
  // Writes just the reason. GTEST_SKIP returns from the function it stands in, so it has to follow
  // in the test body itself.
  auto refuse = [&](const std::string& why) { std::ofstream(skip_file) << why; };
  testutil::TempDir dir("guard-fs");
  const std::string tmpfs = dir / "data dir";
  const std::string ext4 = dir / "ext4";
  std::filesystem::create_directories(tmpfs);
  std::filesystem::create_directories(ext4);
  if (!Sh("mount -t tmpfs -o size=4m tmpfs '" + tmpfs + "'")) {
    refuse("mount -t tmpfs is refused here");
    GTEST_SKIP();
  }
  if (!Sh("truncate -s 16M '" + (dir / "ext4.img") + "' && mkfs.ext4 -q -F '" + (dir / "ext4.img") + "'") ||
      !Sh("mount -o loop '" + (dir / "ext4.img") + "' '" + ext4 + "'")) {
    // The tmpfs already mounted has to go before the temporary folder can be removed.
    Sh("umount '" + tmpfs + "'");
    refuse("a loop-mounted ext4 image is refused here");
    GTEST_SKIP();
  }
  // Made after mounting, so that these folders lie on the small filesystems and not hidden beneath
  // the mount points.
  std::filesystem::create_directories(tmpfs + "/engine");
  std::filesystem::create_directories(tmpfs + "/logs");
  std::filesystem::create_directories(ext4 + "/backups");

  // The mount table writes the blank as \040.
  std::ifstream mi("/proc/self/mountinfo");
  std::string table((std::istreambuf_iterator<char>(mi)), std::istreambuf_iterator<char>());
  // Makes sure the kernel did escape the blank; otherwise the mount point compared below would not
  // exercise the decoding.
  EXPECT_NE(table.find("data\\040dir"), std::string::npos);

  // The ext4 use stands between those of the tmpfs, so this also checks that uses are grouped by
  // filesystem and that filesystems keep the order in which they were first met.
  HostProber p({{tmpfs + "/engine", "the engine's data"},
                {ext4 + "/backups", "the nightly backups"},
                {tmpfs + "/logs", "the logs"},
                {tmpfs + "/not/yet", "Vector's buffer"}},
               std::nullopt, "");
  Sample s = p.Sample(base::Context::Background(), kT0);
  ASSERT_EQ(s.FS.size(), 2u);
  const FS& t = s.FS[0];
  EXPECT_EQ(t.Mount, tmpfs);
  EXPECT_EQ(FindmntTarget(tmpfs + "/engine"), tmpfs);
  EXPECT_EQ(t.Uses, (std::vector<Use>{{tmpfs + "/engine", "the engine's data"},
                                      {tmpfs + "/logs", "the logs"},
                                      {tmpfs + "/not/yet", "Vector's buffer"}}));
  // Dropping the four characters of "dev:" leaves MAJOR:MINOR, the form in which the mount table
  // is keyed.
  EXPECT_EQ(readMounts("/proc/self/mountinfo")[t.Key.substr(4)], tmpfs);
  // The percentage is compared in tenths. The added 0.5 keeps the cast from cutting a product such
  // as 122.9999 down to 122.
  EXPECT_EQ(std::vector<int64_t>({t.Total, t.Used, t.Avail, static_cast<int64_t>(round1(t.Pct()) * 10 + 0.5)}),
            Psutil(tmpfs));
  EXPECT_EQ(t.Total, 4 * kMiB);

  const FS& e = s.FS[1];
  EXPECT_EQ(e.Mount, ext4);
  EXPECT_EQ(FindmntTarget(ext4 + "/backups"), ext4);
  EXPECT_EQ(std::vector<int64_t>({e.Total, e.Used, e.Avail, static_cast<int64_t>(round1(e.Pct()) * 10 + 0.5)}),
            Psutil(ext4));
  EXPECT_GT(e.Total, e.Used + e.Avail) << "the reserved blocks count as neither";

  // 3 MiB in 1 MiB steps, one a minute, measured every 20 s of a fake clock.
  tracker tr;
  Resource r;
  const std::string mib(kMiB, 'x');
  // Files are written at i = 3, 6 and 9, each before that step's sample, so the ten samples see 0,
  // 0, 0, 1, 1, 1, 2, 2, 2 and 3 MiB. About 1 MiB of the tmpfs stays free.
  for (int i = 0; i <= 9; ++i) {
    if (i > 0 && i % 3 == 0) std::ofstream(tmpfs + "/f" + std::to_string(i), std::ios::binary) << mib;
    Sample now = p.Sample(base::Context::Background(), kT0 + absl::Seconds(20 * i));
    r = judgeFS(tr, now.At, now.FS[0], Defaults());
  }
  const auto real = Psutil(tmpfs);
  EXPECT_EQ(r.Free, real[2]);
  // The slope through those ten points is 27 / 82.5 MiB per 20 s, about 0.98 MiB a minute, which
  // is within the 5 % allowed.
  EXPECT_NEAR(r.RatePerMin, static_cast<double>(kMiB), 0.05 * kMiB) << "a staircase's least-squares slope";
  ASSERT_TRUE(r.FullInMin);
  // The tolerance leaves room for a figure rounded to one decimal, which can be off by 0.05.
  EXPECT_NEAR(*r.FullInMin, static_cast<double>(real[2]) / r.RatePerMin, 0.051);
  EXPECT_EQ(r.Name, tmpfs);
  // Both are unmounted before dir goes out of scope, since a folder in use as a mount point cannot
  // be removed.
  Sh("umount '" + ext4 + "'");
  Sh("umount '" + tmpfs + "'");
}

}  // namespace
}  // namespace orvanel::guard
