#include "internal/detections/mapping_rows.h"

#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/state/json_helpers.h"

namespace orvanel::detections {

base::Status Store::SetOwnRows(std::vector<sigma::Mapping> rows, std::string_view by) {
  if (rows.size() > kMaxOwnRows) return base::Fail(Invalid(fmt::format("at most {} rows of your own", kMaxOwnRows)));
  std::unordered_set<std::string> seen;
  for (sigma::Mapping& row : rows) {
    if (auto st = row.Check(); !st) return base::Fail(Invalid(st.error().message()));
    if (!seen.insert(row.Key()).second) {
      sigma::Logsource ls{.Product = row.Product, .Category = row.Category, .Service = row.Service};
      return base::Fail(Invalid(fmt::format("two rows for {}", ls.String())));
    }
  }
  std::lock_guard lock(mu_);
  std::vector<Detection> all = ORV_TRY(list());
  sigma::Table table = sigma::NewTable(rows);
  std::vector<std::string> failing;
  Converter conv(table, all);
  for (const Detection& d : all) {
    if (!d.Enabled) continue;
    sigma::Result r = conv(d);
    if (!r.Problems.empty()) failing.push_back(fmt::format("{} ({})", d.Title, r.Problems.front()));
  }
  if (!failing.empty()) {
    return base::Fail(Invalid(fmt::format(
        "with these rows these enabled rules would not convert: {}; change the rows or disable the rules first",
        fmt::join(failing, "; "))));
  }
  // The rows are the user's whole list, replaced at once.
  ORV_CHECK(state::WriteJSON(*st_, kMappingDoc, rows, state::kAnyVersion));
  auto titles = resync(by);
  if (!titles) return base::Fail(std::move(titles).error());
  return base::kOk;
}

}  // namespace orvanel::detections
