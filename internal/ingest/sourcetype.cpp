/*
 * Checks that a sourcetype is well formed and holds the table of CIM models that its mappings may
 * name. Validate works through the fields in a fixed order, changes nothing and returns the first
 * failure. It hands patterns to checkRegex, VectorPattern and CompilePattern, and search-time
 * rules to their own Validate, while model names are looked up in the table behind CIMModels.
 */
#include "internal/ingest/sourcetype.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "internal/ingest/pattern.h"

namespace orvanel::ingest {

namespace {

// ^[A-Za-z0-9][A-Za-z0-9:_.-]{0,62}$
bool ValidName(std::string_view s) {
  // ASCII ranges are spelled out so that the answer does not depend on the locale, as std::isalnum
  // would.
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The empty test must come before s[0] is read, and it also makes begin() + 1 below a valid
  // position.
  if (s.empty() || s.size() > 63 || !alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) {
    return alnum(c) || c == ':' || c == '_' || c == '.' || c == '-';
  });
}

// The decoders that take no regex. The comparison is exact, so "JSON" is not one of them.
bool PlainDecoder(std::string_view d) {
  return d.empty() || d == "none" || d == "kv" || d == "cef" || d == "csv" || d == "xml" ||
         d == "json" || d == "syslog";
}

// In each entry the first list is Required and the second Recommended, following the order of the
// members in CIMModel; swapping the lists would still compile.
std::map<std::string, CIMModel> MakeModels() {
  return {
      {"Authentication",
       {{"action", "app", "dest", "src", "user"},
        {"src_user", "signature", "reason", "src_port", "dest_port", "authentication_method"}}},
      {"Web",
       {{"dest", "src", "http_method", "status", "uri_path"},
        {"bytes", "bytes_in", "bytes_out", "http_user_agent", "http_referrer", "url", "user",
         "action", "duration", "site", "http_content_type"}}},
      {"Network_Traffic",
       {{"action", "dest", "dest_port", "src", "src_port", "transport"},
        {"bytes", "bytes_in", "bytes_out", "packets", "protocol", "app", "rule", "direction",
         "dvc"}}},
      {"Change",
       {{"action", "dest", "object", "object_category", "status", "user"},
        {"command", "object_attrs", "object_id", "object_path", "result", "src",
         "vendor_product"}}},
      {"Endpoint",
       {{"action", "dest", "process", "user"},
        {"process_id", "parent_process", "process_path", "process_hash", "status"}}},
      {"Malware",
       {{"action", "dest", "signature", "file_name"},
        {"file_path", "file_hash", "category", "severity", "vendor_product", "user"}}},
      {"Email",
       {{"action", "recipient", "src_user"},
        {"subject", "message_id", "size", "dest", "src", "file_name", "status_code"}}},
      {"Alerts",
       {{"app", "body", "dest", "severity", "type"},
        {"id", "src", "user", "description", "signature"}}},
      {"Vulnerabilities",
       {{"dest", "severity", "signature"},
        {"category", "cve", "cvss", "dvc", "os", "url", "user", "vendor_product"}}},
      {"Performance",
       {{"dest"},
        {"cpu_load_percent", "mem", "mem_free", "mem_used", "storage", "storage_free",
         "storage_used", "mount", "process", "thruput"}}},
      {"Inventory",
       {{"dest"}, {"ip", "mac", "os", "vendor_product", "version", "user", "cpu_cores", "mem"}}},
  };
}

}  // namespace

const std::map<std::string, CIMModel>& CIMModels() {
  // Built on the first call. The language makes that initialisation safe between threads, and the
  // returned reference stays good while the program runs.
  static const std::map<std::string, CIMModel> models = MakeModels();
  return models;
}

std::vector<std::string> cimModelNames() {
  std::vector<std::string> names;
  for (const auto& [name, model] : CIMModels()) names.push_back(name);
  return names;  // a std::map is already in byte order
}

