// The samplers and rows over fixture roots, this host's /proc and real
// processes. Fixture snapshots are copied into a scratch root one after the
// other, so two cycles read the same paths as a live host would.
#include "internal/selfmetrics/collector.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <absl/time/time.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/selfmetrics/fs_linux.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::selfmetrics {
namespace {

namespace fs = std::filesystem;
// Runs the collector against copied fixture files, malformed input and the live host, and compares
// whole rows so that a surplus field fails as surely as a missing one. The Fixture tests lay a
// numbered snapshot into a scratch root, move a clock they own and sample again; rates come from
// the difference between two such cycles, so the order of snapshots and clock steps matters. The
// reader and row tests need no collector. The live tests check against shell tools and /proc, and
// those that mount or drop rights do so in a child process.
const base::Time kT0 = absl::FromUnixMillis(1740816930250);  // 2025-03-01 08:15:30.250 UTC
// Resident memory in statm is counted in pages, so expected bytes are written as pages times this
// and hold on hosts with other page sizes.
const int64_t kPage = ::sysconf(_SC_PAGESIZE);

// Replaces the whole file and makes its parent directories first. The stream is a temporary,
// closed at the end of its statement, so the text can be read back as soon as Put returns.
void Put(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string, not as a failure.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A fixture snapshot laid over root; DEVICE in diskstats becomes dev.
void Lay(std::string_view name, const std::string& root, const std::string& dev = "") {
  // Files are overwritten but none are removed, so whatever an earlier snapshot had and this one
  // lacks stays in the root.
  fs::copy(testutil::SourcePath("internal/selfmetrics/testdata/" + std::string(name)), root,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::string ds = root + "/diskstats";
  if (!fs::exists(ds)) return;
  std::string text = Slurp(ds);
  // Replaces the first DEVICE only; 6 is the length of that word. With the default dev the word is
  // simply taken out, which is enough for a test that configures no disks.
  if (auto at = text.find("DEVICE"); at != std::string::npos) text.replace(at, 6, dev);
  Put(ds, text);
}

// Gives the device holding path as the two leading columns of a diskstats line, for example "8 1"
// for device 8:1. With these words laid in, the fixture's counters belong to the file system the
// scratch disk really is on.
std::string DeviceWords(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return fmt::format("{} {}", major(st.st_dev), minor(st.st_dev));
}

// Returns the first event of the source, or with a key the first whose field is a string equal to
// value; a field of another type is passed over. The pointer looks into events and is good only
// while that vector lives unchanged.
const FieldMap* Find(const std::vector<Event>& events, std::string_view source, std::string_view key = "",
                     std::string_view value = "") {
  for (const Event& e : events) {
    if (e.Source != source) continue;
    if (key.empty()) return &e.Fields;
    auto it = e.Fields.find(std::string(key));
    if (it != e.Fields.end() && std::get_if<std::string>(&it->second) && std::get<std::string>(it->second) == value) {
      return &e.Fields;
    }
  }
  return nullptr;
}

std::string Describe(const FieldMap& f) { return rawText(f); }

// The disk's sizes come from the real file system under the scratch root:
// checked against statvfs, then taken out so the rest compares exactly.
void CheckSizes(FieldMap* f, const std::string& path) {
  // Takes the four size fields out of the map it is given, so callers pass a copy of the row. A
  // failed ASSERT here leaves this helper only, not the calling test.
  struct statvfs v{};
  ASSERT_EQ(::statvfs(path.c_str(), &v), 0);
  // statvfs counts f_blocks in units of f_frsize, not of f_bsize.
  const int64_t total = static_cast<int64_t>(v.f_frsize) * static_cast<int64_t>(v.f_blocks);
  EXPECT_EQ(std::get<int64_t>(f->at("storage")), total);
  // Other programs can write to the disk between the sample and this statvfs, so free and used are
  // not compared with fresh figures; only their sum has to match the total.
  const int64_t free = std::get<int64_t>(f->at("storage_free")), used = std::get<int64_t>(f->at("storage_used"));
  EXPECT_EQ(free + used, total);
  EXPECT_EQ(std::get<double>(f->at("storage_used_pct")), round(static_cast<double>(used) * 100 / total));
  for (const char* k : {"storage", "storage_free", "storage_used", "storage_used_pct"}) f->erase(k);
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the disk directory itself: it has to exist before DeviceWords or the collector asks
    // about it.
    Put(disk_ + "/keep", "x");
    now_ = kT0;
    // The three services cover both ways of finding one: the engine is this very process, the
    // other two go by command name once no control group is found.
    c_.emplace(New({.Hostname = "h1",
                    .Disks = {{"data", disk_}},
                    .Services = {{.Name = "engine", .Unit = "orvanel.service", .Self = true},
                                 {.Name = "vector", .Unit = "orvanel-vector.service", .Command = "vector"},
                                 {.Name = "clickhouse", .Unit = "orvanel-clickhouse.service", .Command = "clickhouse"}},
                    .Proc = proc_,
                    .Cgroup = cgroup_,
                    .Now = [this] { return now_; }}));
  }
  // Lays both snapshots numbered n, then samples at whatever now_ holds; a test sets now_ before
  // the call.
  std::vector<Event> Cycle(int n) {
    Lay(fmt::format("proc-{}", n), proc_, DeviceWords(disk_));
    Lay(fmt::format("cgroup-{}", n), cgroup_);
    return c_->Sample(base::Context::Background());
  }

  // Declared first because the three paths are built from it, and so destroyed last, after the
  // collector that reads below it.
  testutil::TempDir dir_{"selfmetrics"};
  std::string proc_ = dir_ / "proc", cgroup_ = dir_ / "cgroup", disk_ = dir_ / "disk";
  base::Time now_;
  // Optional because it is built in SetUp, once the disk exists; its clock reads now_ through this
  // at each call, so a test moves time by assigning now_.
  std::optional<Collector> c_;
};

TEST_F(Fixture, TwoCyclesGiveTheGoldenRows) {
  auto first = Cycle(1);
  ASSERT_FALSE(first.empty());
  // The processor count is the real host's, not the fixture's, so it is read from the row and
  // reused in the expectations below.
  const int64_t cpus = std::get<int64_t>(first[0].Fields.at("cpus"));
  // Used memory is total less free: 16384000000 - 4096000000 = 12288000000, which is 75 percent.
  // No rate field is listed, so one appearing in the first cycle would fail the comparison.
  const FieldMap host1 = {{"cpus", cpus},
                          {"load1", 0.75},
                          {"mem", int64_t{16384000000}},
                          {"mem_free", int64_t{4096000000}},
                          {"mem_used", int64_t{12288000000}},
                          {"mem_used_pct", 75.0},
                          {"swap_used", int64_t{512000000}}};
  EXPECT_EQ(first[0].Source, "host");
  EXPECT_EQ(first[0].Fields, host1) << Describe(first[0].Fields);
  EXPECT_EQ(rawText(first[0].Fields), fmt::format("cpus={} load1=0.75 mem=16384000000 mem_free=4096000000 "
                                                  "mem_used=12288000000 mem_used_pct=75 swap_used=512000000",
                                                  cpus));
  // The first cycle has readings and no rates; interfaces give no rows.
  std::vector<std::string> sources;
  for (const Event& e : first) {
    sources.push_back(e.Source);
    EXPECT_EQ(e.Time, kT0);
  }
  // Order counts here: the host first, then the services as configured, then the disk.
  EXPECT_EQ(sources, (std::vector<std::string>{"host", "service", "service", "service", "disk"}));
  EXPECT_EQ(first[1].Fields, (FieldMap{{"service", "engine"}, {"via", "cgroup"}, {"mem_used", int64_t{1048576}}}));
  // The memory of a service found by command name is the sum over its processes; in this snapshot
  // process 100 alone has 256 pages.
  EXPECT_EQ(first[2].Fields, (FieldMap{{"service", "vector"}, {"via", "proc"}, {"mem_used", 356 * kPage}}));
  EXPECT_EQ(first[3].Fields, (FieldMap{{"service", "clickhouse"}, {"via", "proc"}, {"mem_used", 512 * kPage}}));
  FieldMap disk1 = first[4].Fields;
  CheckSizes(&disk1, disk_);
  EXPECT_EQ(disk1, (FieldMap{{"disk", "data"}, {"mount", disk_}}));

  // Ten seconds between the cycles, so each per-second rate below is a tenth of what its counter
  // moved.
  now_ = kT0 + absl::Seconds(10);
  auto second = Cycle(2);
  // 800 of 1500 ticks is 53.333 percent, rounded to two places. The network figure of 100000 is
  // 1000000 bytes over ten seconds, all of it from eth0.
  const FieldMap host2 = {{"cpus", cpus},
                          {"cpu_load_percent", 53.33},  // 800 busy of 1500 ticks
                          {"load1", 1.5},
                          {"mem", int64_t{16384000000}},
                          {"mem_free", int64_t{8192000000}},
                          {"mem_used", int64_t{8192000000}},
                          {"mem_used_pct", 50.0},
                          {"net_rx_bps", 100000.0},
                          {"net_tx_bps", 100000.0}};  // no swap: no swap_used
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[0].Fields, host2) << Describe(second[0].Fields);
  // cpu_load_percent of a service is its share of the whole machine, not of one processor: 0.5
  // cores on a host with 4 processors is 12.5.
  auto pct = [&](double cores) { return round(cores * 100 / static_cast<double>(cpus)); };
  // 5 processor seconds in ten make 0.5 cores; 10000 bytes read and 20000 written make the two
  // byte rates.
  EXPECT_EQ(second[1].Fields, (FieldMap{{"service", "engine"},
                                        {"via", "cgroup"},
                                        {"mem_used", int64_t{2097152}},
                                        {"cpu_cores", 0.5},
                                        {"cpu_load_percent", pct(0.5)},
                                        {"read_bps", 1000.0},
                                        {"write_bps", 2000.0}}))
      << Describe(second[1].Fields);
  EXPECT_EQ(second[2].Fields, (FieldMap{{"service", "vector"},
                                        {"via", "proc"},
                                        {"mem_used", 356 * kPage},
                                        {"cpu_cores", 0.25},
                                        {"cpu_load_percent", pct(0.25)},
                                        {"read_bps", 1024.0},
                                        {"write_bps", 1024.0}}))
      << Describe(second[2].Fields);
  // Zero rates are present, not left out: the counters were read in both cycles and did not move,
  // which differs from having no reading.
  EXPECT_EQ(second[3].Fields, (FieldMap{{"service", "clickhouse"},
                                        {"via", "proc"},
                                        {"mem_used", 512 * kPage},
                                        {"cpu_cores", 1.0},
                                        {"cpu_load_percent", pct(1)},
                                        {"read_bps", 0.0},
                                        {"write_bps", 0.0}}))
      << Describe(second[3].Fields);
  // 1024000 bytes a second for ten seconds is 10240000 bytes, or 20000 sectors of 512 in the
  // diskstats counters.
  FieldMap disk2 = second[4].Fields;
  CheckSizes(&disk2, disk_);
  // 12000 busy ms in 10 s is more than the clock had: capped.
  EXPECT_EQ(disk2, (FieldMap{{"disk", "data"},
                             {"mount", disk_},
                             {"read_bps", 1024000.0},
                             {"write_bps", 1024000.0},
                             {"busy_pct", 100.0}}))
      << Describe(disk2);
  // eth1's counters went down and lo is never measured: eth0 alone; its
  // errors and drops are counts of the cycle.
  EXPECT_EQ(second[5].Source, "net");
  // 2000 packets over ten seconds give 200 a second, but 30 errors stay 30; as a rate they would
  // read 3. The counts are still doubles, and an integer 30 would not compare equal.
  EXPECT_EQ(second[5].Fields, (FieldMap{{"iface", "eth0"},
                                        {"rx_bps", 100000.0},
                                        {"tx_bps", 100000.0},
                                        {"rx_pps", 200.0},
                                        {"tx_pps", 100.0},
                                        {"rx_errors", 30.0},
                                        {"tx_errors", 1.0},
                                        {"rx_drops", 0.0},
                                        {"tx_drops", 2.0}}))
      << Describe(second[5].Fields);
  EXPECT_EQ(rawText(second[5].Fields),
            "iface=eth0 rx_bps=100000 rx_drops=0 rx_errors=30 rx_pps=200 tx_bps=100000 tx_drops=2 tx_errors=1 "
            "tx_pps=100");
}

TEST_F(Fixture, AClockThatGoesBackGivesNoRates) {
  Cycle(1);
  // Elapsed time is now minus five seconds, for which no rate has a meaning; the readings
  // themselves still come out.
  now_ = kT0 - absl::Seconds(5);
  auto events = Cycle(2);
  for (const Event& e : events) {
    for (const char* rate : {"cpu_load_percent", "cpu_cores", "read_bps", "rx_bps", "busy_pct", "net_rx_bps"}) {
      EXPECT_FALSE(e.Fields.contains(rate)) << e.Source << ": " << rate;
    }
  }
  // A net row consists of changes between cycles, so without them there is no row at all.
  EXPECT_EQ(Find(events, "net"), nullptr);
  // The next cycle measures from the snapshot the clock went back on.
  now_ = kT0 + absl::Seconds(5);
  // Ten seconds after the sample before it but over the same snapshot: time moves and no counter
  // does.
  events = Cycle(2);
  EXPECT_TRUE(events[0].Fields.contains("cpus"));
  EXPECT_EQ(events[0].Fields.count("cpu_load_percent"), 0u);  // same counters: no busy rate over zero total
}

TEST_F(Fixture, AServiceWithoutItsControlGroupFallsBackToProcesses) {
  // Laid by hand instead of through Cycle, which would bring the control groups too.
  Lay("proc-1", proc_, DeviceWords(disk_));
  // The engine's own process, as the fixture root shows it.
  const std::string self = proc_ + "/" + std::to_string(::getpid());
  // The engine looks for its own process id under the configured root, so process 100 is copied to
  // the id of this test; that is where its 256 pages come from.
  fs::copy(proc_ + "/100", self, fs::copy_options::recursive);
  // The copy needs a name of its own: under the old one it would also be counted for a service
  // that matches process 100.
  Put(self + "/comm", "orvanel\n");
  auto events = c_->Sample(base::Context::Background());  // no control groups at all
  struct Want {
    const char* service;
    int64_t mem;
  } wants[] = {{"engine", 256 * kPage}, {"vector", 356 * kPage}, {"clickhouse", 512 * kPage}};
  for (const Want& w : wants) {
    const FieldMap* s = Find(events, "service", "service", w.service);
    ASSERT_NE(s, nullptr) << w.service;
    EXPECT_EQ(*s, (FieldMap{{"service", w.service}, {"via", "proc"}, {"mem_used", w.mem}})) << rawText(*s);
  }
  // No files at all: the host row has the processor count alone, and the
  // engine's process is not in the empty root.
  fs::remove_all(proc_);
  events = c_->Sample(base::Context::Background());
  // Services with neither a control group nor a process give no row, while the disk keeps its row
  // because its sizes come from the file system and not from proc.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Fields.size(), 1u) << rawText(events[0].Fields);
  EXPECT_TRUE(events[0].Fields.contains("cpus"));
  EXPECT_EQ(events[1].Source, "disk");
}

// Each reader must tell a file it cannot use from one with little in it: nothing for the first, a
// value with zeros or fewer entries for the second.
TEST(Readers, BadInputLeavesFiguresOut) {
  testutil::TempDir dir("selfmetrics-bad");
  const std::string root = dir.path();
  // 10 << 20 is 10485760 digits, far past what a real file of this kind holds.
  const std::string huge(10 << 20, '7');
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    // Called in the loop only after the case's file is written, since the cases share one root and
    // overwrite each other's files.
    std::function<bool()> read;  // whether the reader read anything
    bool want;
  };
  auto cpu = [&] { return readCPU(root).has_value(); };
  auto mem = [&] { return readMeminfo(root).has_value(); };
  auto load = [&] { return readLoad1(root).has_value(); };
  // 18446744073709551616 is 2^64 and does not fit; 18446744073709551615 does, but adding the next
  // column overflows the total. Four numbers are enough for a reading. The 10 MB meminfo starts
  // with two good lines and is still refused, so its size decides and not its content. A load of
  // nan or inf parses as a number and must be refused all the same.
  const Case cases[] = {
      {"stat empty", "stat", "", cpu, false},
      {"stat cut mid-line", "stat", "cpu  10 2", cpu, false},
      {"stat four numbers", "stat", "cpu 1 2 3 4\n", cpu, true},
      {"stat a word", "stat", "cpu 1 2 x 4 5 6 7 8\n", cpu, false},
      {"stat past 64 bits", "stat", "cpu 18446744073709551616 0 0 0 0\n", cpu, false},
      {"stat sum past 64 bits", "stat", "cpu 18446744073709551615 1 0 0 0\n", cpu, false},
      {"stat only cpu0", "stat", "cpu0 1 2 3 4 5\n", cpu, false},
      {"stat 10 MB", "stat", "cpu 1 2 3 4 5 " + huge, cpu, false},
      {"meminfo without MemAvailable", "meminfo", "MemTotal: 100 kB\nMemFree: 50 kB\n", mem, false},
      {"meminfo words", "meminfo", "MemTotal: lots kB\nMemAvailable: 1 kB\n", mem, false},
      {"meminfo huge", "meminfo", "MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\n", mem, false},
      {"meminfo 10 MB", "meminfo", "MemTotal: 1 kB\nMemAvailable: 1 kB\n" + huge, mem, false},
      {"loadavg empty", "loadavg", "", load, false},
      {"loadavg nan", "loadavg", "nan 0 0 1/1 1\n", load, false},
      {"loadavg inf", "loadavg", "inf 0 0 1/1 1\n", load, false},
      {"loadavg word", "loadavg", "busy 0 0\n", load, false},
      {"loadavg plain", "loadavg", "0.5 0 0 1/1 1\n", load, true},
  };
  for (const Case& c : cases) {
    Put(root + "/" + c.file, c.text);
    EXPECT_EQ(c.read(), c.want) << c.name;
  }
  {
    // The first eight columns add up to 36; leaving out the fourth and fifth, idle and I/O wait,
    // makes 36 - 4 - 5 = 27 busy. The kernel already counts guest time, the ninth column, within
    // user time, so adding it would count it twice.
    Put(root + "/stat", "cpu 1 2 3 4 5 6 7 8 9 10 11\n");
    auto t = readCPU(root);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Total, 36u);  // the ninth is not counted
    EXPECT_EQ(t->Busy, 27u);
  }
  // Only eth3 survives. TxDrop is the twelfth number, so eth0 with eleven is one short; eth1 has a
  // word after its eleventh, eth2 has three numbers, one line has no name, and lo is skipped
  // though it is well formed.
  Put(root + "/net/dev", "  eth0: 1 2 3 4 5 6 7 8 9 10 11\n  eth1: 1 2 3 4 5 6 7 8 9 10 11 x\n  eth2: 1 2 3\n"
                         "      : 1 2 3 4 5 6 7 8 9 10 11 12\n    lo: 1 2 3 4 5 6 7 8 9 10 11 12\n"
                         "  eth3: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  auto net = readNet(root);
  ASSERT_TRUE(net);
  ASSERT_EQ(net->size(), 1u);
  EXPECT_EQ(net->at("eth3").TxDrop, 12u);
  EXPECT_EQ(net->at("eth3").TxBytes, 9u);
  // An empty file is a reading with no interfaces, not a failed read.
  Put(root + "/net/dev", "");
  EXPECT_TRUE(readNet(root).has_value() && readNet(root)->empty());

  // A bad number counts as 0 and the rest of its line stands: sda loses both byte counts but keeps
  // its busy time of 10. sdb is too short and is dropped. The sectors read on sdc fit in 64 bits,
  // but times 512 they do not, as the limit is 2^55 = 36028797018963968.
  Put(root + "/diskstats", " 8 0 sda 1 2 x 4 5 6 99999999999999999999 8 9 10\n 8 1 sdb 1 2\n"
                           " 8 2 sdc 1 2 36893488147419103 4 5 6 7 8 9 10 11 12 13\n");
  auto disks = readDiskstats(root);
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ(disks->at("8:0").ReadBytes, 0u);
  EXPECT_EQ(disks->at("8:0").WriteBytes, 0u);
  EXPECT_EQ(disks->at("8:0").BusyMS, 10u);
  EXPECT_EQ(disks->at("8:2").ReadBytes, 0u) << "sectors past 64 bits in bytes count as 0";
  EXPECT_EQ(disks->at("8:2").WriteBytes, 7u * 512);

  // The group has this one file and its text is no number: the group still counts as found, with
  // memory 0 and no I/O figures.
  Put(root + "/cg/memory.current", "lots\n");
  auto cg = readCgroup(root + "/cg");
  EXPECT_TRUE(cg.Found);
  EXPECT_EQ(cg.Memory, 0);
  EXPECT_FALSE(cg.IO);
  EXPECT_FALSE(readCgroup(root + "/none").Found);

  // A command name may itself hold ")" or spaces, so words are counted from the last ")". The
  // processor times are the twelfth and thirteenth words after it, hence twelve words are one
  // short. The good case stands last because its file stays in place for the checks below.
  struct Proc {
    const char* stat;
    bool found;
  } procs[] = {
      {"7 (x) S 1 2 3 4 5 6 7 8 9 10 11", false},  // twelve words after ")"
      {"7 x S 1 2 3 4 5 6 7 8 9 10 11 12 13", false},
      {"", false},
      {"7 (a) b) S 1 2 3 4 5 6 7 8 9 10 200 100", true},
  };
  for (const Proc& p : procs) {
    Put(root + "/7/stat", p.stat);
    Put(root + "/7/statm", "1 2\n");
    auto r = readProcess(root, 7);
    EXPECT_EQ(r.Found, p.found) << p.stat;
    if (r.Found) {
      // 200 + 100 ticks at 100 ticks a second.
      EXPECT_EQ(r.CPUSeconds, 3.0);
    }
  }
  fs::remove(root + "/7/statm");
  EXPECT_FALSE(readProcess(root, 7).Found) << "a process gone between its reads";
  EXPECT_FALSE(readProcess(root, 8).Found);
  Put(root + "/7/comm", "vector\n");
  // An empty name is a prefix of every command, so it has to match nothing.
  EXPECT_TRUE(findProcesses(root, "").empty());
  // Names match by prefix, and comm alone decides: the process is found although its statm is
  // gone.
  EXPECT_EQ(findProcesses(root, "vec"), std::vector<int>{7});
  EXPECT_TRUE(findProcesses(root + "/none", "vec").empty());
}

