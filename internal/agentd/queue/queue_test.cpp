#include "internal/agentd/queue/queue.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/agentd/queue/crc.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agentd::queue {
namespace {

Record Rec(int n, const std::string& source = "/var/log/a.log") {
  Record r;
  r.input = "files";
  r.source = source;
  r.cp = {1, 2, static_cast<uint64_t>(n) * 10, 5, 99, ""};
  // A tail on most, none on some (as an earlier build's records have it).
  r.cp.tail = n % 4 == 3 ? 0 : 0x1000u + static_cast<uint32_t>(n);
  // The file's size at the read: one for the lines of a read, three here;
  // none on some (an earlier build's), and so one the same as the last.
  r.cp.size = n % 7 == 6 ? 0 : (static_cast<uint64_t>(n) / 3 + 1) * 30 + 5;
  // A link's target on some runs of records, none on others.
  r.cp.target = n % 10 < 6 ? "" : fmt::format("/srv/app/a-{}.log", n / 10);
  r.event = fmt::format(R"({{"t":1,"r":"line {}","i":"files"}})", n);
  return r;
}

// Records whose events do not compress (96 hex digits of a hash), where a
// test needs appends of some size on disk.
Record Noisy(int n) {
  Record r = Rec(n);
  uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(n);
  std::string noise;
  for (int i = 0; i < 6; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    noise += fmt::format("{:016x}", h);
  }
  r.event.insert(r.event.size() - 1, ",\"n\":\"" + noise + "\"");
  return r;
}

std::vector<Record> Recs(int from, int to) {
  std::vector<Record> out;
  for (int i = from; i < to; ++i) out.push_back(Rec(i));
  return out;
}

std::vector<Record> NoisyRecs(int from, int to) {
  std::vector<Record> out;
  for (int i = from; i < to; ++i) out.push_back(Noisy(i));
  return out;
}

// gzip members one after another, inflated.
std::string Inflate(std::string_view gz) {
  std::string out;
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[1 << 16];
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      inflateReset(&z);
    } else if (rc != Z_OK) {
      out += "<corrupt>";
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

std::vector<std::string> Drain(Queue& q) {
  std::vector<std::string> out;
  for (;;) {
    auto b = q.Read(7, 1 << 20);
    EXPECT_TRUE(b.has_value());
    if (!b || b->records.empty()) return out;
    for (auto& r : b->records) out.push_back(r.event);
    EXPECT_TRUE(q.Commit(b->end));
  }
}

std::string LastSegment(const std::string& dir) {
  std::string last;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".seg" && e.path().string() > last) last = e.path().string();
  }
  return last;
}

TEST(Queue, KeepsWhatIsNotCommittedAcrossReopenAndSegments) {
  testutil::TempDir dir("queue");
  {
    auto q = Queue::Open(dir / "q", 1 << 30, 300);  // a few records per segment
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE((*q)->Append(Recs(0, 10)));
    ASSERT_TRUE((*q)->Append(Recs(10, 25)));
    auto b = (*q)->Read(4, 1 << 20);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->records.size(), 4u);
    ASSERT_TRUE((*q)->Commit(b->end));
    // Read but not committed: comes again after the reopen.
    ASSERT_TRUE((*q)->Read(4, 1 << 20));
  }
  auto q = Queue::Open(dir / "q", 1 << 30, 300);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->PendingCheckpoints().at(SourceKey("files", "/var/log/a.log")), Rec(24).cp);
  auto got = Drain(**q);
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got.front(), Rec(4).event);
  EXPECT_EQ(got.back(), Rec(24).event);
  EXPECT_EQ((*q)->PendingBytes(), 0);
  // Used-up segments are removed.
  int segs = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "q")) segs += e.path().extension() == ".seg";
  EXPECT_LE(segs, 1);
}

