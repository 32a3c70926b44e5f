#include "internal/agentd/inputs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <thread>

#include <absl/time/clock.h>

#include <gtest/gtest.h>

#include "internal/agentd/inputs/collect_test.h"
#include "internal/agentd/queue/crc.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agentd::inputs {
namespace {

void Append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

agent::Input FileIn(std::vector<std::string> paths) {
  agent::Input in;
  in.id = "files";
  in.type = "file";
  in.paths = std::move(paths);
  in.start_at = "beginning";
  return in;
}

FileOptions Quick() {
  FileOptions o;
  o.discover_every = std::chrono::milliseconds(0);
  o.multiline_wait = std::chrono::milliseconds(50);
  return o;
}

void PollAll(FileInput& in, Sink& s, int rounds = 3) {
  for (int i = 0; i < rounds; ++i) ASSERT_TRUE(in.Poll(s));
}

// line(i) for each i in [from, to), in one write.
void AppendLines(const std::string& path, int from, int to, const std::function<std::string(int)>& line) {
  std::string text;
  for (int i = from; i < to; ++i) text += line(i);
  Append(path, text);
}

std::string Numbered(int i) { return fmt::format("line {}\n", i); }

// An input of its own that has read what is there to its end: what it
// handed on, and the checkpoints a start again resumes from (each
// source's last).
struct ReadOnce {
  std::unique_ptr<FileInput> in;
  Collect s;
  std::map<std::string, queue::Checkpoint> resume;
};
void ReadToEnd(const agent::Input& cfg, size_t want, ReadOnce* r, bool fresh = true) {
  auto in = FileInput::Make(cfg, Quick(), {}, fresh);
  ASSERT_TRUE(in) << in.error().message();
  r->in = std::move(*in);
  ASSERT_NO_FATAL_FAILURE(PollAll(*r->in, r->s));
  ASSERT_EQ(r->s.got.size(), want);
  for (const auto& rec : r->s.got) r->resume[queue::SourceKey(cfg.id, rec.source)] = rec.cp;
}

// The log's first lines (Numbered), and then unended (a line not ended
// yet), read by an input of its own for cfg, which then stops: r holds what
// a start again resumes from, o the options it takes (the agent's stop
// just now).
void ReadThenStop(const agent::Input& cfg, const std::string& log, int lines, ReadOnce* r, FileOptions* o,
                  std::string_view unended = "") {
  AppendLines(log, 0, lines, Numbered);
  Append(log, unended);
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, static_cast<size_t>(lines), r));
  r->in.reset();
  *o = Quick();
  o->stopped_ns = absl::ToUnixNanos(absl::Now()) - 1;
}

// Stopped, and a new input for cfg started from its checkpoints (with
// stopped_ns, the time the agent stopped).
void Restart(const agent::Input& cfg, ReadOnce* r, int64_t stopped_ns = 0) {
  r->in.reset();
  FileOptions o = Quick();
  o.stopped_ns = stopped_ns;
  auto again = FileInput::Make(cfg, o, r->resume, false);
  ASSERT_TRUE(again) << again.error().message();
  r->in = std::move(*again);
}

// in's losses heard (each of a file gone, whose checkpoint in resume the
// agent then drops), in stopped and its folder dir changed again while it
// was down: a start from the rest reads nothing and says no loss.
void HeardThenStartedAgain(std::unique_ptr<FileInput>& in, const agent::Input& cfg, const std::string& dir,
                           std::map<std::string, queue::Checkpoint> resume) {
  for (const auto& s : in->Said()) {
    ASSERT_TRUE(resume.count(s.key)) << s.key;
    EXPECT_EQ(s.cp, resume.at(s.key));
    EXPECT_FALSE(s.now) << "gone";
    resume.erase(s.key);
  }
  in.reset();
  FileOptions o = Quick();
  o.stopped_ns = absl::ToUnixNanos(absl::Now()) - 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Append(dir + "/other", "x\n");
  ASSERT_EQ(::unlink((dir + "/other").c_str()), 0);
  auto again = FileInput::Make(cfg, o, resume, false);
  ASSERT_TRUE(again);
  Collect s;
  PollAll(**again, s, 5);
  EXPECT_TRUE(s.got.empty());
  EXPECT_EQ((*again)->Status().dropped, 0);
  EXPECT_EQ((*again)->Status().note, "");
}

// A new configuration: an input for cfg (another sourcetype) built in
// place of r's as the agent builds one, from where r's stands and taking
// over what it knows.
void Rebuild(agent::Input cfg, ReadOnce* r) {
  for (const auto& rec : r->s.got) r->resume[queue::SourceKey(cfg.id, rec.source)] = rec.cp;
  for (auto& [k, cp] : r->in->Standings()) r->resume[k] = cp;
  FileOptions o = Quick();
  o.replaces = r->in.get();
  // The agent's: the one replaced last looked at every file just now.
  o.stopped_ns = absl::ToUnixNanos(absl::Now()) - 1;
  cfg.sourcetype = "b";
  auto again = FileInput::Make(cfg, o, r->resume, false);
  ASSERT_TRUE(again) << again.error().message();
  r->in = std::move(*again);
}

TEST(FileGlobs, MatchAndExpandWithAnyDepth) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  std::vector<Case> cases = {
      {"/var/log/*.log", "/var/log/a.log", true},
      {"/var/log/*.log", "/var/log/x/a.log", false},
      {"/var/log/**/*.log", "/var/log/a.log", true},
      {"/var/log/**/*.log", "/var/log/x/y/a.log", true},
      {"C:\\logs\\*.txt", "C:/logs/a.txt", true},
      {"/srv/app?/out.[a-c]", "/srv/app1/out.b", true},
      {"/srv/app?/out.[a-c]", "/srv/app12/out.b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPath(c.pattern, c.path), c.match) << c.pattern << " " << c.path;

  testutil::TempDir dir("glob");
  std::filesystem::create_directories(dir / "a/b/c");
  for (auto p : {"top.log", "a/one.log", "a/b/c/deep.log", "a/b/skip.txt"}) Append(dir / p, "x\n");
  auto found = ExpandGlob(dir / "**/*.log");
  std::vector<std::string> want = {dir / "a/b/c/deep.log", dir / "a/one.log", dir / "top.log"};
  EXPECT_EQ(found, want);
}

TEST(FileInput, ReadsWholeLinesOnlyAndSaysWhereItStands) {
  testutil::TempDir dir("tail");
  std::string log = dir / "app.log";
  Append(log, "one\r\ntwo\nthree");
  auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
  ASSERT_TRUE(in);
  Collect s;
  PollAll(**in, s);
  EXPECT_EQ(s.Raw(), (std::vector<std::string>{"one", "two"}));
  Append(log, " and a half\n");
  PollAll(**in, s);
  EXPECT_EQ(s.Raw().back(), "three and a half");
  struct stat st;
  ::stat(log.c_str(), &st);
  EXPECT_EQ(s.got.back().cp.offset, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(s.got.back().cp.ino, st.st_ino);
  agent::Event e;
  ASSERT_TRUE(json::Unmarshal(s.got[0].event, &e));
  EXPECT_EQ(e.i, "files");
  EXPECT_EQ(e.s, log);
}

// A fresh input at start_at end starts where its files stand when it is
// made (a configuration run), not at its first round of reading: what comes
// between is read, also when the file is renamed away (a rotation) before
// that round, the file made at its name then read from its start.
TEST(FileInput, AFreshInputAtTheEndReadsWhatComesAfterItIsMade) {
  testutil::TempDir dir("made");
  for (bool rotated : {false, true}) {
    SCOPED_TRACE(rotated ? "renamed before the first round" : "written before the first round");
    std::string log = dir / (rotated ? "rotated.log" : "written.log");
    Append(log, "before\n");
    auto cfg = FileIn({log});
    cfg.start_at = "end";
    auto in = FileInput::Make(cfg, Quick(), {}, true);
    ASSERT_TRUE(in);
    Append(log, "after\n");
    if (rotated) {
      ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
      Append(log, "next\n");
    }
    Collect s;
    PollAll(**in, s);
    EXPECT_EQ(s.Raw(), rotated ? (std::vector<std::string>{"after", "next"}) : std::vector<std::string>{"after"});
  }
}

TEST(FileInput, StartAtAndResumeFromACheckpoint) {
  testutil::TempDir dir("start");
  std::string log = dir / "app.log";
  Append(log, "old\n");
  {
    // A fresh input with start_at end takes only what comes now.
    auto cfg = FileIn({log});
    cfg.start_at = "end";
    auto in = FileInput::Make(cfg, Quick(), {}, true);
    Collect s;
    PollAll(**in, s);
    Append(log, "new\n");
    PollAll(**in, s);
    EXPECT_EQ(s.Raw(), std::vector<std::string>{"new"});
    // Restarted from its checkpoint, it goes on after it.
    Append(log, "later\n");
    std::map<std::string, queue::Checkpoint> resume = {{queue::SourceKey("files", log), s.got.back().cp}};
    auto again = FileInput::Make(cfg, Quick(), resume, false);
    Collect s2;
    PollAll(**again, s2);
    EXPECT_EQ(s2.Raw(), std::vector<std::string>{"later"});
    // A file that comes after the first look is read from its start.
    Append(dir / "b.log", "b1\n");
    cfg.paths = {dir / "*.log"};
    auto glob = FileInput::Make(cfg, Quick(), resume, false);
    Collect s3;
    PollAll(**glob, s3);
    EXPECT_EQ(s3.Raw(), (std::vector<std::string>{"later", "b1"}));
  }
  // The same inode with other first bytes is a new file: from the start.
  std::string other = dir / "reused.log";
  Append(other, "first life\n");
  struct stat st;
  ::stat(other.c_str(), &st);
  queue::Checkpoint cp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 11, 11, 12345, ""};
  auto in = FileInput::Make(FileIn({other}), Quick(), {{queue::SourceKey("files", other), cp}}, false);
  Collect s;
  PollAll(**in, s);
  EXPECT_EQ(s.Raw(), std::vector<std::string>{"first life"});
}

// Rotated by rename while the agent was down: the rest of the old file is
// read from its checkpoint under its new name, then the new file.
TEST(FileInput, ReadsTheRestOfAFileRotatedWhileItWasDown) {
  testutil::TempDir dir("down");
  std::string log = dir / "app.log";
  Append(log, "one\n");
  auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
  Collect s;
  PollAll(**in, s);
  ASSERT_EQ(s.Raw(), std::vector<std::string>{"one"});
  auto cp = s.got.back().cp;
  in->reset();
  Append(log, "two\n");
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  Append(log, "three\n");
  auto again = FileInput::Make(FileIn({log}), Quick(), {{queue::SourceKey("files", log), cp}}, false);
  Collect s2;
  PollAll(**again, s2);
  auto raw = s2.Raw();
  std::sort(raw.begin(), raw.end());
  EXPECT_EQ(raw, (std::vector<std::string>{"three", "two"}));
  EXPECT_EQ((*again)->Status().sources, 1);
  // Down again: the checkpoints of both names are there; nothing is read twice.
  std::map<std::string, queue::Checkpoint> both = {{queue::SourceKey("files", log), cp}};
  for (const auto& r : s2.got) both[queue::SourceKey("files", r.source)] = r.cp;
  again->reset();
  auto third = FileInput::Make(FileIn({log}), Quick(), both, false);
  Collect s3;
  PollAll(**third, s3);
  EXPECT_TRUE(s3.got.empty()) << s3.Raw().size();
}

// Two create rotations with the agent's checkpoint still on the first file
// (killed before it saw the second): the first file's rest is read under its
// new name, then the file between, never checkpointed, whole, and the live
// one. An older rotation is not read again, nor is a file between with a
// checkpoint of its own read from its start.
TEST(FileInput, ReadsTheFileBetweenTwoRotationsThatNeverHadACheckpoint) {
  enum Between { kNone, kInstead, kToo };
  struct Case {
    const char* name;
    Between between;  // the file between has a checkpoint: instead of the first's, or too
  };
  const Case cases[] = {
      {"no checkpoint of the file between", kNone},
      {"the checkpoint on the file between", kInstead},
      {"checkpoints of both", kToo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("between");
    std::string log = dir / "app.log";
    Append(log + ".1", "ancient\n");  // a rotation from long ago, read before
    int n = 0;
    auto write = [&](const std::string& path, int lines) {
      std::string text;
      for (int i = 0; i < lines; ++i) text += fmt::format("n={}\n", n++);
      Append(path, text);
    };
    write(log, 10);
    auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
    Collect s;
    PollAll(**in, s);
    ASSERT_EQ(s.got.size(), 10u);
    std::map<std::string, queue::Checkpoint> resume = {{queue::SourceKey("files", log), s.got.back().cp}};
    in->reset();
    // Modification times as a day of logging leaves them, whatever the
    // clock's grain: each rotation's last write well after the one before.
    auto age = [&](const std::string& path, int seconds_ago) {
      timespec t[2];
      ::clock_gettime(CLOCK_REALTIME, &t[0]);
      t[0].tv_sec -= seconds_ago;
      t[1] = t[0];
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    };
    write(log, 5);  // after the last read
    age(log + ".1", 400);
    age(log, 300);
    // The first rotation and lines to the new file while the agent runs;
    // killed, the rest comes while it is down.
    ASSERT_EQ(::rename((log + ".1").c_str(), (log + ".2").c_str()), 0);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    int between_from = n, read_to = n;
    write(log, 50);
    if (c.between != kNone) {
      // 50 lines of it were read before the kill.
      auto probe = FileInput::Make(FileIn({log}), Quick(), {}, false);
      Collect ps;
      PollAll(**probe, ps);
      ASSERT_EQ(ps.got.size(), 50u);
      resume[queue::SourceKey("files", c.between == kInstead ? log : log + ".1")] = ps.got.back().cp;
      probe->reset();
      read_to = n;
    }
    write(log, 250);
    age(log, 200);
    ASSERT_EQ(::rename((log + ".2").c_str(), (log + ".3").c_str()), 0);
    ASSERT_EQ(::rename((log + ".1").c_str(), (log + ".2").c_str()), 0);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    write(log, 100);

    auto again = FileInput::Make(FileIn({log}), Quick(), resume, false);
    ASSERT_TRUE(again);
    Collect s2;
    PollAll(**again, s2, 5);
    auto got = s2.Raw();
    std::multiset<std::string> have(got.begin(), got.end());
    auto wanted = [&](int i) {
      if (i < 10) return false;
      if (i < between_from) return c.between != kInstead;
      return i >= read_to;
    };
    int missing = 0, unwanted = 0, first_missing = -1;
    size_t want_total = 0;
    for (int i = 0; i < n; ++i) {
      auto k = have.count(fmt::format("n={}", i));
      bool w = wanted(i);
      want_total += w;
      if (w && k == 0 && first_missing < 0) first_missing = i;
      missing += w && k == 0;
      unwanted += k > (w ? 1u : 0u);
    }
    EXPECT_EQ(missing, 0) << "of " << want_total << ", first " << first_missing;
    EXPECT_EQ(unwanted, 0);
    EXPECT_EQ(have.count("ancient"), 0u);
    EXPECT_EQ(got.size(), want_total);
    if (c.between == kNone) {
      // The file between goes after the first file's rest.
      auto at = [&](const std::string& line) { return std::find(got.begin(), got.end(), line) - got.begin(); };
      EXPECT_LT(at("n=14"), at("n=15"));
    }
    // What was renamed away is let go once read.
    PollAll(**again, s2, 3);
    EXPECT_EQ((*again)->Status().sources, 1);
    EXPECT_EQ(s2.got.size(), want_total);
  }
}

// Truncated in place while the input was stopped (copytruncate): the file
// has its inode and other first bytes. What it held after its checkpoint is
// read from the copy beside it, then the file from its start; stopped again
// part way (a kill leaves the checkpoints of the lines taken so far), it
// goes on where it stood. Without a copy, the loss is said.
TEST(FileInput, ReadsTheCopyOfAFileTruncatedWhileItWasStopped) {
  struct Case {
    const char* name;
    bool glob;        // the paths name the copies too
    bool copy;        // the rotation left a copy
    int after;        // lines written to the truncated file
    int taken;        // -1: one start; else the lines of the second start kept before a third
    bool copy_goes;   // the copy is removed before the third start
  };
  const Case cases[] = {
      {"read from the copy", false, true, 5, -1, false},
      {"stopped again while the copy was read", false, true, 5, 3, false},
      {"stopped again once it was read, the copy gone since", false, true, 0, 1000, true},
      {"no copy: the loss is said", false, false, 5, -1, false},
      {"a copy the input follows is read whole, once", true, true, 5, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("truncstop");
    std::string log = dir / "app.log";
    auto cfg = FileIn({c.glob ? dir / "app.log*" : log});
    int n = 0;
    for (; n < 20; ++n) Append(log, fmt::format("line {}\n", n));
    auto in = FileInput::Make(cfg, Quick(), {}, true);
    Collect s;
    PollAll(**in, s);
    ASSERT_EQ(s.got.size(), 20u);
    std::map<std::string, queue::Checkpoint> resume;
    for (const auto& r : s.got) resume[queue::SourceKey("files", r.source)] = r.cp;
    in->reset();
    // Stopped: more lines, then logrotate's copy and truncation.
    for (; n < 30; ++n) Append(log, fmt::format("line {}\n", n));
    if (c.copy) std::filesystem::copy_file(log, log + ".1");
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    for (int i = 0; i < c.after; ++i, ++n) Append(log, fmt::format("line {}\n", n));
    auto again = FileInput::Make(cfg, Quick(), resume, false);
    Collect s2;
    PollAll(**again, s2);
    std::vector<std::string> got = s2.Raw();
    auto st = (*again)->Status();
    if (c.taken >= 0) {
      size_t keep = std::min<size_t>(c.taken, s2.got.size());
      for (size_t i = 0; i < keep; ++i) resume[queue::SourceKey("files", s2.got[i].source)] = s2.got[i].cp;
      got.resize(keep);
      again->reset();
      if (c.copy_goes) std::filesystem::remove(log + ".1");
      auto third = FileInput::Make(cfg, Quick(), resume, false);
      Collect s3;
      PollAll(**third, s3);
      for (auto& r : s3.Raw()) got.push_back(r);
      EXPECT_EQ((*third)->Status().dropped, 0);
      EXPECT_EQ((*third)->Status().note, "");
    }
    std::multiset<std::string> have(got.begin(), got.end());
    std::vector<std::string> want;
    for (int i = c.glob ? 0 : c.copy ? 20 : 30; i < n; ++i) want.push_back(fmt::format("line {}", i));
    for (const auto& w : want) EXPECT_EQ(have.count(w), 1u) << w;
    EXPECT_EQ(got.size(), want.size());
    if (c.copy) {
      EXPECT_EQ(st.dropped, 0);
      EXPECT_EQ(st.note, "");
    } else {
      EXPECT_EQ(st.dropped, 1);
      EXPECT_NE(st.note.find("no copy beside them"), std::string::npos) << st.note;
    }
    if (c.copy && !c.glob) {
      // The copy's lines name the file they were written to.
      agent::Event e;
      ASSERT_TRUE(json::Unmarshal(s2.got.at(0).event, &e));
      EXPECT_EQ(e.r, "line 20");
      EXPECT_EQ(e.s, log);
    }
  }
}

// A cut to a line end past the first KiB, then lines past the read point
// (or up to it): the first bytes and the size fit it, the bytes before it
// do not. Stopped meanwhile or read on by the same input, what was not read
// yet comes from the copy (of copies alike, the one holding the bytes read
// before the read point; a newer one is a rotation after it, read whole),
// and the file again from its start; without a copy the loss is said. A
// checkpoint of an earlier build (no tail) resumes as it did.
TEST(FileInput, TellsACutThatKeptTheFirstKiBFromGrowth) {
  struct Case {
    const char* name;
    bool stopped;  // a new input from the checkpoints, else the same one read on
    bool copy;     // cp before the cut
    bool decoy;    // a newer copy with the same first KiB and other bytes later
    bool old_cp;   // the checkpoints without their tail
    bool same_size = false;  // written again to the read point, no further
  };
  const Case cases[] = {
      {"stopped, from the copy", true, true, false, false},
      {"stopped, no copy: said", true, false, false, false},
      {"read on, from the copy", false, true, false, false},
      {"read on, of two copies alike the one that holds the read point", false, true, true, false},
      {"read on, written again up to the read point", false, true, false, false, true},
      {"a checkpoint without a tail resumes at its offset", true, true, false, true},
  };
  auto line = [](int i) { return fmt::format("line {:06} of the application\n", i); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("cutsize");
    std::string log = dir / "app.log";
    int n = 200;
    AppendLines(log, 0, n, line);
    ReadOnce first;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), n, &first));
    if (c.old_cp) {
      for (auto& [key, cp] : first.resume) cp.tail = 0;
    }
    const int unread = n;
    uint64_t read_to = std::filesystem::file_size(log);
    // A tick of the clock the file's mtime counts in, so that the writes
    // below change it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AppendLines(log, n, 220, line);
    n = 220;
    uint64_t was = std::filesystem::file_size(log);
    if (c.copy) ASSERT_EQ(std::system(fmt::format("cp -p {} {}.1", log, log).c_str()), 0);
    if (c.decoy) {
      // An earlier cut's copy: the same start, other lines after it, newer.
      std::string text;
      for (int i = 0; i < 40; ++i) text += line(i);
      for (int i = 0; i < 300; ++i) text += fmt::format("other {:06} of the application\n", i);
      std::ofstream(log + ".2") << text;
      ASSERT_EQ(std::system(fmt::format("touch -d '+1 hour' {}.2", log).c_str()), 0);
    }
    uint64_t cut = 40 * line(0).size();  // past the first KiB, at a line end
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(cut)), 0);
    const int regrown = n;
    uint64_t to = c.same_size ? read_to : was + 100;
    while (std::filesystem::file_size(log) < to) Append(log, line(n++));
    ASSERT_TRUE(!c.same_size || std::filesystem::file_size(log) == read_to);
    Collect s2;
    if (c.stopped) ASSERT_NO_FATAL_FAILURE(Restart(FileIn({log}), &first));
    FileInput* reader = first.in.get();
    PollAll(*reader, s2, 10);
    std::multiset<std::string> have;
    for (auto& r : s2.Raw()) have.insert(r);
    auto count = [&](int i) { return have.count(line(i).substr(0, line(i).size() - 1)); };
    auto st = reader->Status();
    if (c.old_cp) {
      // As before the tail: on from the offset, whatever is there now.
      EXPECT_EQ(count(unread), 0u);
      EXPECT_EQ(count(n - 1), 1u);
      continue;
    }
    for (int i = c.copy ? unread : regrown; i < n; ++i) EXPECT_EQ(count(i), 1u) << line(i);
    for (int i = 0; i < 40; ++i) EXPECT_LE(count(i), c.decoy ? 2u : 1u) << "the part kept, again once";
    if (c.copy) {
      EXPECT_EQ(st.dropped, 0);
      EXPECT_EQ(st.note, "");
    } else {
      EXPECT_EQ(st.dropped, 1);
      EXPECT_NE(st.note.find(log + ": the lines after byte "), std::string::npos) << st.note;
    }
  }
}

