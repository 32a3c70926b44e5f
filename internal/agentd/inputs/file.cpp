#include "internal/agentd/inputs/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>
#include <fstream>
#include <sstream>

#include <sys/mman.h>

#include <absl/time/clock.h>
#include <re2/re2.h>
#include <archive.h>
#include <archive_entry.h>

#include "internal/agent/config.h"
#include "internal/agentd/queue/crc.h"
#include "internal/base/fd.h"
#include "internal/base/unicode.h"
#include "internal/json/json.h"

namespace orvanel::agentd::inputs {
namespace {

constexpr uint32_t kHeadBytes = 1024;
// A checkpoint's tail digests the whole last line read before its offset
// (up to kTailLine of it) and kTailBytes before that line: a file cut and
// written again no longer holds them there. Lines of one length that end
// alike (a repeated error with a fixed-width time) share far more than
// their last bytes, never the whole line.
constexpr size_t kTailBytes = 64;
constexpr size_t kTailLine = 4096;
// What is kept of a file before its read point to digest a tail from.
constexpr size_t kTailSpan = kTailLine + kTailBytes;
// What a file keeps of the bytes before its read point (its tail's span
// and more): a cut, or a copy made before the last read, that stops within
// them is told from what was read to the line.
constexpr size_t kHeldBytes = 64 << 10;
constexpr size_t kReadChunk = 4 << 20;
// How far a file's time may lag a look's, in ns (ten coarse ticks at the
// lowest rate kernels run them): looks are on the file clock now, but a
// stop an earlier release wrote is on the fine one, and a file system of
// another host stamps by its own clock.
constexpr int64_t kCoarseLag = 100000000;
// The most an input holds in memory for one file before the sink takes it.
constexpr size_t kMaxBuffered = 8 << 20;
// The most one Put carries: four chunks of the queue, each a batch the
// sender posts as it lies; one durable write for the four (a whole read of
// short lines would be tens of MiB in one write: on a nearly full disk it
// never fits, though smaller ones would).
constexpr size_t kPutChunks = 4;
constexpr size_t kPutRecords = kPutChunks * queue::kChunkEvents;
constexpr size_t kPutBytes = kPutChunks * queue::kChunkBytes;

uint64_t Fnv(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The first bytes of an open file, up to a KiB.
std::string ReadHead(int fd, uint64_t size) {
  std::string head(std::min<uint64_t>(kHeadBytes, size), '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// Whether a checkpoint fits the file that begins with head and is size long.
bool Fits(const queue::Checkpoint& cp, std::string_view head, uint64_t size) {
  return cp.head_len <= head.size() && Fnv(head.substr(0, cp.head_len)) == cp.head && cp.offset <= size;
}

// The bytes of an open file before offset a tail is digested from (the
// last kTailSpan of them).
std::string ReadTail(int fd, uint64_t offset, size_t span = kTailSpan) {
  std::string tail(std::min<uint64_t>(span, offset), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(offset - tail.size()));
  tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return tail;
}

// Of before (the bytes before a read point, min(kTailSpan, point) of them),
// what its tail covers: the last line (after the last line end before its
// final byte), up to kTailLine of it, and kTailBytes before that line.
std::string_view TailRegion(std::string_view before) {
  size_t n = before.size();
  if (n < 2) return before;
  size_t lowest = n - 1 > kTailLine ? n - 1 - kTailLine : 0;
  size_t nl = before.rfind('\n', n - 2);
  size_t from;
  if (nl != std::string_view::npos && nl >= lowest) {
    from = nl + 1 > kTailBytes ? nl + 1 - kTailBytes : 0;
  } else if (n > kTailLine) {
    from = n - kTailLine;  // a line longer than the bound: its last bytes
  } else {
    from = 0;  // the file's first line
  }
  return before.substr(from);
}

// A checkpoint's tail digest of before (see TailRegion): never 0, which
// says none is known, and even; a build before the whole line was digested
// wrote odd ones, of the last kTailBytes.
uint32_t TailDigest(std::string_view before) {
  std::string_view r = TailRegion(before);
  return (queue::Crc32(0, r.data(), r.size()) & ~uint32_t{1}) | 2;
}

// Whether fd holds before offset what a tail digest says was there (a
// tail not known, or nothing before offset, says nothing against it).
bool TailFits(int fd, uint64_t offset, uint32_t tail) {
  if (tail == 0 || offset == 0) return true;
  if (tail & 1) {
    std::string old = ReadTail(fd, offset, kTailBytes);
    return old.size() == std::min<uint64_t>(kTailBytes, offset) &&
           (queue::Crc32(0, old.data(), old.size()) | 1) == tail;
  }
  std::string now = ReadTail(fd, offset);
  return now.size() == std::min<uint64_t>(kTailSpan, offset) && TailDigest(now) == tail;
}

// Fits, and the bytes before its offset are still those read: a file cut
// and written again past the offset keeps its first bytes and its size.
bool Holds(int fd, const queue::Checkpoint& cp, std::string_view head, uint64_t size) {
  return Fits(cp, head, size) && TailFits(fd, cp.offset, cp.tail);
}

}  // namespace

bool StillHolds(const std::string& path, const queue::Checkpoint& cp) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return false;
  struct stat st;
  const bool same = ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == cp.dev &&
                    static_cast<uint64_t>(st.st_ino) == cp.ino;
  const uint64_t size = same ? static_cast<uint64_t>(st.st_size) : 0;
  return same && Holds(fd.fd, cp, ReadHead(fd.fd, size), size);
}

namespace {

// Whether a checkpoint at offset stands inside a line (one over
// max_line_bytes whose start went out cut): its rest is no line to send.
// A run of NUL bytes (the hole a writer without O_APPEND leaves) is no
// line: a checkpoint in one or at its end stands at a line start.
bool InsideALine(int fd, uint64_t offset, size_t unit) {
  if (offset < unit) return false;
  char c[2] = {0, 0};
  if (::pread(fd, c, unit, static_cast<off_t>(offset - unit)) != static_cast<ssize_t>(unit)) return false;
  if (c[0] == 0 && (unit == 1 || c[1] == 0)) return false;
  return unit == 1 ? c[0] != '\n' : !((c[0] == '\n' && c[1] == 0) || (c[0] == 0 && c[1] == '\n'));
}

// Whether a read from offset may begin in such a hole, whose NUL bytes are
// then skipped and said: at the file's start, or after a NUL byte (read on
// from where a hole was skipped to, or from a copy whose hole runs past it).
bool InAHole(int fd, uint64_t offset) {
  char c = 1;
  return offset == 0 || (::pread(fd, &c, 1, static_cast<off_t>(offset - 1)) == 1 && c == 0);
}

// A compressed copy (logrotate's compress, with gzip or its compresscmd) is
// read unpacked, up to this much.
constexpr uint64_t kMaxInflated = 256 << 20;

// The names of compressed copies, read through libarchive (its filters, or
// a zip of the one file, told by their first bytes).
constexpr const char* kReadCompressions[] = {".gz", ".bz2", ".xz", ".lzma", ".zst", ".Z", ".lz4", ".zip"};

bool Compressed(std::string_view name) {
  return std::any_of(std::begin(kReadCompressions), std::end(kReadCompressions),
                     [&](const char* ext) { return name.ends_with(ext); });
}

// The name of the file a compressed one was made of ("app.log.1.bz2" of
// "app.log.1").
std::string Uncompressed(std::string_view name) {
  for (const char* ext : kReadCompressions) {
    if (name.ends_with(ext)) return std::string(name.substr(0, name.size() - std::strlen(ext)));
  }
  return std::string(name);
}

// libarchive reads fd from its start by pread, not moving its offset.
struct PreadSource {
  int fd;
  off_t at = 0;
  std::string buf = std::string(1 << 16, '\0');
  static la_ssize_t Read(struct archive*, void* self, const void** out) {
    auto* src = static_cast<PreadSource*>(self);
    ssize_t n = ::pread(src->fd, src->buf.data(), src->buf.size(), src->at);
    if (n < 0) return -1;
    src->at += n;
    *out = src->buf.data();
    return n;
  }
};

// Unpacks the compressed file fd (gzip members, bzip2, xz, zstd or lz4
// streams one after another, or a zip of one file) into out, up to limit
// bytes. Whether it is whole to its end (a copy the compressor still writes
// is not); *why says what is wrong with it.
bool Inflate(int fd, uint64_t limit, std::string* out, std::string* why) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return false;
  for (auto add : {archive_read_support_filter_gzip, archive_read_support_filter_bzip2, archive_read_support_filter_xz,
                   archive_read_support_filter_lzma, archive_read_support_filter_zstd,
                   archive_read_support_filter_compress, archive_read_support_filter_lz4}) {
    add(a.get());
  }
  archive_read_support_format_zip(a.get());
  archive_read_support_format_raw(a.get());
  PreadSource src{fd};
  struct archive_entry* entry = nullptr;
  auto said = [&](const char* dflt) {
    if (why) *why = archive_error_string(a.get()) ? archive_error_string(a.get()) : dflt;
    return false;
  };
  if (archive_read_open(a.get(), &src, nullptr, PreadSource::Read, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
    return said("not compressed");
  }
  // A plain file reads through the raw format too: it is no compressed copy.
  bool zip = archive_format(a.get()) == ARCHIVE_FORMAT_ZIP;
  if (archive_filter_count(a.get()) < 2 && !zip) {
    return said("not compressed");
  }
  char buf[1 << 16];
  while (out->size() < limit) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) return said("cut short");
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    // A zip of more than the one file is no copy of it (nor one whose end
    // is still to be written).
    if (!zip) return true;
    int next = archive_read_next_header(a.get(), &entry);
    if (next == ARCHIVE_EOF) return true;
    return said(next == ARCHIVE_OK ? "a zip of more than one file" : "cut short");
  }
  if (why) *why = fmt::format("over {} bytes inflated", limit);
  return false;
}

// A file in memory with what the compressed file at path holds, or -1 (why
// says why); *st is the compressed file's own, and *raw (when asked for)
// the compressed file itself, the one unpacked.
int InflatedCopy(const std::string& path, struct stat* st, std::string* why, base::UniqueFd* raw = nullptr) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  std::string text;
  if (::fstat(fd.fd, st) != 0 || !Inflate(fd.fd, kMaxInflated, &text, why)) return -1;
  if (raw) *raw = std::move(fd);
  int mem = ::memfd_create("copy", MFD_CLOEXEC);
  if (mem < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(mem, text.data() + done, text.size() - done);
    if (n <= 0) {
      *why = std::strerror(errno);
      ::close(mem);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return mem;
}

// Whether path is compressed past reading: one that does not unpack whole
// (cut short, or still being written).
bool PastReading(const std::string& path) {
  if (!Compressed(path)) return false;
  struct stat st;
  std::string why;
  int fd = InflatedCopy(path, &st, &why);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
// A file's mtime, in nanoseconds since 1970.
int64_t Nanos(const struct stat& st) { return Nanos(st.st_mtim); }
// The latest a compressed copy's lines may be from: bzip2 and lz4 give it
// the time of the file it was made of to the second only, which may be up
// to a second before that file's.
int64_t CopyNanos(std::string_view name, const struct stat& st) {
  return Nanos(st) + (Compressed(name) && st.st_mtim.tv_nsec == 0 ? 999999999 : 0);
}

// The mtime (ns) of the folder path is in; -1 when it cannot be read.
int64_t FolderNanos(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  struct stat dst;
  return ::stat(dir.empty() ? "/" : dir.c_str(), &dst) == 0 ? Nanos(dst) : -1;
}

// The regular files in dirs whose names begin with prefix and are at least
// longer bytes longer: each(dir, name, path, st), a file of "." named bare
// (as a name without a folder is). Where a name's copies and rotations are
// looked for.
void Beside(const std::vector<std::string>& dirs, std::string_view prefix, size_t longer,
            const std::function<void(const std::string& dir, const std::string& name, const std::string& path,
                                     const struct stat& st)>& each) {
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < prefix.size() + longer || !name.starts_with(prefix)) continue;
      std::string path = dir == "." ? name : dir + "/" + name;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      each(dir, name, path, st);
    }
    ::closedir(d);
  }
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::vector<std::string> Segments(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string Normal(std::string_view pattern) {
  std::string p(pattern);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

void Walk(const std::string& dir, const std::vector<std::string>& segs, size_t i, int depth,
          std::vector<std::string>* out) {
  if (depth > 40) return;
  if (i == segs.size()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out->push_back(dir);
    return;
  }
  const std::string& seg = segs[i];
  std::string base = dir == "/" ? "" : dir;
  if (seg == "**") {
    Walk(dir, segs, i + 1, depth + 1, out);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = base + "/" + name;
      struct stat st;
      // No symbolic links under "**": a loop would never end.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subs.push_back(path);
    }
    ::closedir(d);
    for (const auto& s : subs) Walk(s, segs, i, depth + 1, out);
    return;
  }
  if (!HasMeta(seg)) {
    Walk(base + "/" + seg, segs, i + 1, depth + 1, out);
    return;
  }
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (agent::GlobMatch(seg, name)) names.push_back(name);
  }
  ::closedir(d);
  for (const auto& n : names) Walk(base + "/" + n, segs, i + 1, depth + 1, out);
}

bool MatchSegs(const std::vector<std::string>& p, size_t i, const std::vector<std::string>& s, size_t j) {
  if (i == p.size()) return j == s.size();
  if (p[i] == "**") {
    for (size_t k = j; k <= s.size(); ++k) {
      if (MatchSegs(p, i + 1, s, k)) return true;
    }
    return false;
  }
  if (j == s.size()) return false;
  return agent::GlobMatch(p[i], s[j]) && MatchSegs(p, i + 1, s, j + 1);
}

}  // namespace

std::vector<std::string> ExpandGlob(const std::string& pattern) {
  std::string p = Normal(pattern);
  std::vector<std::string> out;
  bool abs = !p.empty() && p[0] == '/';
  Walk(abs ? "/" : "", Segments(p), 0, 0, &out);
  if (!abs) {
    for (auto& o : out) {
      if (!o.empty() && o[0] == '/') o.erase(0, 1);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool MatchPath(std::string_view pattern, std::string_view path) {
  return MatchSegs(Segments(Normal(pattern)), 0, Segments(path), 0);
}

std::string ToUTF8(std::string_view b, std::string_view enc) {
  std::string out;
  if (enc == "latin-1") {
    out.reserve(b.size() + b.size() / 4);
    for (unsigned char c : b) base::AppendRune(out, c);
    return out;
  }
  if (enc != "utf-16le" && enc != "utf-16be") return std::string(b);
  bool le = enc == "utf-16le";
  auto unit = [&](size_t i) -> char32_t {
    unsigned char x = b[i], y = b[i + 1];
    return le ? char32_t(x | (y << 8)) : char32_t((x << 8) | y);
  };
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      char32_t v = unit(i + 2);
      if (v >= 0xDC00 && v < 0xE000) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    base::AppendRune(out, u);
  }
  return out;
}

struct FileInput::File {
  std::string path;
  int fd = -1;
  uint64_t dev = 0, ino = 0;
  uint64_t base = 0;  // file offset of buf[0]
  std::string buf;
  std::string tail;  // the bytes before base (kHeldBytes of them): a checkpoint's tail covers their end
  uint32_t head_len = 0;
  uint64_t head = 0;
  std::string encoding;  // what this file turned out to be
  size_t unit = 1;
  bool skipping = false;  // inside a line over max_line_bytes
  bool gone = false;      // renamed away or removed: read to the end, then close
  bool renamed = false;   // a file of the paths renamed away
  // Read from its start (truncated, or a rotation or copy read whole) or
  // from within a hole or its end, nothing read since: a run of NUL bytes
  // there is the hole a writer without O_APPEND left by writing on at its
  // old offset.
  bool nul_lead = false;
  bool nul_counted = false;  // a hole of it counted in the note
  uint64_t size = 0;      // as last seen
  // The multiline event being gathered and the offset after its last line.
  std::string event;
  bool has_event = false;
  uint64_t event_end = 0;
  uint32_t event_tail = 0;
  int64_t looked_ns = 0;  // when ReadFile last looked at it (FileClockNs)
  int64_t dir_ns = -1;    // its directory's mtime when ReadCutPastReadPoint last looked (-1: never)
  int64_t mtime_ns = 0;   // its mtime then
  std::chrono::steady_clock::time_point last_data{};
  // A copytruncate copy read for the rest of the file it copied: the path
  // its lines name. Its digest stays the truncated file's, so that its
  // checkpoint shows at a start that this file's rest was read.
  std::string shown;
  std::string target;  // opened through a link: the file it named then
  // Where the last record handed on (or the checkpoint it resumed from)
  // leaves it, under that key.
  std::string put_key;
  std::optional<queue::Checkpoint> put_cp;
  // What was read of it, digested as it goes (CRC-32 of the bytes from
  // crc_from to base): a mark at the first line end past each mark_every
  // bytes. A cut that kept its start keeps the marks up to where it cut,
  // and the lines before the last of them are not read again.
  struct Mark {
    uint64_t at;
    uint32_t crc;
  };
  uint64_t crc_from = 0;
  uint32_t crc = 0;
  uint64_t mark_every = 256, next_mark = 0;
  std::vector<Mark> marks;
  // Where it stood at a look, read to its end at a line end (a mark of
  // its own): a copy made then (logrotate's copy, compressed later) ends
  // there, between marks, and is told read to its end. Apart from the
  // marks, so that a writer that never waits does not thin them; stood: a
  // later look found it there still (kept longest).
  struct Look {
    uint64_t at;
    uint32_t crc;
    bool stood;
  };
  std::vector<Look> looks;
  // Where the copies of it seen beside it end, past its read point then:
  // marked once it is read past them.
  std::vector<uint64_t> copy_ends;
};

namespace {

// The most marks a file keeps: past them every other goes and the spacing
// doubles (a 2 MiB file marked every 256 bytes, a 256 MiB one every 32 KiB,
// in 128 KiB of marks).
constexpr size_t kMostMarks = 8192;
// The most looks a file keeps: past them those it only passed go (but the
// last), then every other.
constexpr size_t kMostLooks = 1024;
// The most copy ends a file waits to read past.
constexpr size_t kMostCopyEnds = 16;
// The most cuts whose reads before them an input keeps.
constexpr size_t kMostCuts = 8;

}  // namespace

void FileInput::MarkAt(File& f, uint64_t at) {
  if (f.unit != 1 || at <= f.crc_from || at > f.base) return;
  // From the last mark or look before it, digested on through the file.
  uint64_t from = f.crc_from;
  uint32_t crc = 0;
  for (const auto& m : f.marks) {
    if (m.at > at) break;
    from = m.at;
    crc = m.crc;
  }
  auto pos = std::upper_bound(f.looks.begin(), f.looks.end(), at,
                              [](uint64_t a, const File::Look& l) { return a < l.at; });
  if (pos != f.looks.begin() && std::prev(pos)->at >= from) {
    from = std::prev(pos)->at;
    crc = std::prev(pos)->crc;
  }
  if (from == at) return;
  std::string chunk;
  for (uint64_t p = from; p < at;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 20, at - p));
    chunk.resize(n);
    if (::pread(f.fd, chunk.data(), n, static_cast<off_t>(p)) != static_cast<ssize_t>(n)) return;
    crc = queue::Crc32(crc, chunk.data(), n);
    p += n;
  }
  if (chunk.empty() || chunk.back() != '\n') return;
  f.looks.insert(pos, {at, crc, true});
}

void FileInput::NoteCopiesBeside(File& f, int64_t since) {
  if (f.unit != 1 || f.head_len == 0) return;
  auto slash = f.path.rfind('/');
  std::string home = slash == std::string::npos ? "." : f.path.substr(0, slash);
  std::string base = f.path.substr(slash == std::string::npos ? 0 : slash + 1);
  Beside(CopyDirs(home), CopyFamily(f.path), 0, [&](const std::string& dir, const std::string& name,
                                                    const std::string& p, const struct stat& st) {
    auto size = static_cast<uint64_t>(st.st_size);
    int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    if ((dir == home && name == base) || Compressed(name) || (st.st_dev == f.dev && st.st_ino == f.ino) ||
        size <= f.crc_from || size < f.head_len || changed < since) {
      return;
    }
    base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return;
    std::string h = ReadHead(fd.fd, size);
    if (h.size() < f.head_len || Fnv(std::string_view(h).substr(0, f.head_len)) != f.head ||
        ReadTail(fd.fd, size, 1) != "\n") {
      return;
    }
    if (size <= f.base) {
      MarkAt(f, size);
    } else if (std::find(f.copy_ends.begin(), f.copy_ends.end(), size) == f.copy_ends.end()) {
      if (f.copy_ends.size() >= kMostCopyEnds) f.copy_ends.erase(f.copy_ends.begin());
      f.copy_ends.push_back(size);
    }
  });
}

void FileInput::MarkLook(File& f, uint64_t size) {
  for (auto it = f.copy_ends.begin(); it != f.copy_ends.end();) {
    if (*it > f.base) {
      ++it;
      continue;
    }
    MarkAt(f, *it);
    it = f.copy_ends.erase(it);
  }
  if (f.unit != 1 || !f.buf.empty() || f.has_event || f.base != size || f.base <= f.crc_from || f.tail.empty() ||
      f.tail.back() != '\n') {
    return;
  }
  if (!f.looks.empty() && f.looks.back().at == f.base) {
    f.looks.back().stood = true;
    return;
  }
  if (!f.marks.empty() && f.marks.back().at == f.base) return;
  if (f.looks.size() >= kMostLooks) {
    File::Look last = f.looks.back();
    std::erase_if(f.looks, [](const File::Look& l) { return !l.stood; });
    if (f.looks.size() >= kMostLooks / 2) {
      for (size_t i = 0; i < f.looks.size() / 2; ++i) f.looks[i] = f.looks[2 * i + 1];
      f.looks.resize(f.looks.size() / 2);
    }
    if (f.looks.empty() || f.looks.back().at != last.at) f.looks.push_back(last);
  }
  f.looks.push_back({f.base, f.crc, false});
}

void FileInput::Digest(File& f, std::string_view bytes) {
  if (f.unit != 1) return;
  size_t at = 0;
  while (at < bytes.size()) {
    uint64_t start = f.base + at;
    size_t from = f.next_mark > start ? static_cast<size_t>(std::min<uint64_t>(f.next_mark - start, bytes.size() - at)) + at
                                      : at;
    size_t nl = from < bytes.size() ? bytes.find('\n', from) : std::string_view::npos;
    if (nl == std::string_view::npos) {
      f.crc = queue::Crc32(f.crc, bytes.data() + at, bytes.size() - at);
      return;
    }
    f.crc = queue::Crc32(f.crc, bytes.data() + at, nl + 1 - at);
    at = nl + 1;
    uint64_t end = f.base + at;
    f.marks.push_back({end, f.crc});
    f.next_mark = (end / f.mark_every + 1) * f.mark_every;
    if (f.marks.size() >= kMostMarks) {
      for (size_t i = 0; i < f.marks.size() / 2; ++i) f.marks[i] = f.marks[2 * i + 1];
      f.marks.resize(f.marks.size() / 2);
      f.mark_every *= 2;
    }
  }
}

namespace {

// Where fd (size bytes) stops being what ref holds, of its first upto
// bytes: the line end before the first byte that differs (the file's own
// end, or upto, when none does).
uint64_t SameLinesAs(int fd, uint64_t size, int ref, uint64_t upto) {
  uint64_t limit = std::min(size, upto), same = 0, line_end = 0;
  std::string a, b;
  while (same < limit) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 20, limit - same));
    a.resize(n);
    b.resize(n);
    ssize_t x = ::pread(fd, a.data(), n, static_cast<off_t>(same));
    ssize_t y = ::pread(ref, b.data(), n, static_cast<off_t>(same));
    size_t m = static_cast<size_t>(std::max<ssize_t>(0, std::min(x, y)));
    size_t k = static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(m), b.begin()).first - a.begin());
    if (auto nl = std::string_view(a).substr(0, k).rfind('\n'); nl != std::string_view::npos) line_end = same + nl + 1;
    if (k < n) break;
    same += n;
  }
  return line_end;
}