TEST(Queue, CutsATornOrDamagedTailBackToTheLastWholeRecord) {
  struct Case {
    const char* name;
    std::function<void(const std::string& seg)> harm;
    size_t left;
  };
  std::vector<Case> cases = {
      {"half a record written when the process was killed",
       [](const std::string& seg) {
         std::ofstream(seg, std::ios::app | std::ios::binary) << std::string("\x40\x00\x00\x00\x01\x02", 6);
       },
       5},
      {"a flipped byte in the last record",
       [](const std::string& seg) {
         int fd = ::open(seg.c_str(), O_RDWR);
         struct stat st;
         ::fstat(fd, &st);
         char c;
         ::pread(fd, &c, 1, st.st_size - 3);
         c ^= 0x20;
         ::pwrite(fd, &c, 1, st.st_size - 3);
         ::close(fd);
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("queue");
    {
      auto q = Queue::Open(dir / "q", 1 << 30);
      ASSERT_TRUE(q);
      // An append is one record on disk (a chunk of its records).
      for (int i = 0; i < 5; ++i) ASSERT_TRUE((*q)->Append(Recs(i, i + 1)));
    }
    c.harm(LastSegment(dir / "q"));
    auto q = Queue::Open(dir / "q", 1 << 30);
    ASSERT_TRUE(q);
    EXPECT_GT((*q)->CutBytes(), 0);
    // New records go after the cut, and read back whole.
    ASSERT_TRUE((*q)->Append(Recs(100, 102)));
    auto got = Drain(**q);
    ASSERT_EQ(got.size(), c.left + 2);
    EXPECT_EQ(got[c.left - 1], Rec(static_cast<int>(c.left) - 1).event);
    EXPECT_EQ(got.back(), Rec(101).event);
  }
}

TEST(Queue, RefusesPastItsCapAndTakesAgainOnceCommitted) {
  testutil::TempDir dir("queue");
  int64_t one = 0;  // what five records take on disk
  {
    auto probe = Queue::Open(dir / "probe", 1 << 30);
    ASSERT_TRUE(probe && (*probe)->Append(NoisyRecs(0, 5)));
    one = (*probe)->PendingBytes();
  }
  auto q = Queue::Open(dir / "q", one * 3 / 2);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Append(NoisyRecs(0, 5)));
  auto full = (*q)->Append(NoisyRecs(5, 10));
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), kErrFull));
  EXPECT_EQ(Drain(**q).size(), 5u);
  EXPECT_TRUE((*q)->Append(NoisyRecs(5, 10)));
}

// Runs step in a child with a mount namespace of its own and a tmpfs of
// the given options at dir/small, passing that folder; "skip: ..." where
// the machine cannot, else what step says ("ok" when it held).
std::string OnSmallDisk(const testutil::TempDir& dir, const char* options,
                        const std::function<std::string(const std::string&)>& step) {
  return testutil::InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::string mnt = dir / "small";
    ::mkdir(mnt.c_str(), 0700);
    if (::mount("none", mnt.c_str(), "tmpfs", 0, options) != 0) return "skip: no tmpfs";
    std::string said = step(mnt);
    ::umount(mnt.c_str());
    return said;
  });
}

// On a full disk the batch is refused whole, nothing torn stays, and the
// queue takes records again once there is room.
TEST(Queue, DiskFullLeavesNothingHalfWritten) {
  testutil::TempDir dir("queue");
  std::string said = OnSmallDisk(dir, "size=256k", [&](const std::string& mnt) -> std::string {
    auto q = Queue::Open(mnt + "/q", 1 << 30);
    if (!q) return "open: " + q.error().message();
    // Fill the disk but for a little.
    std::string filler = mnt + "/filler";
    std::system(fmt::format("fallocate -l 240k {} 2>/dev/null || dd if=/dev/zero of={} bs=1k count=240 2>/dev/null",
                            filler, filler).c_str());
    base::Status st = base::kOk;
    int appended = 0;
    for (int i = 0; i < 1000 && st; ++i) {
      st = (*q)->Append(Recs(i * 10, i * 10 + 10));
      if (st) ++appended;
    }
    if (st) return "the disk never filled";
    if (!base::Is(st.error(), kErrDiskFull)) return "not disk full: " + st.error().message();
    ::unlink(filler.c_str());
    if (auto again = (*q)->Append(Recs(50000, 50001)); !again) return "after room: " + again.error().message();
    q->reset();
    auto re = Queue::Open(mnt + "/q", 1 << 30);
    if (!re) return "reopen: " + re.error().message();
    if ((*re)->CutBytes() != 0) return fmt::format("{} torn bytes", (*re)->CutBytes());
    size_t n = Drain(**re).size();
    if (n != static_cast<size_t>(appended) * 10 + 1) return fmt::format("{} records, {} batches", n, appended);
    return "ok";
  });
  if (said.rfind("skip", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said, "ok");
}

// Segment files and their bytes in dir.
std::pair<int, uintmax_t> Segments(const std::string& dir) {
  std::pair<int, uintmax_t> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".seg") continue;
    ++out.first;
    out.second += e.file_size();
  }
  return out;
}

