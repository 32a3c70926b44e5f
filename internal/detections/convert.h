// A detection as the search that runs it: the conversion of its rule (or of
// a built-in's query) and the saved-search record that carries it. Pure
// functions of their arguments and of the built-in registry.
//
//   sigma::Result r = detections::Convert(table, all, d);
//   if (r.Problems.empty()) store.Create(detections::Search(nullptr, "ann", d, r));
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/detections/correlate.h"
#include "internal/detections/model.h"
#include "internal/saved/model.h"
#include "internal/sigma/convert.h"
#include "internal/sigma/mapping.h"

namespace orvanel::detections {

inline constexpr size_t kMaxSearchTitle = 200;
inline constexpr size_t kMaxSearchDescription = 2000;
inline constexpr size_t kMaxAttackTags = 30;

// all: every stored detection; only correlation rules look at it.
sigma::Result Convert(const sigma::Table& table, const std::vector<Detection>& all, const Detection& d);
// The named rules of a correlation, resolved in the order of names.
std::vector<Ref> Refs(const std::vector<std::string>& names, const sigma::Table& table,
                      const std::vector<Detection>& all, std::string_view own_id);
// The Sigma detection a correlation's rule name designates (by name first,
// then by rule id), never the correlation itself; null when none.
const Detection* named(const std::vector<Detection>& all, std::string_view name, std::string_view own_id);
// Convert over one table and one list for many detections: the table is
// taken into the conversion settings once, and the rule names and ids of
// the list are indexed on the first correlation, so converting every
// detection of a list stays linear. A rule a correlation names is read
// once for both; the list must not change while the converter lives.
class Converter {
 public:
  // table and all must outlive the converter.
  Converter(const sigma::Table& table, const std::vector<Detection>& all);
  sigma::Result operator()(const Detection& d);
  // Refs over the converter's table and list.
  std::vector<Ref> refs(const std::vector<std::string>& names, std::string_view own_id);

 private:
  // named over the index.
  const Detection* find(const std::string& name, std::string_view own_id);

  const sigma::Table& table_;
  const std::vector<Detection>& all_;
  sigma::Options opts_;
  bool indexed_ = false;
  std::unordered_map<std::string, std::vector<const Detection*>> by_name_, by_rule_id_;
  // Rules of the list read for a correlation, kept until their own turn.
  std::unordered_map<const Detection*, sigma::Rule> parsed_;
};

// "sigma-<id>", or the id a built-in names.
std::string SearchID(std::string_view id);
// The saved search for d converted as r, over the stored one when given.
saved::Search Search(const saved::Search* stored, std::string_view owner, const Detection& d,
                     const sigma::Result& r);

}  // namespace orvanel::detections