TEST(RawText, Values) {
  struct Case {
    FieldMap fields;
    std::string want;
  } cases[] = {
      {{{"service", "engine"}, {"via", "cgroup"}, {"mem_used", int64_t{1048576}}},
       "mem_used=1048576 service=engine via=cgroup"},
      {{{"mount", "disk full"}}, R"(mount="disk full")"},
      {{{"v", 2.5e-5}}, "v=0.000025"},
      {{{"v", 1234567.25}, {"w", 12.0}, {"x", 0.5}, {"y", 1e21}}, "v=1234567.25 w=12 x=0.5 y=1000000000000000000000"},
      {{{"host", ""}}, R"(host="")"},
      {{{"host", R"(a"b)"}}, R"(host="a\"b")"},
      {{{"host", "a=b"}}, R"(host="a=b")"},
      {{{"host", "a\tb"}}, R"(host="a\tb")"},
      {{{"host", "<a&b>"}}, "host=<a&b>"},
      {{{"host", "<a b>"}}, R"(host="\u003ca b\u003e")"},
      {{{"n", int64_t{-3}}}, "n=-3"},
      {{{"a", std::numeric_limits<double>::quiet_NaN()}, {"b", 1.0}, {"c", -HUGE_VAL}}, "b=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(rawText(c.fields), c.want);
}

// Rounds to two places. 0.125 is exact in binary and so a true half, which rounding to even would
// turn into 0.12. The last case passes for either sign of zero, as 0.0 and -0.0 compare equal.
TEST(RawText, RoundsHalvesAwayFromZero) {
  struct Case {
    double in, want;
  } cases[] = {{0.125, 0.13}, {-0.125, -0.13}, {2.5, 2.5}, {53.3333, 53.33}, {0.005, 0.01}, {-0.004, -0.0}};
  for (const Case& c : cases) EXPECT_EQ(round(c.in), c.want) << c.in;
}

// JSON has no form for NaN or infinity, so util and rate must be missing from both _raw and
// fields. The host column comes from the argument to Row, not from the event.
TEST(Row, ColumnsAndNonFiniteFields) {
  Event e{.Time = kT0,
          .Source = "host",
          .Fields = {{"cpus", int64_t{4}},
                     {"load1", 0.5},
                     {"util", std::numeric_limits<double>::quiet_NaN()},
                     {"rate", HUGE_VAL},
                     {"name", "a b"}}};
  auto row = e.Row("my host");
  std::map<std::string, std::string> got;
  // Encoding the values makes types visible: a string keeps its quotes, while 4 inside fields
  // stays a bare number.
  for (const auto& [k, v] : row) got[k] = json::Encode(v);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"_time", R"("2025-03-01 08:15:30.250")"},
                     {"_indextime", R"("2025-03-01 08:15:30.250")"},
                     {"index", R"("_metrics")"},
                     {"host", R"("my host")"},
                     {"source", R"("host")"},
                     {"sourcetype", R"("orvanel:metrics")"},
                     {"_raw", R"("cpus=4 load1=0.5 name=\"a b\"")"},
                     {"fields", R"({"cpus":4,"load1":0.5,"name":"a b"})"},
                 }));
}