// Cut below the read point (the input looked and stands at the cut), then
// cut lower and written past that standing before it looks again: where it
// stands, taken then (an input built anew, a check-in's before a start),
// digests what it read there, not the new lines now at that offset, so it
// no longer holds and the new lines are read, not skipped as read.
TEST(FileInput, AStandingAtACutHoldsWhatWasReadNotWhatTheFileHoldsThereSince) {
  auto line = [](int i) { return fmt::format("line {:06} of the application\n", i); };
  for (bool rebuilt : {true, false}) {
    SCOPED_TRACE(rebuilt ? "an input built anew" : "a start from the standing");
    testutil::TempDir dir("standcut");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    AppendLines(log, 0, 2000, line);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 2000, &r));
    uint64_t size = std::filesystem::file_size(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Inside a line, past the first KiB.
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(size * 9 / 10)), 0);
    ASSERT_NO_FATAL_FAILURE(PollAll(*r.in, r.s));
    ASSERT_EQ(r.s.got.size(), 2000u) << "the kept part is not read again";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(size / 2)), 0);
    AppendLines(log, 2000, 3000, line);
    if (rebuilt) {
      ASSERT_NO_FATAL_FAILURE(Rebuild(cfg, &r));
    } else {
      for (const auto& rec : r.s.got) r.resume[queue::SourceKey(cfg.id, rec.source)] = rec.cp;
      for (auto& [k, cp] : r.in->Standings()) r.resume[k] = cp;
      ASSERT_NO_FATAL_FAILURE(Restart(cfg, &r));
    }
    Collect s;
    PollAll(*r.in, s, 10);
    std::multiset<std::string> have;
    for (auto& t : s.Raw()) have.insert(t);
    for (int i = 2000; i < 3000; ++i) EXPECT_EQ(have.count(line(i).substr(0, line(i).size() - 1)), 1u) << line(i);
  }
}

// Copied, then cut at or past the read point and perhaps written again,
// while the input was stopped or between two of its reads (held): the file
// looks only grown. The copy, which holds the read point and parts from the
// file after it, gives the lines the cut took; nothing comes twice. So too
// when a copytruncate follows: the older copy parts from the newer.
TEST(FileInput, ReadsWhatACutPastTheReadPointTookFromItsCopy) {
  struct Case {
    const char* name;
    bool stopped;  // a new input from the checkpoints, else the same one read on
    int cut_at;    // the lines the cut keeps, 0 for no cut (a plain copy)
    bool regrow;   // written after the cut
    bool copytruncate = false;  // then copied again (the first copy moved to .2) and cut to 0
  };
  const Case cases[] = {
      {"stopped", true, 210, true},
      {"read on", false, 210, true},
      {"read on, not written since the cut", false, 210, false},
      {"stopped, cut at the read point", true, 200, true},
      {"read on, a copy and no cut", false, 0, true},
      {"stopped, then a copytruncate", true, 210, true, true},
      {"read on, then a copytruncate", false, 210, true, true},
      {"read on, a copy and a copytruncate", false, 0, true, true},
  };
  auto line = [](int i) { return fmt::format("line {:06} of the application\n", i); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("cutpast");
    std::string log = dir / "app.log";
    AppendLines(log, 0, 200, line);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 200, &r));
    AppendLines(log, 200, 220, line);
    ASSERT_EQ(std::system(fmt::format("cp -p {} {}.1", log, log).c_str()), 0);
    int n = 220;
    if (c.cut_at > 0) {
      ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(c.cut_at * line(0).size())), 0);
      n = c.cut_at;
    }
    int from = n;
    if (c.regrow) {
      AppendLines(log, 1000, 1030, line);
      n = 1030;
    }
    if (c.copytruncate) {
      ASSERT_EQ(std::system(fmt::format("mv {0}.1 {0}.2 && cp -p {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
    }
    Collect s2;
    if (c.stopped) ASSERT_NO_FATAL_FAILURE(Restart(FileIn({log}), &r));
    FileInput* reader = r.in.get();
    PollAll(*reader, s2, 10);
    std::multiset<std::string> have;
    for (auto& raw : s2.Raw()) have.insert(raw);
    auto count = [&](int i) { return have.count(line(i).substr(0, line(i).size() - 1)); };
    for (int i = 200; i < 220; ++i) EXPECT_EQ(count(i), 1u) << line(i);
    for (int i = 1000; i < n; ++i) EXPECT_EQ(count(i), 1u) << line(i);
    EXPECT_EQ(s2.got.size(), 20u + (c.regrow ? 30u : 0u)) << "from " << from;
    EXPECT_EQ(reader->Status().note, "");
  }
}

// Two steps between two reads (the agent held): a cut below the read point
// that kept the first KiB, lines after it, then a copytruncate. No copy
// holds what was read before the read point; the one made since the last
// read holds the lines after the cut, and is read whole, as it is after a
// cut to 0 (the copy then begins otherwise). A backlog it saw and had not
// read yet went with the cut: said.
TEST(FileInput, ReadsTheCopyOfACutItDidNotSeeWhole) {
  for (auto [backlog, zero] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(fmt::format("backlog {}, to 0 {}", backlog, zero));
    testutil::TempDir dir("cutunseen");
    std::string log = dir / "app.log";
    auto line = [](int i) { return fmt::format("line {:06} of the application\n", i); };
    AppendLines(log, 0, 200, line);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 200, &r));
    Collect s2;
    if (backlog) {
      // More than one read takes (5 MB): one read, the rest seen and unread.
      AppendLines(log, 0, 5000, [](int i) { return fmt::format("backlog {} {}\n", i, std::string(1000, 'x')); });
      ASSERT_TRUE(r.in->Poll(s2));
      ASSERT_LT(s2.got.size(), 5000u);
    }
    // An older copy alike, from before the last read: not this one's.
    std::string old;
    for (int i = 0; i < 300; ++i) old += line(i < 40 ? i : 1000 + i);
    std::ofstream(log + ".2") << old;
    ASSERT_EQ(std::system(fmt::format("touch -d '-1 hour' {}.2", log).c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::truncate(log.c_str(), zero ? 0 : static_cast<off_t>(40 * line(0).size())), 0);
    AppendLines(log, 200, 220, line);
    ASSERT_EQ(std::system(fmt::format("cp -p {} {}.1 && truncate -s 0 {}", log, log, log).c_str()), 0);
    size_t before = s2.got.size();
    PollAll(*r.in, s2, 10);
    std::multiset<std::string> have;
    for (auto& raw : s2.Raw()) have.insert(raw);
    for (int i = 200; i < 220; ++i) EXPECT_EQ(have.count(fmt::format("line {:06} of the application", i)), 1u) << i;
    EXPECT_EQ(have.count(fmt::format("line {:06} of the application", 1100)), 0u) << "the older copy was read";
    EXPECT_LE(s2.got.size() - before, 60u) << "more again than the part kept";
    auto st = r.in->Status();
    EXPECT_EQ(st.dropped, backlog ? 1 : 0);
    EXPECT_EQ(st.note.find("truncations (copytruncate) cut lines") != std::string::npos, backlog) << st.note;
  }
}

// The file a checkpoint names rotated and removed while the input was
// stopped, and a copy of the file after it made then: the loss is said,
// and the copy (newer than the stop) is read.
TEST(FileInput, AFileRemovedWhileItWasStoppedIsSaidAndTheRotationsAfterItRead) {
  testutil::TempDir dir("rotgone");
  std::string log = dir / "app.log";
  ReadOnce r;
  FileOptions o;
  ASSERT_NO_FATAL_FAILURE(ReadThenStop(FileIn({log}), log, 10, &r, &o));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::filesystem::rename(log, log + ".1");
  Append(log, "new 0\nnew 1\n");
  // Held open here, so that the copy below is not given its inode.
  int pin = ::open((log + ".1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::unlink((log + ".1").c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("cp -p {} {}.1 && truncate -s 0 {}", log, log, log).c_str()), 0);
  Append(log, "new 2\n");
  auto again = FileInput::Make(FileIn({log}), o, r.resume, false);
  Collect s2;
  PollAll(**again, s2, 10);
  auto raw = s2.Raw();
  std::sort(raw.begin(), raw.end());
  EXPECT_EQ(raw, (std::vector<std::string>{"new 0", "new 1", "new 2"}));
  auto st = (*again)->Status();
  EXPECT_EQ(st.dropped, 1);
  EXPECT_NE(st.note.find(log + ": the lines after byte 70 (where the agent stood when it stopped) may be lost: it "
                               "was rotated while the agent was stopped, and removed"),
            std::string::npos)
      << st.note;
  // The loss; and the copy, read to its end and let go, is none.
  auto said = (*again)->Said();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].key, queue::SourceKey("files", log));
  EXPECT_EQ(said[0].cp, r.resume.at(said[0].key));
  EXPECT_EQ(said[1].key, queue::SourceKey("files", log + ".1"));
  ::close(pin);
}