// Whether the first n bytes of a and b are the same.
bool SameBytes(int a, int b, uint64_t n) {
  std::string x, y;
  for (uint64_t at = 0; at < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(1 << 20, n - at));
    x.resize(k);
    y.resize(k);
    if (::pread(a, x.data(), k, static_cast<off_t>(at)) != static_cast<ssize_t>(k) ||
        ::pread(b, y.data(), k, static_cast<off_t>(at)) != static_cast<ssize_t>(k) || x != y) {
      return false;
    }
    at += k;
  }
  return true;
}

}  // namespace

// Of the first size bytes of fd (f itself, cut to a size that kept its
// start, or a copy of it), how many are what f read, at a line end. ref,
// when not -1, is a copy holding all that was read, byte for byte; else
// f's marks tell it, up to the last that fits, and on from there to the
// line the bytes it holds before its read point.
uint64_t FileInput::ReadAlready(const File& f, int fd, uint64_t size, int ref, uint32_t head_len, uint64_t head) {
  uint64_t kept = 0;
  if (f.unit != 1 || f.base == 0 || head_len == 0) return 0;
  // It begins as what was read did, its first KiB and all: a file written
  // again from its start (a header line alike) keeps none of it.
  std::string first = ReadHead(fd, size);
  // A copy shorter than that (made when the file held less) is told by the
  // marks alone, where they digest what was read from its start.
  bool short_copy = fd != f.fd && first.size() < head_len && first.size() == size && f.crc_from == 0;
  if (!short_copy && (first.size() < head_len || Fnv(std::string_view(first).substr(0, head_len)) != head)) return 0;
  if (ref >= 0) return SameLinesAs(fd, size, ref, f.base);
  {
    // Its bytes from crc_from digested in one pass, against each mark and
    // each place it stood at a look, in turn.
    uint32_t crc = 0;
    uint64_t at = f.crc_from;
    std::string chunk;
    for (size_t i = 0, j = 0; i < f.marks.size() || j < f.looks.size();) {
      bool look = i == f.marks.size() || (j < f.looks.size() && f.looks[j].at < f.marks[i].at);
      uint64_t m_at = look ? f.looks[j].at : f.marks[i].at;
      uint32_t m_crc = look ? f.looks[j++].crc : f.marks[i++].crc;
      if (m_at > size) break;
      while (at < m_at) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 20, m_at - at));
        chunk.resize(n);
        if (::pread(fd, chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) break;
        crc = queue::Crc32(crc, chunk.data(), n);
        at += n;
      }
      if (at != m_at || crc != m_crc) break;
      kept = m_at;
    }
  }
  uint64_t held_from = f.base - f.tail.size();
  if (kept >= held_from && kept < std::min(size, f.base)) {
    std::string now(static_cast<size_t>(std::min(size, f.base) - kept), '\0');
    ssize_t n = ::pread(fd, now.data(), now.size(), static_cast<off_t>(kept));
    now.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::string_view was = std::string_view(f.tail).substr(static_cast<size_t>(kept - held_from));
    size_t k = static_cast<size_t>(std::mismatch(now.begin(), now.end(), was.begin(), was.end()).first - now.begin());
    if (auto nl = std::string_view(now).substr(0, k).rfind('\n'); nl != std::string_view::npos) kept += nl + 1;
  }
  return kept;
}

void FileInput::Remark(File& f, uint64_t kept) {
  // What it keeps is digested again from the file, marks and all; where
  // it stood past that is not it any more (nor any, digested from elsewhere).
  uint64_t was_from = f.crc_from;
  f.crc_from = std::min(f.crc_from, kept);
  std::erase_if(f.looks, [&](const File::Look& l) { return l.at > kept || f.crc_from != was_from; });
  f.copy_ends.clear();
  f.crc = 0;
  f.marks.clear();
  f.mark_every = 256;
  f.next_mark = 0;
  std::string chunk;
  uint64_t base = f.base;
  for (uint64_t at = f.crc_from; at < kept;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 20, kept - at));
    chunk.resize(n);
    if (::pread(f.fd, chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) break;
    f.base = at;
    Digest(f, chunk);
    at += n;
  }
  f.base = base;
  if (kept == 0) f.crc_from = 0;
}

void FileInput::TakeMarks(File& to, const File& from) {
  to.crc_from = from.crc_from;
  to.crc = from.crc;
  to.mark_every = from.mark_every;
  to.next_mark = from.next_mark;
  to.marks = from.marks;
  to.looks = from.looks;
  to.copy_ends = from.copy_ends;
}

base::Result<std::unique_ptr<FileInput>> FileInput::Make(const agent::Input& in, const FileOptions& opts,
                                                         std::map<std::string, queue::Checkpoint> resume,
                                                         bool fresh) {
  std::unique_ptr<FileInput> f(new FileInput());
  f->in_ = in;
  f->opts_ = opts;
  if (f->opts_.max_line_bytes <= 0) f->opts_.max_line_bytes = 65536;
  if (f->opts_.max_open_files <= 0) f->opts_.max_open_files = 128;
  if (!in.multiline.empty()) {
    RE2::Options o;
    o.set_log_errors(false);
    f->start_ = std::make_unique<RE2>(in.multiline, o);
    if (!f->start_->ok()) return base::Failf("multiline: {}", f->start_->error());
  }
  f->resume_ = std::move(resume);
  f->looked_ = !fresh;
  f->made_ns_ = FileClockNs();
  for (auto& o : f->opts_.owed) {
    if (o.note.empty()) {
      f->finished_.push_back(std::move(o));
      continue;
    }
    ++f->counters_.dropped;
    f->said_.push_back(std::move(o));
  }
  f->opts_.owed.clear();
  const Counted& c = f->opts_.owed_counted;
  f->counters_.dropped += c.truncations;
  f->counters_.cut += c.cut;
  f->nul_bytes_ = c.nul_bytes;
  f->nul_holes_ = c.nul_holes;
  f->opts_.owed_counted = {};
  if (!opts.logrotate_conf.empty()) f->olddirs_ = ReadLogrotateOlddirs(opts.logrotate_conf);
  if (opts.replaces) {
    // What it knows of the files it no longer has open: those renamed away
    // it still watches, those it read to their end, the copies it read and
    // the folders its files went into.
    f->let_go_ = opts.replaces->let_go_;
    f->closed_ = opts.replaces->closed_;
    f->cut_copies_ = opts.replaces->cut_copies_;
    // Those it spent stay spent, while the disk still has them as they were.
    f->spent_ = opts.replaces->spent_;
    for (const auto& [key, cp] : f->spent_) {
      if (auto it = f->resume_.find(key); it != f->resume_.end() && it->second == cp) f->resume_.erase(it);
    }
    f->learned_dirs_ = opts.replaces->learned_dirs_;
    for (const auto& was : opts.replaces->before_cuts_) f->before_cuts_.push_back(std::make_unique<File>(*was));
    // Its last look at the folders is its stop, not the reader's last pass:
    // a pass may read without looking, and a rotation made since that look
    // it never saw.
    if (int64_t looked = opts.replaces->discovered_ns_; looked > 0 && f->opts_.stopped_ns > looked) {
      f->opts_.stopped_ns = looked;
    }
    for (const auto& o : opts.replaces->files_) {
      if (o->fd < 0) continue;
      // Removed while that one held it open, or renamed into a folder this
      // one does not search, perhaps before that one looked again: no name
      // this one would find leads to it now, and its checkpoint would read
      // as a file rotated away and removed while the agent was stopped. Or
      // cut since that one's last look: no checkpoint of it holds there,
      // and this one would take it for one truncated while the agent was
      // stopped, with no marks of what was read. Read on here through its
      // own descriptor, from where that one stands, as it would have.
      struct stat st, at;
      bool away = false, cut = false;
      if (::fstat(o->fd, &st) == 0) {
        away = st.st_nlink == 0 ||
               ((::stat(o->path.c_str(), &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino) &&
                f->FoundAway(o->path, o->dev, o->ino, o->target).empty());
        std::string head = ReadHead(o->fd, static_cast<uint64_t>(st.st_size));
        bool any = false, holds = false;
        for (const auto& [key, cp] : f->resume_) {
          if (cp.dev != o->dev || cp.ino != o->ino || !key.starts_with(in.id + "\x1f")) continue;
          any = true;
          holds = holds || Holds(o->fd, cp, head, static_cast<uint64_t>(st.st_size));
        }
        cut = any && !holds && f->Follows(o->path);
      }
      if (away || cut) {
        int fd = ::fcntl(o->fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
          auto h = std::make_unique<File>(*o);
          h->fd = fd;
          for (auto it = f->resume_.begin(); it != f->resume_.end();) {
            it = it->second.dev == o->dev && it->second.ino == o->ino ? f->resume_.erase(it) : std::next(it);
          }
          f->files_.push_back(std::move(h));
          continue;
        }
      }
      if (o->marks.empty() && o->looks.empty() && !o->put_cp) continue;
      auto h = std::make_unique<File>();
      h->dev = o->dev;
      h->ino = o->ino;
      h->base = o->base;
      h->unit = o->unit;
      h->put_key = o->put_key;
      h->put_cp = o->put_cp;
      TakeMarks(*h, *o);
      f->handed_.push_back(std::move(h));
    }
    f->opts_.replaces = nullptr;
  }
  // A fresh input's first look is when it is made: the files its names
  // hold then are its own (from their start or their end), also one
  // renamed away before the first round of reading.
  if (fresh) f->Discover();
  f->Publish();
  return f;
}

namespace {

// logrotate's words, line by line: quotes kept together, comments gone,
// "{" and "}" words of their own.
std::vector<std::vector<std::string>> LogrotateLines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words;
    std::string cur;
    bool word = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"' || c == '\'') {
        size_t end = line.find(c, i + 1);
        if (end == std::string::npos) end = line.size();
        cur += line.substr(i + 1, end - i - 1);
        word = true;
        i = end;
      } else if (c == '#' && !word) {
        break;
      } else if (c == '{' || c == '}' || std::isspace(static_cast<unsigned char>(c))) {
        if (word) words.push_back(cur);
        cur.clear();
        word = false;
        if (c == '{' || c == '}') words.emplace_back(1, c);
      } else {
        cur += c;
        word = true;
      }
    }
    if (word) words.push_back(cur);
    out.push_back(std::move(words));
  }
  return out;
}

