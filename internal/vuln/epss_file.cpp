/*
 * Reads an EPSS CSV into a Parsed record and keeps the part of it that the stored advisories need.
 * The parser pulls lines one at a time from a byte source, skips rows it cannot use and counts
 * distinct ids as it goes, so a large file is not held whole. Storing picks the advisories' CVEs
 * out of the parsed scores and writes one state document with a single time; reading it back turns
 * that time into the date of every score.
 */
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "internal/vuln/advisory_file.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {

namespace {

// The longest line taken, its line feed not counted: 1048576 bytes pass, one more fails the read.
constexpr size_t kMaxLine = size_t{1} << 20;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Lines of a byte source, each held alone: at most one line and one read
// buffer are in memory at a time.
class LineReader {
 public:
  // Keeps a reference, so the byte source must outlive the reader.
  explicit LineReader(const ByteReader& in) : in_(in) {}

  // The next line without its "\n"; false at the end.
  base::Result<bool> Next(std::string* line) {
    line->clear();
    while (true) {
      // The buffer is used up. Bytes after the last line feed form a final line, given once
      // through pending_; further calls then return false. A file that ends in a line feed gives
      // no extra empty line.
      if (pos_ == len_) {
        if (eof_) {
          bool last = pending_;
          pending_ = false;
          return last;
        }
        auto n = in_(buf_, sizeof buf_);
        if (!n) return base::Fail(std::move(n).error());
        pos_ = 0;
        len_ = *n;
        if (*n == 0) {
          eof_ = true;
          continue;
        }
      }
      pending_ = true;
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(memchr(start, '\n', len_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
      // Checked before appending, so a line without end cannot grow the string past the limit.
      if (line->size() + take > kMaxLine) return base::Fail("bufio.Scanner: token too long");
      line->append(start, take);
      // Without a line feed the whole rest of the buffer is taken and the loop reads on, which
      // joins a line split over several reads.
      pos_ += take;
      if (nl) {
        ++pos_;
        pending_ = false;
        return true;
      }
    }
  }

 private:
  const ByteReader& in_;
  char buf_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  bool pending_ = false;  // bytes of a line without its "\n" seen
};

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

// The CVEs of a file, told apart without holding every id as a string: an id
// of up to 16 digits and dashes after "CVE-" (every real one) packed four
// bits a character, any other kept whole.
class distinctIds {
 public:
  // The id must begin with "CVE-"; parseEPSS checks that first, and substr would throw on anything
  // shorter than four characters.
  void add(std::string_view id) {
    std::string_view rest = id.substr(4);
    uint64_t key = 0;
    bool packed = rest.size() <= 16;
    for (size_t i = 0; packed && i < rest.size(); ++i) {
      char c = rest[i];
      if (c >= '0' && c <= '9') {
        // Digits are stored as 1 to 10 and the dash as 11, so 0 means no character and length
        // matters: "1" packs to 2, while "10" packs to 2 + (1 << 4) = 18. Sixteen characters fill
        // the 64 bits exactly.
        key |= static_cast<uint64_t>(c - '0' + 1) << (4 * i);
      } else if (c == '-') {
        key |= uint64_t{11} << (4 * i);
      } else {
        packed = false;
      }
    }
    if (packed) {
      keys_.push_back(key);
    } else {
      others_.emplace(id);
    }
  }
  // Duplicates among the packed keys are removed only here, by sorting. The two counts can be
  // added because an id always takes the same path, packed or whole, and so is never in both.
  int64_t count() {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    return static_cast<int64_t>(keys_.size() + others_.size());
  }

 private:
  std::vector<uint64_t> keys_;
  std::set<std::string, std::less<>> others_;
};

}  // namespace

bool looksEPSS(std::string_view head) {
  // Byte order marks and blanks are skipped in any order and number.
  while (true) {
    if (head.starts_with(kBOM)) {
      head.remove_prefix(kBOM.size());
    } else if (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\r' || head[0] == '\n')) {
      head.remove_prefix(1);
    } else {
      break;
    }
  }
  return head.starts_with("#model_version") || head.starts_with("cve,epss");
}

base::Result<Parsed> parseEPSS(const ByteReader& in, const ScoredFunc& scored) {
  Parsed out;
  out.Kind = "epss";
  LineReader lines(in);
  std::string raw;
  distinctIds ids;
  bool header = false;
  while (true) {
    auto more = lines.Next(&raw);
    if (!more) return base::Fail(invalid("the EPSS file does not read: {}", more.error().message()));
    if (!*more) break;
    std::string_view line = raw;
    // A mark is taken off at the start of any line, not only the first.
    if (line.starts_with(kBOM)) line.remove_prefix(kBOM.size());
    line = trim(line);
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      line.remove_prefix(1);
      while (true) {
        size_t comma = line.find(',');
        std::string_view piece = line.substr(0, comma);
        // The first colon splits key from value, so a time such as 2024-05-01T00:00:00+0000 keeps
        // its own colons; its first ten characters are the day.
        size_t colon = piece.find(':');
        std::string_view key = trim(piece.substr(0, colon));
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : trim(piece.substr(colon + 1));
        if (key == "score_date" && value.size() >= 10) {
          absl::Time t;
          std::string err;
          // Parsed into a local first, so a bad date leaves AsOf as it was.
          if (absl::ParseTime("%Y-%m-%d", std::string(value.substr(0, 10)), absl::UTCTimeZone(), &t, &err)) {
            out.AsOf = t;
          }
        } else if (key == "model_version") {
          out.Model = std::string(value);
        }
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
      }
      continue;
    }
    // The first line that is neither blank nor a comment must be the header. Only its first eight
    // characters are compared, in lower case.
    if (!header) {
      std::string low(line.substr(0, 8));
      std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
      if (low != "cve,epss") {
        return base::Fail(invalid("the file is not FIRST's EPSS CSV: the first row is not cve,epss,percentile"));
      }
      header = true;
      continue;
    }
    size_t c1 = line.find(',');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = line.find(',', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    size_t c3 = line.find(',', c2 + 1);
    std::string_view id = line.substr(0, c1);
    if (!id.starts_with("CVE-")) continue;
    auto score = probability(line.substr(c1 + 1, c2 - c1 - 1));
    // Columns after the third are ignored. In "CVE-2024-0001,0.1,0.2" the commas are at 13 and 17,
    // and with no third comma the percentile runs to the end.
    auto pct = probability(line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
    if (!score || !pct) continue;
    // Counted before the filter: Records covers every usable id in the file, so a file whose
    // scores are all filtered out still succeeds. An empty filter keeps all.
    ids.add(id);
    if (!scored || scored(id)) out.EPSS[std::string(id)] = EPSS{*score, *pct, ""};
  }
  out.Records = ids.count();
  if (out.Records == 0) return base::Fail(invalid("the EPSS file holds no scores"));
  return out;
}

}  // namespace orvanel::vuln

#include "internal/state/json_helpers.h"
#include "internal/vuln/epss_file.h"

namespace orvanel::vuln {

base::Result<int64_t> keepEPSS(state::Store& store, absl::Time now, std::string_view name,
                               const std::map<std::string, OSV>& advisories, const Parsed& parsed) {
  epssFile doc;
  // Without a score date the upload time stands in, cut to whole seconds.
  doc.At = base::IsZeroTime(parsed.AsOf) ? absl::FromUnixSeconds(absl::ToUnixSeconds(now)) : parsed.AsOf;
  doc.Model = parsed.Model;
  doc.Name = std::string(name);
  for (const auto& cve : epssNames(advisories)) {
    auto it = parsed.EPSS.find(cve);
    if (it == parsed.EPSS.end()) continue;
    EPSS s = it->second;
    // The document holds one time for all scores; storedEPSS derives each date from it.
    s.Date.clear();
    doc.Scores.emplace(cve, s);
  }
  // Written even when no score matched, which replaces the scores of an earlier file.
  if (auto st = state::Put(store, kEPSSDocument, doc); !st) return base::Fail(std::move(st).error());
  return static_cast<int64_t>(doc.Scores.size());
}

std::set<std::string, std::less<>> epssNames(const std::map<std::string, OSV>& advisories) {
  std::set<std::string, std::less<>> out;
  // Findings look scores up by the advisory's CVE, which Debian's records
  // name only upstream or in their id; keep exactly those.
  for (const auto& [id, rec] : advisories) {
    // Advisories without a CVE are left out, and several that share one give a single entry.
    if (std::string cve = rec.cve(); !cve.empty()) out.insert(std::move(cve));
  }
  return out;
}

std::map<std::string, EPSS> storedEPSS(state::Store& store) {
  epssFile doc;
  auto version = state::ReadJSON(store, kEPSSDocument, &doc);
  // Whatever was decoded before a failure is discarded with doc.
  if (!version || version->empty()) return {};
  std::string date = day(doc.At);
  for (auto& [id, s] : doc.Scores) s.Date = date;
  return std::move(doc.Scores);
}

}  // namespace orvanel::vuln