// A checkpointed file removed while the input was stopped, nothing made at
// its name and no rotation beside it: what it held past the checkpoint at
// the last read (a line not ended yet) went with it and is said, also with
// the stop's time not known. One read to its end says nothing (lines
// written after that and removed are no start's to know), nor does one
// removed while the input ran; a checkpoint of an earlier build, which
// holds no size, cannot tell, and says so.
// Cut to 0 while the agent was stopped, written (the last line not ended
// yet), copied (and cut, as copytruncate does) and then removed: the copy,
// made since the stop, holds lines it never saw. Read whole, and no loss
// said: the checkpoint's file held nothing past it.
TEST(FileInput, ARotationMadeSinceTheStopOfAFileRemovedWhileItWasStoppedIsRead) {
  struct Case {
    const char* name;
    bool truncate;  // copytruncate, else a copy
    const char* last;  // what ends the lines written while stopped
  };
  const Case cases[] = {{"copytruncate, unended", true, "line 1299"},
                        {"copytruncate", true, "line 1299\n"},
                        {"copy", false, "line 1299\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("removedcopy");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    ReadOnce r;
    FileOptions o;
    ASSERT_NO_FATAL_FAILURE(ReadThenStop(cfg, log, 200, &r, &o));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    AppendLines(log, 1000, 1299, Numbered);
    Append(log, c.last);
    ASSERT_EQ(std::system(fmt::format("cp {} {}.1", log, log).c_str()), 0);
    if (c.truncate) ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    ASSERT_EQ(::unlink(log.c_str()), 0);
    auto again = FileInput::Make(cfg, o, r.resume, false);
    ASSERT_TRUE(again);
    Collect s;
    PollAll(**again, s, 5);
    auto raw = s.Raw();
    ASSERT_EQ(raw.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(raw[static_cast<size_t>(i)], fmt::format("line {}", 1000 + i));
    EXPECT_EQ((*again)->Status().note, "");
    EXPECT_EQ((*again)->Status().dropped, 0);
  }
}

TEST(FileInput, AFileRemovedWhileItWasStoppedSaysWhatItHeldPastTheCheckpoint) {
  struct Case {
    const char* name;
    bool unended;         // a last line not ended at the read
    bool earlier_build;   // its checkpoint without the size
    int stopped;          // 0: not known, 1: before the removal, 2: after it
    const char* says;     // "" for nothing
  };
  const Case cases[] = {
      {"a line not ended", true, false, 1, " (13 bytes of it past there were not read yet at the last read)"},
      {"the stop not known", true, false, 0, " (13 bytes of it past there were not read yet at the last read)"},
      {"read to its end", false, false, 1, ""},
      {"an earlier build's checkpoint", false, true, 1, " (its size at the last read is not known)"},
      {"removed while it ran", true, false, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("rmdown");
    std::string log = dir / "app.log";
    ReadOnce r;
    FileOptions o;
    // As a writer leaves it between two writes of one line.
    ASSERT_NO_FATAL_FAILURE(ReadThenStop(FileIn({log}), log, 10, &r, &o, c.unended ? "line 10 half " : ""));
    if (c.earlier_build) r.resume[queue::SourceKey("files", log)].size = 0;
    o.stopped_ns = c.stopped == 0 ? 0 : absl::ToUnixNanos(absl::Now()) - 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::unlink(log.c_str()), 0);
    if (c.stopped == 2) o.stopped_ns = absl::ToUnixNanos(absl::Now()) + 2000000000;
    auto again = FileInput::Make(FileIn({log}), o, r.resume, false);
    ASSERT_TRUE(again);
    Collect s2;
    PollAll(**again, s2, 5);
    EXPECT_TRUE(s2.got.empty());
    auto st = (*again)->Status();
    std::string want = *c.says ? log + ": the lines after byte 70 (where the agent stood when it stopped) may be lost: "
                                       "it was removed while the agent was stopped" + c.says
                               : "";
    EXPECT_EQ(st.dropped, *c.says ? 1 : 0);
    EXPECT_EQ(st.note, want);
    // What it said is all its checkpoint told of: once heard, a later start
    // (the folder changed again while it was down) is not given it and
    // says nothing.
    auto said = (*again)->Said();
    ASSERT_EQ(said.size(), *c.says ? 1u : 0u);
    if (!*c.says) continue;
    EXPECT_EQ(said[0].key, queue::SourceKey("files", log));
    ASSERT_NO_FATAL_FAILURE(HeardThenStartedAgain(*again, FileIn({log}), dir.path(), r.resume));
  }
}

// A file the input read to its end and that was removed while it ran is no
// loss of a later start, also after its folder changed while the input was
// stopped, nor with a new file at its name not read from yet: the bytes a
// read took past its last event (blank lines, the rest of a line cut at
// max_line_bytes, a line not ended that the removal sent) are not left
// unread in its checkpoint, and the input gives the checkpoint as telling
// of no loss (the agent marks it so), which also covers a read that took
// bytes and made no record at all (a lone "\r" the removal took).
TEST(FileInput, AFileRemovedWhileItRanIsNoLossOfALaterStart) {
  struct Case {
    const char* name;
    std::string last;  // after ten lines
    bool multiline = false;
    bool no_record = false;  // the removal's read made none
    bool made_again = false;  // a new empty file at its name, opened
  };
  const Case cases[] = {
      {"a line not ended", "line 10 half "},
      {"a blank line", "\n"},
      {"blank lines with carriage returns", "\r\n\r\n"},
      {"a lone carriage return not ended", "\r", false, true},
      {"a new file made at its name", "", false, false, true},
      {"a line cut at max_line_bytes, not ended", std::string(70000, 'x')},
      {"a line cut at max_line_bytes", std::string(70000, 'x') + "\n\n"},
      {"multiline, a line cut at max_line_bytes, not ended", std::string(70000, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("rmran");
    std::string log = dir / "app.log";
    AppendLines(log, 0, 10, Numbered);
    Append(log, c.last);
    auto cfg = FileIn({log});
    if (c.multiline) cfg.multiline = "^line";
    auto in = FileInput::Make(cfg, Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    PollAll(**in, s);
    ASSERT_EQ(::unlink(log.c_str()), 0);
    PollAll(**in, s);
    if (c.made_again) {
      Append(log, "");
      PollAll(**in, s);
    }
    ASSERT_FALSE(s.got.empty());
    std::map<std::string, queue::Checkpoint> resume;
    for (const auto& rec : s.got) resume[queue::SourceKey(cfg.id, rec.source)] = rec.cp;
    const auto& last = resume.at(queue::SourceKey(cfg.id, log));
    if (!c.no_record) EXPECT_EQ(last.size, last.offset) << "nothing left unread";
    EXPECT_EQ((*in)->Said().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(HeardThenStartedAgain(*in, cfg, dir.path(), resume));
  }
}

// Rotations a glob follows, read to their end: the oldest removed while the
// input was stopped (as logrotate's count removes it) and the next renamed
// to its name is no loss, and nothing is said.
TEST(FileInput, AReadRotationRemovedWhileItWasStoppedIsNoLoss) {
  testutil::TempDir dir("rotcount");
  std::string log = dir / "app.log";
  Append(log + ".3", "three\n");
  Append(log + ".2", "two\n");
  Append(log, "live\n");
  auto cfg = FileIn({dir / "app.log*"});
  ReadOnce r;
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 3, &r));
  r.in.reset();
  FileOptions o = Quick();
  o.stopped_ns = absl::ToUnixNanos(absl::Now()) - 1;
  int pin = ::open((log + ".3").c_str(), O_RDONLY | O_CLOEXEC);  // its inode not given to another
  ASSERT_EQ(::unlink((log + ".3").c_str()), 0);
  ASSERT_EQ(::rename((log + ".2").c_str(), (log + ".3").c_str()), 0);
  auto again = FileInput::Make(cfg, o, r.resume, false);
  Collect s2;
  PollAll(**again, s2, 10);
  EXPECT_TRUE(s2.got.empty());
  EXPECT_EQ((*again)->Status().dropped, 0);
  EXPECT_EQ((*again)->Status().note, "");
  ::close(pin);
}

// Rotated twice by rename between two looks while the input runs: the file
// between was made and renamed away unseen; it is read whole, once.
TEST(FileInput, ReadsAFileMadeAndRotatedAwayBetweenTwoLooks) {
  testutil::TempDir dir("rottwice");
  std::string log = dir / "app.log";
  Append(log, "one\n");
  ReadOnce r;
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 1, &r));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  Append(log, "two\n");
  ASSERT_EQ(::rename((log + ".1").c_str(), (log + ".2").c_str()), 0);
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  Append(log, "three\n");
  PollAll(*r.in, r.s, 10);
  auto raw = r.s.Raw();
  std::sort(raw.begin(), raw.end());
  EXPECT_EQ(raw, (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_EQ(r.in->Status().note, "");
}

// Renamed away (create) and let go at its end: what the application writes
// on to it before it reopens its log is read at a look after, once; one
// that is not written to again, or that is written again from its start
// (other first bytes: not the application's lines), gives nothing.
TEST(FileInput, LinesWrittenToARenamedFileAfterItWasLetGoAreRead) {
  struct Case {
    const char* name;
    bool late;   // a line written to it after it was let go
    bool rewritten;  // cut to 0 and written with other lines
    bool stopped = false;  // renamed while the input was stopped
  };
  const Case cases[] = {{"written on", true, false},
                        {"not written", false, false},
                        {"rewritten", false, true},
                        {"renamed while stopped, written on", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("letgo");
    std::string log = dir / "app.log";
    AppendLines(log, 0, 10, Numbered);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 10, &r));
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    Append(log, "new\n");
    if (c.stopped) ASSERT_NO_FATAL_FAILURE(Restart(FileIn({log}), &r));
    PollAll(*r.in, r.s, 4);
    ASSERT_EQ(r.s.got.size(), 11u);
    ASSERT_EQ(r.in->Status().sources, 1) << "the renamed file let go";
    if (c.late) Append(log + ".1", "late\n");
    if (c.rewritten) {
      ASSERT_EQ(::truncate((log + ".1").c_str(), 0), 0);
      AppendLines(log + ".1", 0, 20, [](int i) { return fmt::format("other {}\n", i); });
    }
    PollAll(*r.in, r.s, 4);
    if (c.late) Append(log + ".1", "later\n");
    PollAll(*r.in, r.s, 4);
    auto st = r.in->Status();
    EXPECT_EQ(st.dropped, 0);
    EXPECT_EQ(st.note, "");
    auto raw = r.s.Raw();
    ASSERT_EQ(raw.size(), c.late ? 13u : 11u);
    if (c.late) {
      EXPECT_EQ(raw[11], "late");
      EXPECT_EQ(raw[12], "later");
      EXPECT_EQ(r.s.got[11].source, c.stopped ? log + ".1" : log) << "read under the name it was read under";
    }
  }
}

// Let go at its end, written on by the application before it reopened its
// log, then compressed: by gzip, xz, bzip2, zstd, lz4 or zip alone (the
// watch finds its inode gone), by logrotate's delaycompress at the next
// rotation (the file at the name renamed in the same look; its compresscmd
// xz, bzip2, lz4 or zip too), or into its olddir; also across an input built anew. The lines written after it was let go are read from the archive,
// those before it not again, and nothing is said; with none written after,
// nothing is read.
TEST(FileInput, LinesWrittenToALetGoFileThenCompressedAreReadOnce) {
  struct Case {
    const char* name;
    const char* conf;  // a logrotate stanza's options: its second rotation compresses; "" gzip by hand
    bool late = true;
    bool rebuild = false;
    const char* packer = "gzip {}";  // by hand, {} the file
  };
  const Case cases[] = {
      {"gzip", ""},
      {"xz", "", true, false, "xz {}"},
      {"bzip2", "", true, false, "bzip2 {}"},
      {"zstd", "", true, false, "zstd -q --rm {}"},
      {"lz4", "", true, false, "lz4 -q --rm {0} {0}.lz4"},
      {"zip", "", true, false, "zip -q -m {0}.zip {0}"},
      {"xz, built anew", "", true, true, "xz {}"},
      {"gzip, nothing after", "", false},
      {"gzip, built anew", "", true, true},
      {"delaycompress", "create\n  compress\n  delaycompress"},
      {"delaycompress, nothing after", "create\n  compress\n  delaycompress", false},
      {"delaycompress into its olddir", "create\n  compress\n  delaycompress\n  olddir old"},
      {"delaycompress dated", "create\n  compress\n  delaycompress\n  dateext\n  dateformat -%s"},
      {"delaycompress with xz", "create\n  compress\n  delaycompress\n  compresscmd /usr/bin/xz\n  compressext .xz"},
      {"delaycompress with bzip2 into its olddir",
       "create\n  compress\n  delaycompress\n  compresscmd /usr/bin/bzip2\n  compressext .bz2\n  olddir old"},
      {"delaycompress with lz4", "create\n  compress\n  delaycompress\n  compresscmd /usr/bin/lz4\n  compressext .lz4"},
      {"delaycompress with zip into its olddir",
       "create\n  compress\n  delaycompress\n  compresscmd /usr/bin/zip\n  compressoptions -q - -\n  compressext .zip\n  "
       "olddir old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("letgopacked");
    std::string log = dir / "app.log";
    std::filesystem::create_directory(dir / "old");
    std::ofstream(dir / "rotate.conf") << log << " {\n  " << c.conf << "\n  rotate 20\n  missingok\n}\n";
    auto rotate = [&] {
      return std::system(fmt::format("logrotate -f -s {} {} 2>&1", dir / "state", dir / "rotate.conf").c_str());
    };
    auto cfg = FileIn({log});
    AppendLines(log, 0, 40, Numbered);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 40, &r));
    int app = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(app, 0);
    bool by_hand = std::string_view(c.conf).empty();
    if (by_hand) {
      ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
      Append(log, "line 40\n");
    } else {
      ASSERT_EQ(rotate(), 0);
      AppendLines(log, 40, 41, Numbered);
    }
    PollAll(*r.in, r.s, 5);
    ASSERT_EQ(r.s.got.size(), 41u);
    ASSERT_EQ(r.in->Status().sources, 1) << "the renamed file let go";
    if (c.rebuild) ASSERT_NO_FATAL_FAILURE(Rebuild(cfg, &r));
    int n = 41;
    std::set<int> written{};
    for (int i = 0; i < n; ++i) written.insert(i);
    if (c.late) {
      std::string late;
      for (int i = 100; i < 120; ++i) late += Numbered(i);
      ASSERT_EQ(::write(app, late.data(), late.size()), static_cast<ssize_t>(late.size()));
      for (int i = 100; i < 120; ++i) written.insert(i);
    }
    ::close(app);
    if (by_hand) {
      ASSERT_EQ(std::system(fmt::format(fmt::runtime(c.packer), log + ".1").c_str()), 0);
    } else {
      if (std::string_view(c.conf).find("dateext") != std::string_view::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
      }
      AppendLines(log, 41, 50, Numbered);
      for (int i = 41; i < 50; ++i) written.insert(i);
      ASSERT_EQ(rotate(), 0);
    }
    AppendLines(log, 200, 205, Numbered);
    for (int i = 200; i < 205; ++i) written.insert(i);
    PollAll(*r.in, r.s, 6);
    std::map<std::string, int> have;
    for (const auto& g : r.s.Raw()) ++have[g];
    std::vector<int> missing, twice;
    for (int i : written) {
      int k = have[fmt::format("line {}", i)];
      if (k == 0) missing.push_back(i);
      if (k > 1) twice.push_back(i);
    }
    EXPECT_EQ(missing, std::vector<int>{});
    EXPECT_EQ(twice, std::vector<int>{});
    EXPECT_EQ(r.in->Status().note, "");
  }
}

// The followed name had no file at the input's looks since its start (it
// was removed while the agent was down), or a glob's new name: a file made
// there and rotated before the next look is read from its rotation (also
// from two, or one compressed), then the file made at the name after it;
// nothing twice.
TEST(FileInput, AFileMadeAndRotatedBetweenTwoLooksAtANameThatHadNoneIsRead) {
  struct Case {
    const char* name;
    const char* rotate;  // a shell command, {} the followed path
    bool glob = false;   // the input follows *.log
  };
  const Case cases[] = {
      {"renamed", "mv {0} {0}.1"},
      {"renamed twice", "mv {0} {0}.2 && printf 'line 30\nline 31\n' > {0} && mv {0} {0}.1"},
      {"renamed and compressed", "mv {0} {0}.1 && xz {0}.1"},
      {"renamed, a glob's new name", "mv {0} {0}.1", true},
      {"renamed twice, a glob's new name", "mv {0} {0}.2 && printf 'line 30\nline 31\n' > {0} && mv {0} {0}.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("nonebefore");
    std::string log = dir / "app.log";
    auto in = FileInput::Make(FileIn({c.glob ? std::string(dir / "*.log") : log}), Quick(), {}, /*fresh=*/false);
    ASSERT_TRUE(in);
    Collect s;
    PollAll(**in, s, 2);
    AppendLines(log, 0, 30, Numbered);
    ASSERT_EQ(std::system(fmt::format(fmt::runtime(c.rotate), log).c_str()), 0);
    AppendLines(log, 40, 45, Numbered);
    PollAll(**in, s, 4);
    std::vector<std::string> want, got = s.Raw();
    for (int i = 0; i < 45; ++i) {
      if (i < 30 || i >= 40 || (std::string_view(c.name).starts_with("renamed twice") && i < 32)) {
        want.push_back(fmt::format("line {}", i));
      }
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ((*in)->Status().note, "");
  }
}

// The followed name had no file at the last look, but had one before (it
// was rotated away and the application had not made it again, as between
// logrotate's renamecopy without create and the application's reopen): a
// file made there and rotated before the next look is read from its
// rotation, then the file made at the name after it; nothing twice.
TEST(FileInput, AFileMadeAndRotatedBetweenTwoLooksAtANameThatHadNoneAtTheLastIsRead) {
  struct Case {
    const char* name;
    const char* rotate;  // a shell command, {0} the followed path: the name has no file after it
    bool glob = false;   // the input follows *.log
  };
  const Case cases[] = {
      {"renamecopy", "mv {0}.1 {0}.2 2>/dev/null; mv {0} {0}.tmp && cp {0}.tmp {0}.1 && rm {0}.tmp"},
      {"renamed", "mv {0}.1 {0}.2 2>/dev/null; mv {0} {0}.1"},
      {"renamecopy, a glob's name", "mv {0}.1 {0}.2 2>/dev/null; mv {0} {0}.tmp && cp {0}.tmp {0}.1 && rm {0}.tmp",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("hadnoneatlast");
    std::string log = dir / "app.log";
    AppendLines(log, 0, 10, Numbered);
    auto in = FileInput::Make(FileIn({c.glob ? std::string(dir / "*.log") : log}), Quick(), {}, /*fresh=*/true);
    ASSERT_TRUE(in);
    Collect s;
    PollAll(**in, s, 2);
    ASSERT_EQ(s.got.size(), 10u);
    auto rotate = [&] { ASSERT_EQ(std::system(fmt::format(fmt::runtime(c.rotate), log).c_str()), 0); };
    ASSERT_NO_FATAL_FAILURE(rotate());
    PollAll(**in, s, 2);  // looks while the name has no file
    AppendLines(log, 10, 40, Numbered);
    ASSERT_NO_FATAL_FAILURE(rotate());
    AppendLines(log, 40, 45, Numbered);
    PollAll(**in, s, 4);
    std::vector<std::string> want, got = s.Raw();
    for (int i = 0; i < 45; ++i) want.push_back(fmt::format("line {}", i));
    EXPECT_EQ(got, want);
    EXPECT_EQ((*in)->Status().note, "");
  }
}

// Empty at one look, then written, copied and cut before the next (the
// agent held), which finds it empty again or written to since: the copy,
// made since that look, holds the lines and is read whole, then the file.
TEST(FileInput, ReadsTheCopyOfAFileThatWasEmptyAtItsLastLook) {
  testutil::TempDir dir("emptycut");
  std::string log = dir / "app.log";
  Append(log + ".1", "old\n");
  ASSERT_EQ(std::system(fmt::format("touch -d '-1 hour' {}.1", log).c_str()), 0);
  Append(log, "");
  ReadOnce r;
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 0, &r, /*fresh=*/false));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Append(log, "one\ntwo\n");
  ASSERT_EQ(::rename((log + ".1").c_str(), (log + ".2").c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("cp -p {} {}.1 && truncate -s 0 {}", log, log, log).c_str()), 0);
  // A look while it is empty again, then more.
  PollAll(*r.in, r.s, 1);
  Append(log, "three\n");
  PollAll(*r.in, r.s, 10);
  EXPECT_EQ(r.s.Raw(), (std::vector<std::string>{"one", "two", "three"}));
}

// A look that reads rotations first sees lines in a file nothing was read
// of (or none past the read point), and the lines are copied and cut back
// to the read point before the next: the file is no longer than as read,
// or written to since, and its copy, beginning as the file did at that
// look, holds the lines. Read from the read point, then the file.
TEST(FileInput, ACopyOfLinesCutBackToTheReadPointBeforeTheNextLookIsRead) {
  struct Case {
    const char* name;
    const char* read;   // read at the first look
    bool rotations;     // a rotation is read first at the look that sees the lines
    const char* after;  // written after the cut
  };
  const Case cases[] = {
      {"cut to 0 as it was read", "", true, ""},
      {"cut to 0, then a shorter line", "", true, "x\n"},
      {"cut to 0, then a longer line", "", true, "a longer line than any before\n"},
      {"cut back to the read point past 0", "zero\n", false, ""},
      {"cut back to the read point past 0, then a line", "zero\n", false, "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("cutback");
    std::string log = dir / "app.log";
    std::string read = c.read;
    Append(log, read);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), read.empty() ? 0 : 1, &r, /*fresh=*/false));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> want;
    if (!read.empty()) want.push_back("zero");
    auto cut = fmt::format("cp -p {0} {0}.1 && truncate -s {1} {0}", log, read.size());
    if (c.rotations) {
      // Written, copied and cut to 0 unseen: the look after reads the copy
      // first, and this file at the look after that.
      Append(log, "one\ntwo\n");
      ASSERT_EQ(std::system(cut.c_str()), 0);
      want.insert(want.end(), {"one", "two"});
      Append(log, "three\nfour\n");
      PollAll(*r.in, r.s, 1);
      ASSERT_EQ(::rename((log + ".1").c_str(), (log + ".2").c_str()), 0);
    } else {
      Append(log, "three\nfour\n");
    }
    want.insert(want.end(), {"three", "four"});
    ASSERT_EQ(std::system(cut.c_str()), 0);
    std::string after = c.after;
    Append(log, after);
    if (!after.empty()) want.push_back(after.substr(0, after.size() - 1));
    PollAll(*r.in, r.s, 10);
    Append(log, "end\n");
    want.push_back("end");
    PollAll(*r.in, r.s, 10);
    EXPECT_EQ(r.s.Raw(), want);
    EXPECT_EQ(r.in->Status().note, "");
  }
}

// Two copytruncates between two reads (the agent held): the older copy
// holds the read point and the rest after it, the newer one what came
// between; both are read, oldest first, then the file.
TEST(FileInput, ReadsBothCopiesOfTwoTruncationsBetweenTwoReads) {
  testutil::TempDir dir("twocuts");
  std::string log = dir / "app.log";
  AppendLines(log, 0, 50, Numbered);
  ReadOnce r;
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 50, &r));
  AppendLines(log, 50, 60, Numbered);
  ASSERT_EQ(std::system(fmt::format("cp -p {} {}.1 && truncate -s 0 {}", log, log, log).c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AppendLines(log, 60, 80, Numbered);
  ASSERT_EQ(std::system(fmt::format("mv {0}.1 {0}.2 && cp -p {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
  Append(log, "line 80\n");
  PollAll(*r.in, r.s, 10);
  std::vector<std::string> want;
  for (int i = 0; i < 81; ++i) want.push_back(fmt::format("line {}", i));
  EXPECT_EQ(r.s.Raw(), want);
}

// Two copytruncates while the input was stopped: the first copy (renamed to
// .2 by the second) holds the rest after the checkpoint, the second (.1) the
// lines between. Each is read, oldest first, also when gzip compressed it
// (read inflated); the copy the checkpoint stands in removed has its lines
// said lost in the note, naming the file and where they begin, and the
// rotations after it are still read. The newer one removed holds lines
// the agent never saw: nothing to say.
TEST(FileInput, ReadsEveryCopyOfTwoTruncationsWhileItWasStopped) {
  struct Case {
    const char* name;
    const char* older;  // what becomes of the first copy: "" stays, "gone", "packed"
    const char* newer;  // of the second copy
    bool stopped_known;  // the agent says when it stopped
    const char* note;    // in the note, "" for none
  };
  const Case cases[] = {
      {"both copies read", "", "", true, ""},
      {"both copies read, the stop not known", "", "", false, ""},
      {"the first copy removed", "gone", "", true, "app.log: the lines after byte 80 (where the agent stood"},
      {"the first copy compressed: read inflated", "packed", "", true, ""},
      {"the second copy compressed: read inflated", "", "packed", true, ""},
      {"the second copy removed", "", "gone", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("trunctwice");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    int n = 0;
    auto write = [&](int lines) {
      for (int i = 0; i < lines; ++i, ++n) Append(log, fmt::format("line {:02}\n", n));
    };
    // Each step a second later than the one before, as rotations are.
    int64_t t = 1700000000;
    auto stamp = [&](const std::string& path) {
      struct timespec ts[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
      ++t;
    };
    write(10);  // 8 bytes a line
    stamp(log);
    auto in = FileInput::Make(cfg, Quick(), {}, true);
    Collect s;
    PollAll(**in, s);
    ASSERT_EQ(s.got.size(), 10u);
    std::map<std::string, queue::Checkpoint> resume;
    for (const auto& r : s.got) resume[queue::SourceKey("files", r.source)] = r.cp;
    in->reset();
    FileOptions o = Quick();
    o.stopped_ns = c.stopped_known ? t++ * 1000000000 : 0;
    // Stopped: more lines, the first copytruncate, more, the second.
    write(10);
    std::filesystem::copy_file(log, log + ".1");
    stamp(log + ".1");
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    write(10);
    std::filesystem::rename(log + ".1", log + ".2");
    std::filesystem::copy_file(log, log + ".1");
    stamp(log + ".1");
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    write(10);
    stamp(log);
    auto pack = [&](const std::string& path, const char* what) {
      if (std::string_view(what) == "gone") std::filesystem::remove(path);
      if (std::string_view(what) == "packed") {
        ASSERT_EQ(std::system(fmt::format("gzip -n '{}'", path).c_str()), 0);
        stamp(path + ".gz");
      }
    };
    pack(log + ".2", c.older);
    pack(log + ".1", c.newer);
    auto again = FileInput::Make(cfg, o, resume, false);
    Collect s2;
    PollAll(**again, s2);
    std::multiset<std::string> have;
    for (auto& r : s2.Raw()) have.insert(r);
    auto st = (*again)->Status();
    bool older_lost = std::string_view(c.older) == "gone", newer_lost = std::string_view(c.newer) == "gone";
    for (int i = 10; i < n; ++i) {
      bool lost = (i < 20 && older_lost) || (i >= 20 && i < 30 && newer_lost);
      EXPECT_EQ(have.count(fmt::format("line {:02}", i)), lost ? 0u : 1u) << i;
    }
    EXPECT_EQ(have.size(), static_cast<size_t>(n - 10 - (older_lost ? 10 : 0) - (newer_lost ? 10 : 0)));
    if (*c.note) {
      EXPECT_NE(st.note.find(c.note), std::string::npos) << st.note;
      EXPECT_EQ(st.dropped, 1);
    } else {
      EXPECT_EQ(st.note, "");
      EXPECT_EQ(st.dropped, 0);
    }
  }
}

// Rotated by rename and compressed while the input was stopped (no
// delaycompress): the file the checkpoint names is gone, its rest is only in
// the archive: read from it, inflated; the new file is read. An archive
// that does not inflate whole is said in the note.
TEST(FileInput, AFileRotatedAndCompressedWhileItWasStoppedIsRead) {
  testutil::TempDir dir("rotpacked");
  std::string log = dir / "app.log";
  auto cfg = FileIn({log});
  ReadOnce r;
  FileOptions o;
  ASSERT_NO_FATAL_FAILURE(ReadThenStop(cfg, log, 10, &r, &o));
  o.stopped_ns = 1;  // any rotation after it
  Append(log, "line 10\n");
  std::filesystem::rename(log, log + ".1");
  Append(log, "new 0\n");  // before the old inode goes, so not on it
  ASSERT_EQ(std::system(fmt::format("gzip -n '{}'", log + ".1").c_str()), 0);
  {
    auto again = FileInput::Make(cfg, o, r.resume, false);
    Collect s2;
    PollAll(**again, s2);
    auto got = s2.Raw();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"line 10", "new 0"}));
    EXPECT_EQ((*again)->Status().note, "");
  }
  // Cut short (a copy gzip had not finished): not read, said.
  auto gz = log + ".1.gz";
  ASSERT_EQ(::truncate(gz.c_str(), static_cast<off_t>(std::filesystem::file_size(gz) - 6)), 0);
  auto again = FileInput::Make(cfg, o, r.resume, false);
  Collect s2;
  PollAll(**again, s2);
  EXPECT_EQ(s2.Raw(), std::vector<std::string>{"new 0"});
  auto st = (*again)->Status();
  EXPECT_EQ(st.dropped, 1);
  EXPECT_NE(st.note.find(log + ": the lines after byte 70 (where the agent stood when it stopped) may be lost: it "
                               "was rotated while the agent was stopped, and " + log + ".1.gz is compressed"),
            std::string::npos)
      << st.note;
  // All its checkpoint told of: not to be said again once heard.
  auto said = (*again)->Said();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].key, queue::SourceKey("files", log));
}

// Truncated while it runs with more unread than one read holds (10 MiB):
// the copy is read to its end, and stopped part way through it (what a kill
// leaves), started again it goes on in the copy where it stood. Lines it saw
// come after the copy was made and before the truncation, unread, are in
// neither file: the note says so.
// A running input that saw a line not ended yet (a writer between two
// writes of it) when the file was cut below it with no copy: the cut took
// it, and that is said; with every line it saw ended, nothing is.
// An input built in place of one that read a file (a new configuration)
// goes on where that one stands, and a cut below there that kept the
// file's start is told to the line as the one before would have told it
// (its marks of what it read are taken over; the bytes it holds before
// its read point, 64 KiB, tell only a cut near it): what the cut kept is
// not read again, but for the lines after its last mark (256 bytes apart
// in a file this size), and what is written after it is read.
// So too where the cut came before the new configuration, the one before
// not having looked since: no checkpoint holds there, and the one built
// anew goes on with the file as the one before would have.
TEST(FileInput, AnInputBuiltAnewTellsACutBelowWhereItResumedAsTheOneBefore) {
  constexpr int kLines = 20000;  // 229 KB
  for (bool cut_first : {false, true}) {
    for (int kept : {18000, 2000, 0}) {
      SCOPED_TRACE(fmt::format("{} lines kept, cut {} the rebuild", kept, cut_first ? "before" : "after"));
      testutil::TempDir dir("rebuiltcut");
      std::string log = dir / "app.log";
      auto cfg = FileIn({log});
      AppendLines(log, 0, kLines, Numbered);
      ReadOnce r;
      ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, kLines, &r));
      off_t to = 0;
      for (int i = 0; i < kept; ++i) to += static_cast<off_t>(Numbered(i).size());
      if (cut_first) ASSERT_EQ(::truncate(log.c_str(), to), 0);
      ASSERT_NO_FATAL_FAILURE(Rebuild(cfg, &r));
      Collect s;
      if (!cut_first) {
        PollAll(*r.in, s);
        EXPECT_TRUE(s.got.empty());
        ASSERT_EQ(::truncate(log.c_str(), to), 0);
      }
      AppendLines(log, kLines, kLines + 10, Numbered);
      PollAll(*r.in, s);
      auto raw = s.Raw();
      ASSERT_GE(raw.size(), 10u);
      std::vector<std::string> want, got(raw.end() - 10, raw.end());
      for (int i = kLines; i < kLines + 10; ++i) want.push_back(fmt::format("line {}", i));
      EXPECT_EQ(got, want);
      // Lines of 10 and 11 bytes: 24 within a mark's spacing.
      raw.resize(raw.size() - 10);
      EXPECT_LE(raw.size(), 24u) << "what the cut kept was read again from line " << raw.front();
      for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(raw[i], fmt::format("line {}", kept - raw.size() + i));
      EXPECT_EQ(r.in->Status().note, "");
      EXPECT_EQ(r.in->Status().dropped, 0);
    }
  }
}