void ReadLogrotateConf(const std::string& path, int depth, std::string& olddir, std::vector<LogrotateOlddir>& out) {
  struct stat st;
  if (depth > 8 || ::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // An included folder: its files in order, less those logrotate leaves out.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        bool taboo = n.starts_with(".") || n.ends_with("~") || n.ends_with(".bak") || n.ends_with(".swp") ||
                     n.ends_with(".rpmsave") || n.ends_with(".rpmorig") || n.ends_with(".rpmnew") ||
                     n.find(".dpkg-") != std::string::npos || n.ends_with(".disabled");
        if (!taboo) names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) ReadLogrotateConf(path + "/" + n, depth + 1, olddir, out);
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > (4 << 20)) return;
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> patterns;
  bool in_stanza = false, in_script = false;
  LogrotateOlddir cur;
  for (const auto& words : LogrotateLines(text)) {
    if (words.empty()) continue;
    if (in_script) {
      in_script = words[0] != "endscript";
      continue;
    }
    const std::string& w = words[0];
    if (w == "postrotate" || w == "prerotate" || w == "firstaction" || w == "lastaction" || w == "preremove") {
      in_script = true;
      continue;
    }
    if (!in_stanza) {
      if (w == "include" && words.size() > 1) {
        ReadLogrotateConf(words[1], depth + 1, olddir, out);
        continue;
      }
      if (w == "olddir" && words.size() > 1) {
        olddir = words[1];
        continue;
      }
      if (w == "noolddir") {
        olddir.clear();
        continue;
      }
      // A stanza's patterns, before its "{" on the line, or the line before
      // one that begins with it; any other line is a directive.
      auto brace = std::find(words.begin(), words.end(), "{");
      if (brace == words.end()) {
        patterns = words;
        continue;
      }
      if (brace != words.begin()) patterns.assign(words.begin(), brace);
      in_stanza = true;
      cur = {patterns, olddir};
      patterns.clear();
      // What follows "{" on its line (a stanza of one line).
      std::vector<std::string> rest(brace + 1, words.end());
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "olddir" && i + 1 < rest.size()) cur.olddir = rest[i + 1];
        if (rest[i] == "noolddir") cur.olddir.clear();
        if (rest[i] == "}") {
          in_stanza = false;
          if (!cur.olddir.empty() && !cur.patterns.empty()) out.push_back(cur);
        }
      }
      continue;
    }
    if (w == "}") {
      in_stanza = false;
      if (!cur.olddir.empty() && !cur.patterns.empty()) out.push_back(cur);
      continue;
    }
    if (w == "olddir" && words.size() > 1) cur.olddir = words[1];
    if (w == "noolddir") cur.olddir.clear();
    if (words.back() == "}") {
      in_stanza = false;
      if (!cur.olddir.empty() && !cur.patterns.empty()) out.push_back(cur);
    }
  }
}

}  // namespace

std::vector<LogrotateOlddir> ReadLogrotateOlddirs(const std::string& conf) {
  std::vector<LogrotateOlddir> out;
  std::string olddir;
  ReadLogrotateConf(conf, 0, olddir, out);
  return out;
}

FileInput::~FileInput() {
  for (auto& f : files_) Close(*f);
}

void FileInput::Close(File& f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

// How long a file renamed away is looked at after it was let go, and how
// many at once: the application reopens its log within moments of a
// rotation.
constexpr auto kLetGoWatch = std::chrono::seconds(60);
constexpr size_t kLetGoMost = 64;
// How many files read to their end and closed are remembered by their
// first bytes and size: a rotation compressed since is not read again.
constexpr size_t kClosedMost = 256;

void FileInput::LookAtLetGo() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(let_go_, [&](LetGo& g) {
    if (now >= g.until) return true;
    DIR* d = ::opendir(g.dir.empty() ? "/" : g.dir.c_str());
    if (!d) return true;
    std::string path;
    while (dirent* e = ::readdir(d)) {
      if (e->d_ino == g.ino) path = g.dir + "/" + e->d_name;
    }
    ::closedir(d);
    struct stat st;
    bool here = !path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_dev == g.dev && st.st_ino == g.ino;
    if (here) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return true;
      std::string head = ReadHead(fd, static_cast<uint64_t>(st.st_size));
      // Its inode given to a copy since (one of the same first bytes, made
      // on the inode its compression freed) is not it: its age tells, and
      // what it held at its end.
      int64_t born = BornOf(fd);
      here = head.size() >= g.head_len && Fnv(std::string_view(head).substr(0, g.head_len)) == g.head &&
             (g.born == 0 || born == 0 || born == g.born) &&
             (static_cast<uint64_t>(st.st_size) < g.size || TailFits(fd, g.size, g.tail));
      ::close(fd);
    }
    // Its inode gone, or given to another file (logrotate's create takes the
    // one its compression freed): compressed, perhaps after it was written on.
    if (!here) return !ReadLetGoArchive(g);
    if (static_cast<uint64_t>(st.st_size) <= g.size) return false;
    if (Reading(path, st)) return true;
    // The application wrote on to it before it reopened its log: read on
    // from where it was let go, under the name it was read under, and let
    // go again at its end.
    size_t before = files_.size();
    OpenFile(path, false);
    if (files_.size() == before || files_.back()->ino != g.ino) {
      if (files_.size() > before) {
        Close(*files_.back());
        files_.pop_back();
      }
      Lost(fmt::format("{}: the lines written to it after byte {} are lost: it was renamed away and read to its end, "
                       "the application wrote on to it before it reopened its log, and it cannot be read",
                       path, g.size));
      return true;
    }
    File& f = *files_.back();
    f.path = g.path;
    f.base = g.size;
    f.tail = ReadTail(f.fd, g.size, kHeldBytes);
    f.crc_from = g.size;
    f.nul_lead = InAHole(f.fd, g.size);
    f.skipping = InsideALine(f.fd, g.size, f.unit);
    f.gone = true;
    f.renamed = true;
    return true;
  });
}

bool FileInput::ReadLetGoArchive(const LetGo& g) {
  auto slash = g.path.rfind('/');
  std::string base = g.path.substr(slash == std::string::npos ? 0 : slash + 1);
  bool again = false;
  Beside({g.dir}, base, 3, [&](auto&, const std::string& name, const std::string& p, const struct stat& st) {
    // Made since it was let go (a change time no rename or touch sets back).
    if (!Compressed(name) || Nanos(st.st_ctim) + kCoarseLag < g.let_ns || Reading(p, st) || Follows(p)) return;
    struct stat gst;
    std::string why;
    int fd = InflatedCopy(p, &gst, &why);
    if (fd < 0) {
      again = true;  // gzip still writes it, or it is not whole: looked at again while watched
      return;
    }
    struct stat mst;
    uint64_t size = ::fstat(fd, &mst) == 0 ? static_cast<uint64_t>(mst.st_size) : 0;
    std::string head = ReadHead(fd, size);
    bool ours = g.head_len > 0 && g.head_len <= head.size() &&
                Fnv(std::string_view(head).substr(0, g.head_len)) == g.head && size >= g.size &&
                TailFits(fd, g.size, g.tail);
    bool skipping = ours && InsideALine(fd, g.size, 1);
    ::close(fd);
    if (!ours || size == g.size) return;
    if (!OpenCopy(p, g.path, g.size, g.head_len, g.head, nullptr)) {
      Lost(fmt::format("{}: the lines of {} written to it after byte {} are lost: it was renamed away and read to "
                       "its end, the application wrote on to it before it reopened its log, and it was compressed "
                       "into an archive that cannot be read ({})",
                       p, g.path, g.size, CopyError()));
      return;
    }
    File& c = *files_.back();
    c.skipping = c.unit == 1 && skipping;
  });
  return again && std::chrono::steady_clock::now() < g.until;
}

