// A Sigma rule with a detection converted into one search of the query
// language: the index clause, the logsource row's search and the search
// terms, then " | where " and a where expression for the tests search terms
// cannot carry. A conversion never fails as a call: its Result holds a query
// or the problems, in words, never both.
//
//   sigma::Options o{.Table = sigma::NewTable(user_rows), .Index = "main"};
//   sigma::Result r = sigma::Convert(rule, o);
//   if (r.Problems.empty()) use(r.Query);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/sigma/compiled.h"
#include "internal/sigma/rule.h"

namespace orvanel::sigma {

struct Result {
  std::string Query;
  std::string Mapping;  // the matched row in words
  std::vector<std::string> Problems;
  std::vector<std::string> Fields;  // sorted; only with a query
  std::string Events;
  std::string Test;
  std::vector<std::string> GroupBy;
  std::string Metric;
};

ORV_JSON(Result, F("query", &Result::Query, kOmitEmpty), F("mapping", &Result::Mapping, kOmitEmpty),
         F("problems", &Result::Problems, kOmitEmpty), F("fields", &Result::Fields, kOmitEmpty),
         F("events", &Result::Events, kOmitEmpty), F("test", &Result::Test, kOmitEmpty),
         F("group_by", &Result::GroupBy, kOmitEmpty), F("metric", &Result::Metric, kOmitEmpty))

inline constexpr size_t kMaxQueryBytes = 20000;

struct compiled {
  converter c;
  std::optional<expr> root;  // absent with problems
  std::string scope;         // the index clause; empty with problems
  Result res;

  // The search part (index clause, row search, search terms) and the where
  // expression (possibly empty).
  std::pair<std::string, std::string> terms() const;
  // The rule's full test as one where expression (label.cpp); with scope,
  // the index scope is part of it.
  base::Result<std::string> label(bool scope) const;
};

Result Convert(const Rule& rule, const Options& o);
// The first problem of a converted search: longer than a saved search holds,
// or not read back by the query parser.
std::optional<std::string> checkSearch(const std::string& q);
compiled compile(const Rule& rule, const Options& o);

// "index=*", "index=web" or "(index=web OR index=app-*)".
base::Result<std::string> IndexClause(std::string_view scope);
base::Result<std::vector<std::string>> indexNames(std::string_view scope);

// Exposed for the correlation conversion.
base::Result<expr> identifier(converter& c, const yaml::Value& v);
base::Result<expr> selection(converter& c, const yaml::Map& m);

}  // namespace orvanel::sigma