// Renamed away (a create rotation), read to its end and let go, with lines
// in the new file at its name: an input built in place of the one that let
// it go (a new configuration) reads what the application writes on to it
// before it reopens its log, as the one before would have.
TEST(FileInput, AnInputBuiltAnewWatchesTheFilesTheOneBeforeLetGo) {
  testutil::TempDir dir("rebuiltletgo");
  std::string log = dir / "app.log";
  auto cfg = FileIn({log});
  AppendLines(log, 0, 10, Numbered);
  ReadOnce r;
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 10, &r));
  int app = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(app, 0);
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  Append(log, "new 0\n");
  PollAll(*r.in, r.s, 5);
  ASSERT_EQ(r.s.got.size(), 11u);
  ASSERT_NO_FATAL_FAILURE(Rebuild(cfg, &r));
  std::string late = "line 10\nline 11\n";
  ASSERT_EQ(::write(app, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::close(app);
  Collect s;
  PollAll(*r.in, s, 5);
  EXPECT_EQ(s.Raw(), (std::vector<std::string>{"line 10", "line 11"}));
  EXPECT_EQ(r.in->Status().note, "");
}

// Removed while an input ran and held it open, a new file at its name, and
// a new configuration before that input looked again: the one built in its
// place (which last looked when the one before did, as the agent builds
// it) reads the rest of the removed file through the one before's
// descriptor, then the new file whole, and says no loss: nothing was
// removed while the agent was stopped.
TEST(FileInput, AnInputBuiltAnewReadsOnAFileRemovedThatTheOneBeforeHeldOpen) {
  // How the file left its name before the one before looked again: removed,
  // renamed into a folder the input does not search (no olddir names it),
  // or renamed beside its name, where a start finds it too.
  enum How { kRemoved, kRenamedAway, kRenamedBeside };
  for (How how : {kRemoved, kRenamedAway, kRenamedBeside}) {
    for (int unread : {0, 3}) {
      SCOPED_TRACE(fmt::format("{}, {} lines unread when it went",
                               how == kRemoved ? "removed" : how == kRenamedAway ? "renamed away" : "renamed beside",
                               unread));
      testutil::TempDir dir("rebuiltremoved");
      std::filesystem::create_directories(dir / "logs");
      std::filesystem::create_directories(dir / "elsewhere");
      std::string log = dir / "logs/app.log";
      auto cfg = FileIn({log});
      AppendLines(log, 0, 10, Numbered);
      ReadOnce r;
      ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 10, &r));
      AppendLines(log, 10, 10 + unread, Numbered);
      struct stat st;
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      if (how == kRemoved) {
        ASSERT_EQ(::unlink(log.c_str()), 0);
      } else {
        std::string to = how == kRenamedAway ? dir / "elsewhere/app.log.1" : dir / "logs/app.log.1";
        ASSERT_EQ(::rename(log.c_str(), to.c_str()), 0);
      }
      Append(log, "new 0\n");
      for (const auto& rec : r.s.got) r.resume[queue::SourceKey(cfg.id, rec.source)] = rec.cp;
      for (auto& [k, cp] : r.in->Standings()) r.resume[k] = cp;
      FileOptions o = Quick();
      o.replaces = r.in.get();
      o.stopped_ns = absl::ToUnixNanos(absl::Now()) - 1;
      cfg.sourcetype = "b";
      auto again = FileInput::Make(cfg, o, r.resume, false);
      ASSERT_TRUE(again) << again.error().message();
      r.in.reset();
      Collect s;
      PollAll(**again, s, 5);
      std::vector<std::string> want;
      for (int i = 10; i < 10 + unread; ++i) want.push_back(fmt::format("line {}", i));
      want.push_back("new 0");
      // Two files: in either order.
      auto got = s.Raw();
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
      EXPECT_EQ((*again)->Status().note, "");
      EXPECT_EQ((*again)->Status().dropped, 0);
      // Read to its end: a start after the check-in takes it is to say nothing of it.
      auto said = (*again)->Said();
      EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const Said& x) {
        return x.note.empty() && x.cp.ino == st.st_ino;
      })) << "the file gone is not told read to its end";
    }
  }
}

TEST(FileInput, ALineNotEndedThatATruncationTookIsSaid) {
  struct Case {
    const char* name;
    const char* unended;  // what follows the whole lines
    bool keep_start;      // cut to a line end inside them, else to 0
    bool copied = false;  // then copied beside itself and cut to 0 (copytruncate), before the input looks
    int kept = 100;       // the lines a cut that keeps the start keeps
  };
  const Case cases[] = {
      {"cut to 0", "line 10 half ", false},
      {"cut that kept the start", "line 10 half ", true},
      {"every line ended, cut to 0", "", false},
      // The copy is of what the cut kept: it holds nothing of the line.
      {"cut that kept the start, then copytruncated", "line 10 half ", true, true},
      {"every line ended, cut that kept the start, then copytruncated", "", true, true},
      {"cut that kept the first KiB, then copytruncated", "line 10 half ", true, true, 180},
      {"cut that kept the first KiB", "line 10 half ", true, false, 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("cutunended");
    std::string log = dir / "app.log";
    AppendLines(log, 0, 200, Numbered);
    Append(log, c.unended);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 200, &r));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    off_t to = 0;
    for (int i = 0; c.keep_start && i < c.kept; ++i) to += static_cast<off_t>(Numbered(i).size());
    ASSERT_EQ(::truncate(log.c_str(), to), 0);
    if (c.copied) ASSERT_EQ(std::system(fmt::format("cp {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
    Append(log, "after\n");
    PollAll(*r.in, r.s, 5);
    std::set<std::string> lines;
    for (const auto& l : r.s.Raw()) lines.insert(l);
    EXPECT_EQ(lines.size(), 201u) << "a line lost";
    auto st = r.in->Status();
    bool said = *c.unended != 0;
    EXPECT_EQ(st.dropped, said ? 1 : 0);
    EXPECT_EQ(st.note.find("truncations (copytruncate) cut lines") != std::string::npos, said) << st.note;
  }
}

TEST(FileInput, ReadsAWholeBacklogFromTheCopyOfAFileTruncatedWhileItRuns) {
  struct Case {
    int taken;  // records taken before a stop, -1 for none
    int late;   // lines written after the copy, seen by a read, then cut
  };
  for (const Case c : {Case{-1, 0}, Case{3000, 0}, Case{-1, 100}}) {
    SCOPED_TRACE(fmt::format("taken {}, late {}", c.taken, c.late));
    testutil::TempDir dir("trunclive");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    AppendLines(log, 0, 100, [](int i) { return fmt::format("first {}\n", i); });
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 100, &r));
    constexpr int kLines = 10000;
    std::string pad(1000, 'x');
    auto line = [&](int i) { return fmt::format("line {} {}\n", i, pad); };
    AppendLines(log, 0, kLines, line);
    Collect s2;
    if (c.late > 0) ASSERT_TRUE(r.in->Poll(s2));
    std::filesystem::copy_file(log, log + ".1");
    if (c.late > 0) {
      AppendLines(log, kLines, kLines + c.late, line);
      ASSERT_TRUE(r.in->Poll(s2));
    }
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    Append(log, "after\n");
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(r.in->Poll(s2));
    std::vector<std::string> got = s2.Raw();
    auto st = r.in->Status();
    if (c.taken >= 0) {
      ASSERT_GT(s2.got.size(), static_cast<size_t>(c.taken));
      for (int i = 0; i < c.taken; ++i) r.resume[queue::SourceKey("files", s2.got[i].source)] = s2.got[i].cp;
      got.resize(c.taken);
      r.in.reset();
      auto again = FileInput::Make(cfg, Quick(), r.resume, false);
      Collect s3;
      for (int i = 0; i < 12; ++i) ASSERT_TRUE((*again)->Poll(s3));
      for (auto& raw : s3.Raw()) got.push_back(raw);
    }
    std::multiset<std::string> have(got.begin(), got.end());
    EXPECT_EQ(have.count("after"), 1u);
    int missing = 0, twice = 0;
    for (int i = 0; i < kLines; ++i) {
      auto k = have.count(fmt::format("line {} {}", i, pad));
      missing += k == 0;
      twice += k > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(got.size(), static_cast<size_t>(kLines + 1));
    EXPECT_EQ(st.dropped, c.late > 0 ? 1 : 0);
    EXPECT_EQ(st.note.find("truncations (copytruncate) cut lines") != std::string::npos, c.late > 0) << st.note;
  }
}

// Truncated and written again past the read point between two polls: the
// size alone looks like growth. The new text is read from its start; with a
// copy beside it, the lines the copy holds past the read point come too.
TEST(FileInput, ReadsAFileCutAndWrittenPastItsReadPointBetweenPolls) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy);
    testutil::TempDir dir("regrow");
    std::string log = dir / "app.log";
    for (int i = 0; i < 20; ++i) Append(log, fmt::format("old {}\n", i));
    auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    PollAll(**in, s);
    ASSERT_EQ(s.got.size(), 20u);
    for (int i = 20; i < 25; ++i) Append(log, fmt::format("old {}\n", i));
    if (copy) std::filesystem::copy_file(log, log + ".1");
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    for (int i = 0; i < 100; ++i) Append(log, fmt::format("new {}\n", i));
    PollAll(**in, s, 4);
    auto got = s.Raw();
    std::multiset<std::string> have(got.begin(), got.end());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(have.count(fmt::format("new {}", i)), 1u) << i;
    for (int i = 20; i < 25; ++i) EXPECT_EQ(have.count(fmt::format("old {}", i)), copy ? 1u : 0u) << i;
    EXPECT_EQ(got.size(), copy ? 125u : 120u);
  }
}

// Lines of one length that end in the same bytes (one error repeated with
// a fixed-width time; an access log of one client): a cut to a line end
// that grows again past the read point puts another line of the same
// shape there, whose last bytes are those read. The whole last line read
// tells them apart: every line after the cut arrives, read from the start.
TEST(FileInput, TellsACutFromGrowthWhereLinesShareTheirLastBytes) {
  struct Case {
    const char* name;
    std::function<std::string(int)> line;
    bool stopped;  // a new input from the checkpoints, else the same one read on
  };
  auto envoy = [](int i) {
    return fmt::format("2027-01-03T07:{:02}:{:02}.{:03}Z seq={:06} ERROR upstream connect error or disconnect/reset "
                       "before headers. reset reason: connection failure\n",
                       i / 60000 % 60, i / 1000 % 60, i % 1000, i);
  };
  auto fixed = [](int i) { return fmt::format("n={:08}{}\n", i, std::string(101, 'x')); };
  const Case cases[] = {
      {"a repeated error, read on", envoy, false},
      {"a repeated error, stopped", envoy, true},
      {"a fixed ending, read on", fixed, false},
      {"a fixed ending, stopped", fixed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("sharedtail");
    std::string log = dir / "app.log";
    AppendLines(log, 0, 2000, c.line);
    ReadOnce first;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 2000, &first));
    uint64_t cut = 200 * c.line(0).size();  // the line end past 10 % of the file
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(cut)), 0);
    AppendLines(log, 2000, 5000, c.line);
    if (c.stopped) ASSERT_NO_FATAL_FAILURE(Restart(FileIn({log}), &first));
    Collect s2;
    PollAll(*first.in, s2, 6);
    std::multiset<std::string> have;
    for (auto& r : s2.Raw()) have.insert(r);
    int missing = 0;
    for (int i = 2000; i < 5000; ++i) missing += have.count(c.line(i).substr(0, c.line(i).size() - 1)) != 1;
    EXPECT_EQ(missing, 0);
    EXPECT_LE(s2.got.size(), 3200u) << "the part kept comes again, nothing more";
  }
}

// Two copytruncates of lines of one length, each copy as long as the last:
// the second copy is on the inode of the first, read already (cp over the
// old copy's name keeps its inode; logrotate's copy takes the one freed
// when the first was moved up, compressed and removed). It is another copy
// all the same: what it holds past the read point arrives, once.
TEST(FileInput, ACopyOnTheInodeOfACopyReadBeforeIsReadForItsRest) {
  struct Case {
    const char* name;
    const char* second;  // the second rotation: {0} the log, {1} its folder
  };
  const Case cases[] = {
      {"cp over the first copy", "cp {0} {0}.1 && truncate -s 0 {0}"},
      {"the first moved up and compressed, its inode given to the second",
       "gzip -c {0}.1 > {0}.2.gz && mv {0}.1 {1}/.freed && cp {0} {1}/.freed && mv {1}/.freed {0}.1 && "
       "truncate -s 0 {0}"},
  };
  auto line = [](int i) {
    return fmt::format("n={:08} ERROR upstream connect error or disconnect/reset before headers. reset reason: "
                       "connection failure\n",
                       i);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("copyinode");
    std::string log = dir / "app.log";
    auto sh = [](const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; };
    AppendLines(log, 0, 100, line);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 100, &r));
    AppendLines(log, 100, 120, line);
    sh(fmt::format("cp {0} {0}.1 && truncate -s 0 {0}", log));
    PollAll(*r.in, r.s);
    struct stat first {};
    ASSERT_EQ(::stat((log + ".1").c_str(), &first), 0);
    AppendLines(log, 120, 220, line);
    PollAll(*r.in, r.s);
    ASSERT_EQ(r.s.got.size(), 220u);
    // Unread when it is copied: the new copy as long as the first.
    AppendLines(log, 220, 240, line);
    sh(fmt::format(fmt::runtime(c.second), log, std::string(dir.path())));
    struct stat second {};
    ASSERT_EQ(::stat((log + ".1").c_str(), &second), 0);
    ASSERT_EQ(second.st_ino, first.st_ino);
    ASSERT_EQ(second.st_size, first.st_size);
    AppendLines(log, 240, 250, line);
    PollAll(*r.in, r.s, 6);
    std::multiset<std::string> have;
    for (auto& l : r.s.Raw()) have.insert(l);
    int missing = 0;
    for (int i = 0; i < 250; ++i) missing += have.count(line(i).substr(0, line(i).size() - 1)) != 1;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(r.s.got.size(), 250u);
    EXPECT_EQ(r.in->Status().note, "");
  }
}