void FileInput::Discover() {
  LookAtLetGo();
  int64_t look_before = discovered_ns_;
  discovered_ns_ = FileClockNs();
  std::vector<std::string> found;
  for (const auto& p : in_.paths) {
    for (auto& path : ExpandGlob(p)) {
      std::string base = path.substr(path.rfind('/') + 1);
      bool excluded = std::any_of(in_.exclude.begin(), in_.exclude.end(), [&](const std::string& x) {
        return agent::GlobMatch(x, base) || MatchPath(x, path);
      });
      if (!excluded) found.push_back(path);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  bool first = !looked_;
  looked_ = true;
  // The files open here; those this look opens join before each search
  // that follows.
  Ids ids;
  auto open_ids = [&]() -> Ids& {
    ids.merge(OpenIds());
    return ids;
  };
  // A name this input finds a file at that had none at its last look, not
  // at its own first look (the agent started while the name had none, a
  // glob's new name, or a look between a rotation's rename and the new
  // file, as logrotate's renamecopy without create leaves the name): a file
  // made there and rotated before this look holds lines never read, in its
  // rotation made since the last look. Read first, as the older lines.
  std::set<std::string> had = std::exchange(names_looked_, std::set<std::string>(found.begin(), found.end()));
  for (const auto& path : found) {
    if (had.count(path) || look_before <= 0 || first) continue;
    ReadNewerRotations(path, look_before - kCoarseLag, open_ids());
  }
  std::map<std::pair<uint64_t, uint64_t>, File*> open;
  for (auto& f : files_) open[{f->dev, f->ino}] = f.get();
  std::set<File*> seen;
  std::vector<std::string> waiting;
  for (const auto& path : found) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    auto it = open.find({st.st_dev, st.st_ino});
    if (it != open.end()) {
      it->second->path = path;  // renamed within the paths: the same file
      seen.insert(it->second);
      continue;
    }
    if (TooOld(st)) continue;
    if (static_cast<int64_t>(files_.size()) >= opts_.max_open_files) {
      waiting.push_back(path);
      continue;
    }
    if (File* opened = OpenFile(path, first, !started_)) {
      seen.insert(opened);
      open[{opened->dev, opened->ino}] = opened;
    }
  }
  // A name of the paths not there at the first look after a start, and no
  // checkpoint of it: renamed away while the agent was down, before its
  // first checkpoint of it, and not made again yet.
  if (!started_ && !first) {
    for (const auto& p : in_.paths) {
      struct stat st;
      if (p.find_first_of("*?[") == std::string::npos && ::stat(p.c_str(), &st) != 0 && errno == ENOENT) {
        ReadRotatedBeforeItsCheckpoint(p, open_ids());
      }
    }
  }
  std::vector<File*> went;  // renamed away since the last look
  struct Switched {
    std::string link, was, now;  // a followed link, its target then and now
  };
  std::vector<Switched> switched;
  for (auto& f : files_) {
    if (seen.count(f.get())) continue;
    if (!f->gone && f->shown.empty()) {
      went.push_back(f.get());
      f->renamed = true;
      struct stat lst;
      if (::lstat(f->path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // Switched: the link names another target than the one it named
        // when the file was opened (its target renamed away, as logrotate's
        // renamecopy does, is a rotation, not a switch).
        char was[4096];
        ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", f->fd).c_str(), was, sizeof was - 1);
        char* now = ::realpath(f->path.c_str(), nullptr);
        std::string then = !f->target.empty() ? f->target : n > 0 ? std::string(was, static_cast<size_t>(n)) : "";
        if (!then.empty() && now && then != now) switched.push_back({f->path, then, now});
        std::free(now);
      }
    }
    f->gone = true;
  }
  // Rotated twice between two looks: the file between (made and renamed
  // away since the look before) was never opened; read whole, as the
  // rotations made while the agent was down are. Those held open, or a
  // compressed one (perhaps of a file held open), are not.
  if (started_ && look_before > 0) {
    for (File* f : went) ReadNewerRotations(Family(f->path), look_before, open_ids());
    for (const auto& sw : switched) ReadSwitchedTargets(sw.link, sw.was, sw.now, look_before);
  }
  if (!found_rotated_) {
    found_rotated_ = true;
    FindRotated(open_ids());
  }
  started_ = true;
  {
    std::lock_guard lock(status_mu_);
    waiting_ = std::move(waiting);
  }
  counters_.sources = static_cast<int64_t>(files_.size());
}

namespace {

// What a note of lines lost past a checkpoint adds: how much the file held
// past it at the last read, or that its size then is not known.
std::string Unread(const queue::Checkpoint& cp) {
  if (cp.size == 0) return " (its size at the last read is not known)";
  if (cp.size <= cp.offset) return "";
  return fmt::format(" ({} bytes of it past there were not read yet at the last read)", cp.size - cp.offset);
}

}  // namespace

int64_t FileInput::AfterCopy(const std::string& copy, const struct stat& st) const {
  // A compressed copy's time may be when it was compressed, after the
  // rotations that followed it: those made since the stop are read.
  if (Compressed(copy) && opts_.stopped_ns > 0) return std::min(Nanos(st), opts_.stopped_ns);
  return Nanos(st);
}

// A file a checkpoint names that no path finds any more was renamed away
// while the agent was down (a rotation): found beside its old name by its
// inode and first bytes, its rest is read and it is let go. Found with
// other first bytes, it was truncated (copytruncate) and then renamed: its
// rest is in the copy, and what it holds now is newer, read whole.
void FileInput::FindRotated(Ids open) {
  for (const auto& [key, cp] : resume_) {
    if (cp.ino == 0 || !key.starts_with(in_.id + "\x1f") || open.count({cp.dev, cp.ino})) continue;
    std::string old = key.substr(in_.id.size() + 1);
    auto slash = old.rfind('/');
    if (slash == std::string::npos) continue;
    std::string dir = old.substr(0, slash);
    std::string found = FoundAway(old, cp.dev, cp.ino, cp.target);
    if (!found.empty() && Compressed(found)) {
      // An archive on its inode that holds another file (a later rotation's,
      // made on the inode this one's compression freed) is none of it: its
      // rest is looked for as for a file gone.
      struct stat ast, mst;
      std::string why;
      base::UniqueFd inflated(InflatedCopy(found, &ast, &why));
      if (inflated.fd >= 0 && ::fstat(inflated.fd, &mst) == 0 &&
          !Holds(inflated.fd, cp, ReadHead(inflated.fd, static_cast<uint64_t>(mst.st_size)),
                 static_cast<uint64_t>(mst.st_size))) {
        found.clear();
      }
    }
    if (!found.empty() && Compressed(found)) {
      // A compressed copy this input was reading (or one on the inode the
      // file freed, that holds it): on from its checkpoint; and the
      // rotations made after it, as after the file itself.
      if (!Reading(found)) OpenCopy(found, Family(old), cp.offset, cp.head_len, cp.head, nullptr);
      struct stat gst;
      if (::stat(found.c_str(), &gst) == 0) {
        open.insert({gst.st_dev, gst.st_ino});
        ReadNewerRotations(Family(old), AfterCopy(found, gst), open);
      }
      continue;
    }
    if (found.empty() && !cp.target.empty()) {
      // A followed link switched while the agent was down, its first target
      // gone since: the targets it named between are read all the same.
      char* now = ::realpath(old.c_str(), nullptr);
      if (now && now != cp.target) ReadSwitchedTargets(old, cp.target, now, std::max<int64_t>(opts_.stopped_ns, 0));
      std::free(now);
    }
    if (found.empty()) {
      // Renamed away and gone while the agent was down: compressed, when a
      // rotation compressed past reading since then is there (its lines
      // are not read; a gzip one that reads is another's, read with the
      // rotations).
      // Renamed and compressed (logrotate's compress without
      // delaycompress): its rest is read from the archive, inflated.
      // Copied and removed (renamecopy, into an olddir too): its rest is
      // read from the copy; what was written to it after the copy, if
      // anything, went with it, and is said.
      std::string gz = FindCopy(old, cp.ino, cp.head_len, cp.head, cp.offset, cp.tail, 0);
      struct stat gst;
      std::string unreadable;  // why the copy found cannot be read
      if (!gz.empty() && !Follows(gz) && !Reading(gz) && ::stat(gz.c_str(), &gst) == 0) {
        if (OpenCopy(gz, old, cp.offset, cp.head_len, cp.head, nullptr)) {
          if (!Compressed(gz)) {
            Lost(fmt::format("{}: the lines written to it after byte {} (where its copy {} ends) may be lost: it was "
                             "removed while the agent was stopped",
                             old, files_.back()->size, gz),
                 // Said wholly when the copy holds nothing more to read.
                 files_.back()->size <= cp.offset ? &key : nullptr);
          }
          open.insert({gst.st_dev, gst.st_ino});
          ReadNewerRotations(Family(old), AfterCopy(gz, gst), open);
          continue;
        }
        unreadable = CopyError();
      }
      bool said = false;
      if (opts_.stopped_ns > 0 && Follows(old)) {
        // Beside it, or where its rotations go (an olddir).
        std::string packed;
        Beside(CopyDirs(dir), old.substr(slash + 1), 2, [&](auto&, const std::string& name, const std::string& p,
                                                            const struct stat& st) {
          if (Compressed(name) && CopyNanos(name, st) >= opts_.stopped_ns && (packed.empty() || p < packed) && PastReading(p)) {
            packed = p;
          }
        });
        // Removed, when none is and its name holds a file never read (the
        // name rotated while the agent was down): either way its rest is
        // not there to read. A rotation read before and removed since (as
        // logrotate removes the oldest) leaves a file read before at its
        // name, or none (a file made on the inode of one read before, not
        // beginning as it did, is none read before; nor is one that cannot
        // be opened, so the loss is said rather than kept quiet).
        bool renewed = false;
        if (struct stat now; ::stat(old.c_str(), &now) == 0) {
          base::UniqueFd nfd(::open(old.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
          renewed = nfd.fd < 0 ||
                    !ReadBefore(nfd.fd, now.st_dev, now.st_ino, ReadHead(nfd.fd, static_cast<uint64_t>(now.st_size)));
        }
        if (!packed.empty() || renewed) {
          Lost(fmt::format("{}: the lines after byte {} (where the agent stood when it stopped) may be lost: it was "
                           "rotated while the agent was stopped, and {}{}",
                           old, cp.offset, packed.empty() ? "removed" : packed + " is compressed", Unread(cp)),
               &key);
          // The rotations made since then hold lines it never saw, as when
          // the file is there (the archive just said, not again).
          struct stat pst;
          if (!packed.empty() && ::stat(packed.c_str(), &pst) == 0) open.insert({pst.st_dev, pst.st_ino});
          ReadNewerRotations(Family(old), opts_.stopped_ns, open);
          said = true;
        }
      }
      if (said || (!gz.empty() && unreadable.empty())) continue;
      // Whatever became of its rest, the rotations of its name made since
      // the stop hold lines it never saw (a copytruncate of what was written
      // after a cut, the file then removed).
      auto newer = [&] {
        ReadNewerRotations(Family(old), StoppedBy(), open);
      };
      if (!unreadable.empty()) {
        Lost(fmt::format("{}: the lines after byte {} (where the agent stood when it stopped) may be lost: it was "
                         "removed while the agent was stopped, and its copy {} cannot be read ({}){}",
                         old, cp.offset, gz, unreadable, Unread(cp)),
             &key);
        newer();
        continue;
      }
      // Removed with nothing at its name and no rotation beside it: what it
      // held past the checkpoint went with it. The size at the last read
      // tells whether it held any (one of an earlier build says nothing,
      // nor does one read to its end of what came after, which no start can
      // know). A folder not changed since the stop was changed before it,
      // while the agent ran and read the file to its end: this was said at
      // the start after that removal, not again.
      // (A folder's time is the kernel's coarse clock, behind the reader's
      // by a tick or so: a second's slack.)
      struct stat dst;
      bool since_stop = opts_.stopped_ns <= 0 || (::stat(dir.empty() ? "/" : dir.c_str(), &dst) == 0 &&
                                                  Nanos(dst) + 1000000000 >= opts_.stopped_ns);
      if (since_stop && (cp.size > cp.offset || (cp.size == 0 && Follows(old)))) {
        Lost(fmt::format("{}: the lines after byte {} (where the agent stood when it stopped) may be lost: it was "
                         "removed while the agent was stopped{}",
                         old, cp.offset, Unread(cp)),
             &key);
      }
      if (since_stop) newer();
      continue;
    }
    size_t before = files_.size();
    OpenFile(found, false);
    if (files_.size() == before) continue;
    std::string family = Family(old);
    if (files_.back()->ino != cp.ino) {
      Close(*files_.back());
      files_.pop_back();
      continue;
    }
    if (files_.back()->base < cp.offset) {
      // Read on from another checkpoint that holds (it names the file under
      // another name): never the whole of a file read before. Otherwise
      // truncated since, to 0 or to a size that kept its first bytes (and
      // perhaps written past the checkpoint again).
      File* f = files_.back().get();
      std::string head = ReadHead(f->fd, f->size);
      bool holds_any = std::any_of(resume_.begin(), resume_.end(), [&](const auto& kv) {
        return kv.first.starts_with(in_.id + "\x1f") && kv.second.dev == cp.dev && kv.second.ino == cp.ino &&
               Holds(f->fd, kv.second, head, f->size);
      });
      if (holds_any) {
        Close(*f);
        files_.pop_back();
        continue;
      }
      // Its content now came after the truncation (what it kept of its
      // start again too): read whole, after the copy of what it held before.
      f->gone = true;
      auto mine = std::move(files_.back());
      files_.pop_back();
      open.insert({cp.dev, cp.ino});
      size_t copies_at = files_.size(), said_at = SaidCount();
      int64_t after = ReadCopyAtStart(family, old, cp.ino, key, cp, open);
      OnPastWhatACopyHolds(*mine, cp, copies_at, old);
      // Or no file truncated since but a copy written over it on its inode
      // (of the file at its name now, or of one read here): not read again.
      if (PastWhatIsHeld(*mine, family)) SkipTo(*mine, mine->size);
      StandsNow(key, *mine, said_at);
      mine->dir_ns = FolderNanos(mine->path);  // its copies weighed, as for a truncation while it runs
      files_.push_back(std::move(mine));
      ReadNewerRotations(family, after, open);
      continue;
    }
    files_.back()->gone = true;
    files_.back()->renamed = true;
    open.insert({cp.dev, cp.ino});
    struct stat st;
    if (::stat(found.c_str(), &st) != 0) continue;
    // Its checkpoint read nothing of it: a copy of it made since the stop
    // (copied and cut, then renamed) is older than it and holds lines never
    // read, as with it at its name.
    ReadNewerRotations(family, cp.offset == 0 ? std::min(Nanos(st), StoppedBy()) : Nanos(st), open);
    // A followed link switched while the agent was down: the targets it
    // named between, as between two looks.
    if (!cp.target.empty() && found == cp.target) {
      char* now = ::realpath(old.c_str(), nullptr);
      if (now && now != cp.target) {
        ReadSwitchedTargets(old, cp.target, now, opts_.stopped_ns > 0 ? opts_.stopped_ns : Nanos(st));
      }
      std::free(now);
    }
  }
}

std::string FileInput::FoundAway(const std::string& old, uint64_t dev, uint64_t ino, const std::string& target) const {
  auto slash = old.rfind('/');
  if (slash == std::string::npos) return "";
  // Beside its old name, or renamed into a folder of its rotations; a
  // link's target where it was, the link switched since.
  std::vector<std::string> dirs = CopyDirs(old.substr(0, slash));
  auto cut = target.rfind('/');
  if (cut != std::string::npos) {
    std::string at = cut == 0 ? "/" : target.substr(0, cut);
    if (std::find(dirs.begin(), dirs.end(), at) == dirs.end()) dirs.push_back(at);
  }
  for (const std::string& in : dirs) {
    DIR* d = ::opendir(in.empty() ? "/" : in.c_str());
    if (!d) continue;
    std::string found;
    while (dirent* e = ::readdir(d)) {
      if (e->d_ino != ino) continue;
      std::string path = in + "/" + e->d_name;
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
        found = path;
        break;
      }
    }
    ::closedir(d);
    if (!found.empty()) return found;
  }
  return "";
}

std::vector<bool> FileInput::StillHeld(const std::string& logrotate_conf,
                                       const std::vector<std::pair<std::string, queue::Checkpoint>>& at) {
  // No input is made yet: the folders one's FoundAway searches that a start
  // knows (the name's own and those in it, logrotate's olddirs for it, a
  // link target's), not those its files were seen renamed into.
  FileInput f;
  if (!logrotate_conf.empty()) f.olddirs_ = ReadLogrotateOlddirs(logrotate_conf);
  std::vector<bool> out;
  for (const auto& [path, cp] : at) {
    bool held = StillHolds(path, cp);
    if (!held && cp.ino != 0) {
      std::string found = f.FoundAway(path, cp.dev, cp.ino, cp.target);
      held = !found.empty() && found != path && StillHolds(found, cp);
    }
    out.push_back(held);
  }
  return out;
}

std::string FileInput::CopyFamily(const std::string& path) const {
  // A file renamed to a rotation's name ("app.log.1") has its copies beside
  // it under the followed name's ("app.log.2"), not under its own.
  std::string family = Family(path);
  auto slash = family.rfind('/');
  return family.substr(slash == std::string::npos ? 0 : slash + 1);
}

std::string FileInput::Family(const std::string& path) const {
  // A copy's checkpoint names the copy ("app.log.2", "app.log-20260101"):
  // the rotations that follow it are those of the name the input follows.
  std::string p = path;
  for (int i = 0; i < 3 && !Follows(p); ++i) {
    auto slash = p.rfind('/');
    auto cut = p.find_last_of(".-_");
    if (cut == std::string::npos || (slash != std::string::npos && cut <= slash + 1)) return path;
    p.resize(cut);
  }
  return Follows(p) ? p : path;
}


void FileInput::Spend(uint64_t dev, uint64_t ino) {
  for (auto it = resume_.begin(); it != resume_.end();) {
    if (it->second.dev != dev || it->second.ino != ino) {
      ++it;
      continue;
    }
    spent_.push_back(*it);
    if (spent_.size() > kClosedMost) spent_.pop_front();
    it = resume_.erase(it);
  }
}

bool FileInput::ReadBefore(int fd, uint64_t dev, uint64_t ino, std::string_view head) const {
  // Its inode made after the input was (the checkpoints are all older): a
  // file made since on an inode one names is none of theirs, also where
  // it read nothing there (that fits any bytes). The birth time may be
  // finer than the input's coarse clock, or another host's.
  if (BornOf(fd) > made_ns_ + kCoarseLag) return false;
  struct stat st;
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::any_of(resume_.begin(), resume_.end(), [&](const auto& kv) {
    // The bytes before it are those read (a file shorter than it now, cut
    // since, has none to weigh).
    const queue::Checkpoint& cp = kv.second;
    return kv.first.starts_with(in_.id + "\x1f") && cp.dev == dev && cp.ino == ino && Fits(cp, head, UINT64_MAX) &&
           (size < cp.offset || TailFits(fd, cp.offset, cp.tail));
  });
}

void FileInput::Lost(std::string note, const std::string* key) {
  if (key) {
    finding_.push_back({*key, resume_.at(*key), std::nullopt, std::move(note)});
  } else {
    finding_.push_back({"", {}, std::nullopt, std::move(note)});
  }
}

void FileInput::Publish() {
  if (finding_.empty()) return;
  std::lock_guard lock(status_mu_);
  counters_.dropped += static_cast<int64_t>(finding_.size());
  said_.insert(said_.end(), std::make_move_iterator(finding_.begin()), std::make_move_iterator(finding_.end()));
  finding_.clear();
}

namespace {

// Where f stands: read up to its base. Its tail digests the bytes it held
// before base (what it read), not those the file has there now: cut below
// the read point and written past it again since the last look, the file
// would hold a standing taken from it, and a start or an input built anew
// would read on from there over the new lines.
queue::Checkpoint StandingOf(int fd, uint64_t dev, uint64_t ino, uint64_t base, uint32_t head_len, uint64_t head,
                             uint64_t size, const std::string& target, std::string_view held) {
  queue::Checkpoint now{dev, ino, base, head_len, head, "", 0, size, target};
  if (base > 0) {
    size_t span = static_cast<size_t>(std::min<uint64_t>(kTailSpan, base));
    now.tail = held.size() >= span ? TailDigest(held.substr(held.size() - span)) : TailDigest(ReadTail(fd, base));
  }
  return now;
}

}  // namespace

std::vector<std::pair<std::string, queue::Checkpoint>> FileInput::Standings() const {
  std::vector<std::pair<std::string, queue::Checkpoint>> out;
  for (const auto& f : files_) {
    // An event begun is read again: its lines stand before its base.
    if (f->fd < 0 || f->has_event) continue;
    queue::Checkpoint now =
        StandingOf(f->fd, f->dev, f->ino, f->base, f->head_len, f->head, f->size, f->target, f->tail);
    if (!f->put_cp || f->put_cp->offset != now.offset || f->put_cp->head != now.head) {
      out.emplace_back(queue::SourceKey(in_.id, f->path), std::move(now));
    }
  }
  return out;
}

void FileInput::StandsNow(const std::string& key, const File& f, size_t from) {
  queue::Checkpoint now = StandingOf(f.fd, f.dev, f.ino, f.base, f.head_len, f.head, f.size, f.target, f.tail);
  for (size_t i = from; i < finding_.size(); ++i) {
    if (finding_[i].key == key && !finding_[i].now) finding_[i].now = now;
  }
}

std::string FileInput::CopyError() const {
  std::lock_guard lock(status_mu_);
  return last_copy_error_;
}

std::vector<Said> FileInput::Said() const {
  std::lock_guard lock(status_mu_);
  std::vector<inputs::Said> out = said_;
  out.insert(out.end(), finished_.begin(), finished_.end());
  return out;
}

agent::InputStatus FileInput::StatusSaying(std::vector<inputs::Said>& said, Counted& counted) const {
  std::lock_guard lock(status_mu_);
  said.insert(said.end(), said_.begin(), said_.end());
  said.insert(said.end(), finished_.begin(), finished_.end());
  return StatusLocked(&counted);
}

Counted FileInput::CountedLocked() const {
  // Of dropped, what said_ does not say is the truncations' (see StatusLocked).
  return {counters_.dropped.load() - static_cast<int64_t>(said_.size()), counters_.cut.load(), nul_bytes_,
          nul_holes_};
}

int64_t FileInput::StoppedBy() const { return opts_.stopped_ns > 0 ? opts_.stopped_ns : made_ns_; }

// The agent stopped before its first checkpoint of the name path (or the
// file at it was made while it was down): the rotations of the name made
// since the stop (not knowing it, since the input was made) hold lines it
// never read, and so does the file that was the name then (written last
// before the stop, renamed since). Read whole, oldest first.
void FileInput::ReadRotatedBeforeItsCheckpoint(const std::string& path, Ids& open) {
  if (resume_.count(queue::SourceKey(in_.id, path)) || path.rfind('/') == std::string::npos) return;
  // Not knowing the stop, the file that was the name when it was made is
  // not told by its change time from one renamed just before.
  ReadNewerRotations(path, StoppedBy(), open, /*renamed_since=*/opts_.stopped_ns > 0);
}

// The rotations of a name newer than the one a checkpoint stands in (the
// agent died before it saw them: rotated twice, or truncated twice, while it
// was down) hold lines never read: read whole, oldest first, then let go.
// Those that cannot be read (unreadable, or compressed past reading) are said to be lost.
void FileInput::ReadNewerRotations(const std::string& family, int64_t after, Ids& open, bool renamed_since) {
  if (after < 0) return;
  // One made before the stop was there while the agent ran, which read it
  // before it was rotated: not read again, nor its loss said again (a start
  // after another stop, or an input built anew, finds it as the first did).
  if (opts_.stopped_ns > 0) after = std::max(after, opts_.stopped_ns - kCoarseLag);
  auto slash = family.rfind('/');
  std::string home = family.substr(0, slash), base = family.substr(slash + 1);
  // Its rotations: a name that begins with its and a separator, a regular
  // file the input's own paths do not follow (those are read as files).
  std::vector<std::pair<std::string, struct stat>> rotations;
  Beside(CopyDirs(home), base, 2, [&](auto&, const std::string& name, const std::string& path, const struct stat& st) {
    char sep = name[base.size()];
    if ((sep == '.' || sep == '-' || sep == '_') && !Follows(path)) rotations.emplace_back(path, st);
  });
  if (renamed_since) {
    // From the file that was the name at after: written last before it and
    // renamed since (a rename keeps the mtime; the change time tells it).
    int64_t then = 0;
    for (const auto& [path, st] : rotations) {
      if (Nanos(st) < after && Nanos(st.st_ctim) >= after) then = std::max(then, Nanos(st));
    }
    if (then > 0) after = then;
  }
  std::vector<std::pair<int64_t, std::string>> newer;
  for (const auto& [path, st] : rotations) {
    // A tick holds many writes: a rotation of the same mtime is taken as newer.
    std::string name = path.substr(path.rfind('/') + 1);
    if (open.count({st.st_dev, st.st_ino}) || CopyNanos(name, st) < after) continue;
    // Left out by the input's own paths: not ours to read here.
    bool excluded = std::any_of(in_.exclude.begin(), in_.exclude.end(),
                                [&](const std::string& p) { return agent::GlobMatch(p, name) || MatchPath(p, path); });
    if (excluded || Reading(path, st)) continue;
    newer.emplace_back(CopyNanos(name, st), path);
  }
  std::sort(newer.begin(), newer.end());
  for (const auto& [mtime, path] : newer) {
    if (Compressed(path)) {
      // Compressed before it was looked at as it was (logrotate's compress
      // between two looks): read inflated, unless it is what was read.
      ReadPackedRotation(path, family, open);
      continue;
    }
    size_t before = files_.size();
    OpenFile(path, false);
    if (files_.size() == before) {
      std::string why;
      {
        std::lock_guard lock(status_mu_);
        why = last_error_;
      }
      Lost(fmt::format("{}: the lines of {} it holds are lost: it cannot be read ({})", path, family, why));
      continue;
    }
    File& f = *files_.back();
    // Read before (a checkpoint fits it, also after a rename since it was
    // listed): on from there, as the checkpoint's own search does.
    // A copy of what is read here (of a file open here, or of the one at
    // the name not opened yet), or of a file cut since: read from where
    // it stops being that.
    if (open.count({f.dev, f.ino}) || ReadBefore(f.fd, f.dev, f.ino, ReadHead(f.fd, f.size)) ||
        PastWhatIsHeld(f, family)) {
      Close(f);
      files_.pop_back();
      continue;
    }
    f.gone = true;
    open.insert({f.dev, f.ino});
    // Read whole: a truncation that finds it for its copy later reads it not again.
    ReadAsCopy(f.fd, f.dev, f.ino, f.size);
  }
}

void FileInput::ReadPackedRotation(const std::string& path, const std::string& family, Ids& open) {
  struct stat st;
  std::string why;
  int fd = InflatedCopy(path, &st, &why);
  // Still being written, the file it is of beside it (read as it is):
  // nothing to read here. Removed since: written whole.
  std::string plain = Uncompressed(path);
  if (fd < 0 && ::access(plain.c_str(), F_OK) == 0) return;
  if (fd < 0) fd = InflatedCopy(path, &st, &why);
  if (fd < 0) {
    Lost(fmt::format("{}: the lines of {} it holds are lost: it cannot be read ({})", path, family, why));
    return;
  }
  struct stat mst;
  uint64_t size = ::fstat(fd, &mst) == 0 ? static_cast<uint64_t>(mst.st_size) : 0;
  std::string head = ReadHead(fd, size);
  // Read before: a copy of a file open here or closed after it was read,
  // or one a checkpoint stands in under another name (before it was
  // compressed): on from the furthest, or not at all.
  uint64_t from = 0;
  for (const auto& [key, cp] : resume_) {
    if (key.starts_with(in_.id + "\x1f") && cp.head_len > 0 && cp.head_len <= head.size() &&
        Fnv(std::string_view(head).substr(0, cp.head_len)) == cp.head && cp.offset <= size &&
        TailFits(fd, cp.offset, cp.tail)) {
      from = std::max(from, cp.offset);
    }
  }
  // What a file read here holds of it is not read again (a file let go at
  // its end and written on before it was compressed: from that end).
  if (size > 0 && from < size) from = std::max(from, HeldHere(fd, size, st.st_dev, st.st_ino, family));
  bool read = size == 0 || from >= size;
  ::close(fd);
  open.insert({st.st_dev, st.st_ino});
  if (read) return;
  if (!OpenCopy(path, family, from, static_cast<uint32_t>(head.size()), Fnv(head), nullptr)) {
    why = CopyError();
    Lost(fmt::format("{}: the lines of {} it holds are lost: it cannot be read ({})", path, family, why));
  }
}

void FileInput::OnPastWhatACopyHolds(File& f, const queue::Checkpoint& cp, size_t copy_at, const std::string& shown) {
  // Cut to a size that kept its start while the agent was stopped: the copy
  // of what was read (the first opened since copy_at) tells what it kept,
  // read before the stop, and not again.
  if (files_.size() <= copy_at || files_[copy_at]->shown != shown || files_[copy_at]->head_len != cp.head_len ||
      files_[copy_at]->head != cp.head) {
    return;
  }
  f.base = cp.offset;
  uint64_t kept = ReadAlready(f, f.fd, f.size, files_[copy_at]->fd, cp.head_len, cp.head);
  Remark(f, kept);
  f.base = kept;
  f.tail = ReadTail(f.fd, kept, kHeldBytes);
}

FileInput::File* FileInput::OpenFile(const std::string& path, bool at_first_look, bool starting) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    std::lock_guard lock(status_mu_);
    last_error_ = fmt::format("{}: {}", path, std::strerror(e));
    if (e == EACCES || e == EPERM) failed_ = last_error_;
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // A followed link into another folder: its target's rotations and
  // copies are beside the target, and a start finds it renamed there.
  struct stat lst;
  std::string target;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string r = real;
      std::free(real);
      target = r;
      auto cut = r.rfind('/');
      std::string target_dir = cut == 0 ? "/" : r.substr(0, cut);
      auto slash = path.rfind('/');
      std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
      char* d = ::realpath(dir.c_str(), nullptr);
      if (cut != std::string::npos && (!d || target_dir != d) && learned_dirs_.size() < 16) {
        learned_dirs_.insert(target_dir);
      }
      std::free(d);
    }
  }
  auto f = std::make_unique<File>();
  f->path = path;
  f->target = std::move(target);
  f->fd = fd;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->size = static_cast<uint64_t>(st.st_size);
  f->last_data = std::chrono::steady_clock::now();
  f->looked_ns = FileClockNs();
  std::string head = ReadHead(fd, f->size);
  f->head_len = static_cast<uint32_t>(head.size());
  f->head = Fnv(head);
  // Where to start: a checkpoint of this very file (same inode, same first
  // bytes), else the start, or the end for files there at the first look.
  // A file read under several names (renamed within the paths) has a
  // checkpoint under each: the furthest holds. A checkpoint of the inode
  // that no longer fits tells of a file read before and truncated since.
  bool resumed = false;
  std::optional<queue::Checkpoint> stale;
  std::string stale_key;
  for (const auto& [key, cp] : resume_) {
    if (cp.dev != f->dev || cp.ino != f->ino) continue;
    if (!key.starts_with(in_.id + "\x1f")) continue;
    if (!Holds(fd, cp, head, f->size)) {
      if (!stale || cp.offset > stale->offset) {
        stale = cp;
        stale_key = key;
      }
      continue;
    }
    if (!resumed || cp.offset > f->base) {
      f->base = cp.offset;
      f->put_key = key;
      f->put_cp = cp;
    }
    resumed = true;
  }
  if (!resumed) f->base = at_first_look && !stale && in_.start_at != "beginning" ? f->size : 0;
  const bool nothing_read = resumed && f->base == 0;
  // Read from its start, or from within a hole or its end: a hole (a
  // truncated file, or the copy of one a rotation made) is no line.
  f->nul_lead = InAHole(fd, f->base);
  f->encoding = in_.encoding;
  if (f->encoding.empty() || f->encoding == "utf-8") {
    if (head.starts_with("\xFF\xFE")) f->encoding = "utf-16le";
    if (head.starts_with("\xFE\xFF")) f->encoding = "utf-16be";
  }
  f->unit = f->encoding.starts_with("utf-16") ? 2 : 1;
  f->skipping = resumed && InsideALine(fd, f->base, f->unit);
  if (f->base == 0) {
    if (head.starts_with("\xEF\xBB\xBF") && f->unit == 1) f->base = 3;
    if (f->unit == 2 && (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"))) f->base = 2;
  }
  f->tail = ReadTail(fd, f->base, kHeldBytes);
  f->crc_from = f->base;
  if (resumed) {
    for (auto it = handed_.begin(); it != handed_.end(); ++it) {
      const File& h = **it;
      if (h.dev != f->dev || h.ino != f->ino || h.base != f->base || h.unit != f->unit) continue;
      TakeMarks(*f, h);
      // Its last record's checkpoint, not the standing it resumes from: the
      // one the agent's disk holds (a cut below the read point moved the
      // standing back, with no record), which a file read to its end and
      // let go tells a start is no loss.
      if (h.put_cp && h.put_key == f->put_key) f->put_cp = h.put_cp;
      handed_.erase(it);
      break;
    }
  }
  // The copy goes first: its lines are the older.
  if (!resumed && stale && starting) {
    Ids open = OpenIds();
    open.insert({f->dev, f->ino});
    std::string family = Family(path);
    size_t before = files_.size(), said_at = SaidCount();
    ReadNewerRotations(family, ReadCopyAtStart(family, path, f->ino, stale_key, *stale, open), open);
    OnPastWhatACopyHolds(*f, *stale, before, path);
    StandsNow(stale_key, *f, said_at);
    f->dir_ns = FolderNanos(path);  // its copies weighed, as for a truncation while it runs
  }
  // A file no checkpoint knows, found at the start of an input that ran
  // before: the rotations of its name made since the stop go first. Or one
  // whose checkpoint read nothing of it (empty, or cut to 0, when it stood
  // there): any bytes would fit it, so a copytruncate since the stop leaves
  // it looking as it was, and only the copy holds what was written.
  if ((nothing_read || (!resumed && !stale)) && starting && !at_first_look && Follows(path)) {
    Ids open = OpenIds();
    open.insert({f->dev, f->ino});
    if (nothing_read) {
      ReadNewerRotations(Family(path), StoppedBy(), open);
    } else {
      ReadRotatedBeforeItsCheckpoint(path, open);
    }
  }
  File* out = f.get();
  files_.push_back(std::move(f));
  return out;
}

// The same inode with other first bytes, or shorter than its checkpoint,
// at start: truncated in place while the agent was stopped (copytruncate),
// or removed and its inode given to a new file. What it held after the
// checkpoint is in the copy beside it, if any: read from there. Gives the
// time (mtime, ns) after which the rotations of family hold lines never
// read: the copy's, or without one the agent's stop; -1 when not known or
// the rotations are not this search's to read.
int64_t FileInput::ReadCopyAtStart(const std::string& family, const std::string& path, uint64_t ino,
                                   const std::string& key, const queue::Checkpoint& cp, Ids& open) {
  std::string copy = FindCopy(path, ino, cp.head_len, cp.head, cp.offset, cp.tail, 0);
  struct stat copy_st {};
  bool copy_there = !copy.empty() && ::stat(copy.c_str(), &copy_st) == 0;
  for (const auto& [other_key, other] : resume_) {
    // A copy read before (its own checkpoint carries this file's digest):
    // the rotation search goes on with it where it stands. Copies of a file
    // cut to a size more than once begin alike: where one holds the bytes
    // before the checkpoint, only that one is this one's.
    if (other_key.starts_with(in_.id + "\x1f") && other.ino != ino && other.head_len == cp.head_len &&
        other.head == cp.head && other.offset >= cp.offset &&
        (!copy_there || (other.ino == copy_st.st_ino && other.dev == copy_st.st_dev))) {
      return -1;
    }
  }
  if (!copy.empty() && Follows(copy)) return -1;  // read whole as a file of the input's own
  auto mtime = [](const std::string& p) -> int64_t {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? Nanos(st) : -1;
  };
  if (!copy.empty() && Reading(copy)) return mtime(copy);  // open here already: not twice
  if (!copy.empty() && OpenCopy(copy, path, cp.offset, cp.head_len, cp.head, nullptr)) {
    const File& c = *files_.back();
    open.insert({c.dev, c.ino});
    // Cut past the checkpoint before the copy was made: an older copy holds
    // what that cut took.
    if (ReadPartingCopy(path, {{c.dev, c.ino}, {cp.dev, ino}}, cp.head_len, cp.head, cp.offset, cp.tail, c.fd)) {
      open.insert({files_.back()->dev, files_.back()->ino});
    }
    struct stat st;
    return ::stat(copy.c_str(), &st) == 0 ? AfterCopy(copy, st) : -1;
  }
  std::string why = copy.empty() ? "" : CopyError();
  std::string lost = fmt::format(
      "{}: the lines after byte {} (where the agent stood when it stopped) up to its truncation (copytruncate) "
      "may be lost: ",
      path, cp.offset);
  if (!copy.empty()) {
    Lost(lost + fmt::format("their copy {} cannot be read ({}){}", copy, why, Unread(cp)), &key);
    return mtime(copy);
  }
  // The rotations made since the agent stopped (or, not knowing when,
  // after the newest one read before) are still read; the oldest of them
  // compressed past reading is taken for the copy (a gzip one that reads
  // is not the copy, which would have been found above: it is read with
  // the others).
  auto slash = family.rfind('/');
  std::string dir = family.substr(0, slash), base = family.substr(slash + 1);
  int64_t after = opts_.stopped_ns > 0 ? opts_.stopped_ns : -1;
  std::vector<std::pair<int64_t, std::string>> packed;
  Beside(CopyDirs(dir), base, 2, [&](auto&, const std::string& name, const std::string& p, const struct stat& st) {
    if (Compressed(name)) {
      if (PastReading(p)) packed.emplace_back(CopyNanos(name, st), p);
      return;
    }
    if (opts_.stopped_ns > 0 || Nanos(st) <= after) return;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    std::string head = ReadHead(fd, static_cast<uint64_t>(st.st_size));
    bool read_before = ReadBefore(fd, st.st_dev, st.st_ino, head);
    ::close(fd);
    if (read_before) after = Nanos(st);
  });
  std::sort(packed.begin(), packed.end());
  for (const auto& [t, p] : packed) {
    struct stat st;
    if (after < 0 || t < after || ::stat(p.c_str(), &st) != 0) continue;
    Lost(lost + fmt::format("their copy {} is compressed{}", p, Unread(cp)), &key);
    open.insert({st.st_dev, st.st_ino});
    return after;
  }
  Lost(lost + "no copy beside them (deleted, or compressed)" + Unread(cp), &key);
  return after;
}

bool FileInput::OpenCopy(const std::string& copy, const std::string& shown, uint64_t from, uint32_t head_len,
                         uint64_t head, const File* carry) {
  struct stat st;
  int fd = -1;
  uint64_t size = 0;
  base::UniqueFd raw;  // a compressed copy's own file, the one unpacked
  if (Compressed(copy)) {
    // Read unpacked; known by the compressed file, its checkpoints too.
    std::string why;
    fd = InflatedCopy(copy, &st, &why, &raw);
    struct stat mst;
    if (fd < 0 || ::fstat(fd, &mst) != 0) {
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(status_mu_);
      last_copy_error_ = why;
      return false;
    }
    size = static_cast<uint64_t>(mst.st_size);
  } else {
    fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    bool stated = fd >= 0 && ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
      // Why, taken here: errno is another call's by the time it is read.
      std::string why = stated ? "not a regular file" : std::strerror(errno);
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(status_mu_);
      last_copy_error_ = std::move(why);
      return false;
    }
    size = static_cast<uint64_t>(st.st_size);
  }
  auto c = std::make_unique<File>();
  c->path = copy;
  c->shown = shown;
  c->fd = fd;
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  c->size = size;
  if (raw.fd >= 0) {
    ReadAsCopy(raw.fd, c->dev, c->ino, static_cast<uint64_t>(st.st_size));
  } else {
    ReadAsCopy(fd, c->dev, c->ino, size);
  }
  c->last_data = std::chrono::steady_clock::now();
  c->looked_ns = FileClockNs();
  c->head_len = head_len;
  c->head = head;
  c->base = from;
  c->gone = true;
  // Started again while the copy was read: on from its own checkpoint.
  std::string own = ReadHead(fd, c->size);
  for (const auto& [key, cp] : resume_) {
    if (cp.dev == c->dev && cp.ino == c->ino && key.starts_with(in_.id + "\x1f") && Holds(fd, cp, own, c->size)) {
      c->base = std::max(c->base, cp.offset);
    }
  }
  if (carry) {
    c->encoding = carry->encoding;
    c->unit = carry->unit;
    c->skipping = carry->skipping;
    c->event = carry->event;
    c->has_event = carry->has_event;
    c->event_end = carry->event_end;
    c->event_tail = carry->event_tail;
  } else {
    c->encoding = in_.encoding;
    if (c->encoding.empty() || c->encoding == "utf-8") {
      if (own.starts_with("\xFF\xFE")) c->encoding = "utf-16le";
      if (own.starts_with("\xFE\xFF")) c->encoding = "utf-16be";
    }
    c->unit = c->encoding.starts_with("utf-16") ? 2 : 1;
    c->skipping = c->base > from && InsideALine(fd, c->base, c->unit);
    if (c->base == 0 && c->unit == 1 && own.starts_with("\xEF\xBB\xBF")) c->base = 3;
    if (c->base == 0 && c->unit == 2 && (own.starts_with("\xFF\xFE") || own.starts_with("\xFE\xFF"))) c->base = 2;
  }
  c->tail = ReadTail(fd, c->base, kHeldBytes);
  c->crc_from = c->base;
  c->nul_lead = InAHole(fd, c->base);
  files_.push_back(std::move(c));
  return true;
}

namespace {

// Whether ref (ref_size bytes, beginning with ref_head) holds all of a file
// of size bytes that begins with head and whose last bytes digest to tail:
// a copy (logrotate's copy, renamecopy's copy of its renamed file) begins
// as the file does and holds its bytes up to its own size.
bool HoldsAll(std::string_view head, uint64_t size, uint32_t tail, int ref, uint64_t ref_size,
              std::string_view ref_head) {
  return ref_size >= size && ref_head.substr(0, head.size()) == head && TailFits(ref, size, tail);
}

}  // namespace

uint64_t FileInput::HeldUpTo(int fd, uint64_t size, std::string_view head, int ref, std::string_view ref_head,
                             const File* r) {
  uint64_t held = 0;
  // A copy of what r read, made before r was cut (or written again): on
  // from r's read point, where it is a line end of fd's too; or of a part
  // of it (r cut, then copied): as far as r's marks tell.
  bool short_copy = r && head.size() < r->head_len && head.size() == size && r->crc_from == 0;
  if (r && r->base > 0 && r->head_len > 0 &&
      (short_copy || (r->head_len <= head.size() && Fnv(head.substr(0, r->head_len)) == r->head))) {
    if (r->base <= size && ReadTail(fd, r->base, 1) == "\n" && TailFits(fd, r->base, TailDigest(r->tail))) {
      held = r->base;
    } else {
      held = ReadAlready(*r, fd, size, -1, r->head_len, r->head);
    }
  }
  // What ref holds now: a copy of it made before it was cut kept its start
  // (the first KiB and all, as a cut is told), up to where they part.
  if (head.size() == kHeadBytes && ref_head == head) held = std::max(held, SameLinesAs(fd, size, ref, UINT64_MAX));
  return held;
}

uint64_t FileInput::HeldHere(int fd, uint64_t size, uint64_t dev, uint64_t ino, const std::string& family) const {
  if (size == 0) return 0;
  std::string head = ReadHead(fd, size);
  uint32_t tail = TailDigest(ReadTail(fd, size));
  // Lines of bytes: the line ends where it parts from another are its own.
  bool bytes = !in_.encoding.starts_with("utf-16") && !head.starts_with("\xFF\xFE") && !head.starts_with("\xFE\xFF");
  // How much of fd one file holds (r: open here; none: at the followed
  // name, to be read from its start), size for all of it.
  auto weigh = [&](int ref, const File* r) -> uint64_t {
    struct stat rst;
    if (::fstat(ref, &rst) != 0 || (static_cast<uint64_t>(rst.st_dev) == dev && static_cast<uint64_t>(rst.st_ino) == ino)) {
      return 0;
    }
    auto ref_size = static_cast<uint64_t>(rst.st_size);
    std::string ref_head = ReadHead(ref, ref_size);
    if (HoldsAll(head, size, tail, ref, ref_size, ref_head)) return size;
    if (!bytes || (r && r->unit != 1)) return 0;
    return std::min(size, HeldUpTo(fd, size, head, ref, ref_head, r));
  };
  uint64_t held = 0;
  bool family_open = false;
  struct stat fst {};
  bool at_family = !family.empty() && ::stat(family.c_str(), &fst) == 0 && S_ISREG(fst.st_mode);
  for (const auto& f : files_) {
    if (f->fd < 0) continue;
    if (at_family && f->dev == static_cast<uint64_t>(fst.st_dev) && f->ino == static_cast<uint64_t>(fst.st_ino)) {
      family_open = true;
    }
    held = std::max(held, weigh(f->fd, f.get()));
    if (held == size) return size;
  }
  // The file at the followed name, not open here yet: found at the next
  // look and read from its start (or its checkpoint), unless too old.
  if (at_family && !family_open && Follows(family) && !TooOld(fst)) {
    int ffd = ::open(family.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (ffd >= 0) {
      held = std::max(held, weigh(ffd, nullptr));
      ::close(ffd);
      if (held == size) return size;
    }
  }
  // Or one let go at its end, or read to it and closed (compressed since):
  // its first bytes and no more than it held; or more, written on to it
  // after it was let go (before the application reopened its log), and
  // what it held at its end still there: up to that end.
  auto was = [&](uint32_t head_len, uint64_t digest, uint64_t had, uint32_t had_tail) -> uint64_t {
    if (head_len == 0 || head_len > head.size() || Fnv(std::string_view(head).substr(0, head_len)) != digest) {
      return 0;
    }
    if (size <= had) return size;
    return had_tail != 0 && TailFits(fd, had, had_tail) ? had : 0;
  };
  // Or what a file cut here read before the cut.
  if (bytes) held = std::max(held, HeldBeforeCuts(fd, size, head));
  for (const auto& g : let_go_) held = std::max(held, was(g.head_len, g.head, g.size, g.tail));
  for (const auto& c : closed_) held = std::max(held, was(c.head_len, c.head, c.size, c.tail));
  return std::min(held, size);
}

uint64_t FileInput::HeldBeforeCuts(int fd, uint64_t size, std::string_view head) const {
  uint64_t held = 0;
  for (const auto& was : before_cuts_) held = std::max(held, std::min(size, HeldUpTo(fd, size, head, -1, {}, was.get())));
  return held;
}

bool FileInput::PastWhatIsHeld(File& f, const std::string& family) {
  uint64_t held = HeldHere(f.fd, f.size, f.dev, f.ino, family);
  if (held >= f.size) return true;
  if (held > f.base) SkipTo(f, held);
  return false;
}

void FileInput::SkipTo(File& f, uint64_t at) {
  f.base = at;
  f.tail = ReadTail(f.fd, at, kHeldBytes);
  // What it reads is digested from there.
  f.crc_from = at;
  f.crc = 0;
  f.marks.clear();
  f.looks.clear();
  f.copy_ends.clear();
  f.mark_every = 256;
  f.next_mark = 0;
  f.nul_lead = InAHole(f.fd, at);
  f.skipping = false;
}

void FileInput::ReadSwitchedTargets(const std::string& link, const std::string& was, const std::string& now,
                                    int64_t after) {
  // A link switched more than once between two looks (a-1.log, a-2.log,
  // a-3.log): the targets between are in the folder it pointed into or the
  // one it points into now, named as those two begin alike, made since the
  // look before. Read whole (a gzip one inflated).
  auto slash = was.rfind('/'), now_slash = now.rfind('/');
  if (slash == std::string::npos || now_slash == std::string::npos) return;
  std::string a = was.substr(slash + 1), b = now.substr(now_slash + 1);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  if (common == 0) return;
  std::string prefix = a.substr(0, common);
  std::vector<std::string> dirs{was.substr(0, slash)};
  if (now.substr(0, now_slash) != dirs[0]) dirs.push_back(now.substr(0, now_slash));
  std::vector<std::pair<int64_t, std::string>> between;
  Beside(dirs, prefix, 0, [&](auto&, const std::string& name, const std::string& p, const struct stat& st) {
    if (p != was && p != now && CopyNanos(name, st) >= after && !Reading(p, st)) {
      between.emplace_back(CopyNanos(name, st), p);
    }
  });
  std::sort(between.begin(), between.end());
  Ids open;
  for (const auto& [mtime, p] : between) {
    if (Compressed(p)) {
      ReadPackedRotation(p, link, open);
      continue;
    }
    size_t before = files_.size();
    OpenFile(p, false);
    if (files_.size() == before) continue;
    File& f = *files_.back();
    if (ReadBefore(f.fd, f.dev, f.ino, ReadHead(f.fd, f.size)) || PastWhatIsHeld(f, "")) {
      Close(f);
      files_.pop_back();
      continue;
    }
    f.gone = true;
    ReadAsCopy(f.fd, f.dev, f.ino, f.size);
  }
}

bool FileInput::TooOld(const struct stat& st) const {
  return in_.ignore_older_h > 0 && st.st_mtime < absl::ToUnixSeconds(absl::Now()) - in_.ignore_older_h * 3600;
}

bool FileInput::Follows(const std::string& path) const {
  std::string base = path.substr(path.rfind('/') + 1);
  for (const auto& x : in_.exclude) {
    if (agent::GlobMatch(x, base) || MatchPath(x, path)) return false;
  }
  return std::any_of(in_.paths.begin(), in_.paths.end(), [&](const std::string& p) { return MatchPath(p, path); });
}

FileInput::Ids FileInput::OpenIds() const {
  Ids out;
  for (const auto& f : files_) out.insert({f->dev, f->ino});
  return out;
}

bool FileInput::Reading(const std::string& path) const {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && Reading(path, st);
}

int64_t FileInput::BornOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  }
  return 0;
}

