// Threat-intelligence indicators: one classifier that undoes defanged
// spellings, decides the indicator type and gives the normal form under which
// a value is stored, merged, looked up and compared with the allowlist; plus
// the bounded cleaning of an indicator's free-text fields.
//
//   Classify("hxxps://evil[.]example/PATH")  // {"url", "https://evil.example/path"}
//   Classify("::ffff:10.0.0.0/104")          // {"cidr", "10.0.0.0/8"}
//   TriePrefix("cidr", "10.0.0.0/8")         // "::ffff:10.0.0.0/104"
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::intel {

// One indicator as read from a source. The zero time means not given.
struct Indicator {
  std::string Type;
  std::string Value;
  int64_t Confidence = 0;  // 0 to 100; 0 means none given
  std::string Threat;
  std::vector<std::string> Tags;
  std::string Ref;
  base::Time FirstSeen = base::kZeroTime;
  base::Time LastSeen = base::kZeroTime;
  base::Time ValidUntil = base::kZeroTime;

  // Classifies Value and bounds the free-text fields; false when the
  // indicator is to be dropped.
  bool Clean();
  // Clean in two halves, for indicators that share their other fields: the
  // value's half (false to drop, before any other field is looked at), and
  // the bounds on the free-text fields.
  bool CleanValue();
  void CleanFields();

  bool operator==(const Indicator&) const = default;
};

// The JSON form: confidence, threat, tags, ref and the times are left out
// when zero or empty.
json::Value ToJSON(const Indicator& ind);

// The indicator types in their canonical order.
inline constexpr std::array<std::string_view, 8> IndicatorTypes = {
    "ip", "cidr", "domain", "url", "md5", "sha1", "sha256", "email"};
// IndicatorTypes joined with ", ", for error messages.
std::string IndicatorTypeList();

// Bad input to a threat-intelligence check; the error text is the sentence.
inline constexpr base::Kind kErrValidation{"invalid", "invalid indicator input",
                                           base::Category::kValidation};
base::Error ValidationError(std::string msg);

struct Classified {
  std::string type;
  std::string value;
};

// The text with defanged spellings undone.
std::string Refang(std::string_view s);
// The type and normal value of a text, or nullopt when it is no indicator.
std::optional<Classified> Classify(std::string_view s);
// Whether the network ("10.0.0.0/8") holds the address, an IPv4-mapped one
// taken as IPv4; false when either does not parse.
bool NetworkHolds(std::string_view network, std::string_view address);
// Whether a lower-case text is a domain name.
bool isDomain(std::string_view s);
// The key of an "ip" or "cidr" indicator in a build's network dictionary
// (every address in IPv6 form, IPv4 inside the mapped range); empty for other
// types or a value that does not parse.
std::string TriePrefix(std::string_view type, std::string_view value);
// A free-text field made printable and cut to limit bytes on a character
// boundary.
std::string cleanText(std::string_view s, size_t limit);
std::vector<std::string> normalizeTags(const std::vector<std::string>& entries);

namespace detail {
// base::ToLower without decoding runes when the text is ASCII.
std::string Lower(std::string_view s);
}  // namespace detail

// Start-up tables, built once and read-only afterwards.
struct Tables {
  RE2 dictNameRe{"^intel_v([0-9]+)_(net|val|ind)$"};
  RE2 partitionRe{R"(^\('((?:[^'\\]|\\.)*)',\s*([0-9]+)\)$)"};
  RE2 fieldNameRe{"^[A-Za-z_@][A-Za-z0-9_.:@-]{0,127}$"};
  RE2 feedIDRe{"^[a-z0-9][a-z0-9-]{0,47}$"};
  RE2 hexRe{"^[0-9a-f]+$"};
  RE2 labelRe{"^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?$"};
  RE2 tldRe{"^(?:[a-z]{2,63}|xn--[a-z0-9-]{1,59})$"};
  RE2 schemeRe{"^[a-z][a-z0-9+.-]{1,15}://"};
  RE2 stixComparisonRe{
      R"(([a-z0-9-]+):([A-Za-z0-9_.'\-]+)\s*(=|IN)\s*('(?:[^'\\]|\\.)*'|\((?:[^)'\\]|'(?:[^'\\]|\\.)*')*\)))"};
  RE2 stixStringRe{R"('((?:[^'\\]|\\.)*)')"};
  // Mapping field -> header names (lower case, letters and digits only), in
  // the order they are tried.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> columnNames;
};
const Tables& tables();

// Addresses, ours over inet_pton with the refusals indicators need: no zones,
// no leading zeros in IPv4 parts.
struct Addr {
  std::array<unsigned char, 16> b{};  // IPv4 in the last four bytes
  bool v4 = false;
};
std::optional<Addr> ParseAddr(std::string_view s);
// RFC 5952 text (IPv4 dotted decimal).
std::string FormatAddr(const Addr& a);

}  // namespace orvanel::intel
