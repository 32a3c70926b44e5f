// Two-phase aggregation over shards: partial states on every shard, merged
// once after gathering; order and limit run on both sides.
#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

std::tuple<std::string, std::string, std::string> splitCall(std::string_view call) {
  const size_t open = call.find('(');
  if (open == std::string_view::npos) return {std::string(call), "", "()"};
  size_t close = call.size() - 1;
  int depth = 0;
  for (size_t i = open; i < call.size(); i++) {
    const char c = call[i];
    if (c == '\'') {
      for (i++; i < call.size() && call[i] != '\''; i++) {
        if (call[i] == '\\') i++;
      }
      continue;
    }
    if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (depth == 1) {
        close = i;
        break;
      }
      depth--;
    }
  }
  std::string name(call.substr(0, open));
  if (close + 1 < call.size() && call[close + 1] == '(') {
    return {name, std::string(call.substr(open, close + 1 - open)),
            std::string(call.substr(close + 1))};
  }
  return {name, "", std::string(call.substr(open))};
}

std::string Builder::shardAgg(std::string_view call) {
  if (!shards_) return std::string(call);
  auto [name, params, args] = splitCall(call);
  const std::string alias = fmt::format("`__s{}`", states_.size() + 1);
  states_.push_back(name + "State" + params + args + " AS " + alias);
  return name + "Merge" + params + "(" + alias + ")";
}

std::string Builder::overCall(std::string_view call, std::string_view over) const {
  if (!twoFrames_) return std::string(call) + " " + std::string(over);
  auto [name, params, args] = splitCall(call);
  const std::string state = name + "State" + params + args;
  return fmt::format("arrayReduce('{}Merge{}', [{} OVER w, {} OVER wt])", name, params, state, state);
}

std::string Builder::aggregate(const std::vector<std::string>& keys,
                               const std::vector<std::string>& group, std::string_view where,
                               const std::vector<std::string>& aggs,
                               const std::vector<std::string>& further) {
  const std::string group_by =
      group.empty() ? "" : fmt::format("GROUP BY {}", fmt::join(group, ", "));
  auto joined = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return fmt::format("{}", fmt::join(all, ", "));
  };
  if (!shards_) {
    std::vector<std::string> clauses{std::string(where), group_by};
    clauses.insert(clauses.end(), further.begin(), further.end());
    return wrap(joined(keys, aggs), clauses);
  }
  sql_ = wrap(joined(keys, states_), {std::string(where), group_by});
  states_.clear();
  n_++;
  begin();
  gather_ = true;
  std::vector<std::string> clauses{group_by};
  clauses.insert(clauses.end(), further.begin(), further.end());
  return wrap(joined(group, aggs), clauses);
}

std::string Builder::twice(std::string_view list,
                           const std::function<std::vector<std::string>()>& clauses) {
  if (!shards_) return wrap(list, clauses());
  sql_ = wrap("*", clauses());
  n_++;
  begin();
  gather_ = true;
  return wrap(list, clauses());
}

}  // namespace orvanel::chsql