// A start's checkpoint of a file the input then read to its end and let go
// (renamed away): the next copytruncate's copy lands on that inode (the
// first rotation moved up and compressed, its inode freed; or cp over its
// name). The checkpoint is of the file let go, not of the copy, even where
// it fits it: one that read nothing (the file empty at the stop), or one
// standing past a first line every file of the log begins with.
TEST(FileInput, ACopyOnTheInodeOfAFileLetGoIsNotTakenForTheStartsCheckpoint) {
  struct Case {
    const char* name;
    const char* banner;  // each new file at the name begins with it
  };
  const Case cases[] = {
      {"the file empty at the stop", ""},
      {"read up to the line each file begins with", "# log opened by app 2.4.1\n"},
  };
  auto line = [](int i) { return fmt::format("n={:08}\n", i); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("letgoinode");
    std::string log = dir / "app.log", banner = c.banner;
    auto sh = [](const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; };
    Append(log, banner);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), banner.empty() ? 0 : 1, &r));
    struct stat w {};
    ASSERT_EQ(::stat(log.c_str(), &w), 0);
    // As the disk holds it where a start stood at offset 0 of the empty
    // file (the digest of no bytes).
    if (banner.empty()) {
      r.resume[queue::SourceKey("files", log)] = {w.st_dev, w.st_ino, 0, 0, 1469598103934665603ull, "", 0, 0, "", false};
    }
    ASSERT_NO_FATAL_FAILURE(Restart(FileIn({log}), &r));
    Collect s;
    PollAll(*r.in, s);
    AppendLines(log, 0, 300, line);
    PollAll(*r.in, s);
    sh(fmt::format("mv {0} {0}.1", log));
    Append(log, "");
    PollAll(*r.in, s, 4);
    ASSERT_EQ(s.got.size(), 300u);
    // Held: written, the let-go file moved up and compressed, its inode
    // given to the copy, the log cut.
    Append(log, banner);
    AppendLines(log, 300, 600, line);
    sh(fmt::format("mv {0}.1 {0}.2 && gzip -c {0}.2 > {0}.2.gz && mv {0}.2 {1}/.freed && cp -p {0} {1}/.freed && "
                   "mv {1}/.freed {0}.1 && truncate -s 0 {0}",
                   log, std::string(dir.path())));
    struct stat copy {};
    ASSERT_EQ(::stat((log + ".1").c_str(), &copy), 0);
    ASSERT_EQ(copy.st_ino, w.st_ino);
    AppendLines(log, 600, 610, line);
    PollAll(*r.in, s, 6);
    std::multiset<std::string> have;
    for (auto& l : s.Raw()) have.insert(l);
    int missing = 0;
    for (int i = 0; i < 610; ++i) missing += have.count(line(i).substr(0, line(i).size() - 1)) != 1;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(s.got.size(), banner.empty() ? 610u : 611u);
    EXPECT_EQ(r.in->Status().note, "");
  }
}

// A checkpoint written before the whole last line was digested (its tail
// odd: the last 64 bytes) still holds where those bytes are there.
TEST(FileInput, ACheckpointOfTheLast64BytesStillResumes) {
  testutil::TempDir dir("oldtail");
  std::string log = dir / "app.log";
  AppendLines(log, 0, 100, Numbered);
  ReadOnce first;
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 100, &first));
  std::ifstream is(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  for (auto& [key, cp] : first.resume) {
    ASSERT_EQ(cp.tail & 1, 0u);
    cp.tail = queue::Crc32(0, text.data() + text.size() - 64, 64) | 1;
  }
  AppendLines(log, 100, 110, Numbered);
  ASSERT_NO_FATAL_FAILURE(Restart(FileIn({log}), &first));
  Collect s2;
  PollAll(*first.in, s2);
  EXPECT_EQ(s2.got.size(), 10u);
  EXPECT_EQ(first.in->Status().note, "");
}

TEST(FileInput, MultilineLongLinesAndEncodings) {
  testutil::TempDir dir("lines");
  std::string log = dir / "app.log";
  Append(log, "2024 start\n  at a\n  at b\n2024 next\nx");
  auto cfg = FileIn({log});
  cfg.multiline = "^[0-9]{4} ";
  auto in = FileInput::Make(cfg, Quick(), {}, true);
  Collect s;
  PollAll(**in, s);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  PollAll(**in, s);
  EXPECT_EQ(s.Raw(), (std::vector<std::string>{"2024 start\n  at a\n  at b", "2024 next"}));

  // A 10 MB line is cut at max_line_bytes and counted; the next line is whole.
  std::string big = dir / "big.log";
  Append(big, std::string(10 << 20, 'z') + "\nafter\n");
  FileOptions o = Quick();
  o.max_line_bytes = 1000;
  auto bin = FileInput::Make(FileIn({big}), o, {}, true);
  Collect bs;
  PollAll(**bin, bs, 20);
  auto raw = bs.Raw();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], std::string(1000, 'z'));
  EXPECT_EQ(raw[1], "after");
  EXPECT_NE((*bin)->Status().note.find("1 lines cut"), std::string::npos);

  struct Enc {
    const char* encoding;
    std::string bytes;
    std::string want;
  };
  std::vector<Enc> encs = {
      {"latin-1", "caf\xe9\n", "caf\xc3\xa9"},
      {"utf-16le", std::string("h\0\xe9\0\n\0", 6), "h\xc3\xa9"},
      {"", std::string("\xff\xfeh\0i\0\r\0\n\0", 10), "hi"},  // a byte-order mark
      {"utf-16be", std::string("\0h\0i\0\n", 6), "hi"},
  };
  for (const auto& e : encs) {
    SCOPED_TRACE(e.encoding);
    std::string p = dir / (std::string("enc-") + (*e.encoding ? e.encoding : "bom") + ".log");
    Append(p, e.bytes);
    auto c = FileIn({p});
    c.encoding = e.encoding;
    auto ein = FileInput::Make(c, Quick(), {}, true);
    Collect es;
    PollAll(**ein, es);
    EXPECT_EQ(es.Raw(), std::vector<std::string>{e.want});
  }
}

// The line goes into its event escaped exactly as the JSON writer escapes
// it, wherever the bytes that need it fall against the words scanned.
TEST(EventLine, EscapesTheLineAsTheJSONWriterDoes) {
  agent::Input in;
  in.id = "app";
  std::vector<std::string> lines = {"",
                                    "plain text of a line",
                                    "say \"hi\" to C:\\dir",
                                    "tab\there\r\x01\x1f\x7f end",
                                    "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
                                    "bad \xff\xc3 utf-8 \xed\xa0\x80",
                                    "<html> & \"more\" \\\\",
                                    std::string("nul\0in", 6)};
  for (const auto& line : lines) {
    for (size_t pad = 0; pad < 10; ++pad) {
      std::string raw = std::string(pad, 'a') + line + std::string(9 - pad, 'z');
      std::string want = "{\"t\":1.500000,\"r\":";
      json::AppendQuotedString(&want, raw);
      want += ",\"i\":\"app\",\"s\":\"/l\"}";
      EXPECT_EQ(EventLine(in, 1.5, raw, "/l"), want) << raw;
    }
  }
}

// The plain bytes of a line are found sixteen and eight at a time: each
// byte JSON escapes (or that starts UTF-8) at every offset of a few blocks,
// and two of them in one block, as the JSON writer writes the line.
TEST(EventLine, FindsEveryByteToEscapeAtEveryOffset) {
  agent::Input in;
  in.id = "app";
  int wrong = 0;
  for (std::string special : {"\"", "\\", "\x01", "\x1f", "\x7f", "\x80", "\xc3\xa9", "\xff", "\n\""}) {
    for (size_t at = 0; at < 48; ++at) {
      std::string raw = std::string(at, 'a') + special + std::string(47 - at, 'z');
      std::string want = "{\"t\":1.500000,\"r\":";
      json::AppendQuotedString(&want, raw);
      want += ",\"i\":\"app\",\"s\":\"/l\"}";
      if (EventLine(in, 1.5, raw, "/l") != want) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(FileInput, AFullQueueHoldsTheLinesBack) {
  testutil::TempDir dir("full");
  std::string log = dir / "app.log";
  Append(log, "a\nb\n");
  auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
  Collect s;
  s.full = true;
  EXPECT_FALSE((*in)->Poll(s));
  s.full = false;
  PollAll(**in, s);
  EXPECT_EQ(s.Raw(), (std::vector<std::string>{"a", "b"}));
}

// A backlog of short lines reaches the sink in Puts of bounded size (four
// chunks of the queue), so a queue with room for several MiB takes it (one
// Put of the whole read would never fit); a refused Put loses and repeats
// nothing, multiline included.
TEST(FileInput, ABacklogGoesInBoundedPuts) {
  struct Small : Collect {
    size_t largest = 0;
    int refuse = 1;  // the first Put finds the disk full
    base::Status Put(std::vector<queue::Record> records) override {
      if (refuse-- > 0) return base::Fail(queue::kErrDiskFull);
      size_t bytes = 0;
      for (const auto& r : records) bytes += r.event.size();
      largest = std::max(largest, bytes);
      if (bytes > (8 << 20)) return base::Fail(queue::kErrDiskFull);
      return Collect::Put(std::move(records));
    }
  };
  testutil::TempDir dir("backlog");
  for (bool multiline : {false, true}) {
    std::string log = dir / (multiline ? "multi.log" : "app.log");
    std::string text;
    std::vector<std::string> want;
    // Some 12 MB of events: a Put of the whole read would not fit.
    for (int i = 0; i < 150000; ++i) {
      text += fmt::format("n={}\n", i);
      if (multiline) text += " more\n";
      want.push_back(fmt::format("n={}", i) + (multiline ? "\n more" : ""));
    }
    Append(log, text);
    agent::Input in_cfg = FileIn({log});
    if (multiline) in_cfg.multiline = "^n=";
    auto in = FileInput::Make(in_cfg, Quick(), {}, true);
    ASSERT_TRUE(in) << in.error().message();
    Small s;
    EXPECT_FALSE((*in)->Poll(s));
    // The last multiline event goes once the multiline wait has passed.
    for (testutil::Deadline d; s.got.size() < want.size() && d.Before();) ASSERT_TRUE((*in)->Poll(s));
    EXPECT_EQ(s.Raw(), want);
    EXPECT_LE(s.largest, size_t(8) << 20);
    EXPECT_GT(s.got.back().cp.offset, s.got.front().cp.offset);
  }
}

// A file read in several reads goes in full Puts, each a batch for the
// sender: the lines after the last full one at the end of a read wait for
// the next read, and only the file's last Put is short.
TEST(FileInput, AFileOfManyReadsGoesInFullPuts) {
  struct Sizes : Collect {
    std::vector<size_t> puts;
    base::Status Put(std::vector<queue::Record> records) override {
      puts.push_back(records.size());
      return Collect::Put(std::move(records));
    }
  };
  testutil::TempDir dir("reads");
  std::string log = dir / "app.log";
  std::string text;
  constexpr int kLines = 700000;  // about 10 MiB: three reads
  for (int i = 0; i < kLines; ++i) text += fmt::format("line {:07d} x\n", i);
  Append(log, text);
  auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
  ASSERT_TRUE(in);
  Sizes s;
  for (int round = 0; round < 100 && s.got.size() < kLines; ++round) ASSERT_TRUE((*in)->Poll(s));
  ASSERT_EQ(s.got.size(), static_cast<size_t>(kLines));
  // Lines of one length: each record ends where its line does, in order.
  constexpr size_t kLen = 15;
  for (size_t i = 0; i < s.got.size(); ++i) {
    if (s.got[i].cp.offset != (i + 1) * kLen ||
        s.got[i].event.find(fmt::format("\"r\":\"line {:07d} x\"", i)) == std::string::npos) {
      ADD_FAILURE() << "record " << i << ": " << s.got[i].event;
      break;
    }
  }
  ASSERT_GT(s.puts.size(), 2u);
  EXPECT_GE(s.puts[0], queue::kChunkEvents);
  for (size_t i = 0; i + 1 < s.puts.size(); ++i) EXPECT_EQ(s.puts[i], s.puts[0]) << "Put " << i << " of " << s.puts.size();
  EXPECT_EQ(s.got.back().cp.offset, text.size());
}

// logrotate itself moves the files: with create the old file is read to its
// end and the new one from its start; with copytruncate the file is read
// again from 0. Either way every line arrives once.
TEST(FileInput, FollowsLogrotate) {
  for (std::string mode : {"create", "copytruncate"}) {
    SCOPED_TRACE(mode);
    testutil::TempDir dir("rotate");
    std::string log = dir / "app.log";
    std::ofstream(dir / "rotate.conf") << log << " {\n  " << mode << "\n  rotate 5\n  nocompress\n  missingok\n}\n";
    auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    int n = 0;
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 50; ++i) Append(log, fmt::format("line {}\n", n++));
      PollAll(**in, s, 2);
      for (int i = 0; i < 5; ++i) Append(log, fmt::format("line {}\n", n++));
      int rc = std::system(
          fmt::format("logrotate -f -s {} {} 2>&1", dir / "state", dir / "rotate.conf").c_str());
      ASSERT_EQ(rc, 0);
      if (mode == "create") {
        // Lines written to the old file after the rename are still read.
        Append(dir / "app.log.1", fmt::format("line {}\n", n++));
      }
      PollAll(**in, s, 4);
    }
    for (int i = 0; i < 5; ++i) Append(log, fmt::format("line {}\n", n++));
    PollAll(**in, s, 4);
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) want.push_back(fmt::format("line {}", i));
    auto got = s.Raw();
    std::multiset<std::string> have(got.begin(), got.end());
    for (const auto& w : want) EXPECT_EQ(have.count(w), 1u) << w;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ((*in)->Status().dropped, 0);
  }
}

// copytruncate of a program that writes without O_APPEND (prog > app.log):
// its next write lands at its old offset, and the file begins with a hole
// of NUL bytes up to there. The run is skipped and said; the line after it
// arrives as itself, also where the hole is longer than max_line_bytes.
TEST(FileInput, SkipsTheHoleAWriterWithoutAppendLeavesInATruncatedFile) {
  for (int lines : {300, 3000}) {
    SCOPED_TRACE(lines);
    testutil::TempDir dir("nulhole");
    std::string log = dir / "app.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto write = [&](int from, int to) {
      std::string text;
      for (int i = from; i < to; ++i) text += fmt::format("line {:06} of the program\n", i);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    write(0, lines);
    auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    PollAll(**in, s);
    ASSERT_EQ(s.got.size(), static_cast<size_t>(lines));
    ASSERT_EQ(std::system(fmt::format("cp {} {}.1 && truncate -s 0 {}", log, log, log).c_str()), 0);
    write(lines, lines + 20);
    ::close(fd);
    PollAll(**in, s, 4);
    auto got = s.Raw();
    ASSERT_EQ(got.size(), static_cast<size_t>(lines + 20));
    for (int i = lines; i < lines + 20; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], fmt::format("line {:06} of the program", i));
    auto st = (*in)->Status();
    EXPECT_NE(st.note.find("NUL bytes skipped"), std::string::npos) << st.note;
    EXPECT_EQ(st.note.find("cut at max_line_bytes"), std::string::npos) << st.note;
  }
}

