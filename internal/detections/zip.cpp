#include "internal/detections/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "internal/base/unicode.h"

namespace orvanel::detections {
namespace {

struct freeArchive {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using archivePtr = std::unique_ptr<struct archive, freeArchive>;

std::string reason(struct archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unreadable archive";
}

base::Result<archivePtr> open(std::string_view bytes, std::string_view name) {
  archivePtr a(archive_read_new());
  if (!a) return base::Fail("out of memory");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return base::Failf("{}: not a zip file: {}", name, reason(a.get()));
  }
  return a;
}

std::string baseName(std::string_view entry) {
  while (entry.ends_with('/')) entry.remove_suffix(1);
  size_t slash = entry.rfind('/');
  return std::string(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
}

}  // namespace

bool isRuleFile(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(last.substr(dot));
  return ext == ".yml" || ext == ".yaml";
}

base::Result<std::vector<previewFile>> readRuleZip(std::string_view bytes, std::string_view name) {
  // The entries are counted first, from the central directory alone.
  {
    auto a = open(bytes, name);
    if (!a) return base::Fail(std::move(a).error());
    size_t n = 0;
    struct archive_entry* e = nullptr;
    for (;;) {
      int rc = archive_read_next_header(a->get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return base::Failf("{}: not a zip file: {}", name, reason(a->get()));
      if (++n > kMaxZipEntries) return base::Failf("{}: more than {} files", name, kMaxZipEntries);
    }
  }
  auto a = open(bytes, name);
  if (!a) return base::Fail(std::move(a).error());
  std::vector<previewFile> out;
  int64_t sum = 0;
  std::string buf;
  struct archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return base::Failf("{}: not a zip file: {}", name, reason(a->get()));
    const char* path = archive_entry_pathname(e);
    std::string entry = path ? path : "";
    if (archive_entry_filetype(e) == AE_IFDIR || entry.ends_with('/')) continue;
    if (baseName(entry).starts_with('.') || entry.find("__MACOSX/") != std::string::npos) continue;
    if (!isRuleFile(entry)) continue;
    std::string listed = fmt::format("{}: {}", name, entry);
    int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (declared > kMaxZipEntryBytes) {
      out.push_back(previewFile{
          .Name = std::move(listed),
          .Error = fmt::format("{} is larger than {} MiB, the limit for one file in a zip", entry, kMaxZipEntryBytes >> 20)});
      continue;
    }
    // Read to one byte past the declared size, so an entry that holds more
    // than it declares is caught before it costs more than that.
    size_t want = static_cast<size_t>(declared) + 1;
    buf.resize(want);
    size_t got = 0;
    for (;;) {
      la_ssize_t r = archive_read_data(a->get(), buf.data() + got, want - got);
      if (r < 0) {
        // The reader's own check of the declared size says what ours says.
        std::string why = reason(a->get());
        if (why.find("wrong size") != std::string::npos) why = "the entry does not match its declared size";
        return base::Failf("{}: {}: {}", name, entry, why);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
      if (got >= want) break;
    }
    if (got != static_cast<size_t>(declared)) {
      return base::Failf("{}: {}: the entry does not match its declared size", name, entry);
    }
    sum += static_cast<int64_t>(got);
    if (sum > kMaxZipBytes) return base::Failf("{}: more than {} MiB of rules", name, kMaxZipBytes >> 20);
    out.push_back(previewFile{.Name = std::move(listed), .Text = std::string(buf.data(), got)});
  }
  if (out.empty()) return base::Failf("{}: no .yml or .yaml file in it", name);
  return out;
}

}  // namespace orvanel::detections
