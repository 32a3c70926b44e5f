/*
 * Checks in a fixed order and answers with the first obstacle: the definition, then an input that
 * gives the sourcetype. An undefined sourcetype is therefore reported as such even when an enabled
 * input names it.
 */
#include "internal/ingest/library/parsed.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/ingest/library/entry.h"

namespace orvanel::ingest::library {

std::string WhyNotParsed(const std::vector<ingest::Sourcetype>& defined, const std::vector<ingest::Input>& inputs,
                         std::string_view sourcetype, base::Time now) {
  const std::string head = fmt::format("no events of sourcetype {} are parsed yet", sourcetype);
  const bool known = std::any_of(defined.begin(), defined.end(),
                                 [&](const ingest::Sourcetype& s) { return s.Name == sourcetype; });
  if (!known) {
    if (Find(sourcetype)) return head + ": import it from the library";
    return head + ": no sourcetype of that name is defined; add it under Settings, Sourcetypes";
  }
  for (const auto& in : inputs) {
    // Skipping the input skips its tokens too, so a live token on a disabled input does not count.
    if (!in.Enabled) continue;
    if (in.Sourcetype == sourcetype) return "";
    // A token can give a sourcetype other than its input's own.
    for (const auto& t : in.Tokens)
      if (t.Live(now) && t.Sourcetype == sourcetype) return "";
  }
  return head + ": no input gives it; set it on the input its events come in by";
}

}  // namespace orvanel::ingest::library
