/*
 * Takes one sample of the host's disks and memory. HostProber::Sample asks ClickHouse for its
 * disks, part sizes and memory, folds the local disks and the configured paths into one FS per
 * filesystem through Collector, then reads memory from /proc and the cgroup tree. Paths meet on a
 * device key, so two uses of one filesystem share an entry. Failures seldom stop a sample: an
 * unread file counts as zero or empty, and errors travel in the Error fields. Root is put before
 * the mountinfo, meminfo and cgroup paths, while disk paths are measured as given.
 */
#include "internal/guard/probe.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/ch/dictionary.h"
#include "internal/fsutil/diskuse.h"
#include "internal/hostmem/hostmem.h"

namespace orvanel::guard {
namespace {

// Files under /proc and /sys are small; anything past this is not one of them.
constexpr size_t kMaxFile = 8 << 20;

// Reads until end of file rather than trusting a size, since /proc files commonly report 0. A
// failed open or read gives nullopt, which differs from an empty file. The cap is tested before
// each read, so a longer file is cut without notice, and the result may pass the cap by less than
// one buffer.
std::optional<std::string> ReadSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < kMaxFile) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Go's path.Clean for slash paths: "" is ".", no trailing slash, no "." or
// "..".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  // Purely lexical, with no look at symlinks: "/a/b/../c/" becomes "/a/c/", and the loop below
  // takes off the last slash but leaves "/" alone.
  std::string out = std::filesystem::path(p).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Climbs one level and comes to rest at "/" or ".", which are their own parents. The loops that
// walk upwards rely on this to end: "/a/b", "/a", "/", "/".
std::string Parent(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// The fields are views into the line, so they must not outlive the text it came from.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::IsASCIISpace(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !base::IsASCIISpace(line[i])) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// The callback returns false to stop early. A final newline adds no empty line: "a\nb\n" gives "a"
// and "b".
template <typename F>
void EachLine(std::string_view text, F&& f) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!f(line)) return;
  }
}

// Text that does not parse gives 0, so callers cannot tell it from a real zero.
int64_t ParseDecimal(std::string_view text) {
  auto v = base::ParseInt(base::TrimSpace(text), 10, 64);
  return v ? *v : 0;
}

// A disk as ClickHouse reports it, with the events table's figures on it.
struct Disk {
  std::string name;
  std::string path;
  int64_t free = 0;
  int64_t total = 0;
  // Bytes of the events table's active parts on this disk.
  int64_t events = 0;
  // Bytes of the biggest single partition of the events table on this disk.
  int64_t largest = 0;
  // Bytes of inactive parts, of whatever table, that still take up room.
  int64_t pending = 0;
  bool local = false;
};

struct ClickHouseFigures {
  std::vector<Disk> disks;
  int64_t used = 0;
  int64_t limit = 0;
  // May be set next to usable figures: a failed parts or memory query leaves the disk list in
  // place.
  std::optional<base::Error> err;
};

// All statements share one four-second deadline. Without the disk list there is nothing to attach
// figures to, so that failure returns at once; later ones are held back while the rest is still
// asked.
ClickHouseFigures AskClickHouse(const base::Context& parent, const ch::Client& c, std::string_view db) {
  ClickHouseFigures out;
  const base::Context ctx = parent.WithTimeout(std::chrono::seconds(4));
  auto query = [&](const std::string& sql) { return c.QueryWith(ctx, sql, "", 0, {}); };
  auto disks = query("SELECT name, path, free_space, total_space, type FROM system.disks");
  if (!disks) {
    out.err = std::move(disks).error();
    return out;
  }
  for (const ch::Row& row : disks->rows) {
    std::string type = str(row, 4);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // A missing or NULL type reads as "" and counts as local.
    out.disks.push_back({.name = str(row, 0), .path = str(row, 1), .free = num(row, 2), .total = num(row, 3),
                         .local = type == "local" || type.empty()});
  }
  auto find = [&](const std::string& name) -> Disk* {
    for (Disk& d : out.disks) {
      if (d.name == name) return &d;
    }
    return nullptr;
  };
  auto parts = query(fmt::format(
      "SELECT disk_name, partition_id, sum(bytes_on_disk) FROM system.parts WHERE active AND database = {} AND "
      "table = 'events' GROUP BY disk_name, partition_id",
      quote(db)));
  std::optional<base::Error> parts_err;
  if (parts) {
    for (const ch::Row& row : parts->rows) {
      if (Disk* d = find(str(row, 0))) {
        const int64_t bytes = num(row, 2);
        d->events += bytes;
        // Rows come per disk and partition, so partitions of 3 and 5 GiB make events 8 GiB and
        // largest 5 GiB.
        d->largest = std::max(d->largest, bytes);
      }
    }
  } else {
    parts_err = std::move(parts).error();
  }
  // Pending deletions only refine the figures: their failure is no error.
  if (auto inactive = query("SELECT disk_name, sum(bytes_on_disk) FROM system.parts WHERE NOT active GROUP BY disk_name")) {
    for (const ch::Row& row : inactive->rows) {
      if (Disk* d = find(str(row, 0))) d->pending += num(row, 1);
    }
  }
  // Two scalar subqueries bring both figures back in one row. A limit of 0 makes ClickHousePct
  // answer 0 instead of dividing by it.
  auto memory = query(
      "SELECT (SELECT toInt64(value) FROM system.metrics WHERE metric = 'MemoryTracking'), (SELECT "
      "toInt64OrZero(value) FROM system.server_settings WHERE name = 'max_server_memory_usage')");
  std::optional<base::Error> memory_err;
  if (memory && memory->rows.size() == 1) {
    out.used = num(memory->rows[0], 0);
    out.limit = num(memory->rows[0], 1);
  } else if (!memory) {
    memory_err = std::move(memory).error();
  }
  // One error is reported, and the parts query's goes before the memory query's.
  out.err = parts_err ? std::move(parts_err) : std::move(memory_err);
  return out;
}

