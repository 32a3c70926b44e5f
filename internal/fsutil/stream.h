// The byte streams downloaded and uploaded files are read through: the file,
// gzip, zip archives (one member, or every entry in one pass), the size cap
// on bytes actually read, a buffered reader with lines, and a CSV record
// reader. Sizes a file declares are claims: only bytes read count.
#pragma once

#include <archive.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::fsutil::stream {

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class File : public Stream {
 public:
  static base::Result<std::unique_ptr<File>> Open(const std::string& path);
  ~File() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  int64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};

// gzip members one after another, as gzip readers take them; or, with
// one_member, the first member alone, its trailer checked at its end, and
// whatever follows it left for Trailing to find.
class Gzip : public Stream {
 public:
  // Reads the header; its failure is the cause given back.
  static base::Result<std::unique_ptr<Gzip>> Open(std::unique_ptr<Stream> in, bool one_member = false);
  ~Gzip() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  // The file name the header stores, or empty.
  const std::string& Name() const { return name_; }
  // Once a one-member read has reached the member's end: whether the source
  // holds any byte after it (a second member or anything else).
  base::Result<bool> Trailing();

 private:
  base::Status Feed();
  std::unique_ptr<Stream> in_;
  z_stream z_{};
  gz_header head_{};
  std::vector<char> inbuf_;
  std::vector<unsigned char> namebuf_;
  std::string name_;
  bool in_eof_ = false, end_ = false, started_ = false, one_member_ = false;
};

// text as one gzip member at the zlib level given (1 fastest, 9 smallest).
base::Result<std::string> GzipText(std::string_view text, int level);

// The text of gzip members held in memory, refused past cap bytes.
base::Result<std::string> GunzipText(std::string_view gz, size_t cap);

// One gzip member deflated as its text comes, so the text need never be
// held whole; Finish gives the member.
class GzipWriter {
 public:
  explicit GzipWriter(int level);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  base::Status Write(std::string_view text);
  // Ends the member; nothing is written after it.
  base::Result<std::string> Finish();

 private:
  base::Status deflateAll(std::string_view text, int flush);
  z_stream z_{};
  bool open_ = false, done_ = false;
  std::string out_;
};

// Bytes at an offset; 0 at the end.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) = 0;
};

// A file read with pread; the descriptor stays the caller's.
class FileReaderAt : public ReaderAt {
 public:
  explicit FileReaderAt(int fd) : fd_(fd) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override;

 private:
  int fd_;
};

// Bytes held in memory (they must outlive the reader).
class MemoryReaderAt : public ReaderAt {
 public:
  explicit MemoryReaderAt(std::string_view bytes) : bytes_(bytes) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override;

 private:
  std::string_view bytes_;
};

// A ReaderAt read from the start, as a stream.
class SequentialReader : public Stream {
 public:
  explicit SequentialReader(ReaderAt& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  ReaderAt& r_;
  uint64_t off_ = 0;
};

// One entry of a zip archive as its directory declares it.
struct ZipEntry {
  std::string name;
  int64_t size = -1;  // the declared uncompressed size; -1 when none is given
  bool dir = false;
};

// Every entry of the zip archive in r (size bytes) in one pass, in directory
// order, each with a stream of its inflated data that fn may read or leave.
// fn's error ends the walk. Opening, or an entry's header, that does not
// read fails with the archive reader's text and a ZipOpenError.
struct ZipOpenError : base::Detail {};
base::Status WalkZip(ReaderAt& r, int64_t size, const std::function<base::Status(const ZipEntry&, Stream&)>& fn);

// A zip archive: its member names, and one member's data at a time (each
// member read through an archive handle of its own).
class Zip {
 public:
  // Opens the archive and reads every member's header.
  static base::Result<Zip> Open(const std::string& path);
  const std::vector<std::string>& Names() const { return names_; }
  base::Result<std::unique_ptr<Stream>> Member(const std::string& name) const;

 private:
  std::string path_;
  std::vector<std::string> names_;
};

// At most cap bytes pass; a further byte fails with over.
class Capped : public Stream {
 public:
  Capped(std::unique_ptr<Stream> in, uint64_t cap, base::Error over)
      : in_(std::move(in)), cap_(cap), over_(std::move(over)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::unique_ptr<Stream> in_;
  uint64_t cap_, seen_ = 0;
  base::Error over_;
};

// Buffered lines over a stream, and a buffered stream itself.
class Lines : public Stream {
 public:
  Lines(Stream& in, size_t size) : in_(in), buf_(size) {}
  // Up to n bytes ahead (n at most Size()), not consumed.
  base::Result<std::string_view> Peek(size_t n);
  base::Result<size_t> Read(char* buf, size_t n) override;
  size_t Size() const { return buf_.size(); }
  // The next line with its line feed (if any), or its first max bytes;
  // false at the end.
  base::Result<bool> Line(std::string& out, size_t max = SIZE_MAX);

 private:
  base::Status Fill();
  Stream& in_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// The longest record read: far more than any GeoIP file's, and a bound on
// what one line of a hostile file holds in memory.
inline constexpr size_t kMaxRecord = 16 << 20;

// Comma-separated records; lenient takes stray quotes as text. Empty lines
// are passed over.
class CSV {
 public:
  CSV(Lines& in, bool lenient) : in_(in), lenient_(lenient) {}
  // The next record into rec (its storage reused); false at the end.
  base::Result<bool> Next(std::vector<std::string>& rec);
  // One line as a record (the sniffing of a first line).
  static base::Status ParseOne(std::string_view line, bool lenient, std::vector<std::string>& rec);

 private:
  Lines& in_;
  bool lenient_;
  int64_t line_ = 0;
  std::string text_;
};

}  // namespace orvanel::fsutil::stream