// Returns standard output without its trailing newlines and drops the exit status. Callers that
// need to know of success end their command with "&& echo" and a word, and compare that.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

TEST(LiveHost, OneCycleOfThisHost) {
  Collector c = New({.Disks = {{"root", "/"}}, .Services = {{.Name = "engine", .Unit = "orvanel.service", .Self = true}}});
  auto events = c.Sample(base::Context::Background());
  ASSERT_FALSE(events.empty());
  const FieldMap& host = events[0].Fields;
  // nproc counts the processors this process may run on, so the two have to agree under a
  // restricted affinity mask too.
  EXPECT_EQ(std::get<int64_t>(host.at("cpus")), std::stoll(Shell("nproc")));
  const std::string total = Shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
  // /proc/meminfo gives kB and the row gives bytes.
  EXPECT_EQ(std::get<int64_t>(host.at("mem")), std::stoll(total) * 1024);
  EXPECT_TRUE(host.contains("load1"));
  EXPECT_FALSE(host.contains("cpu_load_percent"));
  ASSERT_NE(Find(events, "disk", "disk", "root"), nullptr);
  const FieldMap* engine = Find(events, "service", "service", "engine");
  ASSERT_NE(engine, nullptr);
  EXPECT_GT(std::get<int64_t>(engine->at("mem_used")), 0);
  EXPECT_TRUE(ReadCPU("/proc").has_value());
}