// The filesystems of one sample, in the order their keys were first met.
class Collector {
 public:
  explicit Collector(std::map<std::string, std::string> mounts) : mounts_(std::move(mounts)) {}

  struct Fallback {
    int64_t free = 0;
    int64_t total = 0;
  };

  // The returned reference points into fs_ and holds only until the next Add, which may grow the
  // vector and move its elements.
  FS& Add(const std::string& path, const std::string& what, std::optional<Fallback> fallback) {
    const Use use{path, what};
    // A directory not created yet is measured at its closest existing ancestor, the filesystem it
    // would land on.
    auto st = statFS(nearestExisting(path));
    FSStat figures;
    if (!st && !fallback) {
      // With neither a measurement nor a fallback, the path gets an entry of its own that carries
      // the error.
      FS& f = Get("path:" + path, [&](FS& n) {
        n.Mount = path;
        n.Uses = {use};
        n.Error = st.error().message();
      });
      return f;
    }
    if (!st) {
      // ClickHouse's own figures stand in when the path cannot be measured here. No device is
      // known then, so the key is the path.
      const fsutil::DiskUse d = fsutil::DiskUseOf(fallback->total, fallback->free);
      figures = {.key = "path:" + path, .total = d.Total, .used = d.Used, .avail = d.Avail};
    } else {
      figures = std::move(*st);
    }
    FS& f = Get(figures.key, [&](FS& n) {
      n.Total = figures.total;
      n.Used = figures.used;
      n.Avail = figures.avail;
      // Key "dev:8:1" looks up "8:1", the form in which mountinfo names a device.
      if (n.Key.starts_with("dev:")) {
        if (auto m = mounts_.find(n.Key.substr(4)); m != mounts_.end()) n.Mount = m->second;
      }
    });
    if (std::find(f.Uses.begin(), f.Uses.end(), use) == f.Uses.end()) f.Uses.push_back(use);
    return f;
  }

  // Moves the list out, so it is the last call on a collector. Entries without a known mount point
  // show the shortest path using them.
  std::vector<FS> Take() {
    for (FS& f : fs_) {
      if (f.Mount.empty()) f.Mount = shortestPath(f.Uses);
    }
    return std::move(fs_);
  }

 private:
  template <typename Init>
  FS& Get(const std::string& key, Init&& init) {
    for (FS& f : fs_) {
      if (f.Key == key) return f;
    }
    FS& f = fs_.emplace_back();
    // The key is set before init runs, because the initialiser in Add reads it to find the mount
    // point.
    f.Key = key;
    init(f);
    return f;
  }

  std::map<std::string, std::string> mounts_;
  std::vector<FS> fs_;  // a handful: a list beats a map
};

std::string DiskLabel(const Disk& d) {
  if (d.name == "backups") return "ClickHouse's backups";
  // Holding a single byte of events is enough to be labelled as data, whatever the disk's name,
  // save "backups", which is tested first.
  if (d.name == "default" || d.events >= 1) return "ClickHouse's data";
  return "ClickHouse disk " + d.name;
}

}  // namespace

double FS::Pct() const { return fsutil::DiskUse::UsedPct(Used, Avail); }

double Memory::HostPct() const {
  // An unknown total gives 0. With 16 GiB in total and 4 available the result is 75.
  return Total <= 0 ? 0 : static_cast<double>(Total - Available) * 100 / static_cast<double>(Total);
}