// Once everything is sent the queue starts a fresh segment: the records it
// held take no room, so a disk the queue itself filled is empty again.
TEST(Queue, ADrainedQueueGivesItsDiskBack) {
  testutil::TempDir dir("queue");
  std::string q_dir = dir / "q";
  {
    auto q = Queue::Open(q_dir, 1 << 30, 64 << 10);
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE((*q)->Append(NoisyRecs(0, 200)));
    ASSERT_GT((*q)->PendingBytes(), (64 << 10) / 8);  // over an eighth of a segment
    EXPECT_EQ(Drain(**q).size(), 200u);
    EXPECT_EQ(Segments(q_dir), (std::pair<int, uintmax_t>{1, 0}));
    EXPECT_EQ((*q)->PendingBytes(), 0);
    ASSERT_TRUE((*q)->Append(NoisyRecs(200, 203)));
  }
  auto re = Queue::Open(q_dir, 1 << 30, 64 << 10);
  ASSERT_TRUE(re);
  auto left = Drain(**re);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], Noisy(200).event);
}

// A queue that filled its disk: the commit of what was sent cannot write
// its cursor, yet the segments sent go, which gives the disk back; after a
// crash then, nothing unsent is missing.
TEST(Queue, OnAFullDiskACommitStillRemovesWhatWasSent) {
  testutil::TempDir dir("queue");
  std::string said = OnSmallDisk(dir, "size=256k", [&](const std::string& mnt) -> std::string {
    auto q = Queue::Open(mnt + "/q", 1 << 30, 32 << 10);
    if (!q) return "open: " + q.error().message();
    int n = 0;
    while ((*q)->Append(Recs(n, n + 1))) ++n;
    if (n < 1000) return fmt::format("only {} records fitted", n);
    // The first two segments sent, one batch each (a batch stays within
    // its segment); the first goes once the cursor is past it.
    size_t sent = 0;
    base::Status c = base::kOk;
    for (int i = 0; i < 2; ++i) {
      auto b = (*q)->Read(SIZE_MAX, SIZE_MAX);
      if (!b) return "read: " + b.error().message();
      sent += b->records.size();
      c = (*q)->Commit(b->end);
    }
    if (c) return "the cursor was written on a full disk";
    if (!base::Is(c.error(), kErrDiskFull)) return "not disk full: " + c.error().message();
    if (auto more = (*q)->Append(Recs(n, n + 1)); !more) return "no room after the commit: " + more.error().message();
    ++n;
    q->reset();
    auto re = Queue::Open(mnt + "/q", 1 << 30, 32 << 10);
    if (!re) return "reopen: " + re.error().message();
    std::vector<std::string> left = Drain(**re);
    std::set<std::string> have(left.begin(), left.end());
    for (int i = static_cast<int>(sent); i < n; ++i) {
      if (!have.contains(Rec(i).event)) return fmt::format("record {} of {} lost ({} sent)", i, n, sent);
    }
    return "ok";
  });
  if (said.rfind("skip", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said, "ok");
}

// No room for the next segment's file (no inode left): the batch waits as
// on a full disk, and the segment written so far still takes what fits.
TEST(Queue, ASegmentThatCannotBeMadeLeavesTheLastOneWritable) {
  testutil::TempDir dir("queue");
  std::string said = OnSmallDisk(dir, "size=1m,nr_inodes=16", [&](const std::string& mnt) -> std::string {
    auto q = Queue::Open(mnt + "/q", 1 << 30, 1000);
    if (!q) return "open: " + q.error().message();
    for (int i = 0;; ++i) {
      int fd = ::open(fmt::format("{}/inode{}", mnt, i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    // A few records, then a batch that needs the next segment, then one
    // that still fits in the first.
    if (auto st = (*q)->Append(NoisyRecs(0, 5)); !st) return "first: " + st.error().message();
    auto next = (*q)->Append(NoisyRecs(5, 30));
    if (next) return "a new segment was made with no inode left";
    if (!base::Is(next.error(), kErrDiskFull)) return "not disk full: " + next.error().message();
    if (auto st = (*q)->Append(NoisyRecs(5, 6)); !st) return "into the last segment: " + st.error().message();
    // Room for the fresh segment and the cursor's file.
    for (int i = 0; i < 2; ++i) ::unlink(fmt::format("{}/inode{}", mnt, i).c_str());
    size_t n = Drain(**q).size();
    if (n != 6) return fmt::format("{} records", n);
    return "ok";
  });
  if (said.rfind("skip", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said, "ok");
}

// An encoding's runs are where each source stands after it (the reader's
// checkpoints between commits): the last record's, its size too.
TEST(Encoded, RunsStandWhereTheirLastRecordDoes) {
  std::vector<Record> recs = Recs(0, 9);
  for (int i = 9; i < 14; ++i) recs.push_back(Rec(i, "/var/log/b.log"));
  recs.push_back(Rec(14));
  auto runs = Encoded::Of(recs).Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].cp, Rec(8).cp);
  EXPECT_EQ(runs[1].cp, Rec(13, "/var/log/b.log").cp);
  EXPECT_EQ(runs[2].cp, Rec(14).cp);
}

// A record's size set again after it was written reads back as set, with
// the size written or left out before (one the same as the last), a target
// beside it, first of its chunk or not, and the records after it keep
// their own.
TEST(Encoded, ALastSizeSetAgainReadsBack) {
  for (int n = 1; n <= 15; ++n) {
    SCOPED_TRACE(n);
    std::vector<Record> recs = Recs(0, n);
    Encoded e;
    for (const auto& r : recs) {
      e.Begin(r.input, r.source, r.cp) += r.event;
      e.End();
    }
    e.SetLastSize(7777);
    recs.back().cp.size = 7777;
    for (int i = n; i < n + 3; ++i) {
      recs.push_back(Rec(i));
      e.Begin(recs.back().input, recs.back().source, recs.back().cp) += recs.back().event;
      e.End();
    }
    std::vector<Record> back = e.Records();
    ASSERT_EQ(back.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(back[i].cp, recs[i].cp) << i;
    Encoded last;
    for (const auto& r : Recs(0, n)) {
      last.Begin(r.input, r.source, r.cp) += r.event;
      last.End();
    }
    last.SetLastSize(7777);
    EXPECT_EQ(last.Runs().back().cp.size, 7777u);
  }
}

TEST(Checkpoints, SavedNewThenRenamedAndACorruptFileIsSaid) {
  testutil::TempDir dir("cps");
  bool corrupt = true;
  auto c = Checkpoints::Load(dir / "cp.json", &corrupt);
  ASSERT_TRUE(c);
  EXPECT_FALSE(corrupt);
  c->Advance({Rec(3), Rec(7)});
  ASSERT_TRUE(c->Save());
  EXPECT_FALSE(std::filesystem::exists(dir / "cp.json.new"));
  auto back = Checkpoints::Load(dir / "cp.json", &corrupt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->All().at(SourceKey("files", "/var/log/a.log")), Rec(7).cp);
  std::ofstream(dir / "cp.json") << "[{\"key\":";
  auto bad = Checkpoints::Load(dir / "cp.json", &corrupt);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(corrupt);
  EXPECT_TRUE(bad->All().empty());
}

// The reader's last look goes into each entry of the list, which a build
// without it reads as before; a file without it says none. It only moves
// forward.
TEST(Checkpoints, KeepTheReadersLastLookInTheirList) {
  testutil::TempDir dir("cps");
  std::ofstream(dir / "cp.json") << R"([{"key":"files\u001f/var/log/a.log","dev":1,"ino":2,"offset":7,"head_len":0}])"
                                 << "\n";
  bool corrupt = false;
  auto c = Checkpoints::Load(dir / "cp.json", &corrupt);
  ASSERT_TRUE(c && !corrupt);
  EXPECT_EQ(c->ReadAt(), 0);
  EXPECT_EQ(c->All().at(SourceKey("files", "/var/log/a.log")).offset, 7u);
  EXPECT_EQ(c->All().at(SourceKey("files", "/var/log/a.log")).tail, 0u) << "none known";
  EXPECT_EQ(c->All().at(SourceKey("files", "/var/log/a.log")).size, 0u) << "none known";
  c->SetReadAt(2000);
  c->SetReadAt(1000);
  c->Advance({Rec(9, "/var/log/b.log")});
  ASSERT_TRUE(c->Save());
  std::ifstream in(dir / "cp.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json::Value list;
  ASSERT_TRUE(json::Unmarshal(text, &list));
  ASSERT_EQ(list.type(), json::Type::kArray);
  auto back = Checkpoints::Load(dir / "cp.json", &corrupt);
  ASSERT_TRUE(back && !corrupt);
  EXPECT_EQ(back->ReadAt(), 2000);
  EXPECT_EQ(back->All().size(), 2u);
  EXPECT_EQ(back->All().at(SourceKey("files", "/var/log/b.log")), Rec(9, "/var/log/b.log").cp);
}

// The room held back: made with the bytes wanted (blocks of its own, not a
// sparse length), let go at once, and made again only once its write is
// done (Want).
TEST(Room, IsHeldGivenAndMadeAgainOnlyAfterWant) {
  testutil::TempDir dir("room");
  std::string path = dir / "cp.room";
  Room room(path);
  room.Want(100 << 10);
  ASSERT_TRUE(room.Keep());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, 100 << 10);
  EXPECT_TRUE(room.Give());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_FALSE(room.Keep()) << "made again before its write was done";
  EXPECT_FALSE(room.Give()) << "none there";
  room.Want(10);
  ASSERT_TRUE(room.Keep());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, 64 << 10) << "less than the least it holds";
}

// Knows answers from what the file holds (as loaded or last saved), not
// from what was advanced since: a source is known on the file its
// checkpoint names (device, inode, first bytes), at any offset.
TEST(Checkpoints, KnowTheFilesTheirFileHolds) {
  testutil::TempDir dir("cps");
  bool corrupt = false;
  auto c = Checkpoints::Load(dir / "cp.json", &corrupt);
  ASSERT_TRUE(c);
  auto other = [](Record r, int field) {
    if (field == 0) r.cp.dev = 3;
    if (field == 1) r.cp.ino = 4;
    if (field == 2) r.cp.head_len = 6;
    if (field == 3) r.cp.head = 98;
    return r;
  };
  EXPECT_FALSE(c->Knows({Rec(1)})) << "none yet";
  c->Advance({Rec(1)});
  EXPECT_FALSE(c->Knows({Rec(2)})) << "advanced, not saved";
  ASSERT_TRUE(c->Save());
  EXPECT_TRUE(c->Knows({Rec(2)}));
  EXPECT_TRUE(c->Knows({Rec(0)})) << "behind on the same file";
  for (int field = 0; field < 4; ++field) EXPECT_FALSE(c->Knows({Rec(2), other(Rec(3), field)})) << field;
  EXPECT_TRUE(c->Knows({other(Rec(3), 1), Rec(4)})) << "the last of a run counts";
  EXPECT_FALSE(c->Knows({Rec(2), Rec(3, "/var/log/b.log")})) << "a source of its own";
  auto back = Checkpoints::Load(dir / "cp.json", &corrupt);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Knows({Rec(5)}));
}

// A loss said of a file gone stays said: the records of that file read
// before it and taken later (or not taken yet: none was) do not bring its
// checkpoint back, nor does a reopen; another file at the name replaces it,
// and one taken past the mark is not marked.
TEST(Checkpoints, ALossSaidStaysSaidUntilAnotherFileIsTaken) {
  testutil::TempDir dir("cpsaid");
  bool corrupt = false;
  auto c = Checkpoints::Load(dir / "cp.json", &corrupt);
  ASSERT_TRUE(c);
  std::string key = SourceKey("files", "/var/log/a.log");
  Record said = Rec(5);
  said.cp.head_len = 9;  // its first bytes grew since the earlier records
  said.cp.head = 77;
  c->Said(key, said.cp);  // read, queued, not taken yet
  ASSERT_TRUE(c->All().at(key).said);
  c->Advance({Rec(2), Rec(3)});
  EXPECT_TRUE(c->All().at(key).said) << "a record read before the mark";
  ASSERT_TRUE(c->Save());
  auto back = Checkpoints::Load(dir / "cp.json", &corrupt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->All().at(key), c->All().at(key));
  EXPECT_TRUE(back->All().at(key).said);
  Record renewed = Rec(1);
  renewed.cp.ino = 8;
  back->Advance({renewed});
  EXPECT_FALSE(back->All().at(key).said) << "another file at the name";
  back->Said(key, said.cp);
  EXPECT_EQ(back->All().at(key), renewed.cp) << "said of the file gone, not of the one there now";
  Record past = Rec(9);
  c->Advance({past});
  c->Said(key, Rec(4).cp);
  EXPECT_FALSE(c->All().at(key).said) << "taken past the mark";
}

// A batch packed for sending is the batch Read gives: its events a line
// each, the same end and byte count, and as checkpoints the last record of
// each run of one source. Records straddle the read steps (mid-sized ones
// past a step's end, one longer than a whole step), runs change source and
// carry journal cursors, batches are read ahead of the cursor and span
// segments; read first from what the appends still hold, then from disk
// after a reopen, with the same batches.
TEST(Queue, PackedBatchesAreTheBatchesRead) {
  testutil::TempDir dir("queue");
  std::vector<Record> recs;
  for (int i = 0; i < 4000; ++i) {
    Record r = Rec(i, i % 700 < 350 ? "/var/log/a.log" : "/var/log/b.log");
    if (i % 1000 >= 900) {
      r.input = "journal";
      r.source = "journal";
      r.cp = {0, 0, 0, 0, 0, fmt::format("s=abc;i={:x}", i)};
    }
    r.event += std::string(static_cast<size_t>(i * 37 % 600), 'x');
    if (i == 1500) r.event = std::string(300 << 10, 'y');  // longer than a read step
    recs.push_back(std::move(r));
  }
  struct Limit {
    size_t events, bytes;
  };
  // Every packed batch of every limit, against Read of as many records
  // from the same place: the same lines, end and runs.
  auto walk = [&](Queue& q) {
    std::vector<std::string> bodies;
    for (Limit lim : {Limit{5000, 4 << 20}, Limit{700, 1 << 20}, Limit{3, 1 << 20}, Limit{5000, 100 << 10}}) {
      SCOPED_TRACE(fmt::format("{} events, {} bytes", lim.events, lim.bytes));
      std::optional<Position> from;
      size_t seen = 0, whole = 0, batches = 0;
      for (int round = 0; round < 10000; ++round) {
        auto p = q.ReadPacked(lim.events, lim.bytes, from);
        EXPECT_TRUE(p);
        if (!p) return bodies;
        auto b = q.Read(std::max<size_t>(p->events, 1), SIZE_MAX, from);
        EXPECT_TRUE(b);
        if (!b) return bodies;
        if (p->events == 0) {
          EXPECT_TRUE(b->records.empty());
          break;
        }
        EXPECT_LE(p->events, lim.events);
        // Whole chunks as they lie, or records to compress; never both.
        EXPECT_TRUE(p->gz.empty() != p->body.empty());
        whole += !p->gz.empty();
        ++batches;
        std::string lines = p->gz.empty() ? p->body : Inflate(p->gz);
        std::string body;
        for (const auto& r : b->records) body += r.event + "\n";
        std::vector<Record> runs;
        ForLastOfEachRun(b->records, [&](const Record& r) {
          runs.push_back(r);
          runs.back().event.clear();
        });
        EXPECT_EQ(p->events, b->records.size());
        EXPECT_EQ(lines, body);
        EXPECT_EQ(p->raw, b->bytes);
        EXPECT_EQ(p->end, b->end);
        EXPECT_EQ(p->runs.size(), runs.size());
        for (size_t i = 0; i < std::min(runs.size(), p->runs.size()); ++i) {
          EXPECT_EQ(p->runs[i].input, runs[i].input);
          EXPECT_EQ(p->runs[i].source, runs[i].source);
          EXPECT_EQ(p->runs[i].cp, runs[i].cp);
          EXPECT_EQ(p->runs[i].event, "");
        }
        seen += p->events;
        bodies.push_back(lines);
        from = p->end;  // read ahead, the cursor where it was
      }
      EXPECT_EQ(seen, recs.size());
      // Appends of 500 go whole wherever they fit.
      if (lim.events >= 500 && lim.bytes >= (1 << 20)) {
        EXPECT_EQ(whole, batches);
      }
      if (lim.events == 700) {
        EXPECT_EQ(batches, recs.size() / 500);
      }
    }
    return bodies;
  };
  std::vector<std::string> held;
  {
    auto q = Queue::Open(dir / "q", 1 << 30, 2 << 20);
    ASSERT_TRUE(q) << q.error().message();
    for (size_t i = 0; i < recs.size(); i += 500) {
      ASSERT_TRUE((*q)->Append(std::vector<Record>(recs.begin() + i, recs.begin() + std::min(recs.size(), i + 500))));
    }
    held = walk(**q);
    // Each record comes back as it went in, its checkpoint too.
    auto all = (*q)->Read(SIZE_MAX, SIZE_MAX, std::nullopt, true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->records.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      const Record& a = all->records[i];
      ASSERT_TRUE(a.input == recs[i].input && a.source == recs[i].source && a.cp == recs[i].cp &&
                  a.event == recs[i].event)
          << "record " << i;
    }
  }
  auto q = Queue::Open(dir / "q", 1 << 30, 2 << 20);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(walk(**q), held);
}

// A record as earlier builds wrote it, one per line read.
std::string OldRecord(const Record& r) {
  std::string p(1, '\x01');
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto str = [&](const std::string& v) {
    le(v.size(), 2);
    p += v;
  };
  str(r.input);
  str(r.source);
  le(r.cp.dev, 8);
  le(r.cp.ino, 8);
  le(r.cp.offset, 8);
  le(r.cp.head_len, 4);
  le(r.cp.head, 8);
  str(r.cp.cursor);
  p += r.event;
  std::string out;
  uint32_t crc = Crc32(0, p.data(), p.size());
  for (uint64_t v : {uint64_t(p.size()), uint64_t(crc)}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out + p;
}

// A queue an earlier build left, its cursor in the old form: its records
// are read and sent (compressed by the sender), then what this build
// appends after them, as chunks.
TEST(Queue, ReadsWhatAnEarlierBuildQueued) {
  testutil::TempDir dir("queue");
  std::string q_dir = dir / "q";
  std::filesystem::create_directories(q_dir);
  std::string old;
  size_t after_two = 0;
  for (int i = 0; i < 5; ++i) {
    old += OldRecord(Rec(i));
    if (i == 1) after_two = old.size();
  }
  std::ofstream(q_dir + "/0000000000000000.seg", std::ios::binary) << old;
  std::ofstream(q_dir + "/committed") << fmt::format("0 {}\n", after_two);
  {
    auto q = Queue::Open(q_dir, 1 << 30);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ((*q)->CutBytes(), 0);
    EXPECT_EQ((*q)->PendingCheckpoints().at(SourceKey("files", "/var/log/a.log")).offset, 40u);
    ASSERT_TRUE((*q)->Append(Recs(5, 8)));
    auto first = (*q)->ReadPacked(5000, 4 << 20);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->gz.empty());
    EXPECT_EQ(first->body, Rec(2).event + "\n" + Rec(3).event + "\n" + Rec(4).event + "\n");
    EXPECT_TRUE(first->more);
    auto second = (*q)->ReadPacked(5000, 4 << 20, first->end);
    ASSERT_TRUE(second);
    EXPECT_EQ(Inflate(second->gz), Rec(5).event + "\n" + Rec(6).event + "\n" + Rec(7).event + "\n");
    ASSERT_TRUE((*q)->Commit(first->end));
  }
  auto q = Queue::Open(q_dir, 1 << 30);
  ASSERT_TRUE(q);
  auto left = Drain(**q);
  EXPECT_EQ(left, (std::vector<std::string>{Rec(5).event, Rec(6).event, Rec(7).event}));
}

// The cursor is a log of checked lines: the last whole line that checks
// stands, whatever a crash left after it.
TEST(Queue, TheCursorLogKeepsItsLastWholeLine) {
  testutil::TempDir dir("queue");
  std::string q_dir = dir / "q";
  {
    auto q = Queue::Open(q_dir, 1 << 30);
    ASSERT_TRUE(q);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE((*q)->Append(Recs(i, i + 1)));
    for (int i = 0; i < 30; ++i) {
      auto b = (*q)->Read(1, 1 << 20);
      ASSERT_TRUE(b && b->records.size() == 1);
      ASSERT_TRUE((*q)->Commit(b->end));
    }
  }
  struct Case {
    const char* name;
    std::string tail;
  };
  for (const Case& c : {Case{"nothing after", ""}, Case{"a line cut short", "0 12"},
                        Case{"a line that does not check", "0 1 0 00000000\n"},
                        Case{"zeros from a lost write", std::string(16, '\0')}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy(q_dir, dir / "copy", std::filesystem::copy_options::recursive |
                                                   std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir / "copy/committed", std::ios::app | std::ios::binary) << c.tail;
    auto q = Queue::Open(dir / "copy", 1 << 30);
    ASSERT_TRUE(q);
    auto left = Drain(**q);
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(left.front(), Rec(30).event);
    std::filesystem::remove_all(dir / "copy");
  }
}

// The queue's and gzip's checksum must be zlib's to the bit: records written
// by earlier builds are checked by it, and engines check the gzip trailer.
// Lengths around the 16- and 64-byte folds, odd starts, a running value.
TEST(Crc32, IsZlibsForEveryLengthStartAndRunningValue) {
  std::string data(70000, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  int wrong = 0;
  for (size_t n = 0; n < 600; ++n) {
    for (size_t start : {0, 1, 7, 15}) {
      uint32_t init = n % 3 == 0 ? 0 : static_cast<uint32_t>(n * 2654435761u);
      auto* p = reinterpret_cast<const Bytef*>(data.data() + start);
      if (Crc32(init, p, n) != crc32_z(init, p, n)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  for (size_t n : {4096, 65536, 69999}) {
    EXPECT_EQ(Crc32(0, data.data(), n), crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), n)) << n;
  }
  // Taken in pieces, as a gzip body is.
  uint32_t parts = Crc32(Crc32(0, data.data(), 1000), data.data() + 1000, 5000);
  EXPECT_EQ(parts, crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), 6000));
}

}  // namespace
}  // namespace orvanel::agentd::queue