// Truncated twice while the input was stopped (copytruncate): the copy of
// what it had not read is gone (removed, as logrotate's rotate 1 does), and
// the newer copy, compressed (compress, with gzip or a compresscmd), holds
// what came after the first truncation. That one is no copy of what was
// read: read unpacked, and the first copy's loss said; a copy that does not
// unpack (cut short) is said instead.
TEST(FileInput, AGzipRotationThatIsNoCopyOfWhatWasReadIsReadAtAStart) {
  struct Case {
    const char* packer;  // the command, {} the copy
    bool read;           // unpacked, else said compressed
  };
  for (const Case& c : {Case{"gzip {}", true}, Case{"xz {}", true}, Case{"bzip2 {}", true},
                        Case{"lz4 -q --rm {0} {0}.lz4", true}, Case{"zip -q -m {0}.zip {0}", true},
                        Case{"gzip {0} && truncate -s 30 {0}.gz", false}}) {
    SCOPED_TRACE(c.packer);
    std::string program(std::string_view(c.packer).substr(0, std::string_view(c.packer).find(' ')));
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) != 0) continue;
    testutil::TempDir dir("gzfallback");
    std::string log = dir / "app.log";
    ReadOnce r;
    FileOptions o;
    ASSERT_NO_FATAL_FAILURE(ReadThenStop(FileIn({log}), log, 10, &r, &o));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AppendLines(log, 10, 20, Numbered);
    auto copytruncate = [&] {
      ASSERT_EQ(std::system(fmt::format("cp {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
    };
    ASSERT_NO_FATAL_FAILURE(copytruncate());
    ASSERT_EQ(::unlink((log + ".1").c_str()), 0);
    AppendLines(log, 20, 40, Numbered);
    ASSERT_NO_FATAL_FAILURE(copytruncate());
    ASSERT_EQ(std::system(fmt::format(fmt::runtime(c.packer), log + ".1").c_str()), 0);
    AppendLines(log, 40, 45, Numbered);
    auto in = FileInput::Make(FileIn({log}), o, r.resume, false);
    ASSERT_TRUE(in);
    Collect s;
    PollAll(**in, s, 4);
    std::vector<std::string> want;
    for (int i = c.read ? 20 : 40; i < 45; ++i) want.push_back(fmt::format("line {}", i));
    auto got = s.Raw();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    auto note = (*in)->Status().note;
    EXPECT_NE(note.find(c.read ? "no copy beside them" : "app.log.1.gz is compressed"), std::string::npos) << note;
  }
}

// The followed path a symbolic link switched twice between two looks
// (logs/app.log to a-2.log, written, then to a-3.log): the target between,
// never opened, is read whole from the folder the link points into, also
// where the targets sit beside the link, where the link moved into another
// folder (the target between in either), and where the target between was
// compressed before the look; another file there is not read. Stopped,
// with the first target removed since, the one between is read all the
// same, and the first one's removal said.
TEST(FileInput, ReadsTheTargetALinkPointedToBetweenTwoLooks) {
  struct Case {
    const char* name;
    std::array<const char*, 3> in;  // the folder of a-1.log, a-2.log and a-3.log
    bool packed;                    // a-2.log compressed before the look
  };
  const Case cases[] = {
      {"targets in a folder of their own", {"targets", "targets", "targets"}, false},
      {"targets beside the link", {"logs", "logs", "logs"}, false},
      {"into another folder, the one between in the first", {"targets", "targets", "others"}, false},
      {"into another folder, the one between in the last", {"targets", "others", "others"}, false},
      {"the one between compressed", {"targets", "targets", "targets"}, true},
  };
  // Between two looks of a running input, and while it was stopped (a
  // start finds the first target where the link named it, and the one
  // between as a running input does).
  for (const auto& c : cases) for (int mode : {0, 1, 2}) {
    bool down = mode > 0, first_gone = mode == 2;
    SCOPED_TRACE(fmt::format("{}{}{}", c.name, down ? ", while it was stopped" : "",
                             first_gone ? ", the first target removed" : ""));
    testutil::TempDir dir("linkswitch");
    std::string logs = dir / "logs";
    for (const char* sub : {"logs", "targets", "others"}) std::filesystem::create_directories(dir / sub);
    std::string link = logs + "/app.log";
    auto target = [&](int k) { return fmt::format("{}/a-{}.log", std::string(dir / c.in[k - 1]), k); };
    auto point = [&](int k) {
      std::string tmp = link + ".new";
      ASSERT_EQ(::symlink(target(k).c_str(), tmp.c_str()), 0);
      ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);
    };
    AppendLines(target(1), 0, 100, Numbered);
    for (const char* sub : {"targets", "others"}) Append(std::string(dir / sub) + "/other.log", "not ours\n");
    ASSERT_NO_FATAL_FAILURE(point(1));
    auto in = FileInput::Make(FileIn({link}), Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    PollAll(**in, s);
    ASSERT_EQ(s.got.size(), 100u);
    FileOptions o = Quick();
    std::map<std::string, queue::Checkpoint> resume;
    if (down) {
      for (const auto& rec : s.got) resume[queue::SourceKey("files", rec.source)] = rec.cp;
      in->reset();
      o.stopped_ns = absl::ToUnixNanos(absl::Now()) - 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AppendLines(target(2), 100, 400, Numbered);
    ASSERT_NO_FATAL_FAILURE(point(2));
    AppendLines(target(3), 400, 450, Numbered);
    ASSERT_NO_FATAL_FAILURE(point(3));
    if (c.packed) ASSERT_EQ(std::system(fmt::format("gzip {}", target(2)).c_str()), 0);
    if (first_gone) ASSERT_EQ(::unlink(target(1).c_str()), 0);
    if (down) {
      // Written to the first while it was stopped.
      if (!first_gone) AppendLines(target(1), 450, 460, Numbered);
      in = FileInput::Make(FileIn({link}), o, resume, false);
      ASSERT_TRUE(in);
    }
    PollAll(**in, s, 4);
    int want = down && !first_gone ? 460 : 450;
    if (first_gone) {
      EXPECT_NE((*in)->Status().note.find("removed"), std::string::npos) << (*in)->Status().note;
    } else {
      EXPECT_EQ((*in)->Status().note, "");
    }
    auto got = s.Raw();
    std::multiset<std::string> have(got.begin(), got.end());
    int missing = 0;
    for (int i = 0; i < want; ++i) missing += have.count(fmt::format("line {}", i)) != 1;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(have.count("not ours"), 0u);
    EXPECT_EQ(got.size(), static_cast<size_t>(want));
  }
}

// A line over max_line_bytes being written when the input stops: its start
// went out cut, and its checkpoint stands inside it. Started again, the rest
// of that line is skipped to its end, never sent as a line of its own.
TEST(FileInput, ALongLineCutBeforeAStopSendsNoFragmentAfterIt) {
  testutil::TempDir dir("longstop");
  std::string log = dir / "app.log";
  Append(log, "first\n" + std::string(80000, 'a'));
  ReadOnce r;
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 2, &r));
  ASSERT_EQ(r.s.Raw()[1].size(), 65536u);
  ASSERT_NO_FATAL_FAILURE(Restart(FileIn({log}), &r));
  Append(log, std::string(80000, 'b') + "\nnext\n");
  Collect s2;
  PollAll(*r.in, s2);
  EXPECT_EQ(s2.Raw(), std::vector<std::string>{"next"});
}

// logrotate's copies in another folder (olddir) and compressed (compress,
// no delaycompress): the lines written since the last read are in the copy
// there, read (a gzip copy inflated). With create, the file renamed into
// olddir is read to its end, and lines the application writes to it after
// that are read from where it went.
TEST(FileInput, FollowsLogrotateIntoItsOlddirAndThroughGzip) {
  struct Case {
    const char* name;
    const char* conf;  // the options after the mode
    const char* mode;
    const char* copy;  // the newest copy after a rotation, from the folder
  };
  const Case cases[] = {
      {"copytruncate into olddir", "olddir old\n  nocompress", "copytruncate", "old/app.log.1"},
      {"copytruncate compressed", "compress", "copytruncate", "app.log.1.gz"},
      {"copytruncate compressed into olddir", "olddir old\n  compress", "copytruncate", "old/app.log.1.gz"},
      {"copytruncate dated into olddir", "olddir old\n  dateext\n  dateformat -%s\n  compress", "copytruncate", ""},
      {"create into olddir", "olddir old\n  nocompress", "create", "old/app.log.1"},
      // The copy of what was read (renamecopy's of its renamed file, copy's
      // of the file): not read again.
      {"renamecopy beside", "nocompress", "renamecopy", "app.log.1"},
      {"renamecopy into olddir", "olddir old\n  compress\n  delaycompress", "renamecopy", "old/app.log.1"},
      {"copy beside", "nocompress", "copy", "app.log.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("rotateold");
    std::string log = dir / "app.log";
    std::filesystem::create_directory(dir / "old");
    std::ofstream(dir / "rotate.conf") << log << " {\n  " << c.mode << "\n  " << c.conf
                                       << "\n  rotate 20\n  missingok\n}\n";
    auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    int n = 0;
    bool create = std::string_view(c.mode) == "create";
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 50; ++i) Append(log, fmt::format("line {}\n", n++));
      PollAll(**in, s, 2);
      // Unread at the rotation: only the copy holds them then.
      for (int i = 0; i < 30; ++i) Append(log, fmt::format("line {}\n", n++));
      int rc = std::system(fmt::format("logrotate -f -s {} {} 2>&1", dir / "state", dir / "rotate.conf").c_str());
      ASSERT_EQ(rc, 0);
      if (*c.copy) ASSERT_TRUE(std::filesystem::exists(dir / c.copy));
      PollAll(**in, s, 4);
      // dateext names each copy by the second: one rotation a second.
      if (std::string_view(c.conf).find("dateext") != std::string_view::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      }
    }
    for (int i = 0; i < 5; ++i) Append(log, fmt::format("line {}\n", n++));
    PollAll(**in, s, 4);
    auto got = s.Raw();
    std::multiset<std::string> have(got.begin(), got.end());
    int missing = 0;
    for (int i = 0; i < n; ++i) missing += have.count(fmt::format("line {}", i)) != 1;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(got.size(), static_cast<size_t>(n));
    auto st = (*in)->Status();
    EXPECT_EQ(st.note, "");
    if (create) {
      // Written on to the renamed file after it was read to its end.
      Append(dir / "old/app.log.1", "late\n");
      PollAll(**in, s, 2);
      st = (*in)->Status();
      EXPECT_EQ(st.note, "");
      EXPECT_EQ(s.Raw().back(), "late");
    }
  }
}

// A cut to a line end that kept the file's start (truncate -s), read on by
// the same input or, with a copy beside it, by one started again: the part
// it kept was read and is not read again; the lines after the read point
// come from the copy, those written after the cut from the file. With a
// copy the part kept is told to the line; without one, to the mark (a line
// end every 256 bytes, further apart past 2 MiB) below the cut, or to the
// line within 64 KiB of the read point. A cut below the first KiB keeps
// too little to tell it from a file written again (its first line alike),
// and is read again.
TEST(FileInput, ThePartACutKeptIsNotReadAgain) {
  struct Case {
    const char* name;
    int lines;        // read before the cut
    int unread;       // written after the last read, before the cut
    double cut;       // the fraction of the file kept, to the line end past it
    bool copy;        // cp -p first
    bool restart;     // the cut while stopped (a copy is then all there is to tell it by)
    bool past;        // written again past the read point before the next read
    int window;       // of the lines kept, those within this many bytes of the cut may come twice
    bool renamed = false;  // then renamed away (create), the path a new file
  };
  const Case cases[] = {
      {"near the read point", 300, 0, 0.6, false, false, false, 0},
      {"below the first KiB", 300, 0, 0.2, false, false, false, 1100},
      {"far below the read point", 20000, 0, 0.3, false, false, false, 2 * 256 + 64},
      {"a file past 2 MiB", 300000, 0, 0.4, false, false, false, 2 * 2048 + 64},
      {"written past the read point", 20000, 0, 0.3, false, false, true, 2 * 256 + 64},
      {"with a copy", 20000, 500, 0.3, true, false, false, 0},
      {"with a copy, written past", 20000, 500, 0.3, true, false, true, 0},
      {"to 0", 20000, 0, 0, false, false, false, 0},
      {"while stopped, with a copy", 20000, 500, 0.3, true, true, false, 0},
      {"while stopped, with a copy, then renamed", 20000, 500, 0.3, true, true, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("keptcut");
    std::string log = dir / "app.log";
    AppendLines(log, 0, c.lines, Numbered);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), static_cast<size_t>(c.lines), &r));
    int n = c.lines;
    AppendLines(log, n, n + c.unread, Numbered);
    n += c.unread;
    if (c.restart) r.in.reset();
    std::ifstream is(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    size_t to = c.cut == 0 ? 0 : text.find('\n', static_cast<size_t>(static_cast<double>(text.size()) * c.cut)) + 1;
    if (c.copy) ASSERT_EQ(std::system(fmt::format("cp -p {} {}.1", log, log).c_str()), 0);
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(to)), 0);
    int after = c.past ? (c.lines + c.unread) / 2 : 50;
    AppendLines(log, n, n + after, Numbered);
    n += after;
    if (c.renamed) {
      std::filesystem::rename(log + ".1", log + ".2");
      std::filesystem::rename(log, log + ".1");
      AppendLines(log, n, n + 5, Numbered);
      n += 5;
    }
    if (c.restart) {
      r.in.reset();
      FileOptions o = Quick();
      o.stopped_ns = absl::ToUnixNanos(absl::Now()) - 60000000000;
      auto again = FileInput::Make(FileIn({log}), o, r.resume, false);
      ASSERT_TRUE(again);
      r.in = std::move(*again);
    }
    Collect s;
    PollAll(*r.in, s, 6);
    std::map<std::string, int> have;
    for (const auto& line : r.s.Raw()) ++have[line];
    for (const auto& line : s.Raw()) ++have[line];
    int missing = 0, twice = 0, allowed = 0;
    for (int i = 0, at = 0; i < n; ++i) {
      int k = have[fmt::format("line {}", i)];
      missing += k == 0;
      twice += k > 1;
      at += static_cast<int>(Numbered(i).size());
      allowed += i < c.lines && static_cast<size_t>(at) <= to && static_cast<size_t>(at + c.window) > to;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_LE(twice, allowed);
    EXPECT_EQ(r.in->Status().note, "");
  }
}

// Rotated twice (or three times) by logrotate between two looks, gzip
// compressing each rotation at once or one rotation late: the file between
// was compressed before it was ever looked at, and is read inflated; the
// archives of files read (the one held open, or one read and closed before)
// are not read again.
TEST(FileInput, ReadsARotationCompressedBetweenTwoLooks) {
  struct Case {
    const char* mode;
    const char* conf;
    int rotations;  // between the two looks
  };
  const Case cases[] = {
      {"create", "compress", 2},
      {"create", "compress\n  olddir old", 2},
      {"create", "compress\n  delaycompress", 3},
      {"copytruncate", "compress", 2},
      {"renamecopy", "compress", 2},
      {"create", "compress\n  dateext\n  dateformat -%s", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} x{}", c.mode, c.conf, c.rotations));
    testutil::TempDir dir("packedbetween");
    std::string log = dir / "app.log";
    std::filesystem::create_directory(dir / "old");
    std::ofstream(dir / "rotate.conf") << log << " {\n  " << c.mode << "\n  " << c.conf
                                       << "\n  rotate 20\n  missingok\n}\n";
    auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    int n = 0;
    bool dated = std::string_view(c.conf).find("dateext") != std::string_view::npos;
    for (int round = 0; round < 2; ++round) {
      AppendLines(log, n, n + 50, Numbered);
      n += 50;
      PollAll(**in, s, 2);
      for (int r = 0; r < c.rotations; ++r) {
        AppendLines(log, n, n + 30, Numbered);
        n += 30;
        int rc = std::system(fmt::format("logrotate -f -s {} {} 2>&1", dir / "state", dir / "rotate.conf").c_str());
        ASSERT_EQ(rc, 0);
        if (dated) std::this_thread::sleep_for(std::chrono::milliseconds(1050));
      }
      PollAll(**in, s, 4);
    }
    AppendLines(log, n, n + 5, Numbered);
    n += 5;
    PollAll(**in, s, 4);
    auto got = s.Raw();
    std::map<std::string, int> have;
    for (const auto& g : got) ++have[g];
    int missing = 0, twice = 0;
    for (int i = 0; i < n; ++i) {
      int k = have[fmt::format("line {}", i)];
      missing += k == 0;
      twice += k > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ((*in)->Status().note, "");
  }
}

// What a rotation put in a folder the input did not know of: a followed
// link's target renamed beside it, or the link switched to another target
// there, while the input was stopped; logrotate's olddir an absolute
// folder elsewhere that no rotation went into before (named in logrotate's
// configuration), stopped across a rotation or running. The lines not read
// yet are read there, each once, and nothing is said.
TEST(FileInput, FindsWhatARotationPutInAnotherFolder) {
  struct Case {
    const char* name;
    const char* mode;  // "link-rename", "link-switch", or logrotate's mode into an olddir elsewhere
    bool stopped;
  };
  const Case cases[] = {
      {"renamecopy of a link's target, its copy beside it, while running", "link-renamecopy", false},
      {"a link's target renamed while stopped", "link-rename", true},
      {"a link switched to another target while stopped", "link-switch", true},
      {"create into an olddir elsewhere while stopped", "create", true},
      {"renamecopy into an olddir elsewhere while stopped", "renamecopy", true},
      {"copytruncate into an olddir elsewhere while stopped", "copytruncate", true},
      {"copytruncate into an olddir elsewhere while running", "copytruncate", false},
      {"copytruncate of a link's target into an olddir elsewhere while running", "link-copytruncate", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("otherfolder"), elsewhere("olddir");
    std::string mode = c.mode;
    bool link = mode.starts_with("link");
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_directories(dir / "targets");
    std::string log = dir / "logs/app.log";
    std::string target = link ? std::string(dir / "targets/app.log") : log;
    if (link) ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    std::string conf = dir / "rotate.conf";
    std::string lr_mode = link && mode != "link-copytruncate" && mode != "link-renamecopy" ? "create" : mode.substr(link ? 5 : 0);
    bool beside = mode == "link-renamecopy";
    std::ofstream(conf) << "# the host's\nweekly\n\"" << target << "\" {\n  " << lr_mode
                        << (beside ? std::string() : "\n  olddir " + std::string(elsewhere.path())) << "\n  rotate 5\n  nocompress\n  postrotate\n    echo } >/dev/null\n  endscript\n}\n";
    FileOptions o = Quick();
    o.logrotate_conf = conf;
    auto cfg = FileIn({log});
    AppendLines(target, 0, 10, Numbered);
    auto in = FileInput::Make(cfg, o, {}, true);
    ASSERT_TRUE(in);
    Collect s;
    PollAll(**in, s);
    ASSERT_EQ(s.got.size(), 10u);
    std::map<std::string, queue::Checkpoint> resume;
    for (const auto& r : s.got) resume[queue::SourceKey("files", r.source)] = r.cp;
    if (c.stopped) in->reset();
    AppendLines(target, 10, 20, Numbered);
    // Held open to the end: the inode renamecopy frees is not given to the
    // file made at the name after it (a reused inode is a case of its own).
    int pinned = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(pinned, 0);
    struct Unpin {
      int fd;
      ~Unpin() { ::close(fd); }
    } unpin{pinned};
    if (mode == "link-rename") {
      std::filesystem::rename(target, target + ".1");
      AppendLines(target, 20, 25, Numbered);
    } else if (mode == "link-switch") {
      std::string next = dir / "targets/app-2.log";
      AppendLines(next, 20, 25, Numbered);
      std::string tmp = log + ".new";
      ASSERT_EQ(::symlink(next.c_str(), tmp.c_str()), 0);
      ASSERT_EQ(::rename(tmp.c_str(), log.c_str()), 0);
    } else {
      ASSERT_EQ(std::system(fmt::format("logrotate -f -s {} {} 2>&1", dir / "state", conf).c_str()), 0);
      ASSERT_NE(std::filesystem::is_empty(elsewhere.path()), !beside);
      AppendLines(target, 20, 25, Numbered);
    }
    std::unique_ptr<FileInput> again;
    FileInput* reading = in->get();
    if (c.stopped) {
      FileOptions later = o;
      later.stopped_ns = absl::ToUnixNanos(absl::Now()) - 5000000000;
      auto made = FileInput::Make(cfg, later, resume, false);
      ASSERT_TRUE(made);
      again = std::move(*made);
      reading = again.get();
    }
    Collect s2;
    PollAll(*reading, s2, 4);
    std::multiset<std::string> have;
    for (const auto& r : s2.Raw()) have.insert(r);
    if (!c.stopped) {
      for (const auto& r : s.Raw()) have.insert(r);
    }
    for (int i = c.stopped ? 10 : 0; i < 25; ++i) EXPECT_EQ(have.count(fmt::format("line {}", i)), 1u) << i;
    EXPECT_EQ(have.size(), c.stopped ? 15u : 25u);
    // renamecopy removed the file it copied: what came after the copy
    // would have gone with it, and may have.
    if (mode == "renamecopy") {
      EXPECT_NE(reading->Status().note.find("may be lost: it was removed while the agent was stopped"), std::string::npos)
          << reading->Status().note;
    } else {
      EXPECT_EQ(reading->Status().note, "");
    }
  }
}

// logrotate's configuration as hosts write it: defaults before the
// stanzas, includes of a folder (less the files logrotate leaves out),
// several patterns to a stanza, quotes, comments and scripts holding braces.
TEST(LogrotateConf, GivesEachStanzasOlddir) {
  testutil::TempDir dir("lrconf");
  std::filesystem::create_directories(dir / "d");
  std::ofstream(dir / "logrotate.conf") << "weekly\nolddir /var/archive\ninclude " << (dir / "d")
                                        << "\n/var/log/wtmp {\n  monthly\n}\n";
  std::ofstream(dir / "d/app") << "# the app\n\"/srv/app/*.log\" /srv/app/extra.log\n{\n  olddir old # beside\n"
                                  "  postrotate\n    kill -HUP $(cat /run/app.pid) } {\n  endscript\n}\n"
                                  "/srv/other.log { noolddir }\n";
  std::ofstream(dir / "d/app.dpkg-old") << "/srv/dpkg.log { olddir /nowhere }\n";
  auto got = ReadLogrotateOlddirs(dir / "logrotate.conf");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].patterns, (std::vector<std::string>{"/srv/app/*.log", "/srv/app/extra.log"}));
  EXPECT_EQ(got[0].olddir, "old");
  EXPECT_EQ(got[1].patterns, std::vector<std::string>{"/var/log/wtmp"});
  EXPECT_EQ(got[1].olddir, "/var/archive");
}