base::Status Sourcetype::Validate() const {
  // Name is checked first; the messages after this one print it without quotes.
  if (!ValidName(Name)) {
    return base::Failf("sourcetype name {} must be letters, digits, ':', '_', '.' or '-'",
                       base::Quote(Name));
  }
  // An empty decoder is refused here too, since only csv takes columns.
  if (!Columns.empty() && Decoder != "csv") {
    return base::Failf("sourcetype {}: columns only apply to the csv decoder", Name);
  }
  // The views point into Columns, which this const method leaves alone.
  std::set<std::string_view> columns;
  for (const auto& c : Columns) {
    if (!ValidFieldName(c)) {
      return base::Failf("sourcetype {}: bad column name {}", Name, base::Quote(c));
    }
    // insert reports false for a name already present: with a, b, a the third column fails.
    if (!columns.insert(c).second) {
      return base::Failf("sourcetype {}: column {} is named twice", Name, c);
    }
  }
  if (PlainDecoder(Decoder)) {
    if (!Regex.empty()) {
      return base::Failf("sourcetype {}: regex only applies to the regex decoder", Name);
    }
  } else if (Decoder == "regex") {
    if (Regex.empty()) return base::Failf("sourcetype {}: the regex decoder needs a regex", Name);
    if (auto st = checkRegex(Regex); !st) {
      return base::Failf("sourcetype {}: {}", Name, st.error().message());
    }
    // A pattern that passes checkRegex must also convert for Vector. The converted text is dropped
    // here; only success counts.
    if (auto v = VectorPattern(Regex); !v) return base::Failf("sourcetype {}: {}", Name, v.error().message());
  } else {
    return base::Failf("sourcetype {}: unknown decoder {}", Name, base::Quote(Decoder));
  }
  // Extraction patterns are checked whatever the decoder is, so they can go with json or with
  // none.
  for (const auto& p : Extract) {
    if (auto st = checkRegex(p); !st) {
      return base::Failf("sourcetype {}: extraction {}", Name, st.error().message());
    }
    if (auto v = VectorPattern(p); !v) {
      return base::Failf("sourcetype {}: extraction {}", Name, v.error().message());
    }
  }
  for (const auto& f : Numeric) {
    if (!ValidFieldName(f)) {
      return base::Failf("sourcetype {}: bad numeric field name {}", Name, base::Quote(f));
    }
  }
  if (!Multiline.empty()) {
    // Compiled only to see that it parses; it does not go through checkRegex or VectorPattern.
    if (auto re = CompilePattern(Multiline); !re) {
      return base::Failf("sourcetype {}: bad multiline pattern: {}", Name, re.error().message());
    }
  }
  if (Timestamp && !ValidFieldName(Timestamp->Field)) {
    return base::Failf("sourcetype {}: bad timestamp field name {}", Name,
                       base::Quote(Timestamp->Field));
  }
  if (SearchTime) ORV_CHECK(SearchTime->Validate(Name));
  if (CIM) {
    for (const auto& m : CIM->Models) {
      // Names match by exact case: "Web" is known and "web" is refused, with the known names
      // listed in the message.
      if (!CIMModels().contains(m)) {
        return base::Failf("sourcetype {}: unknown CIM model {} (known: {})", Name, base::Quote(m),
                           fmt::join(cimModelNames(), ", "));
      }
    }
    for (const auto& [to, from] : CIM->Map) {
      // Both sides must be plain field names, so mapping src from "a.b" fails.
      if (!ValidFieldName(to) || !ValidFieldName(from)) {
        return base::Failf("sourcetype {}: bad CIM mapping {} -> {}", Name, base::Quote(to),
                           base::Quote(from));
      }
    }
    // Only the field name is checked; the fixed value may be any string.
    for (const auto& [field, value] : CIM->Static) {
      if (!ValidFieldName(field)) {
        return base::Failf("sourcetype {}: bad CIM field name {}", Name, base::Quote(field));
      }
    }
  }
  return base::kOk;
}

}  // namespace orvanel::ingest