double Memory::ClickHousePct() const {
  return ClickHouseLimit <= 0 ? 0 : static_cast<double>(ClickHouseUsed) * 100 / static_cast<double>(ClickHouseLimit);
}

// The worse of the two pressures counts; a side without figures gives 0 and so does not hide the
// other.
double Memory::Pct() const { return std::max(HostPct(), ClickHousePct()); }

guard::Sample HostProber::Sample(const base::Context& ctx, base::Time now) const {
  guard::Sample s;
  s.At = now;
  ClickHouseFigures chf;
  if (Client) chf = AskClickHouse(ctx, *Client, DB);
  Collector fs(readMounts(Root + "/proc/self/mountinfo"));
  for (const Disk& d : chf.disks) {
    // Disks of other types, such as object storage, take no room on a filesystem of this host.
    if (!d.local) continue;
    FS& f = fs.Add(d.path, DiskLabel(d), Collector::Fallback{d.free, d.total});
    f.Disks.push_back(d.name);
    f.EventsBytes += d.events;
    f.Pending += d.pending;
    // Disks sharing a filesystem add up their events and pending bytes, but the largest day is the
    // maximum over the disks, not a sum.
    f.LargestDay = std::max(f.LargestDay, d.largest);
  }
  for (const Use& u : Uses) fs.Add(u.Path, u.What, std::nullopt);
  s.FS = fs.Take();
  s.Memory = readMemory(Root);
  // Must follow readMemory, whose result replaces the whole struct.
  s.Memory.ClickHouseUsed = chf.used;
  s.Memory.ClickHouseLimit = chf.limit;
  // An error from reading the host's memory takes precedence and is not overwritten.
  if (chf.err && s.Memory.Error.empty()) {
    s.Memory.Error = "ClickHouse's own figures were not read: " + chf.err->message();
  }
  return s;
}

base::Result<FSStat> statFS(const std::string& path) {
  auto d = fsutil::MeasureDisk(path);
  if (!d) return base::Fail(std::move(d).error());
  FSStat out;
  out.total = d->Total;
  out.used = d->Used;
  out.avail = d->Avail;
  struct stat st{};
  // The device number lets different paths on one filesystem share a key. If stat fails after the
  // measurement, the path itself becomes the key.
  if (::stat(path.c_str(), &st) == 0) {
    out.key = fmt::format("dev:{}:{}", major(st.st_dev), minor(st.st_dev));
  } else {
    out.key = "path:" + path;
  }
  return out;
}

std::string nearestExisting(std::string_view path) {
  std::string p = Clean(path);
  struct stat st{};
  // Climbs on whatever stat failure, not just a missing name. The test on up ends the loop at "/"
  // or ".", even if that cannot be read either.
  while (::stat(p.c_str(), &st) != 0) {
    std::string up = Parent(p);
    if (up == p) break;
    p = std::move(up);
  }
  return p;
}

std::string shortestPath(const std::vector<Use>& uses) {
  const Use* best = nullptr;
  for (const Use& u : uses) {
    // Equal lengths are settled by byte order, so the choice does not depend on the order of the
    // uses.
    if (!best || u.Path.size() < best->Path.size() || (u.Path.size() == best->Path.size() && u.Path < best->Path)) {
      best = &u;
    }
  }
  return best ? best->Path : "";
}

std::map<std::string, std::string> readMounts(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = ReadSmall(path);
  if (!text) return out;
  EachLine(*text, [&](std::string_view line) {
    auto fields = Fields(line);
    // In mountinfo the third field is major:minor and the fifth the mount point, with blanks
    // escaped. emplace keeps the first mount seen for a device, so later bind mounts do not
    // replace it.
    if (fields.size() > 4) out.emplace(std::string(fields[2]), base::UnescapeMountField(fields[4]));
    return true;
  });
  return out;
}


std::map<std::string, int64_t> meminfo(const std::string& path) {
  auto text = ReadSmall(path);
  if (!text) return {};
  return hostmem::parseMeminfo(*text);
}

std::string ownCgroup(const std::string& path) {
  auto text = ReadSmall(path);
  if (!text) return "";
  std::string out;
  EachLine(*text, [&](std::string_view line) {
    // "0::" marks the cgroup v2 entry. Without one the result is empty, and readMemory then looks
    // at no group.
    if (!line.starts_with("0::")) return true;
    out = Clean("/" + std::string(base::TrimSpace(line.substr(3))));
    return false;
  });
  return out;
}

int64_t readLimit(const std::string& path) {
  auto text = ReadSmall(path);
  // "max" means no limit. It shares 0 with an unreadable file, and readMemory skips both.
  if (!text || base::TrimSpace(*text) == "max") return 0;
  return ParseDecimal(*text);
}

