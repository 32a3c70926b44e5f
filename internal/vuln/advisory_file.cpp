#include "internal/vuln/advisory_file.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <unordered_map>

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

// The records the filter left out, by id, for the kept ones that are rated
// from them: only what a rating reads, and the aliases that stored EPSS
// scores are found under, so a large archive stays small here.
using Aside = std::unordered_map<std::string, OSV>;

OSV ratingOnly(OSV&& rec) {
  OSV out;
  out.ID = std::move(rec.ID);
  out.Modified = rec.Modified;
  out.Aliases = std::move(rec.Aliases);
  out.Severity = std::move(rec.Severity);
  out.DatabaseSpecific = std::move(rec.DatabaseSpecific);
  return out;
}

// Counts, dates and filters the records read, as every OSV kind does.
void take(std::vector<OSV>&& records, const KeepFunc& keep, Parsed* out, Aside* aside) {
  for (auto& rec : records) {
    if (rec.ID.empty()) continue;
    ++out->Records;
    if (rec.Modified.t > out->AsOf) out->AsOf = rec.Modified.t;
    if (!keep || keep(rec)) {
      out->Advisories.push_back(std::move(rec));
    } else {
      std::string id = rec.ID;
      aside->try_emplace(std::move(id), ratingOnly(std::move(rec)));
    }
  }
}

// A kept record without a rating of its own (Debian's) brings the records it
// names, as a live check fetches them, so the file rates it as that check does.
void addNamed(Aside& aside, Parsed* out) {
  const size_t kept = out->Advisories.size();
  for (size_t i = 0; i < kept; ++i) {
    if (rated(out->Advisories[i])) continue;
    for (const auto& id : ratingNames(out->Advisories[i])) {
      auto it = aside.find(id);
      if (it == aside.end()) continue;
      out->Advisories.push_back(std::move(it->second));
      aside.erase(it);
    }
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

base::Result<Parsed> parseZip(ReaderAt& r, int64_t size, const KeepFunc& keep, const ZipLimits& limits) {
  Parsed out;
  out.Kind = "osv";
  Aside aside;
  int64_t total = 0;
  std::string text;
  std::vector<char> buf(1 << 16);
  auto st = fsutil::stream::WalkZip(r, size, [&](const fsutil::stream::ZipEntry& e, fsutil::stream::Stream& data) -> base::Status {
    std::string lower = e.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!lower.ends_with(".json") || e.size > limits.entry) return {};
    // Declared sizes are claims: the bytes inflated decide.
    text.clear();
    bool over = false;
    while (true) {
      auto n = data.Read(buf.data(), buf.size());
      if (!n) {
        return base::Fail(
            invalid("the archive's entry {} is damaged: {}", e.name, base::TrimSpace(n.error().message())));
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      if (total > limits.total) {
        return base::Fail(invalid("the archive unpacks to more than {} GiB", limits.total >> 30));
      }
      if (static_cast<int64_t>(text.size() + *n) > limits.entry) {
        over = true;
        break;
      }
      text.append(buf.data(), *n);
    }
    if (over) return {};
    if (e.size >= 0 && e.size != static_cast<int64_t>(text.size())) {
      return base::Fail(invalid("the archive's entry {} is damaged: it unpacks to {} bytes, not the {} it declares",
                                e.name, text.size(), e.size));
    }
    OSV rec;
    if (!json::Unmarshal(text, &rec) || rec.ID.empty()) return {};
    std::vector<OSV> one;
    one.push_back(std::move(rec));
    take(std::move(one), keep, &out, &aside);
    return {};
  });
  if (!st) {
    if (st.error().As<fsutil::stream::ZipOpenError>() != nullptr) {
      return fail(invalid("the file is not a zip archive OSV writes: {}", st.error().message()));
    }
    return base::Fail(std::move(st).error());
  }
  if (out.Records == 0) return fail(invalid("the archive holds no OSV records"));
  addNamed(aside, &out);
  return out;
}

std::string gunzipHead(ReaderAt& r, int64_t) {
  auto g = fsutil::stream::Gzip::Open(std::make_unique<fsutil::stream::SequentialReader>(r));
  if (!g) return "";
  std::string out;
  char buf[kHeadBytes];
  while (out.size() < kHeadBytes) {
    auto n = (*g)->Read(buf, kHeadBytes - out.size());
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

base::Result<Parsed> gunzipEPSS(std::string_view name, ReaderAt& r, int64_t cap_mib) {
  auto g = fsutil::stream::Gzip::Open(std::make_unique<fsutil::stream::SequentialReader>(r));
  if (!g) return fail(invalid("{} does not gunzip: {}", name, g.error().message()));
  // Past the cap the scores would be cut short: refuse rather than lose them.
  auto too_big = invalid("{} unpacks to more than {} MiB", name, cap_mib);
  fsutil::stream::Capped capped(std::move(*g), static_cast<uint64_t>(cap_mib) << 20, too_big);
  bool hit_cap = false;
  ByteReader in = [&](char* buf, size_t n) -> base::Result<size_t> {
    auto k = capped.Read(buf, n);
    if (!k && k.error().message() == too_big.message()) hit_cap = true;
    return k;
  };
  auto p = parseEPSS(in);
  if (!p && hit_cap) return fail(too_big);
  return p;
}

base::Result<Parsed> parseJSON(std::string_view text, const KeepFunc& keep) {
  text = base::TrimSpace(text);
  if (text.empty()) return fail(invalid("the file is empty"));
  Parsed out;
  Aside aside;
  if (text.front() == '[') {
    std::vector<OSV> list;
    if (auto st = json::Unmarshal(text, &list); !st) {
      return fail(invalid("the file is not a list of OSV records: {}", st.error().message()));
    }
    out.Kind = "osv";
    take(std::move(list), keep, &out, &aside);
    if (out.Records == 0) return fail(invalid("the list holds no OSV records"));
    addNamed(aside, &out);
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
    take(std::move(res.Advisories), keep, &out, &aside);
    addNamed(aside, &out);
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
    take(std::move(one), keep, &out, &aside);
    return out;
  }
  return base::Fail("the file is neither OSV records, a result file nor CISA's KEV catalog");
}

base::Result<Parsed> ParseFile(std::string_view name, ReaderAt& r, int64_t size, const KeepFunc& keep) {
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
  if (first.starts_with(kZipMagic)) return parseZip(r, size, keep);
  if (size > kMaxUploadMiB << 20) return fail(invalid("{} is larger than {} MiB", name, kMaxUploadMiB));
  if (first.starts_with(kGzipMagic)) {
    if (!looksEPSS(gunzipHead(r, size))) {
      return fail(invalid("{} is gzipped but not FIRST's EPSS CSV; OSV exports are zip archives", name));
    }
    return gunzipEPSS(name, r, kMaxEPSSMiB);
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
