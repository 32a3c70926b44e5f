// The object stores of a backup target: named objects written whole, sized,
// read, removed and listed, over a directory of this host, an S3 bucket or
// a directory on another host over SFTP. Copies, retention, fetches and the
// probe work only through this interface, so they behave alike on all three.
//
//   auto st = openStore(target);                 // backup_target.h
//   ORV_CHECK((*st)->Put(ctx, "a.tar.gz", *in, size, sha256_hex));
//   if (base::Is(head, errNotFound)) ...
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fsutil/stream.h"
#include "internal/s3/s3.h"
#include "internal/sftp/sftp.h"

namespace orvanel::backup {

inline constexpr base::Kind errNotFound{"object_not_found", "not found", base::Category::kNotFound};

struct storeObject {
  std::string Key;
  int64_t Size = 0;
};

// A stream of an object's bytes; destroying it releases the object.
using objectStream = std::unique_ptr<fsutil::stream::Stream>;

class store {
 public:
  virtual ~store() = default;
  virtual base::Status Close(const base::Context& ctx) = 0;
  // A missing object is no error.
  virtual base::Status Delete(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<objectStream> Get(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) = 0;
  // Every object whose key begins with prefix (a string prefix), by key.
  virtual base::Result<std::vector<storeObject>> List(const base::Context& ctx, const std::string& prefix) = 0;
  // Exactly size bytes, whole or not at all; sha256 (lower-case hex) checked
  // when given.
  virtual base::Status Put(const base::Context& ctx, const std::string& key, fsutil::stream::Stream& in,
                           int64_t size, const std::string& sha256) = 0;
};

// The key confined below the root: "/" put in front, cleaned, "/" dropped;
// "empty object key" when nothing is left.
base::Result<std::string> relKey(std::string_view key);

// EROFS told as a read-only mount or as the nightly sandbox's refusal.
base::Error readOnlyTarget(const std::string& dir, base::Error err, int errnum);
// The nightly backup's sandbox: ORVANEL_BACKUP_SANDBOX is exactly "1".
bool InBackupUnit();

class pathStore : public store {
 public:
  explicit pathStore(std::string dir) : dir_(std::move(dir)) {}
  base::Status Close(const base::Context&) override { return base::kOk; }
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<objectStream> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<storeObject>> List(const base::Context& ctx, const std::string& prefix) override;
  base::Status Put(const base::Context& ctx, const std::string& key, fsutil::stream::Stream& in, int64_t size,
                   const std::string& sha256) override;
  base::Result<std::string> path(std::string_view key) const;

 private:
  std::string dir_;
};

class s3Store : public store {
 public:
  explicit s3Store(s3::Client c) : c_(std::move(c)) {}
  base::Status Close(const base::Context&) override { return base::kOk; }
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<objectStream> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<storeObject>> List(const base::Context& ctx, const std::string& prefix) override;
  base::Status Put(const base::Context& ctx, const std::string& key, fsutil::stream::Stream& in, int64_t size,
                   const std::string& sha256) override;
  const s3::Client& client() const { return c_; }
  // Aborts the multipart uploads under the target's prefix begun before
  // now - age, by the client's clock: what a killed copy leaves, or one whose
  // own abort failed, is billed until then. The count.
  base::Result<int> abortStaleUploads(const base::Context& ctx, absl::Duration age);

 private:
  s3::Client c_;
};

class sftpStore : public store {
 public:
  sftpStore(sftp::Config cfg, std::string dir) : cfg_(std::move(cfg)), dir_(std::move(dir)) {}
  ~sftpStore() override;
  base::Status Close(const base::Context& ctx) override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<objectStream> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<storeObject>> List(const base::Context& ctx, const std::string& prefix) override;
  base::Status Put(const base::Context& ctx, const std::string& key, fsutil::stream::Stream& in, int64_t size,
                   const std::string& sha256) override;
  base::Result<std::string> path(std::string_view key) const;

 private:
  // The connection, dialled on first use; shared by every task.
  base::Result<sftp::Client*> client(const base::Context& ctx);

  sftp::Config cfg_;
  std::string dir_;
  std::mutex mu_;
  std::unique_ptr<sftp::Client> c_;  // guarded by mu_
};

// Closes a store when the scope that uses it ends, however it ends.
struct storeCloser {
  std::shared_ptr<store> s;
  const base::Context& ctx;
  ~storeCloser() { (void)s->Close(ctx); }
};

// Reads a descriptor from where it stands; closes it when owned.
class fdStream : public fsutil::stream::Stream {
 public:
  fdStream(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~fdStream() override;
  fdStream(const fdStream&) = delete;
  fdStream& operator=(const fdStream&) = delete;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  bool owned_;
};

// Flushes a directory, so that the renames and removals in it last.
base::Status syncDir(const std::string& dir);

// The lower-case hex of a SHA-256 being taken piece by piece.
class sha256Hash {
 public:
  sha256Hash();
  ~sha256Hash();
  sha256Hash(const sha256Hash&) = delete;
  sha256Hash& operator=(const sha256Hash&) = delete;
  void Write(std::string_view bytes);
  std::string Hex();

 private:
  void* ctx_;
};

}  // namespace orvanel::backup