FileInput::Took FileInput::TookOf(int fd, uint64_t size) {
  Took t;
  t.born = BornOf(fd);
  std::string head = ReadHead(fd, size);
  t.head_len = static_cast<uint32_t>(head.size());
  t.head = Fnv(head);
  t.tail = size > 0 ? TailDigest(ReadTail(fd, size)) : 0;
  return t;
}

void FileInput::ReadAsCopy(int fd, uint64_t dev, uint64_t ino, uint64_t size) {
  cut_copies_[{dev, ino, size}] = TookOf(fd, size);
}

bool FileInput::Reading(const std::string& path, const struct stat& st) const {
  // An open file holds its inode: no other file is on it meanwhile.
  if (std::any_of(files_.begin(), files_.end(), [&](const std::unique_ptr<File>& f) {
        return f->dev == static_cast<uint64_t>(st.st_dev) && f->ino == static_cast<uint64_t>(st.st_ino);
      })) {
    return true;
  }
  auto size = static_cast<uint64_t>(st.st_size);
  auto it = cut_copies_.find({st.st_dev, st.st_ino, size});
  if (it == cut_copies_.end()) return false;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return fd.fd >= 0 && it->second.Is(TookOf(fd.fd, size));
}

base::Status FileInput::Emit(File& f, Sink& sink, bool flush_all, bool more) {
  queue::Encoded out;
  size_t max_line = static_cast<size_t>(opts_.max_line_bytes);
  size_t pos = 0;
  bool skipping = f.skipping;
  std::string event = f.event;
  bool has_event = f.has_event;
  uint64_t event_end = f.event_end;
  uint32_t event_tail = f.event_tail;
  int64_t cut = 0;
  size_t out_bytes = 0;
  // Lines already in UTF-8 go into their event without a copy of their own.
  bool plain = f.encoding != "latin-1" && f.encoding != "utf-16le" && f.encoding != "utf-16be";
  // An event is about one and a half times its line (the JSON): room for
  // that, up to what one Put carries.
  out.Reserve(std::min(f.buf.size() * 2 + 4096, 2 * kPutBytes + (64 << 10)));
  // The lines of one read were read at one time: the time is written once,
  // and what follows a line (input, source, type, index) too.
  std::string t = EventTime(Now());
  std::string_view source = !in_.source.empty() ? std::string_view(in_.source)
                            : f.shown.empty()     ? std::string_view(f.path)
                                                  : std::string_view(f.shown);
  std::string suffix = EventSuffix(in_, source);
  // The tail digest at end (in the buffer): its last bytes, with those
  // before the buffer where it is short of them.
  auto tail_at = [&](uint64_t end) {
    size_t in_buf = static_cast<size_t>(end - f.base);
    if (in_buf >= kTailSpan) return TailDigest(std::string_view(f.buf).substr(in_buf - kTailSpan, kTailSpan));
    size_t before = std::min(f.tail.size(), kTailSpan - in_buf);
    return TailDigest(f.tail.substr(f.tail.size() - before) + f.buf.substr(0, in_buf));
  };
  // One checkpoint for the read, each record's offset and tail set in it.
  queue::Checkpoint cp{f.dev, f.ino, 0, f.head_len, f.head, "", 0, f.size, f.target};
  auto record = [&](std::string_view text, uint64_t end, uint32_t tail) {
    cp.offset = end;
    cp.tail = tail;
    std::string& ev = out.Begin(in_.id, f.path, cp);
    size_t at = ev.size();
    if (plain) {
      AppendEventLine(ev, t, text, suffix);
    } else {
      AppendEventLine(ev, t, ToUTF8(text, f.encoding), suffix);
    }
    out_bytes += ev.size() - at + 1;
    out.End();
  };
  auto take_line = [&](std::string_view line, uint64_t end) {
    if (f.unit == 1 && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f.unit == 2 && line.size() >= 2) {
      bool cr = f.encoding == "utf-16le" ? (line[line.size() - 2] == '\r' && line.back() == 0)
                                         : (line[line.size() - 2] == 0 && line.back() == '\r');
      if (cr) line.remove_suffix(2);
    }
    if (!start_) {
      if (!line.empty()) record(line, end, tail_at(end));
      return;
    }
    bool starts = start_ && RE2::PartialMatch(ToUTF8(line, f.encoding), *start_);
    if (starts || !has_event) {
      if (has_event) record(event, event_end, event_tail);
      event.assign(line);
      has_event = true;
    } else if (event.size() < max_line * 16) {
      event += f.unit == 2 ? (f.encoding == "utf-16le" ? std::string("\n\0", 2) : std::string("\0\n", 2)) : "\n";
      event.append(line);
    }
    event_end = end;
    event_tail = tail_at(end);
  };
  // What the Puts so far took: the state after them is the file's, so a Put
  // that fails leaves the rest to be read again. The buffer is cut once at
  // the end, not per Put (a cut per Put moved megabytes per Put).
  size_t done = 0;
  auto put = [&]() -> base::Status {
    if (!out.empty()) {
      size_t n = out.size();
      auto bytes = static_cast<int64_t>(out.EventBytes());
      if (auto st = sink.PutEncoded(out); !st) {
        // Too big for the room the disk has left: smaller from now on, or
        // a file whose next Put does not fit waits for ever while smaller
        // Puts of the others take the room.
        if (base::Is(st.error(), queue::kErrDiskFull) && (kPutRecords >> put_shift_) > 1) ++put_shift_;
        puts_in_ = 0;
        return st;
      }
      if (put_shift_ > 0 && ++puts_in_ >= 8) {
        --put_shift_;
        puts_in_ = 0;
      }
      f.put_key = queue::SourceKey(in_.id, f.path);
      f.put_cp = cp;
      out.Clear();
      out_bytes = 0;
      counters_.events += static_cast<int64_t>(n);
      counters_.bytes += bytes;
    }
    counters_.cut += cut;
    cut = 0;
    f.skipping = skipping;
    f.event = event;
    f.has_event = has_event;
    f.event_end = event_end;
    f.event_tail = event_tail;
    done = pos;
    return base::kOk;
  };
  auto cut_done = [&] {
    Digest(f, std::string_view(f.buf).substr(0, done));
    if (done >= kHeldBytes) {
      f.tail.assign(f.buf, done - kHeldBytes, kHeldBytes);
    } else if (done > 0) {
      f.tail.append(f.buf, 0, done);
      if (f.tail.size() > kHeldBytes) f.tail.erase(0, f.tail.size() - kHeldBytes);
    }
    f.buf.erase(0, done);
    f.base += done;
  };
  std::string_view buf = f.buf;
  // What the last full Put took of the buffer: when less than that is left
  // and the file has more, the rest waits for the next read, so that a
  // Put (and the batch that sends it) is not cut short at every read.
  size_t full_span = 0;
  while (pos < buf.size()) {
    if (out.size() >= (kPutRecords >> put_shift_) || out_bytes >= (kPutBytes >> put_shift_)) {
      size_t from = done;
      if (auto st = put(); !st) {
        cut_done();
        return st;
      }
      full_span = done - from;
      if (more && buf.size() - pos < full_span) break;
    }
    size_t nl = std::string_view::npos;
    if (f.unit == 1) {
      nl = buf.find('\n', pos);
    } else {
      for (size_t i = pos; i + 1 < buf.size(); i += 2) {
        if ((f.encoding == "utf-16le" && buf[i] == '\n' && buf[i + 1] == 0) ||
            (f.encoding == "utf-16be" && buf[i] == 0 && buf[i + 1] == '\n')) {
          nl = i;
          break;
        }
      }
    }
    if (nl == std::string_view::npos) {
      size_t rest = buf.size() - pos;
      if (skipping) {
        pos = buf.size() - (rest % f.unit);
        break;
      }
      if (rest > max_line) {
        // A line over the limit: keep its start, drop the rest up to its end.
        size_t keep = max_line - max_line % f.unit;
        take_line(buf.substr(pos, keep), f.base + pos + keep);
        ++cut;
        pos = buf.size() - (rest % f.unit);
        skipping = true;
        break;
      }
      if (flush_all && rest > 0) {
        take_line(buf.substr(pos), f.base + buf.size());
        pos = buf.size();
      }
      break;
    }
    uint64_t end = f.base + nl + f.unit;
    if (skipping) {
      skipping = false;
    } else {
      std::string_view line = buf.substr(pos, nl - pos);
      if (line.size() > max_line) {
        line = line.substr(0, max_line - max_line % f.unit);
        ++cut;
      }
      take_line(line, end);
    }
    pos = nl + f.unit;
  }
  auto idle = std::chrono::steady_clock::now() - f.last_data;
  if (has_event && (flush_all || idle >= opts_.multiline_wait)) {
    record(event, event_end, event_tail);
    has_event = false;
    event.clear();
  }
  // Taken past the last record and making none (blank lines, a lone "\r",
  // the rest of a line cut at max_line_bytes): read, not left unread, which
  // a start would say lost with the file removed.
  uint64_t taken = f.base + pos;
  if (!out.empty() && !has_event && taken > cp.offset && taken <= f.size) {
    cp.size = cp.offset + (f.size - taken);
    out.SetLastSize(cp.size);
  }
  auto st = put();
  cut_done();
  return st;
}

