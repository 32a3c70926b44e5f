// Summary indexes: a build emits the partial states of its stats or
// timechart per span bucket; a read merges the stored states of the covered
// ranges with states computed from the events of the others.
#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

std::string Unquoted(std::string_view s) {
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

std::string GroupBy(const std::vector<std::string>& group) {
  return group.empty() ? "" : fmt::format("GROUP BY {}", fmt::join(group, ", "));
}

std::string Joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return fmt::format("{}", fmt::join(all, ", "));
}

}  // namespace

std::pair<std::string, std::string> splitAlias(std::string_view item) {
  const size_t at = item.rfind(" AS ");
  if (at == std::string_view::npos) return {std::string(item), ""};
  return {std::string(item.substr(0, at)), std::string(item.substr(at + 4))};
}

std::string SummaryOrderBy(const std::vector<std::string>& keys) {
  std::vector<std::string> quoted;
  for (const auto& k : keys) quoted.push_back(q(k));
  return fmt::format("({})", fmt::join(quoted, ", "));
}

bool SpanZoned(std::string_view span) {
  auto s = spl::ParseSpan(span);
  return s && s->Zoned();
}

std::string AutoSpan(absl::Duration d) {
  return spl::BinsSpan(absl::ToChronoNanoseconds(d), 100).Text();
}

base::Result<spl::Span> Builder::summarySpan() const {
  auto s = spl::ParseSpan(opts_.Summary->Span);
  if (!s) return base::Wrap(s.error(), "the summary's span");
  if (s->Calendar()) return base::Failf("the summary's span must be fixed, not {}", opts_.Summary->Span);
  return *s;
}

base::Status Builder::SummaryErr() const {
  if (!opts_.Summary) return base::kOk;
  if (sumErr_) return base::Fail(*sumErr_);
  if (sumDone_) return base::kOk;
  return base::Fail(base::Error(ErrSummaryUnused,
                                fmt::format("{}: no stats or timechart reads it", ErrSummaryUnused.message)));
}

std::string Builder::summaryAggregate(const std::vector<std::string>& keys,
                                      const std::vector<std::string>& group,
                                      std::string_view where,
                                      const std::vector<std::string>& stored,
                                      const std::vector<std::string>& aggs,
                                      const std::vector<std::string>& further) {
  const std::string group_by = GroupBy(group);
  std::vector<std::string> states = std::move(states_);
  states_.clear();
  sumDone_ = true;
  const Summary& sum = *opts_.Summary;
  if (sum.Build) {
    for (size_t i = 0; i < states.size(); i++) {
      auto [expr, alias] = splitAlias(states[i]);
      if (alias.empty()) {
        summaryFail(fmt::format("state {} has no column", i + 1));
        continue;
      }
      sumStates_.push_back({Unquoted(alias), expr});
    }
    for (const auto& g : group) sumKeyNames_.push_back(Unquoted(g));
    shards_ = false;
    inProcess_ = "the summary's states";
    return wrap(Joined(keys, states), {std::string(where), group_by});
  }
  std::string raw;
  if (!sum.Ranges.empty()) {
    raw = wrap(Joined(keys, states), {std::string(where), group_by});
    if (!opts_.Cluster.empty()) {
      raw = "SELECT *\nFROM cluster(" + lit(opts_.Cluster) + ", view(\n" + indent(raw) + "\n))";
    }
  }
  std::vector<std::string> items;
  for (size_t j = 0; j < states.size(); j++) {
    auto [expr, alias] = splitAlias(states[j]);
    std::string column;
    if (!sum.Columns.empty()) {
      if (j < sum.Columns.size()) column = sum.Columns[j];
    } else if (auto it = sum.States.find(expr); it != sum.States.end()) {
      column = it->second;
    }
    if (column.empty()) {
      summaryFail(fmt::format("the summary keeps no {}", expr));
      items.push_back("NULL AS " + alias);
    } else {
      items.push_back("`sm`." + q(column) + " AS " + alias);
    }
  }
  std::string source = "SELECT " + Joined(stored, items) + "\nFROM " + sum.Table +
                       " AS `sm`\nWHERE " + rangesCond("`sm`.`_time`", sum.Covered);
  if (!raw.empty()) source += "\nUNION ALL\n" + raw;
  n_++;
  begin();
  splice_ = std::move(source);
  gather_ = true;
  std::vector<std::string> clauses{group_by};
  clauses.insert(clauses.end(), further.begin(), further.end());
  return wrap(Joined(group, aggs), clauses);
}

}  // namespace orvanel::chsql