// copytruncate whose copy was made before the input's last read (the
// application wrote on, the input read on, then the cut): no copy holds the
// read point, and the one written since the look before (a large copy
// still writing) holds only lines read. It is not read again; what came after the copy and before the cut
// is in no file, and said. So too with the copy compressed by then.
TEST(FileInput, ACopyMadeBeforeTheLastReadIsNotReadAgain) {
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "compressed" : "plain");
    testutil::TempDir dir("copybefore");
    std::string log = dir / "app.log";
    auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    AppendLines(log, 0, 2000, Numbered);
    PollAll(**in, s, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AppendLines(log, 2000, 2600, Numbered);
    ASSERT_EQ(std::system(fmt::format("cp {} {}.1", log, log).c_str()), 0);
    AppendLines(log, 2600, 2610, Numbered);
    PollAll(**in, s, 1);
    // The copy's last write after that read (logrotate's copy of a large
    // file is still writing when the input reads on).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::utimensat(AT_FDCWD, (log + ".1").c_str(), nullptr, 0), 0);
    AppendLines(log, 2610, 2620, Numbered);
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    if (gz) ASSERT_EQ(std::system(fmt::format("gzip {}.1", log).c_str()), 0);
    AppendLines(log, 2620, 2630, Numbered);
    PollAll(**in, s, 4);
    std::map<std::string, int> have;
    for (const auto& line : s.Raw()) ++have[line];
    for (int i = 0; i < 2630; ++i) {
      bool gone = i >= 2610 && i < 2620;
      EXPECT_EQ(have[fmt::format("line {}", i)], gone ? 0 : 1) << i;
    }
  }
}

// A file cut to 0 and written again from its start by a program that
// begins each file with the same header line (a CSV head, W3C's #Fields):
// the new file shares its first line with what was read, not its first
// KiB. Its header is a line of its own, read again.
TEST(FileInput, AFileWrittenAgainWithTheSameHeaderIsReadWhole) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied first" : "no copy");
    testutil::TempDir dir("header");
    std::string log = dir / "app.log";
    Append(log, "#Fields: date time cs-method cs-uri-stem sc-status\n");
    AppendLines(log, 0, 100, Numbered);
    auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    PollAll(**in, s, 2);
    ASSERT_EQ(s.got.size(), 101u);
    if (copy) ASSERT_EQ(std::system(fmt::format("cp {} {}.1", log, log).c_str()), 0);
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    Append(log, "#Fields: date time cs-method cs-uri-stem sc-status\n");
    AppendLines(log, 100, 110, Numbered);
    PollAll(**in, s, 4);
    std::map<std::string, int> have;
    for (const auto& line : s.Raw()) ++have[line];
    EXPECT_EQ(have["#Fields: date time cs-method cs-uri-stem sc-status"], 2);
    for (int i = 0; i < 110; ++i) EXPECT_EQ(have[fmt::format("line {}", i)], 1) << i;
  }
}

// Two copytruncates of a program writing without O_APPEND while the input
// was stopped: the second copy begins with the hole the first cut left,
// and is read whole as a rotation. The hole is skipped and said there too;
// the line after it arrives as itself.
TEST(FileInput, SkipsTheHoleACopyOfATruncatedFileBeginsWith) {
  testutil::TempDir dir("nulcopy");
  std::string log = dir / "app.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto write = [&](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += Numbered(i);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  write(0, 100);
  ReadOnce r;
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 100, &r));
  r.in.reset();
  write(100, 110);
  ASSERT_EQ(std::system(fmt::format("cp {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
  write(110, 130);
  ASSERT_EQ(std::system(fmt::format("mv {0}.1 {0}.2 && cp --sparse=never {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
  write(130, 140);
  ::close(fd);
  FileOptions o = Quick();
  o.stopped_ns = absl::ToUnixNanos(absl::Now()) - 60000000000;
  auto again = FileInput::Make(FileIn({log}), o, r.resume, false);
  ASSERT_TRUE(again);
  Collect s;
  PollAll(**again, s, 4);
  auto got = s.Raw();
  std::multiset<std::string> have(got.begin(), got.end());
  for (int i = 100; i < 140; ++i) EXPECT_EQ(have.count(fmt::format("line {}", i)), 1u) << i;
  EXPECT_EQ(got.size(), 40u);
  EXPECT_NE((*again)->Status().note.find("NUL bytes skipped"), std::string::npos) << (*again)->Status().note;
}

// A writer without O_APPEND copytruncated while the input could not hand
// on (its queue full): it skipped the hole and stands at its end, the
// lines after it not taken. A hole is no line: read on from there, or
// from a copy whose hole runs past it, the first line after the hole
// arrives as itself (it was skipped as the rest of a cut line at a start,
// or sent glued to the NUL bytes between, from a newer copy found for
// the cut: a long run's find, 'copytruncate ... no-append ... held at 1
// twice full').
TEST(FileInput, AReadPointAtTheEndOfAHoleStandsAtALineStart) {
  struct Case {
    const char* name;
    bool restart;    // stopped and started again from where it stands
    bool rotations;  // copytruncated twice more before it looks again
  };
  for (const Case& c : {Case{"started again", true, false}, Case{"copytruncated twice", false, true}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("nulend");
    std::string log = dir / "app.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto write = [&](int from, int to) {
      std::string text;
      for (int i = from; i < to; ++i) text += Numbered(i);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    auto copytruncate = [&] {
      ASSERT_EQ(std::system(fmt::format("cd {0} && for n in 3 2 1; do [ ! -e app.log.$n ] || mv app.log.$n "
                                        "app.log.$((n+1)); done; cp --sparse=never app.log app.log.1 && "
                                        "truncate -s 0 app.log",
                                        dir.path())
                                .c_str()),
                0);
    };
    write(0, 500);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(FileIn({log}), 500, &r));
    copytruncate();
    write(500, 600);
    r.s.full = true;
    for (int i = 0; i < 4; ++i) (void)r.in->Poll(r.s);  // refused: the queue is full
    r.s.full = false;
    ASSERT_EQ(r.s.got.size(), 500u);
    EXPECT_NE(r.in->Status().note.find("NUL bytes skipped"), std::string::npos) << r.in->Status().note;
    if (c.rotations) {
      copytruncate();
      write(600, 700);
      copytruncate();
      write(700, 710);
    }
    if (c.restart) {
      for (auto& [k, cp] : r.in->Standings()) r.resume[k] = cp;
      ASSERT_NO_FATAL_FAILURE(Restart(FileIn({log}), &r, absl::ToUnixNanos(absl::Now()) - 60000000000));
    }
    PollAll(*r.in, r.s, 6);
    ::close(fd);
    std::map<std::string, int> have;
    for (const auto& line : r.s.Raw()) ++have[line];
    int want = c.rotations ? 710 : 600;
    for (int i = 500; i < want; ++i) EXPECT_EQ(have[fmt::format("line {}", i)], 1) << i;
    for (const auto& [line, n] : have) {
      EXPECT_EQ(line.find('\0'), std::string::npos) << "NUL bytes sent in " << line.size() << " bytes";
    }
    EXPECT_EQ(r.s.got.size(), static_cast<size_t>(want));
    EXPECT_EQ(r.in->Status().note.find(" 0 truncated files"), std::string::npos) << r.in->Status().note;
  }
}

// Renamed away, a new file written at its name, that one copied beside and
// removed (the application opening its name again), all since the input
// last looked at its folder; then a new configuration, after the reader's
// last pass (a pass reads the files open without looking again): the
// input built anew reads the copy, which the one before never saw, as that
// one would have at its next look.
TEST(FileInput, AnInputBuiltAnewReadsARotationMadeSinceTheOneBeforeLastLooked) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "built anew" : "the same input");
    testutil::TempDir dir("rebuiltunlooked");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    AppendLines(log, 0, 100, Numbered);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 100, &r));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(std::system(fmt::format("mv {0} {0}.1", log).c_str()), 0);
    AppendLines(log, 100, 130, Numbered);
    Append(log, "line 130");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(std::system(fmt::format("mv {0}.1 {0}.2 && cp {0} {0}.1 && rm {0}", log).c_str()), 0);
    Append(log, "\n");
    AppendLines(log, 131, 141, Numbered);
    // Past the coarse clock's slack: the reader's last pass came well after.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (rebuild) ASSERT_NO_FATAL_FAILURE(Rebuild(cfg, &r));
    Collect s;
    PollAll(*r.in, s, 6);
    std::multiset<std::string> have;
    for (auto& l : s.Raw()) have.insert(l);
    for (int i = 100; i < 141; ++i) EXPECT_EQ(have.count(fmt::format("line {}", i)), 1u) << i;
    EXPECT_EQ(r.in->Status().note, "");
  }
}

// Cut below its read point while the agent was held (what the cut took was
// never read), seen cut by the reader, then renamed away (a create
// rotation) and a new configuration before the input looked again: the one
// built in its place goes on from where the one before stood, not from the
// last record's checkpoint, which is the agent's on disk. Read to its end
// and let go, it is to be told so of that checkpoint: compressed since and
// the agent killed, a start is to say no loss of it.
TEST(FileInput, AFileCutThenRenamedAcrossANewConfigurationIsNoLossOfALaterStart) {
  testutil::TempDir dir("rebuiltcutrenamed");
  std::string log = dir / "app.log";
  auto cfg = FileIn({log});
  AppendLines(log, 0, 2000, Numbered);
  ReadOnce r;
  ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 2000, &r));
  // What the agent's disk holds: the last record's checkpoint.
  std::map<std::string, queue::Checkpoint> disk = r.resume;
  AppendLines(log, 2000, 2020, Numbered);
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  off_t to = 0;
  for (int i = 0; to < st.st_size * 9 / 10; ++i) to += static_cast<off_t>(Numbered(i).size());
  ASSERT_EQ(::truncate(log.c_str(), to), 0);
  PollAll(*r.in, r.s);
  ASSERT_EQ(r.s.got.size(), 2000u) << "the kept part read again";
  int pin = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);  // its inode not given to another
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  Append(log, "");
  ASSERT_NO_FATAL_FAILURE(Rebuild(cfg, &r));
  Collect s;
  PollAll(*r.in, s, 5);
  EXPECT_TRUE(s.got.empty());
  EXPECT_EQ(r.in->Status().note, "");
  ASSERT_EQ(std::system(fmt::format("gzip -f {}.1", log).c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(HeardThenStartedAgain(r.in, cfg, dir.path(), disk));
  ::close(pin);
}

// Renamed twice after the input's last look (the file between made,
// written and renamed away unseen), then a round that reads on without
// looking again: its last look is still the one before the rotation, and a
// start that takes it as its stop reads the file between, as a rotation
// made after the stop (one that took the round's time for it never did).
TEST(FileInput, ARoundThatReadsOnWithoutLookingIsNoLookAtItsFolders) {
  testutil::TempDir dir("passnolook");
  std::string log = dir / "app.log";
  auto cfg = FileIn({log});
  AppendLines(log, 0, 100, Numbered);
  FileOptions o = Quick();
  o.discover_every = std::chrono::hours(1);
  auto in = FileInput::Make(cfg, o, {}, true);
  ASSERT_TRUE(in);
  Collect s;
  PollAll(**in, s, 1);
  ASSERT_EQ(s.got.size(), 100u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t rotated = absl::ToUnixNanos(absl::Now());
  ASSERT_EQ(std::system(fmt::format("mv {0} {0}.1", log).c_str()), 0);
  AppendLines(log, 100, 130, Numbered);
  ASSERT_EQ(std::system(fmt::format("mv {0}.1 {0}.2 && mv {0} {0}.1", log).c_str()), 0);
  AppendLines(log, 130, 131, Numbered);
  // Past the coarse clock's slack: the round comes well after.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PollAll(**in, s, 1);
  EXPECT_LT((*in)->LookedNs(), rotated) << "a round that did not look taken for a look";
  std::map<std::string, queue::Checkpoint> resume;
  for (const auto& rec : s.got) resume[queue::SourceKey(cfg.id, rec.source)] = rec.cp;
  FileOptions again = Quick();
  again.stopped_ns = (*in)->LookedNs();
  in->reset();
  auto next = FileInput::Make(cfg, again, resume, false);
  ASSERT_TRUE(next);
  Collect s2;
  PollAll(**next, s2, 5);
  std::multiset<std::string> have;
  for (auto& l : s.Raw()) have.insert(l);
  for (auto& l : s2.Raw()) have.insert(l);
  for (int i = 0; i < 131; ++i) EXPECT_EQ(have.count(fmt::format("line {}", i)), 1u) << i;
  EXPECT_EQ((*next)->Status().note, "");
}

// While the agent was down: the file copied beside itself (logrotate's
// copy), replaced at its name by a new file, and a rotation later that
// copy moved up and compressed and the new file copied beside itself too,
// one of them on the inode the first file freed (a file system that gives
// a freed inode number out again). The rest of the first is read from its
// compressed copy, and the copy of the new file, no file read before, is
// read whole: also where the compressed copy is the one on that inode and
// looks like a copy read before the stop; the copies beside the file, or
// in an olddir elsewhere that logrotate's configuration names.
TEST(FileInput, AFileOnTheInodeOfTheOneItsCheckpointNamesHidesNoRotation) {
  for (bool link : {false, true}) {
   for (bool elsewhere : {false, true}) {
    for (bool packed_reuses : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, its copies {}, the freed inode taken by the {}",
                               link ? "the followed path a link into a folder of its own" : "the file itself followed",
                               elsewhere ? "in an olddir elsewhere" : "beside it",
                               packed_reuses ? "compressed copy" : "copy of the new file"));
      testutil::TempDir dir("reusedcopy"), away("reusedcopyold");
      std::filesystem::create_directories(dir / "targets");
      std::string path = dir / "app.log", log = link ? dir / "targets/app.log" : path;
      if (link) ASSERT_EQ(::symlink(log.c_str(), path.c_str()), 0);
      std::string home = log.substr(0, log.rfind('/'));
      // Where the copies go: "{0}.1" names them there.
      std::string copies = elsewhere ? std::string(away / "app.log") : log;
      auto cfg = FileIn({path});
      ReadOnce r;
      FileOptions o;
      ASSERT_NO_FATAL_FAILURE(ReadThenStop(cfg, log, 100, &r, &o));
      if (elsewhere) {
        std::string conf = dir / "rotate.conf";
        std::ofstream(conf) << log << " {\n  copy\n  olddir " << std::string(away.path()) << "\n  rotate 5\n}\n";
        o.logrotate_conf = conf;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      AppendLines(log, 100, 110, Numbered);
      auto sh = [](const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; };
      // The first rotation: copied, then a new file takes the name; the
      // old inode is kept aside to be given out again.
      sh(fmt::format("cp {0} {2}.1 && mv {0} {1}/.freed && : > {1}/.fresh && mv {1}/.fresh {0}", log, home, copies));
      AppendLines(log, 200, 230, Numbered);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The second: the copy moved up and compressed (its time kept), the
      // new file copied beside itself, and another new file at the name.
      sh(fmt::format("mv {0}.1 {0}.2", copies));
      if (packed_reuses) {
        sh(fmt::format("gzip -c {0}.2 > {1}/.freed && touch -r {0}.2 {1}/.freed && mv {1}/.freed {0}.2.gz && rm {0}.2",
                       copies, home));
        sh(fmt::format("cp {0} {1}.1", log, copies));
      } else {
        sh(fmt::format("gzip -f {0}.2", copies));
        sh(fmt::format("cat {0} > {1}/.freed && mv {1}/.freed {2}.1", log, home, copies));
      }
      sh(fmt::format(": > {1}/.fresh && mv {1}/.fresh {0}", log, home));
      AppendLines(log, 300, 310, Numbered);
      auto again = FileInput::Make(cfg, o, r.resume, false);
      ASSERT_TRUE(again) << again.error().message();
      Collect s;
      PollAll(**again, s, 6);
      std::multiset<std::string> have;
      for (auto& l : s.Raw()) have.insert(l);
      for (int i : {100, 109, 200, 229, 300, 309}) EXPECT_EQ(have.count(fmt::format("line {}", i)), 1u) << i;
      EXPECT_EQ(have.size(), 50u);
      EXPECT_EQ((*again)->Status().note, "");
    }
   }
  }
}

// Copied beside itself twice (logrotate's copy, the first copy moved up)
// after it was read to its end, then cut to a size that kept its start,
// while the input ran or while the agent was stopped: the copies hold
// nothing that was not read, and none of it comes again when the file
// grows.
TEST(FileInput, TwoCopiesOfAFileReadAndThenCutBringNothingAgain) {
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "copied and cut while the agent was stopped" : "copied and cut while it ran");
    testutil::TempDir dir("twocopiescut");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    AppendLines(log, 0, 2000, Numbered);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 2000, &r));
    FileOptions o = Quick();
    if (down) {
      r.in.reset();
      o.stopped_ns = absl::ToUnixNanos(absl::Now()) - 1;
    }
    ASSERT_EQ(std::system(fmt::format("cp {0} {0}.1", log).c_str()), 0);
    if (!down) PollAll(*r.in, r.s);
    ASSERT_EQ(std::system(fmt::format("mv {0}.1 {0}.2 && cp {0} {0}.1", log).c_str()), 0);
    if (!down) PollAll(*r.in, r.s);
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    off_t to = 0;
    for (int i = 0; to < std::max<off_t>(1025, st.st_size / 10); ++i) to += static_cast<off_t>(Numbered(i).size());
    ASSERT_EQ(::truncate(log.c_str(), to), 0);
    if (down) {
      auto again = FileInput::Make(cfg, o, r.resume, false);
      ASSERT_TRUE(again) << again.error().message();
      r.in = std::move(*again);
    }
    PollAll(*r.in, r.s, 5);
    AppendLines(log, 2000, 2010, Numbered);
    PollAll(*r.in, r.s, 3);
    std::multiset<std::string> have;
    for (auto& l : r.s.Raw()) have.insert(l);
    for (int i = 0; i < 2010; ++i) ASSERT_GE(have.count(fmt::format("line {}", i)), 1u) << i;
    // Lines within a mark's spacing of the cut may come again; at a start,
    // with no marks, what the cut kept.
    EXPECT_LE(r.s.got.size(), 2010u + (down ? 250u : 30u));
    EXPECT_EQ(r.in->Status().note, "");
  }
}