TEST(LiveHost, AMemoryFileSystemHasSizesAndNoCounters) {
  const std::string shm = "/dev/shm";
  if (Shell("stat -f -c %T /dev/shm") != "tmpfs") GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  Collector c = New({.Disks = {{"shm", shm}}});
  c.Sample(base::Context::Background());
  // Sampled twice, so that missing rates mean the lack of a block device behind tmpfs and not
  // merely a first cycle.
  auto events = c.Sample(base::Context::Background());
  const FieldMap* d = Find(events, "disk");
  ASSERT_NE(d, nullptr);
  EXPECT_GT(std::get<int64_t>(d->at("storage")), 0);
  for (const char* k : {"read_bps", "write_bps", "busy_pct"}) EXPECT_FALSE(d->contains(k)) << k;
  EXPECT_FALSE(filesystem("/no/such/path").has_value());
}

TEST(LiveHost, ALoopDiskShowsItsWrites) {
  if (::getuid() != 0 || Shell("command -v losetup >/dev/null && command -v mkfs.ext4 >/dev/null && echo ok") != "ok") GTEST_SKIP() << "needs root and losetup";
  testutil::TempDir dir("selfmetrics-loop");
  const std::string img = dir / "disk.img", mnt = dir / "mnt";
  fs::create_directories(mnt);
  // The word "made" comes out only if both truncate and mkfs succeeded.
  ASSERT_EQ(Shell(fmt::format("truncate -s 64M {0} && mkfs.ext4 -q -F {0} && echo made", img)), "made");
  // A mount namespace of the child's own: the mount and its loop device
  // (autoclear) go when the child ends, whatever happened.
  std::string got = testutil::InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "no mount namespace";
    // A new mount namespace can still share mount events with the one it came from; without this
    // step the loop mount could show up on the host.
    if (Shell("mount --make-rprivate / && echo ok") != "ok") return "no private mounts";
    if (Shell(fmt::format("mount -o loop {} {} && echo ok", img, mnt)) != "ok") return "no loop mount";
    Collector c = New({.Disks = {{"loop", mnt}}});
    // The baseline: without it the first write below would have nothing to be measured against.
    c.Sample(base::Context::Background());
    // The kernel counts busy time in whole milliseconds: a quick write can
    // leave it unmoved, so write again until the counters have moved.
    std::string said = "no disk row";
    for (int i = 0; i < 5; ++i) {
      // oflag=direct goes past the page cache, so the blocks reach the device before the sample.
      // Each round rewrites the same 16 MB file, so five rounds do not fill the 64 MB image.
      Shell(fmt::format("dd if=/dev/zero of={}/f bs=1M count=16 oflag=direct 2>/dev/null", mnt));
      auto events = c.Sample(base::Context::Background());
      const FieldMap* d = Find(events, "disk");
      if (!d) continue;
      auto positive = [&](const char* k) { return d->contains(k) && std::get<double>(d->at(k)) > 0; };
      // Nothing here sets out to read, so read_bps has only to be present; the other two must be
      // above zero.
      said = fmt::format("write_bps={} busy_pct={} read_bps={}", positive("write_bps"), positive("busy_pct"),
                         d->contains("read_bps"));
      if (positive("write_bps") && positive("busy_pct")) break;
    }
    Shell(fmt::format("umount {}", mnt));
    return said;
  });
  // Only these two answers mean that the host does not allow the test; any other unexpected answer
  // fails the comparison below.
  if (got == "no loop mount" || got == "no mount namespace") GTEST_SKIP() << got;
  EXPECT_EQ(got, "write_bps=true busy_pct=true read_bps=true");
}

