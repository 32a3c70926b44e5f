#include <cstring>

#include <fmt/format.h>

#include "internal/sftp/sftp.h"

namespace orvanel::sftp {
namespace {

constexpr uint8_t kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kOpendir = 11, kReaddir = 12, kRemove = 13,
                  kMkdir = 14, kRmdir = 15, kStat = 17, kRename = 18;
constexpr uint8_t kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105;
constexpr uint32_t kFlagRead = 0x01, kFlagsCreate = 0x1A;

// The parent of a path: trailing slashes off, then the directory part.
std::string Parent(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

base::Status Client::simple(const base::Context& ctx, uint8_t type, std::string_view op, const std::string& path,
                            const Fill& fill) {
  auto r = request(ctx, type, fill);
  if (!r) return base::Fail(r.error());
  return status(op, path, r->typ, r->payload);
}

base::Result<wire::FileAttrs> Client::Stat(const base::Context& ctx, const std::string& path) {
  auto r = request(ctx, kStat, [&](wire::Buffer& b) { b.String(path); });
  if (!r) return base::Fail(r.error());
  if (r->typ != kAttrs) {
    ORV_CHECK(status("stat", path, r->typ, r->payload));
    return wire::FileAttrs{};
  }
  wire::Reader rd(r->payload);
  wire::FileAttrs a = rd.Attrs();
  if (!rd.Err()) return base::Fail(rd.Err().error());
  return a;
}

base::Status Client::Mkdir(const base::Context& ctx, const std::string& path) {
  return simple(ctx, kMkdir, "mkdir", path, [&](wire::Buffer& b) {
    b.String(path);
    b.Attrs({});
  });
}

base::Status Client::MkdirAll(const base::Context& ctx, const std::string& path) {
  if (Stat(ctx, path)) return base::kOk;
  std::string parent = Parent(path);
  if (parent != "." && parent != "/" && parent != path) ORV_CHECK(MkdirAll(ctx, parent));
  auto made = Mkdir(ctx, path);
  if (made) return base::kOk;
  // Another writer may have made it in between.
  auto again = Stat(ctx, path);
  if (again && again->IsDir()) return base::kOk;
  return made;
}

base::Status Client::Remove(const base::Context& ctx, const std::string& path) {
  return simple(ctx, kRemove, "remove", path, [&](wire::Buffer& b) { b.String(path); });
}

base::Status Client::Rmdir(const base::Context& ctx, const std::string& path) {
  return simple(ctx, kRmdir, "rmdir", path, [&](wire::Buffer& b) { b.String(path); });
}

base::Status Client::Rename(const base::Context& ctx, const std::string& from, const std::string& to) {
  return simple(ctx, kRename, "rename", from, [&](wire::Buffer& b) {
    b.String(from);
    b.String(to);
  });
}

base::Status Client::closeHandle(const base::Context& ctx, const std::string& handle) {
  return simple(ctx, kClose, "close", "", [&](wire::Buffer& b) { b.String(handle); });
}

base::Result<std::vector<Entry>> Client::ReadDir(const base::Context& ctx, const std::string& path) {
  auto r = request(ctx, kOpendir, [&](wire::Buffer& b) { b.String(path); });
  if (!r) return base::Fail(r.error());
  if (r->typ != kHandle) {
    ORV_CHECK(status("opendir", path, r->typ, r->payload));
    return std::vector<Entry>{};
  }
  wire::Reader hr(r->payload);
  std::string handle = hr.String();
  if (!hr.Err()) return base::Wrapf(hr.Err().error(), "sftp opendir {}", path);
  struct Closer {
    Client* c;
    const base::Context& ctx;
    const std::string& h;
    ~Closer() { (void)c->closeHandle(ctx, h); }
  } closer{this, ctx, handle};
  std::vector<Entry> out;
  while (true) {
    auto n = request(ctx, kReaddir, [&](wire::Buffer& b) { b.String(handle); });
    if (!n) return base::Fail(n.error());
    if (n->typ == kStatus) {
      auto st = status("readdir", path, n->typ, n->payload);
      if (!st && base::Is(st.error(), kErrEOF)) return out;
      if (!st) return base::Fail(st.error());
      return base::Failf("sftp readdir {}: an ok status instead of names", path);
    }
    if (n->typ != kName) return base::Failf("sftp readdir {}: unexpected reply type {}", path, n->typ);
    wire::Reader rd(n->payload);
    uint32_t count = rd.Uint32();
    for (uint32_t i = 0; i < count && rd.Err(); ++i) {
      Entry e;
      e.Name = rd.String();
      (void)rd.Bytes();  // the long name
      e.Attrs = rd.Attrs();
      if (!rd.Err()) break;
      if (e.Name != "." && e.Name != "..") out.push_back(std::move(e));
    }
    if (!rd.Err()) return base::Wrapf(rd.Err().error(), "sftp readdir {}", path);
  }
}

base::Result<std::unique_ptr<File>> Client::open(const base::Context& ctx, const std::string& path, uint32_t flags) {
  auto r = request(ctx, kOpen, [&](wire::Buffer& b) {
    b.String(path);
    b.Uint32(flags);
    b.Attrs({});
  });
  if (!r) return base::Fail(r.error());
  if (r->typ != kHandle) {
    ORV_CHECK(status("open", path, r->typ, r->payload));
    return base::Failf("sftp open {}: an ok status instead of a handle", path);
  }
  wire::Reader rd(r->payload);
  std::string handle = rd.String();
  if (!rd.Err()) return base::Wrapf(rd.Err().error(), "sftp open {}", path);
  return std::unique_ptr<File>(new File(this, ctx, path, std::move(handle)));
}

base::Result<std::unique_ptr<File>> Client::Create(const base::Context& ctx, const std::string& path) {
  return open(ctx, path, kFlagsCreate);
}

base::Result<std::unique_ptr<File>> Client::Open(const base::Context& ctx, const std::string& path) {
  return open(ctx, path, kFlagRead);
}

// ---- File ----

File::~File() { (void)Close(); }

base::Result<size_t> File::Write(std::string_view data) {
  if (werr_) return base::Fail(*werr_);
  size_t done = 0;
  while (done < data.size()) {
    std::string_view piece = data.substr(done, kWriteChunk);
    auto call = c_->start(kWrite, [&](wire::Buffer& b) {
      b.String(handle_);
      b.Uint64(static_cast<uint64_t>(off_));
      b.Bytes(piece);
    });
    if (!call) {
      werr_ = call.error();
      return base::Fail(*werr_);
    }
    writes_.push_back(*call);
    off_ += static_cast<int64_t>(piece.size());
    done += piece.size();
    if (writes_.size() >= kWindow) ORV_CHECK(drain(1));
  }
  return done;
}

base::Status File::drain(size_t count) {
  if (count == 0 || count > writes_.size()) count = writes_.size();
  for (size_t i = 0; i < count; ++i) {
    Client::call call = writes_.front();
    writes_.pop_front();
    auto r = c_->wait(ctx_, call);
    base::Status st = r ? status("write", path_, r->typ, r->payload) : base::Status(base::Fail(r.error()));
    if (!st && !werr_) werr_ = st.error();
  }
  if (werr_) return base::Fail(*werr_);
  return base::kOk;
}

void File::discardReads() {
  for (auto& pr : reads_) (void)c_->wait(ctx_, pr.c);
  reads_.clear();
}

base::Result<size_t> File::Read(char* out, size_t n) {
  while (true) {
    if (buf_pos_ < buf_.size()) {
      size_t take = std::min(n, buf_.size() - buf_pos_);
      std::memcpy(out, buf_.data() + buf_pos_, take);
      buf_pos_ += take;
      return take;
    }
    if (eof_) return base::Fail(kErrEOF);
    while (reads_.size() < kWindow) {
      auto call = c_->start(kRead, [&](wire::Buffer& b) {
        b.String(handle_);
        b.Uint64(static_cast<uint64_t>(off_));
        b.Uint32(kReadChunk);
      });
      if (!call) return base::Fail(call.error());
      reads_.push_back({*call, off_, kReadChunk});
      off_ += kReadChunk;
    }
    pendingRead pr = reads_.front();
    reads_.pop_front();
    auto r = c_->wait(ctx_, pr.c);
    if (!r) return base::Fail(r.error());
    if (r->typ == kStatus) {
      auto st = status("read", path_, r->typ, r->payload);
      if (!st && base::Is(st.error(), kErrEOF)) {
        eof_ = true;
        discardReads();
        continue;
      }
      if (!st) return base::Fail(st.error());
      return base::Failf("sftp read {}: an ok status instead of data", path_);
    }
    if (r->typ != kData) return base::Failf("sftp read {}: unexpected reply type {}", path_, r->typ);
    wire::Reader rd(r->payload);
    std::string_view data = rd.Bytes();
    if (!rd.Err()) return base::Wrapf(rd.Err().error(), "sftp read {}", path_);
    // No bytes would ask again from the same offset for ever, and more
    // than asked has no place in the file: both are the server's fault.
    if (data.empty() || data.size() > pr.n) {
      return base::Failf("sftp read {}: the server sent {} bytes for {} at offset {}", path_, data.size(), pr.n,
                         pr.off);
    }
    buf_.assign(data);
    buf_pos_ = 0;
    if (data.size() < pr.n) {
      discardReads();
      off_ = pr.off + static_cast<int64_t>(data.size());
    }
  }
}

base::Status File::Close() {
  if (closed_) return base::kOk;
  closed_ = true;
  auto drained = drain(0);
  discardReads();
  auto closed = c_->closeHandle(ctx_, handle_);
  if (!drained) return drained;
  return closed;
}

}  // namespace orvanel::sftp