// While the input was stopped its file (lines past the checkpoint unread)
// was renamed away and compressed, and a file that holds another was put
// on its inode: a copy of the new file written over it, or the next
// rotation's archive made on the inode the first compression freed. That
// file, found by the inode the checkpoint names, is no part of it: the
// checkpoint's rest is read from the archive that holds what was read,
// and every line once.
TEST(FileInput, AFileOnTheInodeTheCheckpointNamesThatHoldsAnotherIsNoPartOfIt) {
  struct Case {
    const char* name;
    int renamed_to;  // lines 320 up to it written at the name after the rename
    const char* first;  // then this ({0} the log, {1} its folder)
    int then_to;        // lines up to it written at the name after first
    const char* second;  // then this
    const char* on_inode;  // what is on the checkpoint's inode after
  };
  const Case cases[] = {
      {"a copy of the new file written over it", 400, "gzip -c {0}.1 > {0}.1.gz && cp {0} {0}.1", 400, "true",
       ".1"},
      {"the next rotation's archive made on it", 800,
       "gzip -c {0}.1 > {0}.1.gz && mv {0}.1 {1}/held && mv {0}.1.gz {0}.2.gz && mv {0} {0}.1", 820,
       "gzip -c {0}.1 > {1}/held && rm {0}.1 && mv {1}/held {0}.1.gz", ".1.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("inodeother");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    auto sh = [&](const char* cmd) {
      std::string line = fmt::format(fmt::runtime(cmd), log, std::string(dir.path()));
      ASSERT_EQ(std::system(line.c_str()), 0) << line;
    };
    ReadOnce r;
    FileOptions o;
    ASSERT_NO_FATAL_FAILURE(ReadThenStop(cfg, log, 300, &r, &o));
    struct stat was {};
    ASSERT_EQ(::stat(log.c_str(), &was), 0);
    AppendLines(log, 300, 320, Numbered);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    AppendLines(log, 320, c.renamed_to, Numbered);
    sh(c.first);
    AppendLines(log, c.renamed_to, c.then_to, Numbered);
    sh(c.second);
    struct stat now {};
    ASSERT_EQ(::stat((log + c.on_inode).c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, was.st_ino);
    auto again = FileInput::Make(cfg, o, r.resume, false);
    ASSERT_TRUE(again) << again.error().message();
    Collect s;
    PollAll(**again, s, 6);
    std::map<std::string, int> have;
    for (const auto& line : s.Raw()) ++have[line];
    int missing = 0, twice = 0;
    for (int i = 300; i < c.then_to; ++i) {
      int n = have[fmt::format("line {}", i)];
      missing += n == 0;
      twice += n > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(s.got.size(), static_cast<size_t>(c.then_to - 300));
    EXPECT_EQ((*again)->Status().note, "");
  }
}

// A copy made where the file stood at a look (logrotate's copy while the
// application was idle), or between two looks and seen beside it at the
// second, moved up and stamped anew (zip stamps the archive when it is
// made; gzip -c and cp without -p write a new file), and then a
// copytruncate whose copy went before the input looked: the old copy,
// taken for what came after a cut, is what was read to its very end,
// wherever its end falls against the marks, and none of it comes again.
TEST(FileInput, ACopyOfWhereTheFileStoodIsReadToItsEndWhenItIsTakenForACutsRest) {
  struct Case {
    const char* name;
    int lines;  // in the file when it was copied
    int unread;  // of them, written after the look before the copy
    const char* stamp;  // makes {0}.2 (and what it adds) of {0}.1, and removes {0}.1
  };
  const Case cases[] = {
      {"plain, cp without -p", 2000, 0, "cp {0}.1 {0}.2 && rm {0}.1"},
      {"gzip with a new time", 2000, 0, "gzip -c {0}.1 > {0}.2.gz && rm {0}.1"},
      {"zip", 2000, 0, "mv {0}.1 {0}.2 && zip -q -m {0}.2.zip {0}.2"},
      {"shorter than the first mark", 12, 0, "gzip -c {0}.1 > {0}.2.gz && rm {0}.1"},
      {"zip, copied between two looks", 2037, 37, "mv {0}.1 {0}.2 && zip -q -m {0}.2.zip {0}.2"},
      {"plain, copied between two looks", 2037, 37, "cp {0}.1 {0}.2 && rm {0}.1"},
  };
  ASSERT_EQ(std::system("command -v gzip zip unzip >/dev/null"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("stoodcopy");
    std::string log = dir / "app.log";
    auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
    ASSERT_TRUE(in);
    Collect s;
    AppendLines(log, 0, c.lines - c.unread, Numbered);
    PollAll(**in, s);
    AppendLines(log, c.lines - c.unread, c.lines, Numbered);
    ASSERT_EQ(std::system(fmt::format("cp -p {0} {0}.1", log).c_str()), 0);
    // Read on well past the bytes it holds before its read point.
    AppendLines(log, c.lines, c.lines + 10000, Numbered);
    PollAll(**in, s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(std::system(fmt::format(fmt::runtime(c.stamp), log).c_str()), 0);
    ASSERT_EQ(std::system(fmt::format("cp -p {0} {0}.1 && truncate -s 0 {0} && rm {0}.1", log).c_str()), 0);
    PollAll(**in, s, 5);
    AppendLines(log, c.lines + 10000, c.lines + 10010, Numbered);
    PollAll(**in, s);
    std::map<std::string, int> have;
    for (const auto& line : s.Raw()) ++have[line];
    int missing = 0, twice = 0;
    for (int i = 0; i < c.lines + 10010; ++i) {
      int n = have[fmt::format("line {}", i)];
      missing += n == 0;
      twice += n > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(s.got.size(), static_cast<size_t>(c.lines + 10010));
    EXPECT_EQ((*in)->Status().note, "");
  }
}

// A copy beside the file of where it stood before a cut that kept its start
// (logrotate's copy, made before the cut and not the one taken for its
// rest: one older, or one made before the last lines were read) holds what
// the cut took, read here. Once the file grows on past what the cut kept and
// its folder has changed (another copy made), or an input is built anew for
// a new configuration, that copy parts from the file where the cut kept it:
// none of it comes again.
TEST(FileInput, ACopyOfWhatACutTookIsNotReadAgainWhenTheFileGrowsOn) {
  struct Case {
    const char* name;
    int after;     // lines written and read after the copies were made
    bool rebuild;  // an input built anew after the cut, else a copy made
  };
  const Case cases[] = {
      {"two copies of where it stood, another copy after the cut", 0, false},
      {"two copies of where it stood, built anew after the cut", 0, true},
      {"a copy from before the last lines, another copy after the cut", 20, false},
      {"a copy from before the last lines, built anew after the cut", 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("cuttook");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    ReadOnce r;
    auto in = FileInput::Make(cfg, Quick(), {}, true);
    ASSERT_TRUE(in);
    r.in = std::move(*in);
    AppendLines(log, 0, 2000, Numbered);
    PollAll(*r.in, r.s);
    ASSERT_EQ(std::system(fmt::format("cp -p {0} {0}.1", log).c_str()), 0);
    if (c.after == 0) ASSERT_EQ(std::system(fmt::format("mv {0}.1 {0}.2 && cp -p {0} {0}.1", log).c_str()), 0);
    AppendLines(log, 2000, 2000 + c.after, Numbered);
    PollAll(*r.in, r.s);
    // Cut to the line end past nine tenths of it, its first KiB kept.
    off_t to = 0;
    for (int i = 0; i < 1800; ++i) to += static_cast<off_t>(Numbered(i).size());
    ASSERT_EQ(::truncate(log.c_str(), to), 0);
    PollAll(*r.in, r.s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.rebuild) {
      ASSERT_NO_FATAL_FAILURE(Rebuild(cfg, &r));
      PollAll(*r.in, r.s);
    } else {
      ASSERT_EQ(std::system(fmt::format("if [ -e {0}.2 ]; then mv {0}.2 {0}.3; fi; mv {0}.1 {0}.2 && cp -p {0} {0}.1", log).c_str()), 0);
    }
    AppendLines(log, 5000, 5010, Numbered);
    PollAll(*r.in, r.s);
    std::map<std::string, int> have;
    for (const auto& line : r.s.Raw()) ++have[line];
    int missing = 0, twice = 0;
    for (int i = 0; i < 2000 + c.after; ++i) {
      int n = have[fmt::format("line {}", i)];
      missing += n == 0;
      twice += n > 1;
    }
    for (int i = 5000; i < 5010; ++i) missing += have[fmt::format("line {}", i)] == 0;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(r.s.got.size(), static_cast<size_t>(2000 + c.after + 10));
    EXPECT_EQ(r.in->Status().note, "");
  }
}

}  // namespace
}  // namespace orvanel::agentd::inputs

namespace orvanel::agentd::inputs {
namespace {

// The queue's disk has room for a few hundred events at a time, a file
// keeping the rest: a Put of more is refused as a full disk, smaller ones
// go in. A backlog, and then a copytruncate's copy read for the rest, reach
// the sink whole and once: a Put bigger than the room never fit, and the
// file waited for ever (a copy's rest, behind a file whose smaller Puts
// took the room, with no word).
TEST(FileInput, APutTooBigForTheDiskLeftGoesInSmallerOnes) {
  testutil::TempDir dir("putroom");
  std::string log = dir / "app.log";
  AppendLines(log, 0, 30000, Numbered);
  auto in = FileInput::Make(FileIn({log}), Quick(), {}, true);
  ASSERT_TRUE(in) << in.error().message();
  Room s;
  auto poll_until = [&](size_t want) {
    for (int i = 0; i < 400 && s.got.size() < want; ++i) (void)(*in)->Poll(s);
  };
  poll_until(30000);
  ASSERT_EQ(s.got.size(), 30000u);
  EXPECT_GT(s.refused, 0u);
  // Cut with its rest in a copy (copytruncate), more written after.
  AppendLines(log, 30000, 35000, Numbered);
  ASSERT_EQ(std::system(fmt::format("cp {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
  AppendLines(log, 35000, 35010, Numbered);
  poll_until(35010);
  std::set<std::string> have;
  for (const auto& l : s.Raw()) have.insert(l);
  EXPECT_EQ(have.size(), 35010u);
  EXPECT_EQ(s.got.size(), 35010u);
  EXPECT_EQ((*in)->Status().note, "");
}

}  // namespace
}  // namespace orvanel::agentd::inputs


namespace orvanel::agentd::inputs {
namespace {

// An input that ran before (not fresh) is made, and its files are looked
// at only at its first Poll: a file of a name no checkpoint knows, written
// and rotated between the two (renamed, another made at the name), holds
// lines never read, also where it does not know when it stopped (it knows
// when it was made), where the name had no file when it was made, and for
// a glob's name.
TEST(FileInput, ARotationBetweenTheMakingOfAnInputThatRanBeforeAndItsFirstLookIsRead) {
  struct Case {
    const char* name;
    bool stop_known;  // the agent stopped a second before the making
    bool there;       // a file at the name when it is made
    bool glob;        // the input follows *.log
  };
  const Case cases[] = {
      {"stop known", true, true, false},
      {"stop not known", false, true, false},
      {"stop not known, no file when made", false, false, false},
      {"stop not known, a glob's name", false, true, true},
      {"stop known, no file when made, a glob's name", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("madethenrotated");
    std::string log = dir / "app.log";
    int n = c.there ? 50 : 0;
    AppendLines(log, 0, n, Numbered);
    FileOptions o = Quick();
    if (c.stop_known) o.stopped_ns = absl::ToUnixNanos(absl::Now() - absl::Seconds(1));
    auto in = FileInput::Make(FileIn({c.glob ? dir / "*.log" : log}), o, {}, false);
    ASSERT_TRUE(in) << in.error().message();
    AppendLines(log, n, 100, Numbered);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    AppendLines(log, 100, 110, Numbered);
    Collect s;
    PollAll(**in, s, 4);
    std::vector<std::string> want, got = s.Raw();
    for (int i = 0; i < 110; ++i) want.push_back(fmt::format("line {}", i));
    EXPECT_EQ(got, want) << "every line once, the rotation's first";
    EXPECT_EQ((*in)->Status().note, "");
  }
}

// The agent's stop is its reader's last look, and a look between two reads
// is one too: a rotation written at once after it (within a tick of the
// clock files are stamped with, no wait) was made since, and is read, at a
// start and while it runs, every line once.
TEST(FileInput, ARotationWrittenJustAfterALookIsReadAsMadeSinceIt) {
  auto mv = [](const std::string& from, const std::string& to) { ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0); };
  struct Case {
    const char* name;
    int read;    // lines read before the look
    bool start;  // stopped at the look, and started again
    std::function<void(const std::string& log)> after;  // at once after the look
    int want;
  };
  const Case cases[] = {
      {"start: a name no checkpoint knows, written and rotated", 0, true,
       [&](const std::string& log) {
         AppendLines(log, 0, 100, Numbered);
         mv(log, log + ".1");
         AppendLines(log, 100, 110, Numbered);
       },
       110},
      {"start: rotated twice", 50, true,
       [&](const std::string& log) {
         AppendLines(log, 50, 60, Numbered);
         mv(log, log + ".1");
         AppendLines(log, 60, 100, Numbered);
         mv(log + ".1", log + ".2");
         mv(log, log + ".1");
         AppendLines(log, 100, 110, Numbered);
       },
       110},
      {"start: cut, written, copied and cut, then removed", 50, true,
       [&](const std::string& log) {
         ASSERT_EQ(::truncate(log.c_str(), 0), 0);
         AppendLines(log, 50, 100, Numbered);
         ASSERT_EQ(std::system(fmt::format("cp -p {0} {0}.1 && truncate -s 0 {0} && rm {0}", log).c_str()), 0);
       },
       100},
      {"running: rotated twice between two looks", 50, false,
       [&](const std::string& log) {
         mv(log, log + ".1");
         AppendLines(log, 50, 60, Numbered);
         mv(log + ".1", log + ".2");
         mv(log, log + ".1");
         AppendLines(log, 60, 61, Numbered);
       },
       61},
      {"running: empty at the last look, written, copied and cut", 0, false,
       [&](const std::string& log) {
         AppendLines(log, 0, 20, Numbered);
         ASSERT_EQ(std::system(fmt::format("cp -p {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
       },
       20},
      {"running: two copytruncates between two reads", 50, false,
       [&](const std::string& log) {
         AppendLines(log, 50, 60, Numbered);
         ASSERT_EQ(std::system(fmt::format("cp -p {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
         AppendLines(log, 60, 80, Numbered);
         ASSERT_EQ(std::system(fmt::format("mv {0}.1 {0}.2 && cp -p {0} {0}.1 && truncate -s 0 {0}", log).c_str()), 0);
         AppendLines(log, 80, 81, Numbered);
       },
       81},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("justafterlook");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    if (c.read > 0 || !c.start) AppendLines(log, 0, c.read, Numbered);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, static_cast<size_t>(c.read), &r, /*fresh=*/false));
    // The look just after the file clock ticks: what follows at once is
    // stamped with that tick, before the look's reading of the fine clock.
    struct timespec was, now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &was);
    do {
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec == was.tv_sec && now.tv_nsec == was.tv_nsec);
    ASSERT_TRUE(r.in->Poll(r.s));
    int64_t looked = r.in->LookedNs();
    if (c.start) r.in.reset();
    ASSERT_NO_FATAL_FAILURE(c.after(log));
    Collect s;
    if (c.start) {
      FileOptions o = Quick();
      o.stopped_ns = looked;
      auto again = FileInput::Make(cfg, o, r.resume, false);
      ASSERT_TRUE(again) << again.error().message();
      r.in = std::move(*again);
    }
    PollAll(*r.in, s, 10);
    std::multiset<std::string> have;
    for (auto& l : r.s.Raw()) have.insert(l);
    for (auto& l : s.Raw()) have.insert(l);
    for (int i = 0; i < c.want; ++i) EXPECT_EQ(have.count(fmt::format("line {}", i)), 1u) << i;
    EXPECT_EQ(have.size(), static_cast<size_t>(c.want));
    EXPECT_EQ(r.in->Status().note, "");
  }
}


// Lines written while the agent was stopped, then cut away with no copy
// left (copytruncate, the copy removed): the start says their loss, and
// where it was killed before the engine heard it (its standing at the cut
// never written down), the next start, finding the same checkpoint and the
// same file, says it again rather than never. (Nothing written before the
// cut leaves the very same checkpoint and file: no start can tell the two
// apart, so both are said.)
TEST(FileInput, ALossAStartSaysOfACutWhileStoppedIsSaidAgainWhenItWasNotHeard) {
  for (int written : {10, 0}) {
    SCOPED_TRACE(fmt::format("{} lines written while stopped", written));
    testutil::TempDir dir("cutunheard");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    ReadOnce r;
    FileOptions o;
    ASSERT_NO_FATAL_FAILURE(ReadThenStop(cfg, log, 20, &r, &o));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AppendLines(log, 20, 20 + written, Numbered);
    ASSERT_EQ(std::system(fmt::format("cp {0} {0}.1 && truncate -s 0 {0} && rm {0}.1", log).c_str()), 0);
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "the start after the cut" : "the next start, killed before the first was heard");
      ASSERT_NO_FATAL_FAILURE(Restart(cfg, &r, o.stopped_ns));
      Collect s;
      PollAll(*r.in, s, 4);
      EXPECT_TRUE(s.got.empty());
      auto st = r.in->Status();
      EXPECT_EQ(st.dropped, 1);
      EXPECT_NE(st.note.find(log + ": the lines after byte "), std::string::npos) << st.note;
      EXPECT_NE(st.note.find("may be lost: no copy beside them"), std::string::npos) << st.note;
    }
  }
}

// A file read and then cut to 0 stands at its start with nothing read of
// it (the place a start takes after a truncation while it was down, or a
// running input's, taken over by one built anew): written and then copied
// and cut while the agent was away, it looks as it did, and only the
// rotation made since the stop holds what was written. Read, every line
// once (a copy of what the file still holds is not read twice), with no
// loss said.
TEST(FileInput, ARotationOfAFileThatStoodAtItsStartWithNothingReadIsReadAfterTheStop) {
  constexpr const char* kCopytruncate = "cp -p {0} {0}.1 && truncate -s 0 {0}";
  struct Case {
    const char* name;
    // An input built anew after the cut seen running; else a start after a
    // cut while stopped.
    bool rebuilt;
    const char* rotate;  // after lines 20-49 are written ({0}: the log)
    int after;           // lines written after it
  };
  const Case cases[] = {
      {"a start; copied and cut", false, kCopytruncate, 0},
      {"a start; copied and cut, written again", false, kCopytruncate, 5},
      {"a start; copied", false, "cp -p {0} {0}.1", 0},
      {"a start; copied and cut, then renamed", false,
       "cp -p {0} {0}.1 && truncate -s 0 {0} && mv {0}.1 {0}.2 && mv {0} {0}.1", 5},
      {"built anew; copied and cut", true, kCopytruncate, 0},
  };
  auto away = [](const Case& c, const std::string& log) {
    AppendLines(log, 20, 50, Numbered);
    std::string cmd = fmt::format(fmt::runtime(c.rotate), log);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    AppendLines(log, 50, 50 + c.after, Numbered);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("emptystand");
    std::string log = dir / "app.log";
    auto cfg = FileIn({log});
    AppendLines(log, 0, 20, Numbered);
    ReadOnce r;
    ASSERT_NO_FATAL_FAILURE(ReadToEnd(cfg, 20, &r));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    if (!c.rebuilt) {
      // Cut while stopped: the start says where it reads on from, and the
      // agent keeps that once the engine heard it.
      ASSERT_NO_FATAL_FAILURE(Restart(cfg, &r, absl::ToUnixNanos(absl::Now()) - 1));
    }
    ASSERT_NO_FATAL_FAILURE(PollAll(*r.in, r.s));
    ASSERT_EQ(r.s.got.size(), 20u);
    for (const auto& said : r.in->Said()) {
      auto it = r.resume.find(said.key);
      if (said.now && it != r.resume.end() && it->second == said.cp) it->second = *said.now;
    }
    int64_t looked = r.in->LookedNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Collect s;
    if (c.rebuilt) {
      ASSERT_NO_FATAL_FAILURE(away(c, log));
      ASSERT_NO_FATAL_FAILURE(Rebuild(cfg, &r));
    } else {
      // Away while stopped: nothing polls before the start.
      ASSERT_NO_FATAL_FAILURE(away(c, log));
      ASSERT_NO_FATAL_FAILURE(Restart(cfg, &r, looked));
    }
    PollAll(*r.in, s, 10);
    std::vector<std::string> want, got = s.Raw();
    for (int i = 20; i < 50 + c.after; ++i) want.push_back(fmt::format("line {}", i));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.in->Status().note, "");
  }
}

}  // namespace
}  // namespace orvanel::agentd::inputs