std::vector<std::string> FileInput::CopyDirs(const std::string& dir) const {
  // Its own folder; those its files were renamed into (logrotate's olddir);
  // and the folders in it, where a relative olddir is.
  std::vector<std::string> out{dir};
  for (const auto& l : learned_dirs_) {
    if (l != dir) out.push_back(l);
  }
  // The olddir of a stanza of logrotate's that names files in one of those
  // (relative to it where it is): a link's target is rotated where it is.
  size_t named = out.size();
  for (size_t i = 0; i < named; ++i) {
    const std::string in = out[i];
    for (const auto& o : olddirs_) {
      bool names = std::any_of(o.patterns.begin(), o.patterns.end(), [&](const std::string& p) {
        auto slash = p.rfind('/');
        return slash != std::string::npos && MatchPath(p.substr(0, slash == 0 ? 1 : slash), in);
      });
      std::string at = o.olddir.starts_with("/") ? o.olddir : in + "/" + o.olddir;
      if (names && std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
    }
  }
  if (DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str())) {
    std::string prefix = dir == "/" ? "/" : dir + "/";
    size_t subs = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || subs >= 32) continue;
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
      struct stat st;
      std::string p = prefix + name;
      if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
      ++subs;
    }
    ::closedir(d);
  }
  return out;
}

