// Search-time rules of a sourcetype: extraction patterns run on the raw text,
// aliases, calculated fields (eval expressions) and automatic lookups. They
// apply when events are searched; the planner turns them into the search's
// definitions. A missing record and an empty one mean the same: no rules.
//
//   SearchTime st{.Extract = {"(?<src>\\S+) -> (?<dst>\\S+)"}, .Aliases = {{"source_ip", "src"}}};
//   st.Fields();                          // dst, source_ip, src
//   st.Extracted("a -> b", {});           // src=a dst=b source_ip=a
//   auto lk = ParseAutoLookup("users uid OUTPUT name");
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/spl/ast.h"

namespace orvanel::spl {
class LookupCmd;
}

namespace orvanel::ingest {

struct SearchTime {
  std::vector<std::string> Extract;
  std::map<std::string, std::string> Aliases;     // alias -> field it takes
  std::map<std::string, std::string> Calculated;  // field -> eval expression
  std::vector<std::string> Lookups;               // arguments of one lookup each

  // name is the sourcetype's; messages begin "sourcetype <name>: ".
  base::Status Validate(std::string_view name) const;
  bool Empty() const;
  // The field names the rules can produce, sorted, without repeats.
  std::vector<std::string> Fields() const;
  // The values of the extraction and alias rules for one event. The event's
  // fields are only read; extracted values are texts.
  std::map<std::string, json::Value> Extracted(
      std::string_view raw, const std::map<std::string, json::Value>& fields) const;

  bool operator==(const SearchTime&) const = default;
};
ORV_JSON(SearchTime, F("extract", &SearchTime::Extract, kOmitEmpty),
         F("aliases", &SearchTime::Aliases, kOmitEmpty),
         F("calculated", &SearchTime::Calculated, kOmitEmpty),
         F("lookups", &SearchTime::Lookups, kOmitEmpty))

// One automatic lookup, parsed as "index=x | lookup " + text.
base::Result<std::shared_ptr<const spl::LookupCmd>> ParseAutoLookup(std::string_view text);
// One calculated field, parsed as "index=x | eval " + field + "=" + expr:
// gives the assigned field and its expression.
base::Result<std::pair<std::string, spl::ExprPtr>> ParseCalculated(std::string_view field,
                                                                   std::string_view expr);

// ^[A-Za-z_][A-Za-z0-9_]{0,63}$, the names of fields in sourcetypes.
bool ValidFieldName(std::string_view s);

}  // namespace orvanel::ingest
