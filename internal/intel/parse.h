// Feed bodies into indicators: telling the format, and the plain-text, CSV and
// JSON readers with their column-mapping guess.
//
//   auto p = Parse(body, "", std::nullopt);  // format told from the body
//   p->Format;                               // "csv"
//   p->Mapping->Value;                       // "ip", the guessed value column
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/intel/indicator.h"
#include "internal/json/json.h"

namespace orvanel::intel {

class arrivingBody;
namespace detail {
class jsonScan;
}

// A body that does not read in its format (the sentence says why).
inline constexpr base::Kind kErrBody{"bad_feed_body", "the feed body does not read", base::Category::kValidation};

// Where each indicator field comes from in a CSV row or a JSON record; an
// empty name leaves the field unmapped.
struct Mapping {
  std::string Value;
  std::string Type;
  std::string FixedType;
  std::string Confidence;
  std::string Threat;
  std::string Tags;
  std::string Ref;
  std::string FirstSeen;
  std::string LastSeen;
  std::string ValidUntil;
  std::string Path;                 // JSON only: dotted path of the list of records
  std::optional<bool> Header;       // CSV only: absent lets the reader decide
  bool operator==(const Mapping&) const = default;
};
ORV_JSON(Mapping, F("value", &Mapping::Value), F("type", &Mapping::Type, kOmitEmpty),
         F("fixed_type", &Mapping::FixedType, kOmitEmpty), F("confidence", &Mapping::Confidence, kOmitEmpty),
         F("threat", &Mapping::Threat, kOmitEmpty), F("tags", &Mapping::Tags, kOmitEmpty),
         F("ref", &Mapping::Ref, kOmitEmpty), F("first_seen", &Mapping::FirstSeen, kOmitEmpty),
         F("last_seen", &Mapping::LastSeen, kOmitEmpty), F("valid_until", &Mapping::ValidUntil, kOmitEmpty),
         F("path", &Mapping::Path, kOmitEmpty), F("header", &Mapping::Header, kOmitEmpty))

// The result of one parse.
struct Parsed {
  std::string Format;
  std::vector<Indicator> Indicators;  // cleaned, in body order
  int64_t Read = 0;
  int64_t Skipped = 0;
  std::vector<std::string> Columns;
  bool Header = false;
  std::optional<intel::Mapping> Mapping;
  std::vector<std::vector<std::string>> Rows;  // the first 12 records, for previews
  std::vector<std::string> Notes;
  std::string Cursor;  // TAXII only
  // STIX only: values of revoked and expired objects, for the merge to take
  // out of what a feed kept from earlier reads; never written in JSON.
  std::vector<Indicator> Withdrawn;
};
ORV_JSON(Parsed, F("format", &Parsed::Format), F("read", &Parsed::Read), F("skipped", &Parsed::Skipped),
         F("columns", &Parsed::Columns, kOmitEmpty), F("header", &Parsed::Header, kOmitEmpty),
         F("mapping", &Parsed::Mapping, kOmitEmpty), F("rows", &Parsed::Rows, kOmitEmpty),
         F("notes", &Parsed::Notes, kOmitEmpty))

// Parses a body in the named format ("" tells it from the body). The body is
// not changed. early: the body's scan made while it arrived, used when it
// is of these bytes and the body reads as JSON.
base::Result<Parsed> Parse(std::string_view body, std::string_view format, const std::optional<Mapping>& mapping,
                           detail::jsonScan* early = nullptr);
// "stix", "json", "csv" or "text".
std::string Sniff(std::string_view body);

// A byte source: fills up to n bytes, 0 at the end.
using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;
// The whole stream in one buffer of at most limit + 1 bytes; more than limit
// bytes is a validation error.
base::Result<std::string> readAll(const ReadFn& read, size_t limit);

inline constexpr size_t kTextLineLimit = size_t{1} << 20;
inline constexpr size_t kCSVLineLimit = size_t{4} << 20;

// Package-private steps, visible to the tests and the JSON reader.
namespace detail {
// Whether every escape, number and word of a JSON text is one the tree
// decoder reads, in one pass: the on-demand readers never look at the values
// they skip. False for some texts the decoder also refuses, and for
// top-level values run together (00, 1-2), which the readers then read one
// by one as the decoder does; never for a value it reads.
bool tokensValid(std::string_view text);
bool isComment(std::string_view trimmed);
std::string normName(std::string_view s);
std::string typeName(std::string_view s);
int64_t confidenceOf(std::string_view s);
// Zone abbreviations read as UTC land in *unknown_zone (the first one only).
base::Time parseTime(std::string_view s, std::string* unknown_zone = nullptr);
bool looksLikeHeader(const std::vector<std::string>& cells);
std::optional<Mapping> guessMapping(const std::vector<std::string>& columns,
                                    const std::vector<std::vector<std::string>>& rows);
std::vector<std::string> splitCSV(std::string_view line, char delim);
char delimiterOf(const std::vector<std::string_view>& lines);
base::Status parseText(std::string_view body, Parsed* out);
base::Status parseCSV(std::string_view body, const std::optional<Mapping>& mapping, Parsed* out);
// Past its first records a large body is read by up to threads threads, one
// batch of records each at a time; the answer is the same for any number.
inline constexpr size_t kJSONThreads = 4;
base::Status parseJSON(std::string_view body, const std::optional<Mapping>& mapping, Parsed* out,
                       size_t threads = kJSONThreads, jsonScan* early = nullptr);

// Where a JSON body's records lie, found on a thread of its own while the
// body arrives, and the batches of its list of records read then, so that
// its read starts once the last bytes are in. It gives
// way (and parseJSON scans the body itself) when the body is not whole, not
// one JSON value or list after white space, or does not scan.
// The layout a scan of body finds: whole (piece 0; or its error), or as it
// arrives piece bytes at a time (or "gave way"); where the latter does not
// give way, the two agree.
std::string scanLayoutText(std::string_view body, size_t piece);

class jsonScan {
 public:
  // given: the feed's mapping, if any.
  explicit jsonScan(arrivingBody& in, std::optional<Mapping> given = std::nullopt);
  ~jsonScan();
  jsonScan(const jsonScan&) = delete;
  jsonScan& operator=(const jsonScan&) = delete;
  struct state;
  // Waits for the scan; true when it is of body (the trimmed bytes parseJSON reads).
  bool scanned(std::string_view body);
  state& get() { return *s_; }
  // After the read: how many batches were read ahead, and how many of them
  // served it.
  std::pair<size_t, size_t> readAhead() const;
  // How many batches are read ahead so far, while the body still arrives.
  size_t cachedSoFar() const;

 private:
  std::unique_ptr<state> s_;
};
}  // namespace detail

}  // namespace orvanel::intel