std::string FileInput::FindCopy(const std::string& path, uint64_t ino, uint32_t head_len, uint64_t head,
                                uint64_t at_least, uint32_t tail, int64_t newer_than) const {
  if (head_len == 0) return "";
  auto slash = path.rfind('/');
  std::string home = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string family = CopyFamily(path);
  // Of several that fit (a log that begins with a banner), the newest; one
  // not compressed before one that is (gzip writes its copy beside it).
  std::string found;
  int64_t newest = 0;
  bool found_packed = false;
  Beside(CopyDirs(home), family, 0, [&](const std::string& dir, const std::string& name, const std::string& p,
                                         const struct stat& st) {
    if ((dir == home && (name == base || name == family)) || st.st_ino == ino) return;
    bool packed = Compressed(name);
    if (packed && !found.empty() && !found_packed) return;
    auto size = static_cast<uint64_t>(st.st_size);
    if (!packed && (size < at_least || size < head_len)) return;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    std::string h;
    ssize_t n = 0;
    if (packed) {
      // Its first bytes inflated first: only the one that begins as the
      // file did is inflated whole.
      std::string why;
      Inflate(fd, head_len, &h, &why);
      h.resize(std::min<size_t>(h.size(), head_len));
      ::close(fd);
      fd = -1;
      n = static_cast<ssize_t>(h.size());
      if (n == static_cast<ssize_t>(head_len) && Fnv(h) == head) {
        struct stat gst;
        fd = InflatedCopy(p, &gst, &why);
        struct stat mst;
        if (fd >= 0 && (::fstat(fd, &mst) != 0 || static_cast<uint64_t>(mst.st_size) < at_least)) n = 0;
      }
      if (fd < 0) return;
    } else {
      h.assign(head_len, '\0');
      n = ::pread(fd, h.data(), h.size(), 0);
    }
    // Copies of one file cut to a size more than once begin alike: the one
    // that holds the rest is the one with what was read before at_least.
    bool holds = TailFits(fd, at_least, tail);
    ::close(fd);
    int64_t mtime = CopyNanos(name, st);
    if (n == static_cast<ssize_t>(head_len) && Fnv(h) == head && holds && mtime >= newer_than &&
        (found.empty() || (found_packed && !packed) || mtime > newest)) {
      found = p;
      newest = mtime;
      found_packed = packed;
    }
  });
  return found;
}

namespace {

// Where a copy (fd, size) parts from ref at or past end, at the start of
// the line it parts in: the first byte that differs, or ref's end short of
// the copy's. A copy ref still begins with (logrotate's copy) parts nowhere.
std::optional<uint64_t> PartsAt(int fd, uint64_t size, int ref, uint64_t end) {
  struct stat rst;
  if (::fstat(ref, &rst) != 0) return std::nullopt;
  uint64_t ref_size = static_cast<uint64_t>(rst.st_size);
  std::optional<uint64_t> parted;
  std::string a, b;
  for (uint64_t at = end; at < size && !parted;) {
    if (at >= ref_size) {
      parted = at;
      break;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>({kReadChunk / 4, size - at, ref_size - at}));
    a.resize(n);
    b.resize(n);
    if (::pread(fd, a.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
        ::pread(ref, b.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      return std::nullopt;
    }
    auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin());
    if (x != a.end()) parted = at + static_cast<uint64_t>(x - a.begin());
    at += n;
  }
  if (!parted) return std::nullopt;
  uint64_t from = *parted;
  while (from > end) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(4096, from - end));
    a.resize(n);
    if (::pread(fd, a.data(), n, static_cast<off_t>(from - n)) != static_cast<ssize_t>(n)) break;
    auto nl = a.rfind('\n');
    if (nl != std::string::npos) return from - (n - nl - 1);
    from -= n;
  }
  return from;
}

}  // namespace

