/*
 * Turns the bytes of a zip archive into a list of rule files by walking it twice. The first walk
 * counts entries and leaves their data unread, so an archive with too many is refused before a
 * rule file is unpacked; the second filters entries by name and reads each rule file under a
 * per-file and a total limit. A file declared over its own limit is listed with an error, while
 * other failures end the walk and fail the whole archive.
 */
#include "internal/detections/zip.h"

#include <fmt/format.h>

#include <string>

#include "internal/base/unicode.h"
#include "internal/fsutil/stream.h"

namespace orvanel::detections {

namespace {

std::string baseName(std::string_view entry) {
  while (entry.ends_with('/')) entry.remove_suffix(1);
  size_t slash = entry.rfind('/');
  return std::string(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
}

// Every entry of the archive through fn; an archive that does not read says so.
base::Status walk(std::string_view bytes, std::string_view name,
                  const std::function<base::Status(const fsutil::stream::ZipEntry&, fsutil::stream::Stream&)>& fn) {
  fsutil::stream::MemoryReaderAt r(bytes);
  auto st = fsutil::stream::WalkZip(r, static_cast<int64_t>(bytes.size()), fn);
  // A failure to open gets the prefix; other errors go back as WalkZip returned them, since the
  // callback's own already name the archive.
  if (!st && st.error().As<fsutil::stream::ZipOpenError>() != nullptr) {
    return base::Failf("{}: not a zip file: {}", name, st.error().message());
  }
  return st;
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
  size_t n = 0;
  auto counted = walk(bytes, name, [&](const fsutil::stream::ZipEntry&, fsutil::stream::Stream&) -> base::Status {
    // Directories and names skipped later count too. Entry 5000 passes, entry 5001 stops the walk.
    if (++n > kMaxZipEntries) return base::Failf("{}: more than {} files", name, kMaxZipEntries);
    return {};
  });
  if (!counted) return base::Fail(std::move(counted).error());
  std::vector<previewFile> out;
  int64_t sum = 0;
  std::string buf;
  auto st = walk(bytes, name, [&](const fsutil::stream::ZipEntry& e, fsutil::stream::Stream& data) -> base::Status {
    const std::string& entry = e.name;
    if (e.dir || entry.ends_with('/')) return {};
    // The dot test sees just the last path part: rules/.a.yml is skipped, .rules/a.yml is kept.
    if (baseName(entry).starts_with('.') || entry.find("__MACOSX/") != std::string::npos) return {};
    if (!isRuleFile(entry)) return {};
    std::string listed = fmt::format("{}: {}", name, entry);
    int64_t declared = e.size >= 0 ? e.size : 0;
    if (declared > kMaxZipEntryBytes) {
      out.push_back(previewFile{
          .Name = std::move(listed),
          .Error = fmt::format("{} is larger than {} MiB, the limit for one file in a zip", entry, kMaxZipEntryBytes >> 20)});
      return {};
    }
    // Read to one byte past the declared size, so an entry that holds more
    // than it declares is caught before it costs more than that.
    size_t want = static_cast<size_t>(declared) + 1;
    // want is at least 1 and at most 1 MiB plus one byte, so the one buffer reused for all entries
    // stays small.
    buf.resize(want);
    size_t got = 0;
    for (;;) {
      auto r = data.Read(buf.data() + got, want - got);
      if (!r) {
        // The reader's own check of the declared size says what ours says.
        std::string why = r.error().message();
        if (why.find("wrong size") != std::string::npos) why = "the entry does not match its declared size";
        return base::Failf("{}: {}: {}", name, entry, why);
      }
      if (*r == 0) break;
      got += *r;
      if (got >= want) break;
    }
    // With 3 bytes declared, want is 4: a longer entry stops at got = 4, a shorter one ends below
    // 3, and both fail here.
    if (got != static_cast<size_t>(declared)) {
      return base::Failf("{}: {}: the entry does not match its declared size", name, entry);
    }
    sum += static_cast<int64_t>(got);
    if (sum > kMaxZipBytes) return base::Failf("{}: more than {} MiB of rules", name, kMaxZipBytes >> 20);
    out.push_back(previewFile{.Name = std::move(listed), .Text = std::string(buf.data(), got)});
    return {};
  });
  if (!st) return base::Fail(std::move(st).error());
  // A file listed with just its size error still counts, so an archive whose only rule file is too
  // large succeeds.
  if (out.empty()) return base::Failf("{}: no .yml or .yaml file in it", name);
  return out;
}

}  // namespace orvanel::detections
