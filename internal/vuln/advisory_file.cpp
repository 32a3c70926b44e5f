#include "internal/vuln/advisory_file.h"

#include <unistd.h>

#include <cerrno>

#include "internal/vuln/version.h"

namespace orvanel::vuln {

namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kGzipMagic = "\x1f\x8b";

struct Probe {
  std::string format;
  std::string id;
  std::string catalogVersion;
  OSVTime dateReleased;
};
ORV_JSON(Probe, F("format", &Probe::format), F("id", &Probe::id), F("catalogVersion", &Probe::catalogVersion),
         F("dateReleased", &Probe::dateReleased))

// Counts, dates and filters the records read, as every OSV kind does.
void take(std::vector<OSV>&& records, const Filter& keep, Parsed* out) {
  for (auto& rec : records) {
    if (rec.ID.empty()) continue;
    ++out->Records;
    if (rec.Modified.t > out->AsOf) out->AsOf = rec.Modified.t;
    if (!keep || keep(rec)) out->Advisories.push_back(std::move(rec));
  }
}

std::unexpected<base::Error> fail(base::Error e) { return base::Fail(std::move(e)); }

// The bytes from off to the end, at most cap of them; over gives false.
base::Result<bool> readAll(ReaderAt& r, uint64_t off, uint64_t cap, std::string* out) {
  char buf[1 << 16];
  while (true) {
    auto n = r.ReadAt(buf, sizeof buf, off);
    if (!n) return base::Fail(std::move(n).error());
    if (*n == 0) return true;
    if (out->size() + *n > cap) return false;
    out->append(buf, *n);
    off += *n;
  }
}

}  // namespace

base::Result<size_t> FileReaderAt::ReadAt(char* buf, size_t n, uint64_t off) {
  while (true) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(off));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::ErrnoText(errno));
  }
}

base::Result<Parsed> parseJSON(std::string_view text, const Filter& keep) {
  text = base::TrimSpace(text);
  if (text.empty()) return fail(invalid("the file is empty"));
  Parsed out;
  if (text.front() == '[') {
    std::vector<OSV> list;
    if (auto st = json::Unmarshal(text, &list); !st) {
      return fail(invalid("the file is not a list of OSV records: {}", st.error().message()));
    }
    out.Kind = "osv";
    take(std::move(list), keep, &out);
    if (out.Records == 0) return fail(invalid("the list holds no OSV records"));
    return out;
  }
  auto doc = json::Parse(text);
  Probe probe;
  if (doc) {
    if (auto st = json::FromValue(*doc, &probe); !st) doc = std::unexpected(std::move(st).error());
  }
  if (!doc) return fail(invalid("the file is not JSON: {}", doc.error().message()));
  if (probe.format == kResultFormat) {
    Result res;
    if (auto st = json::FromValue(*doc, &res); !st) {
      return fail(invalid("the result file does not read: {}", st.error().message()));
    }
    out.Kind = "result";
    out.KEV = std::move(res.KEV);
    take(std::move(res.Advisories), keep, &out);
    out.AsOf = res.FetchedAt;
    return out;
  }
  if (!probe.format.empty()) {
    return fail(invalid("{} is not a format this version reads (it reads {})", base::Quote(probe.format),
                        kResultFormat));
  }
  if (!probe.catalogVersion.empty() && doc->FindFold("vulnerabilities") != nullptr) {
    auto ids = parseKEV(Body{std::string(text), false});
    if (!ids) return base::Fail(std::move(ids).error());
    out.Kind = "kev";
    out.KEV = std::move(*ids);
    out.AsOf = probe.dateReleased.t;
    out.Records = static_cast<int64_t>(out.KEV.size());
    return out;
  }
  if (!probe.id.empty()) {
    OSV rec;
    if (auto st = json::FromValue(*doc, &rec); !st) {
      return fail(invalid("the record does not read: {}", st.error().message()));
    }
    out.Kind = "osv";
    std::vector<OSV> one;
    one.push_back(std::move(rec));
    take(std::move(one), keep, &out);
    return out;
  }
  return base::Fail("the file is neither OSV records, a result file nor CISA's KEV catalog");
}

base::Result<Parsed> ParseFile(std::string_view name, ReaderAt& r, int64_t size, const Filter& keep) {
  char head[kHeadBytes];
  size_t got = 0;
  while (got < sizeof head) {
    auto n = r.ReadAt(head + got, sizeof head - got, got);
    if (!n) return base::Fail(std::move(n).error());
    if (*n == 0) break;
    got += *n;
  }
  std::string_view first(head, got);
  const uint64_t cap = static_cast<uint64_t>(kMaxUploadMiB) << 20;
  if (first.starts_with(kZipMagic)) {
    // The archive reader comes with the shared streams.
    return base::Failf("{} is a zip archive, which this build does not read yet", name);
  }
  if (size > kMaxUploadMiB << 20) return fail(invalid("{} is larger than {} MiB", name, kMaxUploadMiB));
  if (first.starts_with(kGzipMagic)) {
    return base::Failf("{} is gzipped, which this build does not read yet", name);
  }
  if (looksEPSS(first)) {
    uint64_t off = 0;
    ByteReader in = [&](char* buf, size_t n) -> base::Result<size_t> {
      if (off >= cap) return base::Failf("{} is larger than {} MiB", name, kMaxUploadMiB);
      auto k = r.ReadAt(buf, std::min<uint64_t>(n, cap - off), off);
      if (k) off += *k;
      return k;
    };
    return parseEPSS(in);
  }
  std::string text;
  auto whole = readAll(r, 0, cap, &text);
  if (!whole) return base::Fail(std::move(whole).error());
  // The size given is a claim; the bytes read decide.
  if (!*whole) return fail(invalid("{} is larger than {} MiB", name, kMaxUploadMiB));
  return parseJSON(text, keep);
}

}  // namespace orvanel::vuln