bool FileInput::ReadPartingCopy(const std::string& path, const Ids& skip, uint32_t head_len, uint64_t head,
                                uint64_t end, uint32_t tail, int ref) {
  // Without a tail (a checkpoint from before it was kept) any copy alike parts.
  if (head_len == 0 || tail == 0) return false;
  auto slash = path.rfind('/');
  std::string home = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string family = CopyFamily(path);
  std::string found;
  uint64_t found_from = 0, found_size = 0;
  Beside(CopyDirs(home), family, 0, [&](const std::string& dir, const std::string& name, const std::string& p,
                                         const struct stat& st) {
    if ((dir == home && (name == base || name == family)) || Compressed(name) || skip.count({st.st_dev, st.st_ino})) {
      return;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    // Read before, or being read, or read for a cut already: not again.
    if (size <= end || size <= found_size || Follows(p) || Reading(p, st)) return;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    std::string h = ReadHead(fd, size);
    // A checkpoint stands in it (not in a file its inode had before).
    bool taken = ReadBefore(fd, st.st_dev, st.st_ino, h);
    if (!taken && h.size() >= head_len && Fnv(std::string_view(h).substr(0, head_len)) == head &&
        TailFits(fd, end, tail)) {
      // Where it parts from what a cut kept, it may hold what was read
      // before the cut (a copy made before it): read on from past that.
      auto from = PartsAt(fd, size, ref, end);
      uint64_t held = from ? HeldBeforeCuts(fd, size, h) : 0;
      if (from && held < size) {
        found = p;
        found_from = std::max(*from, held);
        found_size = size;
      }
    }
    ::close(fd);
  });
  if (found.empty()) return false;
  return OpenCopy(found, path, found_from, head_len, head, nullptr);
}

bool FileInput::ReadCutPastReadPoint(File& f, uint64_t end) {
  // A copy is a new name in the directory; a cut alone is none.
  int64_t now = FolderNanos(f.path);
  if (now < 0 || now == f.dir_ns) return false;
  int64_t since = f.dir_ns;
  f.dir_ns = now;
  NoteCopiesBeside(f, since);
  return ReadPartingCopy(f.path, {{f.dev, f.ino}}, f.head_len, f.head, end, TailDigest(ReadTail(f.fd, end)), f.fd);
}

base::Result<bool> FileInput::ReadFile(File& f, Sink& sink) {
  int64_t looked_before = f.looked_ns;
  f.looked_ns = FileClockNs();
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return false;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t end = f.base + f.buf.size();
  // Nothing read of it and shorter than the last look saw it (that look
  // read rotations first): cut since, its copy found by its first bytes.
  bool truncated = size < end || (end == 0 && size < f.size);
  // Written since the last look, though no longer: cut and written again
  // to the very size it had.
  bool changed = Nanos(st) != f.mtime_ns;
  bool rewritten = size == end && end > 0 && changed;
  f.mtime_ns = Nanos(st);
  // The file's first bytes as they are now, read once for the checks below.
  std::optional<std::string> head;
  auto first = [&]() -> const std::string& {
    if (!head) head = ReadHead(f.fd, size);
    return *head;
  };
  if (!truncated && (size > end || rewritten) && f.head_len > 0 && f.shown.empty()) {
    // Cut and written again past our read point between two polls (or
    // while the agent was held): the size alone does not show it; the first
    // bytes do, or, for a cut that kept them, the bytes before the read
    // point.
    const std::string& h = first();
    truncated = h.size() < f.head_len || Fnv(std::string_view(h).substr(0, f.head_len)) != f.head;
    if (!truncated && end > 0) {
      // What we hold before end: the buffer's last bytes, with those before
      // it where it is short of them (never the whole buffer copied).
      std::string want;
      if (f.buf.size() >= kTailSpan) {
        want.assign(f.buf, f.buf.size() - kTailSpan, kTailSpan);
      } else {
        size_t before = std::min(f.tail.size(), kTailSpan - f.buf.size());
        want = f.tail.substr(f.tail.size() - before) + f.buf;
      }
      std::string now = ReadTail(f.fd, end);
      // What is held is as long as what is read, unless the buffer's start
      // was given a shorter tail: then what both hold of the last line.
      truncated = now.size() == want.size() ? now != want : TailRegion(now) != TailRegion(want);
    }
    if (!truncated && end > 0 && ReadCutPastReadPoint(f, end)) {
      // The copy's lines are the older: read first, later in this round.
      f.size = size;
      return true;
    }
  }
  if (truncated) {
    // Truncated in place (copytruncate). What we had not read yet is in the
    // copy, found by its first bytes, read from there as a file of its own
    // (its checkpoints carry it across a restart); a copy the input follows
    // itself is read whole anyway. Without a copy, the lines written after
    // our last read are gone, and counted.
    const std::string& now = first();
    std::string copy = FindCopy(f.path, f.ino, f.head_len, f.head, f.base, f.base > 0 ? TailDigest(f.tail) : 0, 0);
    uint64_t from = f.base;
    if (copy.empty() && f.base > 0) {
      // None holds what we read before our read point: cut below it
      // unseen (the agent held), then copied. A copy made since our look
      // before this one holds what came after that cut: read whole.
      copy = FindCopy(f.path, f.ino, f.head_len, f.head, 0, 0, looked_before);
      from = 0;
      // One that holds nothing the file does not (a copy, not a
      // copytruncate, after the cut) is read with the file.
      if (!copy.empty() && !Compressed(copy)) {
        struct stat cst;
        int cfd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (cfd >= 0 && ::fstat(cfd, &cst) == 0 && static_cast<uint64_t>(cst.st_size) <= size &&
            SameBytes(cfd, f.fd, static_cast<uint64_t>(cst.st_size))) {
          copy.clear();
        }
        if (cfd >= 0) ::close(cfd);
      }
    }
    // A copy open here already (found as a rotation made while the agent was
    // held, at the look that saw this file renamed away) is read once.
    bool ours = !copy.empty() && (Follows(copy) || Reading(copy));
    bool opened = !copy.empty() && !ours && OpenCopy(copy, f.path, from, f.head_len, f.head, &f);
    bool copied = ours || opened;
    uint64_t copy_size = opened ? files_.back()->size : 0;
    // A cut that kept the file's start: what it kept was read, and is read
    // on from its end, not again. A copy holding all that was read tells
    // it to the line; else the marks do.
    int ref = opened && from == f.base ? files_.back()->fd : -1;
    int own_ref = -1;
    if (ref < 0 && ours && from == f.base && !Compressed(copy)) {
      own_ref = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      ref = own_ref;
    }
    uint64_t keep_to = ReadAlready(f, f.fd, size, ref, f.head_len, f.head);
    if (own_ref >= 0) ::close(own_ref);
    if (opened && from == 0) {
      // A copy read whole for what came after a cut: its start, the part
      // the cut kept, was read before.
      File& c = *files_.back();
      c.base = std::max(c.base, ReadAlready(f, c.fd, c.size, -1, f.head_len, f.head));
      c.tail = ReadTail(c.fd, c.base, kHeldBytes);
      c.crc_from = c.base;
    }
    if (!copy.empty() && !copied) {
      std::string why = CopyError();
      Lost(fmt::format("{}: the lines after byte {} up to its truncation (copytruncate) may be lost: their copy {} "
                       "cannot be read ({})",
                       f.path, from, copy, why));
    }
    // Cut past the read point before the copy was made (the agent held),
    // an older copy holds what that cut took.
    if (opened && from == f.base && f.base > 0) {
      const File& c = *files_.back();
      ReadPartingCopy(f.path, {{f.dev, f.ino}, {c.dev, c.ino}}, f.head_len, f.head, f.base, TailDigest(f.tail), c.fd);
    }
    // What it saw and had not read that the copy does not hold (written
    // between the copy and the truncation) is gone, as all of it is
    // without a copy, or with a copy of what came after a cut below it.
    // Without a copy, so is what it saw and had not sent yet: a line not
    // ended, an event not complete.
    uint64_t kept = end;
    if (opened && from == f.base) {
      kept = copy_size;
    } else if (copied && from == f.base) {
      struct stat cst;
      kept = ::stat(copy.c_str(), &cst) == 0 ? static_cast<uint64_t>(cst.st_size) : UINT64_MAX;
    } else if ((!copied || from != f.base) && (!f.buf.empty() || f.has_event)) {
      // No copy holds the read point: what it saw and had not sent went
      // with the cut (a copy of what came after a cut below it holds none).
      kept = f.has_event ? 0 : f.base;
    }
    if (f.size > kept) {
      // Under the lock: the status counts it with the rest of its note.
      std::lock_guard lock(status_mu_);
      counters_.dropped += 1;
    }
    // What was read, as it stood before the cut: a rotation made since the
    // last look that holds no more than that (a copy of where it stood,
    // stamped anew) is weighed against it below, not against what is left.
    // Kept after it too: a copy beside it of where it stood (made before
    // the cut, not the one read for it) holds what the cut took, read
    // here, and parts from the file as it grows on past what the cut kept.
    if (f.unit == 1 && f.base > 0 && f.head_len > 0) {
      auto was = std::make_unique<File>();
      was->unit = f.unit;
      was->base = f.base;
      was->tail = f.tail;
      was->head_len = f.head_len;
      was->head = f.head;
      TakeMarks(*was, f);
      was->copy_ends.clear();
      if (before_cuts_.size() >= kMostCuts) before_cuts_.pop_front();
      before_cuts_.push_back(std::move(was));
    }
    Remark(f, keep_to);
    f.buf.clear();
    f.base = keep_to;
    f.tail = ReadTail(f.fd, keep_to, kHeldBytes);
    f.skipping = false;
    f.has_event = false;
    f.event.clear();
    f.nul_lead = true;
    end = keep_to;
    f.head_len = static_cast<uint32_t>(now.size());
    f.head = Fnv(now);
    // The copies beside it now were this truncation's to weigh: one that
    // holds what the cut took past keep_to (read before, its marks gone
    // with the cut) is no cut past the read point when the file grows.
    f.dir_ns = FolderNanos(f.path);
    if (copied) {
      // The copy is read first, later in this round: its lines are the older.
      // Rotations made after it (truncated twice between two reads, the
      // agent held) hold what came between: read whole, after it.
      struct stat cst;
      if (!Follows(copy) && ::stat(copy.c_str(), &cst) == 0) {
        Ids ids = OpenIds();
        ReadNewerRotations(Family(f.path), Nanos(cst), ids);
      }
      f.size = size;
      return true;
    }
    if (f.shown.empty() && started_ && looked_before > 0) {
      // No copy begins as we read it: cut (to 0, or below what we read)
      // and copied since our last look (the agent held). A rotation made
      // since that look holds what came after the cut: read whole, first.
      Ids ids = OpenIds();
      // A copy of what the file holds now (its first bytes and its last
      // ones where the copy ends) is read with the file, not again.
      auto slash = f.path.rfind('/');
      std::string dir = slash == std::string::npos ? "." : f.path.substr(0, slash);
      Beside({dir}, f.path.substr(slash == std::string::npos ? 0 : slash + 1), 1,
             [&](auto&, auto&, const std::string& p, const struct stat& cst) {
               auto csize = static_cast<uint64_t>(cst.st_size);
               if (csize > size || csize == 0) return;
               int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
               if (fd < 0) return;
               std::string h = ReadHead(fd, csize);
               bool same = h == ReadHead(f.fd, csize) && TailFits(fd, csize, TailDigest(ReadTail(f.fd, csize)));
               ::close(fd);
               if (same) ids.insert({cst.st_dev, cst.st_ino});
             });
      size_t before = files_.size();
      ReadNewerRotations(Family(f.path), looked_before, ids);
      if (files_.size() > before) {
        f.size = size;
        return true;  // f itself next round, after them
      }
    }
  }
  if (f.shown.empty() && f.head_len < kHeadBytes && size > f.head_len) {
    // The digest covers more of the file as it grows, up to its first KiB; a look
    // that reads rotations first and this file next knows what it saw.
    if (!first().empty()) {
      f.head_len = static_cast<uint32_t>(first().size());
      f.head = Fnv(first());
    }
  }
  if (!truncated && end == 0 && f.size == 0 && (size > 0 || changed) && f.shown.empty() && started_ &&
      looked_before > 0) {
    // Empty at our last look and not now, or empty still but written since:
    // written, copied and cut between two looks (the agent held) leaves
    // nothing here to tell it but the copy, a rotation made since that
    // look: read whole, first.
    Ids ids = OpenIds();
    size_t before = files_.size();
    ReadNewerRotations(Family(f.path), looked_before, ids);
    if (files_.size() > before) {
      f.size = size;
      return true;  // f itself next round, after them
    }
  }
  f.size = size;
  bool got = false;
  if (size > end && f.buf.size() < kMaxBuffered) {
    size_t want = std::min<uint64_t>(size - end, kReadChunk);
    size_t old = f.buf.size();
    f.buf.resize(old + want);
    ssize_t n = ::pread(f.fd, f.buf.data() + old, want, static_cast<off_t>(end));
    f.buf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    got = n > 0;
    if (got) f.last_data = std::chrono::steady_clock::now();
    if (got && f.nul_lead && f.unit == 1 && f.buf.size() > old) {
      // The hole is no line: skipped up to the first byte written, and said.
      size_t k = f.buf.find_first_not_of('\0');
      if (k != std::string::npos) f.nul_lead = false;
      k = std::min(k, f.buf.size());
      if (k > 0) {
        Digest(f, std::string_view(f.buf).substr(0, k));
        f.buf.erase(0, k);
        f.base += k;
        f.tail = ReadTail(f.fd, f.base, kHeldBytes);
        std::lock_guard lock(status_mu_);
        nul_bytes_ += static_cast<int64_t>(k);
        // A hole of its own, or the first this one skips of one read on
        // from within; not each chunk of one hole.
        uint64_t from = f.base - k;
        if (!f.nul_counted || from == 0 || !InAHole(f.fd, from)) ++nul_holes_;
        f.nul_counted = true;
      }
    } else if (got && f.buf.size() > old) {
      f.nul_lead = false;
    }
  }
  bool at_end = f.base + f.buf.size() >= size;
  ORV_CHECK(Emit(f, sink, f.gone && at_end, !at_end));
  MarkLook(f, size);
  return got;
}

base::Result<bool> FileInput::Poll(Sink& sink) {
  auto r = ReadAll(sink);
  Publish();
  return r;
}

base::Result<bool> FileInput::ReadAll(Sink& sink) {
  auto now = std::chrono::steady_clock::now();
  if (now >= next_discover_) {
    Discover();
    next_discover_ = now + opts_.discover_every;
  } else {
    // A path that now names another file was renamed away (create rotation).
    for (auto& f : files_) {
      struct stat st;
      if (::stat(f->path.c_str(), &st) != 0 || st.st_dev != f->dev || st.st_ino != f->ino) {
        next_discover_ = now;
      }
    }
  }
  bool any = false;
  int64_t lag = 0;
  // By index: a truncated file adds its copy, read in the same round.
  for (size_t i = 0; i < files_.size(); ++i) {
    File& f = *files_[i];
    auto got = ReadFile(f, sink);
    if (!got) return base::Fail(got.error());
    any = any || *got;
    if (f.size > f.base + f.buf.size()) lag += static_cast<int64_t>(f.size - f.base - f.buf.size());
    lag += static_cast<int64_t>(f.buf.size());
  }
  // Renamed-away files that are read to their end are closed; the path's
  // new file is opened at the next look.
  std::erase_if(files_, [&](std::unique_ptr<File>& f) {
    if (!f->gone) return false;
    if (f->base + f->buf.size() < f->size || !f->buf.empty() || f->has_event) return false;
    // What it held at its end: an archive of it made since holds it there too.
    uint32_t tail = f->size > 0 ? TailDigest(ReadTail(f->fd, f->size)) : 0;
    // The checkpoints the input began with of its inode are spent: what
    // was read of it is weighed by the records below, and a copy made on
    // the inode later (one that read nothing there fits any bytes) is none
    // of theirs.
    Spend(f->dev, f->ino);
    if (f->renamed && let_go_.size() < kLetGoMost) {
      // Where it is now (renamed into logrotate's olddir, or beside its
      // old name): that folder is looked at, and searched for its copies.
      auto slash = f->path.rfind('/');
      std::string dir = slash == std::string::npos ? "." : f->path.substr(0, slash);
      char now_at[4096];
      ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", f->fd).c_str(), now_at, sizeof now_at - 1);
      if (n > 0) {
        std::string at(now_at, static_cast<size_t>(n));
        auto cut = at.rfind('/');
        if (at.starts_with("/") && !at.ends_with(" (deleted)") && cut != std::string::npos) {
          std::string went = cut == 0 ? "/" : at.substr(0, cut);
          struct stat was, is;
          if (::stat(went.c_str(), &is) == 0 && ::stat(dir.c_str(), &was) == 0 &&
              (was.st_dev != is.st_dev || was.st_ino != is.st_ino)) {
            dir = went;
            if (learned_dirs_.size() < 16) learned_dirs_.insert(went);
          }
        }
      }
      let_go_.push_back({dir, f->path, f->dev, f->ino, f->size, f->head_len, f->head, tail, BornOf(f->fd),
                         FileClockNs(), now + kLetGoWatch});
    }
    if (f->head_len > 0) {
      closed_.push_back({f->head_len, f->head, f->size, tail});
      if (closed_.size() > kClosedMost) closed_.pop_front();
    }
    // Gone (renamed away, removed, a copy) and read to its end: its last
    // checkpoint is no loss for a start to say (of bytes past it its last
    // reads took and made no record of, a lone "\r", a line cut short; or
    // "rotated and removed" of it, removed since, a new file at its name
    // not read from yet).
    if (f->put_cp) {
      std::lock_guard lock(status_mu_);
      finished_.push_back({f->put_key, *f->put_cp, std::nullopt});
      if (finished_.size() > kClosedMost) finished_.pop_front();
    }
    Close(*f);
    next_discover_ = now;
    return true;
  });
  counters_.lag_bytes = lag;
  counters_.sources = static_cast<int64_t>(files_.size());
  return any;
}

agent::InputStatus FileInput::Status() const {
  std::lock_guard lock(status_mu_);
  return StatusLocked();
}

agent::InputStatus FileInput::StatusLocked(Counted* counted) const {
  agent::InputStatus s;
  s.id = in_.id;
  s.type = "file";
  s.state = failed_.empty() ? "running" : "failed";
  s.error = failed_;
  s.sources = counters_.sources;
  s.events = counters_.events;
  s.bytes = counters_.bytes;
  s.lag_bytes = counters_.lag_bytes;
  // Read once, as the note says it (a read counts lines cut as it goes).
  const Counted c = CountedLocked();
  if (counted) *counted = c;
  s.dropped = c.truncations + static_cast<int64_t>(said_.size());
  std::vector<std::string> notes;
  if (c.cut > 0) notes.push_back(fmt::format("{} lines cut at max_line_bytes", c.cut));
  if (c.nul_bytes > 0) {
    notes.push_back(fmt::format("{} NUL bytes skipped at the start of {} truncated files (a writer without O_APPEND "
                                "wrote on at its old offset)",
                                c.nul_bytes, c.nul_holes));
  }
  if (c.truncations > 0) {
    notes.push_back(fmt::format("{} truncations (copytruncate) cut lines written between the last read and the truncation",
                                c.truncations));
  }
  for (const auto& l : said_) notes.push_back(l.note);
  if (!waiting_.empty()) notes.push_back(fmt::format("{} files wait for max_open_files", waiting_.size()));
  if (!last_error_.empty()) notes.push_back(last_error_);
  for (size_t i = 0; i < notes.size(); ++i) s.note += (i ? "; " : "") + notes[i];
  return s;
}

std::string EventLine(const agent::Input& in, double t, std::string_view raw, std::string_view source,
                      const std::map<std::string, std::string>& fields) {
  if (!fields.empty()) {
    agent::Event e{t, std::string(raw), in.id, std::string(source), in.sourcetype, in.index, fields};
    auto text = json::Marshal(e);
    return text ? *text : std::string();
  }
  const std::string time = EventTime(t), suffix = EventSuffix(in, source);
  std::string out;
  out.reserve(raw.size() + suffix.size() + time.size() + 16);
  AppendEventLine(out, time, raw, suffix);
  return out;
}

std::string EventTime(double t) { return fmt::format("{:.6f}", t); }

void AppendEventLine(std::string& out, std::string_view t, std::string_view raw, std::string_view suffix) {
  // The hot path of every line read: the keys of an Event in their order,
  // written directly.
  out += "{\"t\":";
  out += t;
  out += ",\"r\":";
  json::AppendQuotedString(&out, raw);
  out += suffix;
}

std::string EventSuffix(const agent::Input& in, std::string_view source) {
  std::string out = ",\"i\":";
  json::AppendQuotedString(&out, in.id);
  if (!source.empty()) {
    out += ",\"s\":";
    json::AppendQuotedString(&out, source);
  }
  if (!in.sourcetype.empty()) {
    out += ",\"st\":";
    json::AppendQuotedString(&out, in.sourcetype);
  }
  if (!in.index.empty()) {
    out += ",\"x\":";
    json::AppendQuotedString(&out, in.index);
  }
  out += '}';
  return out;
}

double Now() { return absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()); }

int64_t FileClockNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return Nanos(now);
}

}  // namespace orvanel::agentd::inputs
