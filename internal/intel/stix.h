// STIX 2.1 content into indicators: cyber-observable objects and the "=" and
// "IN" comparisons of indicator patterns, with the indicator object's name,
// confidence, labels, reference and validity.
//
//   PatternValues("[ipv4-addr:value = '198.51.100.1']")  // {{"ip", "198.51.100.1"}}
//   auto p = Parse(bundle, "stix", std::nullopt);         // p->Indicators, p->Withdrawn
#pragma once

#include <functional>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/intel/parse.h"

namespace orvanel::intel {

// The indicators (type and value only) that a pattern's comparisons name.
std::vector<Classified> PatternValues(std::string_view pattern);
namespace detail {
// PatternValues by the comparison regex alone: the reading for every form
// the plain scanner leaves to it.
std::vector<Classified> patternValuesByRegex(std::string_view pattern);
}  // namespace detail
// The indicator type of an object type and property path, or "".
std::string stixPath(std::string_view type, std::string_view path);
// The RFC 3339 time a text holds, in UTC.
std::optional<base::Time> stixTime(std::string_view s);
// A STIX bundle or a bare list of objects.
base::Result<Parsed> parseSTIX(std::string_view body);

// One TAXII envelope: its objects become indicators as they are read.
struct envelopeInfo {
  bool more = false;
  std::string next;
  int64_t objects = 0;
};
base::Result<envelopeInfo> readEnvelope(std::string_view body, Parsed* out, base::Time now);
// readEnvelope for the pages of one read: the parser's buffers and the padded
// copy of the body are kept from page to page.
class envelopeReader {
 public:
  envelopeReader();
  ~envelopeReader();
  // ahead, when given, is called with the envelope's "more" and "next" as
  // a first look finds them, before any object is read (the answer's are
  // those the whole read finds).
  base::Result<envelopeInfo> read(std::string_view body, Parsed* out, base::Time now,
                                  const std::function<void(bool more, std::string_view next)>& ahead = {});

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace orvanel::intel
