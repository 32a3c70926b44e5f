#include "internal/agentd/queue/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "internal/agentd/queue/crc.h"
#include "internal/agentd/worker.h"
#include "internal/json/json.h"

namespace orvanel::agentd::queue {
namespace {

constexpr size_t kHeader = 8;  // length, CRC-32 of the payload
constexpr uint32_t kMaxRecord = 64 << 20;
// The first byte of a payload: one record (what earlier builds wrote), or a
// chunk of them.
constexpr uint8_t kRecordVersion = 1;
constexpr uint8_t kChunkVersion = 2;
// A chunk's payload: version, events, bytes of their lines, bytes of meta;
// the meta; then gzip members that inflate to the lines.
constexpr size_t kChunkHead = 1 + 4 + 4 + 4;
// What a chunk's meta holds for a record beyond its offset and length.
constexpr uint8_t kMetaSource = 1, kMetaFile = 2, kMetaCursor = 4, kMetaTail = 8, kMetaSize = 16, kMetaTarget = 32;
// A chunk's lines go to compression in pieces of about this much.
constexpr size_t kPieceBytes = 128 << 10;
// Deflate's memory level: a smaller hash than zlib's default costs little
// of the ratio on logs (9.32 against 9.35) and slides the window a third
// faster on repetitive lines.
constexpr int kDeflateMem = 6;

struct Cursor {
  std::string_view in;
  bool ok = true;
  uint64_t Get(int bytes) {
    if (in.size() < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(bytes);
    return v;
  }
  std::string_view Str16() {
    size_t n = Get(2);
    if (!ok || in.size() < n) {
      ok = false;
      return {};
    }
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

// A record as it lies in the read buffer: what a batch needs of it is
// copied out of there, not each record into strings of its own.
struct View {
  std::string_view input, source, cursor, event, target;
  uint64_t dev = 0, ino = 0, offset = 0, head = 0;
  uint64_t size = 0;
  uint32_t head_len = 0, tail = 0;
  Checkpoint Cp() const {
    return {dev, ino, offset, head_len, head, std::string(cursor), tail, size, std::string(target)};
  }
  Record ToRecord() const { return {std::string(input), std::string(source), Cp(), std::string(event)}; }
};

struct ChunkView {
  uint32_t count = 0, raw = 0;
  std::string_view meta, gz;
};

bool ParseChunk(std::string_view payload, ChunkView* c) {
  Cursor in{payload};
  if (in.Get(1) != kChunkVersion) return false;
  c->count = static_cast<uint32_t>(in.Get(4));
  c->raw = static_cast<uint32_t>(in.Get(4));
  uint64_t meta = in.Get(4);
  if (!in.ok || c->count == 0 || in.in.size() < meta || c->raw < c->count) return false;
  c->meta = in.in.substr(0, meta);
  c->gz = in.in.substr(meta);
  return !c->gz.empty();
}

bool GetVarint(std::string_view& in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    *v |= uint64_t(b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

void PutLE(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutStr16(std::string& out, std::string_view v) {
  size_t n = std::min<size_t>(v.size(), 0xffff);
  PutLE(out, n, 2);
  out.append(v.data(), n);
}

// Walks a chunk's records from its meta: each(view, run_end), each event a
// view into lines when given (the chunk's inflated lines), else empty;
// run_end when the record is the last of a run of one source. False when
// the meta does not hold together (or does not match lines).
template <typename F>
bool ForEachMeta(const ChunkView& c, std::string_view lines, F&& each) {
  Cursor in{c.meta};
  View r;
  uint64_t total = 0;
  for (uint32_t i = 0; i < c.count; ++i) {
    if (in.in.empty()) return false;
    auto flags = static_cast<uint8_t>(in.in.front());
    in.in.remove_prefix(1);
    if (i == 0 && !(flags & kMetaSource)) return false;
    if (flags & kMetaSource) {
      r.input = in.Str16();
      r.source = in.Str16();
    }
    if (flags & kMetaFile) {
      r.dev = in.Get(8);
      r.ino = in.Get(8);
      r.head_len = static_cast<uint32_t>(in.Get(4));
      r.head = in.Get(8);
    }
    r.cursor = (flags & kMetaCursor) ? in.Str16() : std::string_view();
    r.tail = (flags & kMetaTail) ? static_cast<uint32_t>(in.Get(4)) : 0;
    // Written where it changes (a read's records share one), else the last.
    if (flags & kMetaSize) r.size = in.Get(8);
    if (flags & kMetaTarget) r.target = in.Str16();
    uint64_t delta = 0, len = 0;
    if (!in.ok || !GetVarint(in.in, &delta) || !GetVarint(in.in, &len)) return false;
    // Zigzag: a new run's offset may lie before the last one's.
    r.offset += (delta >> 1) ^ (~(delta & 1) + 1);
    if (len > c.raw || total + len + 1 > c.raw) return false;
    if (!lines.empty()) {
      if (lines[total + len] != '\n') return false;
      r.event = lines.substr(total, len);
    }
    total += len + 1;
    // Within a chunk a record names its source only where a run starts.
    bool run_end = i + 1 == c.count || (!in.in.empty() && (static_cast<uint8_t>(in.in.front()) & kMetaSource));
    each(r, run_end);
  }
  return in.in.empty() && total == c.raw && (lines.empty() || lines.size() == total);
}

bool DecodeMeta(const ChunkView& c, std::string_view lines, std::vector<View>* out) {
  out->clear();
  out->reserve(c.count);
  return ForEachMeta(c, lines, [&](const View& r, bool) { out->push_back(r); });
}

// The lines of a chunk: its gzip members inflated one after another.
bool Gunzip(std::string_view gz, size_t raw, std::string* out) {
  out->resize(raw);
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(raw);
  bool ok = true;
  for (;;) {
    int rc = inflate(&z, Z_FINISH);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);
      continue;
    }
    ok = false;
    break;
  }
  ok = ok && z.avail_out == 0;
  inflateEnd(&z);
  return ok;
}

// Deflate states kept for the next chunk: one made per chunk cost a quarter
// MiB mapped, faulted in and zeroed each time.
class Deflaters {
 public:
  ~Deflaters() {
    for (auto* z : free_) {
      deflateEnd(z);
      delete z;
    }
  }
  z_stream* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        z_stream* z = free_.back();
        free_.pop_back();
        deflateReset(z);
        return z;
      }
    }
    auto* z = new z_stream{};
    deflateInit2(z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, kDeflateMem, Z_DEFAULT_STRATEGY);
    return z;
  }
  void Give(z_stream* z) {
    std::lock_guard lock(mu_);
    free_.push_back(z);
  }

 private:
  std::mutex mu_;
  std::vector<z_stream*> free_;
};

// Raw deflate inside a gzip header and trailer of its own, so that the
// trailer's CRC is the fast one the queue uses too; appended to out.
void GzipTo(std::string& out, std::string_view in) {
  static Deflaters pool;
  z_stream* z = pool.Take();
  // Magic, deflate, no flags, no time, "fastest", Unix: as zlib writes it.
  static constexpr char kGzHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 4, 3};
  size_t base = out.size();
  // Logs shrink several times over: room for an eighth first, more if not.
  out.resize(base + sizeof kGzHeader + in.size() / 8 + 4096);
  std::memcpy(out.data() + base, kGzHeader, sizeof kGzHeader);
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z->avail_in = static_cast<uInt>(in.size());
  for (;;) {
    size_t used = base + sizeof kGzHeader + z->total_out;
    z->next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z->avail_out = static_cast<uInt>(out.size() - used);
    if (deflate(z, Z_FINISH) != Z_OK) break;  // Z_OK: out of room
    out.resize(std::max(out.size() * 2, base + sizeof kGzHeader + deflateBound(z, in.size())));
  }
  size_t at = base + sizeof kGzHeader + z->total_out;
  out.resize(at + 8);
  pool.Give(z);
  uint32_t crc = Crc32(0, in.data(), in.size());
  auto size = static_cast<uint32_t>(in.size());
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    out[at + 4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
}

// A piece of a chunk's lines as a gzip member, compressed on one of a few
// threads while the reader goes on: one core's deflate is slower than the
// reading, and a chunk is compressed by the time it is appended.
std::shared_future<std::string> GzipLater(std::string_view piece, std::shared_ptr<const std::string> keep = nullptr) {
  // Made again in a process forked from the one that made them (whose
  // threads it has not), and never torn down: tasks may be given at exit.
  using Workers = std::array<Worker, 3>;
  static std::mutex mu;
  static Workers* pool = nullptr;
  static pid_t owner = 0;
  static std::atomic<size_t> next{0};
  Workers* workers = nullptr;
  {
    std::lock_guard lock(mu);
    if (!pool || owner != ::getpid()) {
      pool = new Workers();
      owner = ::getpid();
    }
    workers = pool;
  }
  return (*workers)[next++ % workers->size()]
      .Run([piece, keep = std::move(keep)] {
        std::string gz;
        GzipTo(gz, piece);
        return gz;
      })
      .share();
}

// The length and CRC of the record from at, taken over its payload in place,
// so a batch is built in one buffer without a copy per record.
void Seal(std::string& out, size_t at) {
  size_t len = out.size() - at - kHeader;
  uint32_t crc = Crc32(0, out.data() + at + kHeader, len);
  char h[kHeader];
  for (int i = 0; i < 4; ++i) {
    h[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    h[4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  }
  std::memcpy(out.data() + at, h, kHeader);
}

bool Decode(std::string_view payload, View* r) {
  Cursor c{payload};
  if (c.Get(1) != kRecordVersion) return false;
  r->input = c.Str16();
  r->source = c.Str16();
  r->dev = c.Get(8);
  r->ino = c.Get(8);
  r->offset = c.Get(8);
  r->head_len = static_cast<uint32_t>(c.Get(4));
  r->head = c.Get(8);
  r->cursor = c.Str16();
  if (!c.ok) return false;
  r->event = c.in;
  return true;
}

// What a segment holds one after another: a record of an earlier build, or
// a chunk; start and end are offsets in the bytes scanned.
struct Unit {
  bool chunk = false;
  View rec;
  ChunkView c;
  uint64_t start = 0, end = 0;
};

// Whole units of one segment's bytes from offset; *good is where the last
// whole one ends.
// verify: check each CRC (not for bytes this process wrote and still holds).
template <typename F>
void Scan(std::string_view data, uint64_t offset, uint64_t* good, F&& each, bool verify = true) {
  uint64_t at = offset;
  while (data.size() - at >= kHeader) {
    Cursor c{data.substr(at, kHeader)};
    uint32_t len = static_cast<uint32_t>(c.Get(4));
    uint32_t crc = static_cast<uint32_t>(c.Get(4));
    if (len > kMaxRecord || data.size() - at - kHeader < len) break;
    std::string_view payload = data.substr(at + kHeader, len);
    if (verify && Crc32(0, payload.data(), payload.size()) != crc) break;
    Unit u;
    u.start = at;
    if (!payload.empty() && static_cast<uint8_t>(payload[0]) == kChunkVersion) {
      if (!ParseChunk(payload, &u.c)) break;
      u.chunk = true;
    } else if (!Decode(payload, &u.rec)) {
      break;
    }
    at += kHeader + len;
    u.end = at;
    if (!each(u)) break;
  }
  *good = at;
}

base::Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("{}: {}", path, std::strerror(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Failf("{}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Failf("{}: {}", dir, std::strerror(errno));
  ::fsync(fd);
  ::close(fd);
  return base::kOk;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

base::Error IOError(const std::string& what, int e) {
  if (e == ENOSPC || e == EDQUOT) return base::Error(kErrDiskFull);
  return base::Error(fmt::format("{}: {}", what, std::strerror(e)));
}

// The committed cursor is a log of lines "segment offset skip crc", the
// last whole one standing, appended with a data flush per commit (a rewrite
// and rename cost twice that); once it grows past this it starts over.
constexpr size_t kCursorLogBytes = 64 << 10;

std::string CursorLine(Position at) {
  std::string text = fmt::format("{} {} {}", at.segment, at.offset, at.skip);
  return fmt::format("{} {:08x}\n", text, Crc32(0, text.data(), text.size()));
}

// The last line of the log that checks. A first line without a checksum is
// the cursor as earlier builds wrote it ("segment offset").
std::optional<Position> LastCursor(std::string_view log) {
  std::optional<Position> out;
  bool first = true;
  while (!log.empty()) {
    size_t nl = log.find('\n');
    if (nl == std::string_view::npos) break;  // torn
    std::string line(log.substr(0, nl));
    log.remove_prefix(nl + 1);
    unsigned long long seg = 0, off = 0;
    unsigned skip = 0, crc = 0;
    int n = 0;
    if (std::sscanf(line.c_str(), "%llu %llu %u %x%n", &seg, &off, &skip, &crc, &n) == 4 &&
        static_cast<size_t>(n) == line.size()) {
      std::string text = fmt::format("{} {} {}", seg, off, skip);
      if (Crc32(0, text.data(), text.size()) == crc) out = Position{seg, off, skip};
    } else if (first && std::sscanf(line.c_str(), "%llu %llu%n", &seg, &off, &n) == 2 &&
               static_cast<size_t>(n) == line.size()) {
      out = Position{seg, off, 0};
    }
    first = false;
  }
  return out;
}

struct StoredCheckpoint {
  std::string key;
  int64_t dev = 0, ino = 0, offset = 0, head_len = 0;
  std::string head;
  std::string cursor;
  int64_t tail = 0;
  int64_t size = 0;  // absent in an earlier build's file: not known
  std::string target;
  bool said = false;
  // The reader's look (see Checkpoints::ReadAt), the same in each entry:
  // the file stays a list of them, which builds before this one read.
  int64_t read_ns = 0;
};
ORV_JSON(StoredCheckpoint, F("key", &StoredCheckpoint::key), F("dev", &StoredCheckpoint::dev),
         F("ino", &StoredCheckpoint::ino), F("offset", &StoredCheckpoint::offset),
         F("head_len", &StoredCheckpoint::head_len), F("head", &StoredCheckpoint::head, kOmitEmpty),
         F("cursor", &StoredCheckpoint::cursor, kOmitEmpty), F("read_ns", &StoredCheckpoint::read_ns, kOmitEmpty),
         F("tail", &StoredCheckpoint::tail, kOmitEmpty), F("size", &StoredCheckpoint::size, kOmitEmpty),
         F("target", &StoredCheckpoint::target, kOmitEmpty), F("said", &StoredCheckpoint::said, kOmitEmpty))

}  // namespace

std::string SourceKey(const std::string& input, const std::string& source) { return input + "\x1f" + source; }

std::string Gzip(std::string_view in) {
  std::string out;
  GzipTo(out, in);
  return out;
}

std::string& Encoded::Begin(std::string_view input, std::string_view source, const Checkpoint& cp) {
  if (chunks_.empty() || chunks_.back().count >= kChunkEvents || chunks_.back().raw >= kChunkBytes) {
    chunks_.emplace_back();
    if (reserve_ > 0) chunks_.back().lines.reserve(std::min(reserve_, kPieceBytes + (64 << 10)));
    fresh_ = true;
  }
  Chunk& c = chunks_.back();
  bool new_run = runs_.empty() || runs_.back().input != input || runs_.back().source != source;
  bool same_file = !fresh_ && cp.dev == last_.dev && cp.ino == last_.ino && cp.head_len == last_.head_len &&
                   cp.head == last_.head;
  delta_ = static_cast<int64_t>(cp.offset - (fresh_ ? 0 : last_.offset));
  last_.offset = cp.offset;
  bool new_size = cp.size != (fresh_ ? 0 : last_.size);
  last_.size = cp.size;
  bool new_target = fresh_ ? !cp.target.empty() : cp.target != last_.target;
  if (fresh_ || new_target) last_.target = cp.target;
  event_at_ = c.lines.size();
  if (!fresh_ && !new_run && same_file && cp.cursor.empty()) {
    // A line after the last of the same file: a flags byte, its tail, the
    // file's size where it changed, the offset's step and the length (End
    // writes those two).
    flags_at_ = c.meta.size();
    c.meta.push_back(
        static_cast<char>((cp.tail ? kMetaTail : 0) | (new_size ? kMetaSize : 0) | (new_target ? kMetaTarget : 0)));
    if (cp.tail) PutLE(c.meta, cp.tail, 4);
    size_at_ = c.meta.size();
    if (new_size) PutLE(c.meta, cp.size, 8);
    if (new_target) PutStr16(c.meta, cp.target);
    runs_.back().cp.offset = cp.offset;
    runs_.back().cp.tail = cp.tail;
    runs_.back().cp.size = cp.size;
    if (new_target) runs_.back().cp.target = cp.target;
    return c.lines;
  }
  uint8_t flags = 0;
  if (fresh_ || new_run) flags |= kMetaSource;
  if (!same_file) flags |= kMetaFile;
  if (!cp.cursor.empty()) flags |= kMetaCursor;
  if (cp.tail) flags |= kMetaTail;
  if (new_size) flags |= kMetaSize;
  if (new_target) flags |= kMetaTarget;
  flags_at_ = c.meta.size();
  c.meta.push_back(static_cast<char>(flags));
  if (flags & kMetaSource) {
    PutStr16(c.meta, input);
    PutStr16(c.meta, source);
  }
  if (flags & kMetaFile) {
    PutLE(c.meta, cp.dev, 8);
    PutLE(c.meta, cp.ino, 8);
    PutLE(c.meta, cp.head_len, 4);
    PutLE(c.meta, cp.head, 8);
  }
  if (flags & kMetaCursor) PutStr16(c.meta, cp.cursor);
  if (flags & kMetaTail) PutLE(c.meta, cp.tail, 4);
  size_at_ = c.meta.size();
  if (flags & kMetaSize) PutLE(c.meta, cp.size, 8);
  if (flags & kMetaTarget) PutStr16(c.meta, cp.target);
  last_.dev = cp.dev;
  last_.ino = cp.ino;
  last_.head_len = cp.head_len;
  last_.head = cp.head;
  fresh_ = false;
  if (new_run) {
    runs_.push_back({std::string(input), std::string(source), cp, ""});
  } else {
    runs_.back().cp = cp;
  }
  return c.lines;
}

Encoded Encoded::Of(const std::vector<Record>& records) {
  Encoded e;
  size_t total = 0;
  for (const auto& r : records) total += r.event.size() + 1;
  e.Reserve(total);
  for (const auto& r : records) {
    e.Begin(r.input, r.source, r.cp) += r.event;
    e.End();
  }
  return e;
}

void Encoded::End() {
  Chunk& c = chunks_.back();
  size_t len = c.lines.size() - event_at_;
  char tmp[20];
  size_t n = 0;
  auto varint = [&](uint64_t v) {
    while (v >= 0x80) {
      tmp[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    tmp[n++] = static_cast<char>(v);
  };
  varint((static_cast<uint64_t>(delta_) << 1) ^ static_cast<uint64_t>(delta_ >> 63));
  varint(len);
  c.meta.append(tmp, n);
  c.lines.push_back('\n');
  c.raw += len + 1;
  event_bytes_ += len;
  ++count_;
  ++c.count;
  if (c.lines.size() >= kPieceBytes) {
    auto piece = std::make_shared<const std::string>(std::move(c.lines));
    c.gz.push_back(GzipLater(*piece, piece));
    c.pieces.push_back(std::move(piece));
    c.lines = std::string();
    c.lines.reserve(kPieceBytes + (64 << 10));
  }
}

void Encoded::SetLastSize(uint64_t size) {
  if (chunks_.empty() || size == last_.size) return;
  std::string& meta = chunks_.back().meta;
  std::string le;
  PutLE(le, size, 8);
  if (meta[flags_at_] & kMetaSize) {
    meta.replace(size_at_, 8, le);
  } else {
    meta[flags_at_] = static_cast<char>(meta[flags_at_] | kMetaSize);
    meta.insert(size_at_, le);
  }
  last_.size = size;
  runs_.back().cp.size = size;
}

void Encoded::Clear() {
  chunks_.clear();
  runs_.clear();
  count_ = event_bytes_ = 0;
  fresh_ = true;
}

std::vector<Record> Encoded::Records() const {
  std::vector<Record> out;
  out.reserve(count_);
  std::vector<View> views;
  for (const auto& c : chunks_) {
    std::string lines;
    for (const auto& p : c.pieces) lines += *p;
    lines += c.lines;
    ChunkView v{static_cast<uint32_t>(c.count), static_cast<uint32_t>(lines.size()), c.meta, {}};
    if (!DecodeMeta(v, lines, &views)) break;
    for (const auto& r : views) out.push_back(r.ToRecord());
  }
  return out;
}

base::Status WriteDurably(const std::string& path, std::string_view content, int mode) {
  ORV_CHECK(WriteReplacing(path, content, mode));
  return SyncDir(DirOf(path));
}

base::Status WriteReplacing(const std::string& path, std::string_view content, int mode) {
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(IOError(tmp, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(IOError(tmp, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(IOError(tmp, e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(IOError(path, e));
  }
  return base::kOk;
}

std::string Queue::SegPath(uint64_t segment) const { return fmt::format("{}/{:016d}.seg", dir_, segment); }

base::Result<std::unique_ptr<Queue>> Queue::Open(const std::string& dir, int64_t max_bytes,
                                                 int64_t segment_bytes) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(IOError(dir, errno));
  std::unique_ptr<Queue> q(new Queue());
  q->dir_ = dir;
  q->max_bytes_ = max_bytes;
  q->segment_bytes_ = segment_bytes;
  if (auto c = ReadAll(dir + "/committed"); c) {
    if (auto at = LastCursor(*c)) q->committed_ = *at;
  }
  std::vector<uint64_t> segs;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() == 20 && name.ends_with(".seg")) segs.push_back(std::strtoull(name.c_str(), nullptr, 10));
    }
    ::closedir(d);
  }
  std::sort(segs.begin(), segs.end());
  for (uint64_t s : segs) {
    std::string path = q->SegPath(s);
    if (s < q->committed_.segment) {
      ::unlink(path.c_str());
      continue;
    }
    auto data = ORV_TRY(ReadAll(path));
    uint64_t from = s == q->committed_.segment ? q->committed_.offset : 0;
    if (from > data.size()) from = data.size();
    uint64_t good = 0;
    Scan(data, from, &good, [&](const Unit& u) {
      auto note = [&](const View& r) { q->pending_cps_[SourceKey(std::string(r.input), std::string(r.source))] = r.Cp(); };
      if (!u.chunk) {
        note(u.rec);
      } else {
        ForEachMeta(u.c, {}, [&](const View& r, bool run_end) {
          if (run_end) note(r);
        });
      }
      return true;
    });
    if (good < data.size()) {
      // A record torn by a crash, or bytes that do not check: cut back.
      q->cut_bytes_ += static_cast<int64_t>(data.size() - good);
      if (::truncate(path.c_str(), static_cast<off_t>(good)) != 0) return base::Fail(IOError(path, errno));
    }
    q->sizes_[s] = good;
  }
  // The cursor's own segment can be gone when it was used up and removed
  // before the cursor could be written (a full disk): what remains starts
  // at the next one.
  if (!segs.empty() && !q->sizes_.contains(q->committed_.segment)) {
    auto next = q->sizes_.upper_bound(q->committed_.segment);
    if (next != q->sizes_.end()) q->committed_ = {next->first, 0, 0};
  }
  q->persisted_ = q->committed_;
  uint64_t last = segs.empty() ? q->committed_.segment : std::max(segs.back(), q->committed_.segment);
  std::lock_guard lock(q->mu_);
  ORV_CHECK(q->OpenWrite(last));
  return q;
}

base::Status Queue::OpenWrite(uint64_t segment) {
  std::string path = SegPath(segment);
  // The segment written so far stays open when the next cannot be made (a
  // full disk), so that appends go on once there is room.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(IOError(path, errno));
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = fd;
  struct stat st;
  ::fstat(write_fd_, &st);
  write_seg_ = segment;
  write_size_ = static_cast<uint64_t>(st.st_size);
  sizes_[segment] = write_size_;
  disk_full_ = false;
  return base::kOk;
}

Queue::~Queue() {
  if (write_fd_ >= 0) ::close(write_fd_);
  if (cursor_fd_ >= 0) ::close(cursor_fd_);
}

base::Status Queue::WriteCursor(Position at) {
  std::string line = CursorLine(at);
  std::string path = dir_ + "/committed";
  if (cursor_fd_ < 0 || cursor_size_ + line.size() > kCursorLogBytes) {
    // The log starts over with this line: written new, then renamed.
    if (cursor_fd_ >= 0) ::close(cursor_fd_);
    cursor_fd_ = -1;
    ORV_CHECK(WriteReplacing(path, line));
    cursor_fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    cursor_size_ = line.size();
    return base::kOk;
  }
  ssize_t n = ::write(cursor_fd_, line.data(), line.size());
  int e = errno;
  if (n == static_cast<ssize_t>(line.size()) && ::fdatasync(cursor_fd_) == 0) {
    cursor_size_ += line.size();
    return base::kOk;
  }
  if (n >= 0) e = errno;
  // A line cut short is cut off again (and would not check anyway).
  if (::ftruncate(cursor_fd_, static_cast<off_t>(cursor_size_)) != 0) {
    ::close(cursor_fd_);
    cursor_fd_ = -1;
  }
  return base::Fail(IOError(path, e));
}

int64_t Queue::PendingBytes() const {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const auto& [s, n] : sizes_) {
    if (s >= committed_.segment) total += static_cast<int64_t>(n);
  }
  return total - static_cast<int64_t>(committed_.offset);
}

Position Queue::Committed() const {
  std::lock_guard lock(mu_);
  return committed_;
}

base::Status Queue::Append(const std::vector<Record>& records) { return Append(Encoded::Of(records)); }

base::Status Queue::Append(const Encoded& records) {
  if (records.empty()) return base::kOk;
  // Not compressed again and again while the queue is full.
  if (PendingBytes() >= max_bytes_) return base::Fail(kErrFull);
  std::string buf;
  for (const auto& c : records.Chunks()) {
    std::string gz;
    for (const auto& f : c.gz) gz += f.get();
    // The rest, under a piece and one event, on this thread.
    if (!c.lines.empty()) GzipTo(gz, c.lines);
    size_t at = buf.size();
    buf.reserve(at + kHeader + kChunkHead + c.meta.size() + gz.size());
    buf.resize(at + kHeader);
    buf.push_back(static_cast<char>(kChunkVersion));
    PutLE(buf, c.count, 4);
    PutLE(buf, c.raw, 4);
    PutLE(buf, c.meta.size(), 4);
    buf += c.meta;
    buf += gz;
    Seal(buf, at);
  }
  if (PendingBytes() + static_cast<int64_t>(buf.size()) > max_bytes_) return base::Fail(kErrFull);
  // One append at a time, holding the queue's lock only around what Read
  // and Commit look at too: they do not wait out this write and its fsync.
  // The bytes count (and can be read) once they are durable.
  std::lock_guard append(append_mu_);
  {
    // All of it sent while the disk was full: the segment is given back
    // now, whatever its size, or the room it holds is never had again (a
    // commit that found this append writing could not do it).
    std::lock_guard lock(mu_);
    if (disk_full_ && write_size_ > 0 && committed_ == Position{write_seg_, write_size_}) {
      uint64_t old = write_seg_;
      if (OpenWrite(old + 1)) {
        committed_ = {old + 1, 0, 0};
        sizes_.erase(old);
        tail_.clear();
        tail_bytes_ = 0;
        ::unlink(SegPath(old).c_str());
      }
    }
  }
  // The write segment changes only under append_mu_ (here, or in Commit
  // when it gets it): read without mu_, and the syncs of a new segment are
  // not waited out by Read and Commit either.
  if (write_size_ > 0 && write_size_ + buf.size() > static_cast<uint64_t>(segment_bytes_)) {
    ::fsync(write_fd_);
    {
      std::lock_guard lock(mu_);
      ORV_CHECK(OpenWrite(write_seg_ + 1));
    }
    ORV_CHECK(SyncDir(dir_));
  }
  int fd = write_fd_;
  uint64_t seg = write_seg_, size = write_size_;
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      // Nothing of a batch that did not fit stays behind.
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      }
      if (e == ENOSPC) {
        std::lock_guard lock(mu_);
        disk_full_ = true;
      }
      return base::Fail(IOError(SegPath(seg), e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) {
    int e = errno;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    }
    if (e == ENOSPC) {
      std::lock_guard lock(mu_);
      disk_full_ = true;
    }
    return base::Fail(IOError(SegPath(seg), e));
  }
  size_t wrote = buf.size();
  auto held = std::make_shared<const std::string>(std::move(buf));
  std::lock_guard lock(mu_);
  write_size_ = size + wrote;
  sizes_[seg] = write_size_;
  tail_.push_back({seg, size, std::move(held)});
  tail_bytes_ += wrote;
  while (tail_bytes_ > kTailBytes) {
    tail_bytes_ -= tail_.front().bytes->size();
    tail_.pop_front();
  }
  return base::kOk;
}

template <typename Take, typename TakeChunk>
base::Status Queue::Walk(size_t max_events, size_t max_bytes, std::optional<Position> from_pos, bool across,
                         Position* end, bool* more, Take&& take, TakeChunk&& take_chunk) {
  std::lock_guard read_lock(read_mu_);
  size_t count = 0, bytes = 0;
  Position at;
  std::map<uint64_t, uint64_t> sizes;
  {
    std::lock_guard lock(mu_);
    at = from_pos ? std::max(*from_pos, committed_) : committed_;
    sizes = sizes_;
  }
  *end = at;
  *more = false;
  std::vector<View> views;  // a chunk's records
  std::string lines;        // and its lines, when taken one by one
  for (auto it = sizes.lower_bound(at.segment); it != sizes.end(); ++it) {
    uint64_t seg = it->first;
    uint64_t from = seg == at.segment ? at.offset : 0;
    // Events of the first chunk already taken.
    uint32_t skip = seg == at.segment ? at.skip : 0;
    if (from >= it->second) {
      continue;
    }
    int fd = ::open(SegPath(seg).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(IOError(SegPath(seg), errno));
    // Read in steps of about what the batch still wants, so a small batch
    // does not read (and clear) megabytes it leaves for the next one.
    uint64_t all = it->second - from;
    uint64_t at_seg = 0;  // bytes of this segment from `from` taken into the batch
    uint64_t good = 0;
    bool full = false, failed = false, broken = false;
    std::string& data = read_buf_;
    auto stop = [&] {
      full = true;
      *more = true;
      return false;
    };
    auto took = [&](size_t n, size_t b, Position p) {
      count += n;
      bytes += b;
      *end = p;
      full = count >= max_events || bytes >= max_bytes;
      if (full) *more = true;
      return !full;
    };
    auto each = [&](const Unit& u) {
      uint64_t ustart = from + at_seg + u.start, uend = from + at_seg + u.end;
      uint32_t first = ustart == from ? skip : 0;
      skip = 0;
      if (!u.chunk) {
        if (!take(u.rec)) return stop();
        return took(1, u.rec.event.size() + 1, {seg, uend, 0});
      }
      if (first >= u.c.count) {
        *end = {seg, uend, 0};
        return true;
      }
      ChunkTake how = first > 0 ? ChunkTake::kRecords : take_chunk(u.c, count, bytes);
      if (how == ChunkTake::kStop) return stop();
      if (how == ChunkTake::kWhole) return took(u.c.count, u.c.raw, {seg, uend, 0});
      if (!Gunzip(u.c.gz, u.c.raw, &lines) || !DecodeMeta(u.c, lines, &views)) {
        broken = true;
        return false;
      }
      for (uint32_t k = first; k < u.c.count; ++k) {
        if (!take(views[k])) return stop();
        Position p = k + 1 == u.c.count ? Position{seg, uend, 0} : Position{seg, ustart, k + 1};
        if (!took(1, views[k].event.size() + 1, p)) return false;
      }
      return true;
    };
    while (!full && at_seg < all) {
      // What the last appends wrote is still held: read from there, without
      // a read and a second CRC of bytes written here a moment ago.
      if (auto held = Held(seg, from + at_seg)) {
        std::string_view view = held->first;
        if (view.size() > all - at_seg) view = view.substr(0, all - at_seg);
        uint64_t step = 0;
        Scan(view, 0, &step, each, false);
        if (full) break;
        if (step == 0 || broken) {
          failed = true;
          break;
        }
        at_seg += step;
        good = at_seg;
        continue;
      }
      uint64_t left = std::min<uint64_t>(max_bytes > bytes ? max_bytes - bytes : 0, 8 << 20);
      uint64_t want = std::min<uint64_t>(all - at_seg, std::max<uint64_t>(left + (64 << 10), 256 << 10));
      if (data.size() < want) data.resize(want);
      ssize_t n = ::pread(fd, data.data(), want, static_cast<off_t>(from + at_seg));
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return base::Fail(IOError(SegPath(seg), e));
      }
      uint64_t step = 0;
      Scan(std::string_view(data.data(), static_cast<size_t>(n)), 0, &step, each);
      if (full) break;
      if (step == 0 && !broken) {
        // A unit longer than the step: read it whole, else it does not check.
        if (static_cast<uint64_t>(n) == want && want < all - at_seg) {
          Cursor c{std::string_view(data.data(), static_cast<size_t>(n))};
          uint64_t len = c.Get(4);
          if (c.ok && len <= kMaxRecord && len + kHeader > want) {
            uint64_t need = std::min<uint64_t>(all - at_seg, len + kHeader);
            data.resize(need);
            ssize_t m = ::pread(fd, data.data(), need, static_cast<off_t>(from + at_seg));
            if (m == static_cast<ssize_t>(need)) {
              Scan(std::string_view(data.data(), need), 0, &step, each);
            }
          }
        }
      }
      if (full) break;
      if (step == 0 || broken) {
        failed = true;
        break;
      }
      at_seg += step;
      good = at_seg;
    }
    ::close(fd);
    if (failed && good == 0 && count == 0) {
      // A unit that does not check in a segment already opened: step over
      // the rest of that segment rather than stall for ever.
      if (std::next(it) != sizes.end()) {
        *end = {std::next(it)->first, 0, 0};
        continue;
      }
    }
    // A unit that does not check ends the batch before it; the next read
    // starts there and steps over the rest of its segment.
    if (count > 0 && (full || failed || !across)) break;
  }
  if (!from_pos && count == 0 && *end != at) {
    ORV_CHECK(Commit(*end));
  }
  return base::kOk;
}

std::optional<std::pair<std::string_view, std::shared_ptr<const std::string>>> Queue::Held(uint64_t segment,
                                                                                         uint64_t offset) {
  std::lock_guard lock(mu_);
  for (const auto& t : tail_) {
    if (t.segment == segment && t.offset <= offset && offset < t.offset + t.bytes->size()) {
      return std::pair{std::string_view(*t.bytes).substr(offset - t.offset), t.bytes};
    }
  }
  return std::nullopt;
}

base::Result<Batch> Queue::Read(size_t max_events, size_t max_bytes, std::optional<Position> from, bool across) {
  Batch b;
  b.records.reserve(std::min<size_t>(max_events, 16384));
  bool more = false;
  ORV_CHECK(Walk(
      max_events, max_bytes, from, across, &b.end, &more,
      [&](const View& r) {
        b.bytes += r.event.size() + 1;
        b.records.push_back(r.ToRecord());
        return true;
      },
      [](const ChunkView&, size_t, size_t) { return ChunkTake::kRecords; }));
  return b;
}

base::Result<Packed> Queue::ReadPacked(size_t max_events, size_t max_bytes, std::optional<Position> from,
                                       bool across) {
  Packed p;
  std::vector<View> ends;  // a chunk's last record of each run
  auto run = [&](const View& r) {
    if (p.runs.empty() || p.runs.back().input != r.input || p.runs.back().source != r.source) {
      p.runs.push_back({std::string(r.input), std::string(r.source), r.Cp(), ""});
    } else {
      Checkpoint& cp = p.runs.back().cp;
      cp.dev = r.dev;
      cp.ino = r.ino;
      cp.offset = r.offset;
      cp.head_len = r.head_len;
      cp.head = r.head;
      cp.cursor.assign(r.cursor);
      cp.tail = r.tail;
      cp.size = r.size;
      cp.target.assign(r.target);
    }
  };
  ORV_CHECK(Walk(
      max_events, max_bytes, from, across, &p.end, &p.more,
      [&](const View& r) {
        // Whole chunks and records to compress do not share a batch.
        if (!p.gz.empty()) return false;
        if (p.body.empty()) {
          // Room for the batch at once (the queued bytes bound it), not
          // grown by doubling.
          size_t room = std::min<size_t>(max_bytes, 64 << 20) + (64 << 10);
          p.body.reserve(std::min<size_t>(room, 4 * static_cast<size_t>(std::max<int64_t>(PendingBytes(), 0))));
        }
        p.body.append(r.event);
        p.body.push_back('\n');
        ++p.events;
        p.raw = p.body.size();
        run(r);
        return true;
      },
      [&](const ChunkView& c, size_t count, size_t bytes) {
        if (count > 0 && p.gz.empty()) return ChunkTake::kStop;
        if (count + c.count <= max_events && bytes + c.raw <= max_bytes) {
          ends.clear();
          // Meta that does not hold together goes the records' way, which
          // finds it so.
          if (!ForEachMeta(c, {}, [&](const View& r, bool end) {
                if (end) ends.push_back(r);
              })) {
            return ChunkTake::kRecords;
          }
          p.gz.append(c.gz);
          p.events += c.count;
          p.raw += c.raw;
          for (const auto& r : ends) run(r);
          return ChunkTake::kWhole;
        }
        return count > 0 ? ChunkTake::kStop : ChunkTake::kRecords;
      }));
  return p;
}

base::Status Queue::Commit(Position to, std::vector<std::string>* used_up) {
  std::lock_guard committing(commit_mu_);
  std::vector<uint64_t> drop;
  base::Status st = base::kOk;
  std::optional<Position> write;
  {
    std::lock_guard lock(mu_);
    // In memory first: the records are acknowledged and never sent again,
    // and the segments they used up go even when the disk is too full to
    // write the cursor (whose room they give back). A crash before the
    // cursor is written sends them again.
    if (to > committed_) committed_ = to;
    // Not while an append writes to the segment (it holds append_mu_ and
    // then takes mu_, so only trying here): the next commit makes it.
    std::unique_lock appending(append_mu_, std::try_to_lock);
    if (appending.owns_lock() && committed_ == Position{write_seg_, write_size_} && write_size_ > 0 &&
        (write_size_ >= static_cast<uint64_t>(segment_bytes_) / 8 || disk_full_)) {
      // All of it sent: a fresh segment, so that a disk the queue filled
      // is empty again (a small one too once the disk was found full).
      uint64_t old = write_seg_;
      if (OpenWrite(old + 1)) committed_ = {old + 1, 0, 0};
    }
    while (!tail_.empty() && Position{tail_.front().segment, tail_.front().offset + tail_.front().bytes->size()} <=
                                 committed_) {
      tail_bytes_ -= tail_.front().bytes->size();
      tail_.pop_front();
    }
    for (auto it = sizes_.begin(); it != sizes_.end();) {
      if (it->first < committed_.segment) {
        drop.push_back(it->first);
        it = sizes_.erase(it);
      } else {
        ++it;
      }
    }
    if (committed_ > persisted_) write = committed_;
  }
  if (write) {
    // Outside mu_: appends and reads do not wait out its fsync. Cursor
    // writes are one at a time (commit_mu_), so they only move forward.
    st = WriteCursor(*write);
    if (st) {
      std::lock_guard lock(mu_);
      persisted_ = std::max(persisted_, *write);
    }
  }
  for (uint64_t s : drop) {
    if (used_up) {
      used_up->push_back(SegPath(s));
    } else {
      ::unlink(SegPath(s).c_str());
    }
  }
  return st;
}

base::Result<Checkpoints> Checkpoints::Load(const std::string& path, bool* corrupt) {
  Checkpoints c;
  c.path_ = path;
  *corrupt = false;
  auto data = ReadAll(path);
  if (!data) {
    if (errno == ENOENT || ::access(path.c_str(), F_OK) != 0) return c;
    return base::Fail(data.error());
  }
  std::vector<StoredCheckpoint> stored;
  if (auto st = json::Unmarshal(*data, &stored); !st) {
    *corrupt = true;
    return c;
  }
  c.bytes_ = data->size();
  for (const auto& s : stored) {
    Checkpoint cp{static_cast<uint64_t>(s.dev), static_cast<uint64_t>(s.ino), static_cast<uint64_t>(s.offset),
                  static_cast<uint32_t>(s.head_len), std::strtoull(s.head.c_str(), nullptr, 16), s.cursor,
                  static_cast<uint32_t>(s.tail), static_cast<uint64_t>(s.size), s.target, s.said};
    c.cps_[s.key] = cp;
    c.read_ns_ = std::max(c.read_ns_, s.read_ns);
  }
  c.durable_ = c.cps_;
  return c;
}

void Checkpoints::Advance(const std::vector<Record>& taken) {
  ForLastOfEachRun(taken, [&](const Record& r) {
    Checkpoint& cp = cps_[SourceKey(r.input, r.source)];
    if (!cp.said || !SaidBefore(cp, r.cp)) cp = r.cp;
  });
}

void Checkpoints::Said(const std::string& key, const Checkpoint& cp) {
  auto it = cps_.find(key);
  // Not taken yet, or taken up to a record read before it; another file at
  // the name now is not it.
  if (it != cps_.end() && !SaidBefore(cp, it->second)) return;
  Checkpoint& mark = cps_[key];
  mark = cp;
  mark.said = true;
}

bool Checkpoints::Knows(const std::vector<Record>& taken) const {
  bool all = true;
  ForLastOfEachRun(taken, [&](const Record& r) {
    auto it = durable_.find(SourceKey(r.input, r.source));
    all = all && it != durable_.end() && it->second.dev == r.cp.dev && it->second.ino == r.cp.ino &&
          it->second.head_len == r.cp.head_len && it->second.head == r.cp.head;
  });
  return all;
}

base::Status Checkpoints::Save() {
  std::vector<StoredCheckpoint> out;
  for (const auto& [k, cp] : cps_) {
    out.push_back({k, static_cast<int64_t>(cp.dev), static_cast<int64_t>(cp.ino), static_cast<int64_t>(cp.offset),
                   cp.head_len, cp.head ? fmt::format("{:x}", cp.head) : "", cp.cursor, cp.tail,
                   static_cast<int64_t>(cp.size), cp.target, cp.said, read_ns_});
  }
  auto text = ORV_TRY(json::Marshal(out));
  ORV_CHECK(WriteReplacing(path_, text + "\n"));
  durable_ = cps_;
  bytes_ = text.size() + 1;
  return base::kOk;
}

bool Room::Keep() {
  std::lock_guard lock(mu_);
  if (held_ >= want_) return true;
  if (given_) return false;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Blocks of its own (not a sparse length): what a write needs is there.
  int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(want_));
  ::close(fd);
  if (rc != 0) return false;
  held_ = want_;
  return true;
}

bool Room::Give() {
  std::lock_guard lock(mu_);
  held_ = 0;
  given_ = true;
  return ::unlink(path_.c_str()) == 0;
}

void Room::Want(size_t bytes) {
  std::lock_guard lock(mu_);
  want_ = std::max<size_t>(bytes, 64 << 10);
  given_ = false;
}

}  // namespace orvanel::agentd::queue
