// Advisory files an administrator uploads or imports: a zip archive of OSV
// records, one record or a list of them, the result file of `vulns fetch`,
// CISA's known-exploited catalog or FIRST's EPSS CSV (plain or gzip). One
// reader tells them apart and gives back what the file holds.
//
//   vuln::FileReaderAt f(fd);
//   auto parsed = vuln::ParseFile("upload.json", f, size, keep);
//   // parsed->Kind: "osv", "result", "kev" or "epss"
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/fsutil/stream.h"
#include "internal/json/json.h"
#include "internal/vuln/enrich.h"
#include "internal/vuln/osv.h"

namespace orvanel::vuln {

inline constexpr std::string_view kResultFormat = "orvanel-osv-result/1";

// The result file of `vulns fetch`.
struct Result {
  std::string Format{kResultFormat};
  absl::Time FetchedAt = base::kZeroTime;
  std::string Source;
  int64_t Components = 0;
  std::vector<OSV> Advisories;
  std::vector<std::string> KEV;
};
ORV_JSON_NAMED(Result, "vuln.Result", F("format", &Result::Format), F("fetched_at", &Result::FetchedAt), F("source", &Result::Source),
         F("components", &Result::Components), F("advisories", &Result::Advisories),
         F("kev", &Result::KEV, kOmitEmpty))

// What an advisory file holds.
struct Parsed {
  std::string Kind;  // "osv", "result", "kev" or "epss"
  std::vector<OSV> Advisories;
  absl::Time AsOf = base::kZeroTime;
  std::vector<std::string> KEV;
  std::map<std::string, vuln::EPSS> EPSS;
  std::string Model;
  int64_t Records = 0;
};

using fsutil::stream::FileReaderAt;
using fsutil::stream::ReaderAt;

// The sequential bytes parseEPSS reads: the count read into buf (0 at the end).
using ByteReader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Says whether an EPSS file's score for a CVE is kept; null keeps every one.
using ScoredFunc = std::function<bool(std::string_view cve)>;

// FIRST's EPSS CSV, one line at a time (lines up to 1 MiB): Records counts
// the CVEs scored, EPSS holds the scores that scored keeps.
base::Result<Parsed> parseEPSS(const ByteReader& in, const ScoredFunc& scored = nullptr);
// Whether the first bytes of a file begin FIRST's EPSS CSV.
bool looksEPSS(std::string_view head);

}  // namespace orvanel::vuln

namespace orvanel::vuln {

inline constexpr int64_t kMaxUploadMiB = 512;
inline constexpr size_t kHeadBytes = 64;

// Says whether a record stays in the result; null keeps every record.
using KeepFunc = std::function<bool(const OSV&)>;

// What the file holds, its records read one at a time, so that what is held
// is what keep and scored leave. Errors that describe the file are
// ValidationErrors; those of the reader itself, and a file of no kind read
// here, are not.
base::Result<Parsed> ParseFile(std::string_view name, ReaderAt& r, int64_t size, const KeepFunc& keep,
                               const ScoredFunc& scored = nullptr);
// OSV records as one record, a list, a result file or CISA's catalog.
base::Result<Parsed> parseJSON(std::string_view text, const KeepFunc& keep);

// What an archive may hold: bytes inflated per ".json" entry and in all.
struct ZipLimits {
  int64_t entry = int64_t{32} << 20;
  int64_t total = int64_t{16} << 30;
};
// The OSV records of a zip archive.
base::Result<Parsed> parseZip(ReaderAt& r, int64_t size, const KeepFunc& keep, const ZipLimits& limits = {});
// Up to the first 64 decompressed bytes of gzip data; empty when it is not.
std::string gunzipHead(ReaderAt& r, int64_t size);
// How much decompressed EPSS data a gzip file may hold.
inline constexpr int64_t kMaxEPSSMiB = 2048;
// A gzip EPSS file, decompressed to at most cap_mib MiB.
base::Result<Parsed> gunzipEPSS(std::string_view name, ReaderAt& r, int64_t cap_mib, const ScoredFunc& scored = nullptr);

}  // namespace orvanel::vuln