// Copies of sleep under the names given, so their comm is that name.
class Children {
 public:
  Children(const testutil::TempDir& dir, const std::vector<std::string>& names) {
    // Every copy is made before any runs: nothing started is left behind
    // when a copy fails.
    for (const auto& n : names) fs::copy_file(Shell("command -v sleep"), dir / n);
    // The 300 seconds bound how long a copy lives if the destructor never runs.
    for (const auto& n : names) pids_.push_back(testutil::Spawn({dir / n, "300"}));
    // Running once their comm is the new name (the tests' wait: a loaded
    // machine can take seconds to start them).
    for (pid_t p : pids_) {
      for (testutil::Deadline deadline; deadline.Before();) {
        if (Slurp(fmt::format("/proc/{}/comm", p)).starts_with(names[0].substr(0, 6))) break;
        ::usleep(10000);
      }
    }
  }
  ~Children() {
    // Killed before being waited for, or the wait would last as long as the sleep; the wait then
    // reaps each child so no dead entry stays in /proc.
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // In the order of the names given, which lets a test pick a process by its index.
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

TEST(LiveHost, ProcessesFoundByCommandName) {
  testutil::TempDir dir("selfmetrics-bin");
  // Sets these processes apart from a real vector or clickhouse that may be running on the host.
  const std::string tag = testutil::UniqueName("").substr(0, 5);
  // The kernel keeps 15 characters of a command name: "vector-x", five of the tag and a letter
  // make 14, and "clickhouse-y" with three makes 15. A longer name would be cut and lose what
  // tells it apart.
  Children kids(dir, {"vector-x" + tag + "a", "vector-x" + tag + "b", "clickhouse-y" + tag.substr(0, 3)});
  auto vectors = findProcesses("/proc", "vector-x" + tag);
  EXPECT_EQ(vectors, (std::vector<int>{kids.pids()[0], kids.pids()[1]}));
  EXPECT_EQ(findProcesses("/proc", "clickhouse-y" + tag.substr(0, 3)), std::vector<int>{kids.pids()[2]});

  // The unit does not exist, so the collector has to fall back to the command name, a prefix that
  // both vector copies share.
  Collector c = New({.Services = {{.Name = "vector", .Unit = "no-such.service", .Command = "vector-x" + tag}}});
  auto events = c.Sample(base::Context::Background());
  const FieldMap* v = Find(events, "service", "service", "vector");
  ASSERT_NE(v, nullptr);
  int64_t want = 0;
  // Adds up the second word of statm, the resident pages, for both processes; sleeping processes
  // should not change it between the sample and this read.
  for (int pid : vectors) {
    std::istringstream statm(Slurp(fmt::format("/proc/{}/statm", pid)));
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    want += resident * kPage;
  }
  EXPECT_EQ(std::get<int64_t>(v->at("mem_used")), want);
  EXPECT_EQ(std::get<std::string>(v->at("via")), "proc");
}

TEST(LiveHost, AnUnreadableIoFileLeavesOnlyTheByteRates) {
  testutil::TempDir dir("selfmetrics-io");
  const std::string root = dir.path();
  ::chmod(root.c_str(), 0755);
  Lay("proc-1", root);
  const std::string io = root + "/100/io";
  // Only the io file loses its mode bits; stat and statm of the same process stay readable.
  ASSERT_EQ(::chmod(io.c_str(), 0), 0);
  // As root every file is readable: the reading runs as nobody.
  std::string got = testutil::InChild([&]() -> std::string {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return "cannot become nobody";
    // Guards the premise: if the file can still be read, the rest would prove nothing.
    if (readSmall(io)) return "the io file is readable";
    auto r = readProcess(root, 100);
    Collector c = New({.Services = {{.Name = "vector", .Command = "vector"}}, .Proc = root});
    c.Sample(base::Context::Background());
    // The second cycle is the one that can have rates, so a missing read_bps here is due to the io
    // file while cpu_cores shows that the other rates work.
    auto events = c.Sample(base::Context::Background());
    const FieldMap* v = Find(events, "service");
    if (!v) return "no vector row";
    return fmt::format("found={} io={} mem={} cpu={} read_bps={}", r.Found, r.IO, v->contains("mem_used"),
                       v->contains("cpu_cores"), v->contains("read_bps"));
  });
  EXPECT_EQ(got, "found=true io=false mem=true cpu=true read_bps=false");
}

}  // namespace
}  // namespace orvanel::selfmetrics
