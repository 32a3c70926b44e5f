/*
 * Reads back the set of reached function names that a build carries in its own executable. Read
 * maps the running binary, takes the carried section and hands the tar bytes to ReadArchive, which
 * picks the entry for the label; parse then inflates it and checks the header before it accepts a
 * name. A failure on the way comes back as a base::Result error instead of a partial set. Limits
 * on the entry, the inflated text and the line length bound what a damaged file can take.
 */
#include "internal/vuln/calls/graph.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/vuln/calls/elf.h"

namespace orvanel::vuln::calls {
namespace {

constexpr size_t kMaxLine = size_t(1) << 20;
// Our own files are a few megabytes inflated; more is a damaged entry.
constexpr size_t kMaxInflated = size_t(256) << 20;
constexpr la_int64_t kMaxEntry = la_int64_t(64) << 20;

// Inflates a gzip stream, counting what comes out rather than trusting any
// size it declares.
base::Result<std::string> gunzip(std::string_view gz, std::string_view label) {
  // Ten bytes is gzip's fixed header: two magic bytes, then method 8 for deflate. The casts matter
  // where char is signed, as 0x8b would then compare as a negative number.
  if (gz.size() < 10 || static_cast<uint8_t>(gz[0]) != 0x1f || static_cast<uint8_t>(gz[1]) != 0x8b || gz[2] != 8) {
    return base::Failf("the call graph of {} does not read: gzip: invalid header", label);
  }
  z_stream zs{};
  // 15 asks for the largest window, and the added 16 makes zlib accept a gzip wrapper and no
  // other.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Fail("gzip: cannot start the inflater");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // What came out is kept before rc is looked at, since the call that returns Z_STREAM_END can
    // also deliver the last bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > kMaxInflated) return base::Failf("the call graph of {} inflates past 256 MiB", label);
    if (rc == Z_STREAM_END) return out;
    // inflate gives Z_BUF_ERROR when it can make no progress; with no input left, the stream
    // stopped before its end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return base::Fail("gzip: unexpected EOF");
    if (rc != Z_OK) {
      if (zs.total_out == 0 && zs.total_in < 10) {
        return base::Failf("the call graph of {} does not read: gzip: invalid header", label);
      }
      return base::Fail(std::string("gzip: ") + (zs.msg ? zs.msg : "corrupt input"));
    }
  }
}

// The running executable, mapped once; its section is a view into the map.
struct SelfImage {
  const char* data = nullptr;
  size_t size = 0;
};

// The static is set up once, even with several threads calling, and a failed attempt is kept too:
// data then stays null. The map is not released, so views into it hold for the life of the
// process.
const SelfImage& self() {
  static const SelfImage image = [] {
    SelfImage im;
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return im;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        im.data = static_cast<const char*>(p);
        im.size = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
    return im;
  }();
  return image;
}

}  // namespace

std::string FileName(std::string_view label) {
  std::string name(label);
  for (char& c : name) {
    if (c == ' ' || c == '/') c = '-';
  }
  return name + ".txt.gz";
}

base::Result<Funcs> parse(std::string_view gz, std::string_view label, std::string_view version) {
  auto text = gunzip(gz, label);
  if (!text) return base::Fail(text.error());
  std::string_view rest = *text;
  if (rest.empty()) return base::Failf("the call graph of {} is empty", label);
  // Cuts the next line off rest; a last line without a newline counts as well. The length leaves
  // out the newline, so exactly 1,048,576 bytes still pass.
  const auto nextLine = [&]() -> base::Result<std::string_view> {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() > kMaxLine) return base::Fail("a line of the call graph is longer than 1 MiB");
    return line;
  };
  auto header = nextLine();
  if (!header) return base::Fail(header.error());
  const std::string want = fmt::format("{}{} {}", kReachHeader, version, label);
  if (*header != want) {
    std::string_view got = *header;
    // With the known prefix the message quotes just "1.9.0 engine"; a foreign header is quoted
    // whole.
    if (got.starts_with(kReachHeader)) got.remove_prefix(kReachHeader.size());
    return base::Failf("the call graph of {} was recorded for another build ({}, this is {})", label,
                       base::Quote(got), version);
  }
  Funcs out;
  while (!rest.empty()) {
    auto line = nextLine();
    if (!line) return base::Fail(line.error());
    // The set holds its own copy of the name, which it needs because line points into text, gone
    // on return.
    if (!line->empty()) out.emplace(*line);
  }
  if (out.empty()) return base::Failf("the call graph of {} names no function", label);
  return out;
}

base::Result<Funcs> ReadArchive(std::string_view tar, std::string_view label, std::string_view version) {
  const std::string name = FileName(label);
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), tar.data(), tar.size()) != ARCHIVE_OK) {
    return base::Failf("no call graph recorded for {}: {}", label, archive_error_string(a.get()));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Failf("no call graph recorded for {}: {}", label, archive_error_string(a.get()));
    }
    if (archive_entry_filetype(entry) != AE_IFREG || name != archive_entry_pathname(entry)) continue;
    std::string body;
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return base::Failf("the call graph of {} does not read: {}", label, archive_error_string(a.get()));
      if (n == 0) break;
      body.append(buf, static_cast<size_t>(n));
      if (static_cast<la_int64_t>(body.size()) > kMaxEntry) {
        return base::Failf("the call graph of {} is larger than 64 MiB", label);
      }
    }
    return parse(body, label, version);
  }
  return base::Failf("no call graph recorded for {}: open {}: file does not exist", label, name);
}

base::Result<Funcs> Read(std::string_view label, std::string_view version) {
  const SelfImage& im = self();
  // A binary that can't be mapped, one whose section can't be read and one without the section
  // give the same error kind, so a caller has one case to test for.
  if (!im.data) return base::Fail(kErrNoCallGraph);
  auto section = SectionBytes(std::string_view(im.data, im.size), kReachSection);
  if (!section || !*section) return base::Fail(kErrNoCallGraph);
  return ReadArchive(**section, label, version);
}

}  // namespace orvanel::vuln::calls
