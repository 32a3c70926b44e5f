// The fleet query language: list parameters (status, os, version, group,
// tag, proxy), a sort key, and a search text of words that must all hold,
// each a free word or a term such as name:web-*, seen:>7d or -tag:test. The
// same parse serves the fleet listing, saved filters and the selections of
// fleet actions. Pure: no reads, so the fuzz target links this package only.
//
//   auto q = deploy::parseFleetQuery([&](std::string_view k) { return params[k]; });
//   if (!q) return q.error();                 // "seen: takes a duration as 30m, 2h or 7d"
//   for (auto& row : rows) if (q->match(row, now)) picked.push_back(row);
//   q->sortRows(picked);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/deploy/fleet_rows.h"

namespace orvanel::deploy {

inline constexpr size_t kMaxFleetSearch = 1000;

struct seenValue {
  bool within = false;  // "<": seen within; ">": not seen for
  absl::Duration d;
  bool operator==(const seenValue&) const = default;
};

struct fleetTerm {
  std::string key;  // one of the twelve term names, "" for a free word
  std::string val;
  bool neg = false;  // the term is negated ("not" in the records)
  seenValue seen;    // a seen term's value, read once

  // Whether the term holds for the row, before negation.
  bool term(const fleetRow& row, absl::Time now) const;
  bool operator==(const fleetTerm&) const = default;
};

struct fleetQuery {
  std::string q;
  std::vector<std::string> statuses, systems, versions, groups, tags, proxies;
  std::string sort;
  bool desc = false;
  std::vector<fleetTerm> terms;

  bool match(const fleetRow& row, absl::Time now) const;
  // Stable: the key (reversed when descending), then name and id ascending.
  void sortRows(std::vector<fleetRow>& rows) const;
};

// A parameter's value by its name, "" when absent.
using fleetParam = std::function<std::string(std::string_view)>;
// The first failure is a ValidationError with the sentence the user reads.
base::Result<fleetQuery> parseFleetQuery(const fleetParam& param);

// Split at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> listParam(std::string_view value);
base::Result<seenValue> seenTerm(std::string_view value);
// path.Match over the lower-cased pattern and text; a malformed pattern
// matches nothing.
bool globMatch(std::string_view pattern, std::string_view text);
// Whether the lower-cased pattern is a well-formed glob.
bool globValid(std::string_view pattern);
// "<v" older than v, ">v" newer, else equal or v followed by "." or "-".
bool versionMatch(std::string_view pattern, std::string_view version);
bool proxyMatch(std::string_view word, const fleetRow& row);

// How a fleet action names what it selected: "every collector matching
// os=linux group=web, less 2 (17)" for a filter, "3 collectors picked" for
// ids.
std::string describeSelection(const fleetParam& filter, size_t except, size_t selected);
std::string describePicked(size_t ids);

}  // namespace orvanel::deploy
