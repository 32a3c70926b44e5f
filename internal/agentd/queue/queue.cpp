#include "internal/agentd/queue/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "internal/agentd/queue/crc.h"
#include "internal/json/json.h"

namespace orvanel::agentd::queue {
namespace {

constexpr size_t kHeader = 8;  // length, CRC-32 of the payload
constexpr uint32_t kMaxRecord = 64 << 20;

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
  std::string_view input, source, cursor, event;
  uint64_t dev = 0, ino = 0, offset = 0, head = 0;
  uint32_t head_len = 0;
  Checkpoint Cp() const { return {dev, ino, offset, head_len, head, std::string(cursor)}; }
  Record ToRecord() const { return {std::string(input), std::string(source), Cp(), std::string(event)}; }
};

// A record's header (filled in by Seal) and the payload up to its event,
// written into room made at once (an append per field was a measurable part
// of every line read).
void EncodeHead(std::string& out, std::string_view input, std::string_view source, const Checkpoint& cp) {
  auto len16 = [](std::string_view v) { return std::min<size_t>(v.size(), 0xffff); };
  size_t ni = len16(input), ns = len16(source), nc = len16(cp.cursor);
  size_t at = out.size();
  out.resize(at + kHeader + 1 + 2 + ni + 2 + ns + 3 * 8 + 4 + 8 + 2 + nc);
  char* p = out.data() + at + kHeader;
  auto le = [&p](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto str = [&](std::string_view v, size_t n) {
    le(n, 2);
    std::memcpy(p, v.data(), n);
    p += n;
  };
  *p++ = 1;  // payload version
  str(input, ni);
  str(source, ns);
  le(cp.dev, 8);
  le(cp.ino, 8);
  le(cp.offset, 8);
  le(cp.head_len, 4);
  le(cp.head, 8);
  str(cp.cursor, nc);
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
  if (c.Get(1) != 1) return false;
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

// Whole records of one segment's bytes from offset; *good is where the last
// whole one ends.
// verify: check each record's CRC (not for bytes this process wrote and
// still holds).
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
    View r;
    if (!Decode(payload, &r)) break;
    at += kHeader + len;
    if (!each(r, Position{0, at})) break;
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

struct StoredCheckpoint {
  std::string key;
  int64_t dev = 0, ino = 0, offset = 0, head_len = 0;
  std::string head;
  std::string cursor;
};
ORV_JSON(StoredCheckpoint, F("key", &StoredCheckpoint::key), F("dev", &StoredCheckpoint::dev),
         F("ino", &StoredCheckpoint::ino), F("offset", &StoredCheckpoint::offset),
         F("head_len", &StoredCheckpoint::head_len), F("head", &StoredCheckpoint::head, kOmitEmpty),
         F("cursor", &StoredCheckpoint::cursor, kOmitEmpty))

}  // namespace

std::string SourceKey(const std::string& input, const std::string& source) { return input + "\x1f" + source; }

std::string& Encoded::Begin(std::string_view input, std::string_view source, const Checkpoint& cp) {
  at_ = buf_.size();
  EncodeHead(buf_, input, source, cp);
  event_at_ = buf_.size();
  if (runs_.empty() || runs_.back().input != input || runs_.back().source != source) {
    runs_.push_back({std::string(input), std::string(source), cp, ""});
  } else {
    runs_.back().cp = cp;
  }
  return buf_;
}

Encoded Encoded::Of(const std::vector<Record>& records) {
  Encoded e;
  size_t total = 0;
  for (const auto& r : records) total += kHeader + 64 + r.input.size() + r.source.size() + r.event.size();
  e.Reserve(total);
  for (const auto& r : records) {
    e.Begin(r.input, r.source, r.cp) += r.event;
    e.End();
  }
  return e;
}

void Encoded::End() {
  event_bytes_ += buf_.size() - event_at_;
  ++count_;
  Seal(buf_, at_);
}

void Encoded::Clear() {
  buf_.clear();
  runs_.clear();
  count_ = event_bytes_ = 0;
}

std::vector<Record> Encoded::Records() const {
  std::vector<Record> out;
  out.reserve(count_);
  uint64_t good = 0;
  Scan(buf_, 0, &good, [&](const View& r, Position) {
    out.push_back(r.ToRecord());
    return true;
  });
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
    unsigned long long seg = 0, off = 0;
    if (std::sscanf(c->c_str(), "%llu %llu", &seg, &off) == 2) q->committed_ = {seg, off};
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
    Scan(data, from, &good, [&](const View& r, Position) {
      q->pending_cps_[SourceKey(std::string(r.input), std::string(r.source))] = r.Cp();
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
    if (next != q->sizes_.end()) q->committed_ = {next->first, 0};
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
  return base::kOk;
}

Queue::~Queue() {
  if (write_fd_ >= 0) ::close(write_fd_);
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
  const std::string& buf = records.Bytes();
  if (PendingBytes() + static_cast<int64_t>(buf.size()) > max_bytes_) return base::Fail(kErrFull);
  // One append at a time, holding the queue's lock only around what Read
  // and Commit look at too: they do not wait out this write and its fsync.
  // The bytes count (and can be read) once they are durable.
  std::lock_guard append(append_mu_);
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
      return base::Fail(IOError(SegPath(seg), e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) {
    int e = errno;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    }
    return base::Fail(IOError(SegPath(seg), e));
  }
  auto held = std::make_shared<const std::string>(buf);
  std::lock_guard lock(mu_);
  write_size_ = size + buf.size();
  sizes_[seg] = write_size_;
  tail_.push_back({seg, size, std::move(held)});
  tail_bytes_ += buf.size();
  while (tail_bytes_ > kTailBytes) {
    tail_bytes_ -= tail_.front().bytes->size();
    tail_.pop_front();
  }
  return base::kOk;
}

template <typename Take>
base::Status Queue::Walk(size_t max_events, size_t max_bytes, std::optional<Position> from_pos, bool across,
                         Position* end, Take&& take) {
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
  for (auto it = sizes.lower_bound(at.segment); it != sizes.end(); ++it) {
    uint64_t seg = it->first;
    uint64_t from = seg == at.segment ? at.offset : 0;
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
    bool full = false, failed = false;
    std::string& data = read_buf_;
    auto each = [&](const View& r, Position p) {
      take(r);
      ++count;
      bytes += r.event.size() + 1;
      *end = {seg, from + at_seg + p.offset};
      full = count >= max_events || bytes >= max_bytes;
      return !full;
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
        if (step == 0) {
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
      if (step == 0) {
        // A record longer than the step: read it whole, else it does not check.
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
        if (step == 0) {
          failed = true;
          break;
        }
      }
      at_seg += step;
      good = at_seg;
    }
    ::close(fd);
    if (failed && good == 0 && count == 0) {
      // A record that does not check in a segment already opened: step over
      // the rest of that segment rather than stall for ever.
      if (std::next(it) != sizes.end()) {
        *end = {std::next(it)->first, 0};
        continue;
      }
    }
    // A record that does not check ends the batch before it; the next read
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
  ORV_CHECK(Walk(max_events, max_bytes, from, across, &b.end, [&](const View& r) {
    b.bytes += r.event.size() + 1;
    b.records.push_back(r.ToRecord());
  }));
  return b;
}

base::Result<Packed> Queue::ReadPacked(size_t max_events, size_t max_bytes, std::optional<Position> from,
                                       bool across) {
  Packed p;
  // Room for the batch at once (the queued bytes bound it, with a record's
  // overrun past max_bytes), not grown by doubling.
  size_t room = std::min<size_t>(max_bytes, 64 << 20) + (64 << 10);
  p.body.reserve(static_cast<size_t>(std::clamp<int64_t>(PendingBytes(), 0, static_cast<int64_t>(room))));
  ORV_CHECK(Walk(max_events, max_bytes, from, across, &p.end, [&](const View& r) {
    p.body.append(r.event);
    p.body.push_back('\n');
    ++p.events;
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
    }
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
    if (appending.owns_lock() && committed_ == Position{write_seg_, write_size_} &&
        write_size_ >= static_cast<uint64_t>(segment_bytes_) / 8) {
      // All of it sent: a fresh segment, so that a disk the queue filled
      // is empty again.
      uint64_t old = write_seg_;
      if (OpenWrite(old + 1)) committed_ = {old + 1, 0};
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
    st = WriteReplacing(dir_ + "/committed", fmt::format("{} {}\n", write->segment, write->offset));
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
  for (const auto& s : stored) {
    Checkpoint cp{static_cast<uint64_t>(s.dev), static_cast<uint64_t>(s.ino), static_cast<uint64_t>(s.offset),
                  static_cast<uint32_t>(s.head_len), std::strtoull(s.head.c_str(), nullptr, 16), s.cursor};
    c.cps_[s.key] = cp;
  }
  return c;
}

void Checkpoints::Advance(const std::vector<Record>& taken) {
  ForLastOfEachRun(taken, [&](const Record& r) { cps_[SourceKey(r.input, r.source)] = r.cp; });
}

base::Status Checkpoints::Save() const {
  std::vector<StoredCheckpoint> out;
  for (const auto& [k, cp] : cps_) {
    out.push_back({k, static_cast<int64_t>(cp.dev), static_cast<int64_t>(cp.ino), static_cast<int64_t>(cp.offset),
                   cp.head_len, cp.head ? fmt::format("{:x}", cp.head) : "", cp.cursor});
  }
  auto text = ORV_TRY(json::Marshal(out));
  return WriteReplacing(path_, text + "\n");
}

}  // namespace orvanel::agentd::queue