int64_t readInt(const std::string& path) {
  auto text = ReadSmall(path);
  return text ? ParseDecimal(*text) : 0;
}

int64_t statField(const std::string& path, std::string_view name) {
  auto text = ReadSmall(path);
  if (!text) return 0;
  int64_t out = 0;
  EachLine(*text, [&](std::string_view line) {
    size_t blank = line.find(' ');
    // The whole name must match up to the blank, so "file" does not pick up "inactive_file".
    if (blank == std::string_view::npos || line.substr(0, blank) != name) return true;
    out = ParseDecimal(line.substr(blank + 1));
    return false;
  });
  return out;
}

Memory readMemory(std::string_view root) {
  const std::string r(root);
  Memory m;
  m.Source = "host";
  m.Engine = engineRSS();
  auto info = meminfo(r + "/proc/meminfo");
  if (auto it = info.find("MemTotal"); it != info.end()) m.Total = it->second;
  if (auto it = info.find("MemAvailable"); it != info.end()) m.Available = it->second;
  // Provisional: a cgroup limit found below supplies the figures and clears it.
  if (m.Total == 0) m.Error = "/proc/meminfo is not readable here";
  // The tightest enclosing limit; the process's own service or scope group
  // is passed over, since its limit is the one the guard must stay under
  // from outside.
  for (std::string g = ownCgroup(r + "/proc/self/cgroup"); !g.empty() && g != "/" && g != "."; g = Parent(g)) {
    const std::string last = g.substr(g.rfind('/') + 1);
    // continue still runs the loop's step, so the walk goes on with the parent group.
    if (last.ends_with(".service") || last.ends_with(".scope")) continue;
    const std::string dir = r + "/sys/fs/cgroup" + g;
    const int64_t limit = readLimit(dir + "/memory.max");
    if (limit <= 0) continue;
    // Inactive file cache can be reclaimed, so it does not count as in use: a limit of 8 GiB with
    // 6 current and 2 inactive leaves 4 available. The clamps to 0 cover files read at slightly
    // different moments.
    const int64_t in_use = std::max<int64_t>(0, readInt(dir + "/memory.current") - statField(dir + "/memory.stat", "inactive_file"));
    const int64_t available = std::max<int64_t>(0, limit - in_use);
    // Tightest means least available, not lowest limit. Total and Available are replaced together,
    // so HostPct divides figures of the same group.
    if (m.Total == 0 || available < m.Available) {
      m.Total = limit;
      m.Available = available;
      m.Source = "cgroup " + g;
      m.Error.clear();
    }
  }
  return m;
}

int64_t engineRSS() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
  // glibc's own count of what it took from the system: the heap (sbrk) plus
  // mmapped chunks, summed over every arena; freed but untrimmed heap counts.
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<int64_t>(mi.arena + mi.hblkhd);
#else
  // Without mallinfo2, the resident pages of the whole process.
  auto text = ReadSmall("/proc/self/statm");
  if (!text) return 0;
  auto fields = Fields(*text);
  if (fields.size() < 2) return 0;
  // The second field of statm counts resident pages, hence the page size: 2560 pages of 4096 bytes
  // are 10 MiB.
  return ParseDecimal(fields[1]) * ::sysconf(_SC_PAGESIZE);
#endif
}

// A column past the end of the row and a NULL both read as "".
std::string str(const ch::Row& row, size_t i) {
  if (i >= row.size() || row[i].is_null()) return "";
  return row[i].String();
}

// Brings integers, floats and numeric text to int64_t; a missing column, NULL or other text gives
// 0.
int64_t num(const ch::Row& row, size_t i) {
  if (i >= row.size()) return 0;
  const ch::Value& v = row[i];
  switch (v.kind()) {
    case ch::Value::Kind::kInt:
      return v.integer();
    case ch::Value::Kind::kFloat: {
      const double d = std::trunc(v.number());
      if (std::isnan(d)) return 0;
      // As a double this constant rounds up to 2^63, one past the largest int64_t, so equality
      // must be caught too: casting a value out of range is undefined.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case ch::Value::Kind::kText: {
      auto n = base::ParseInt(v.text(), 10, 64);
      if (n) return *n;
      // Text that is a number but too large for 64 bits yields the value carried by the range
      // error, rather than 0.
      if (Is(n.error(), base::kErrRange)) {
        if (const auto* r = n.error().As<base::RangeValue>()) return r->i;
      }
      return 0;
    }
    default:
      return 0;
  }
}

// The literal brings its own quotes, which is why the parts query puts none around its
// placeholder.
std::string quote(std::string_view text) { return ch::Literal(text); }

}  // namespace orvanel::guard
