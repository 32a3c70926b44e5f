// top and rare: the most or least frequent combinations of fields, with a
// count, a percent of the group, and optionally one row for the rest.
#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

// The keys as a summary table stores them.
std::vector<std::string> StoredKeys(const std::vector<std::string>& quoted) {
  std::vector<std::string> out;
  for (const auto& k : quoted) out.push_back("`sm`." + k + " AS " + k);
  return out;
}

}  // namespace

base::Result<std::string> Builder::summaryLayer(std::string_view cmd,
                                                const std::vector<std::string>& keys,
                                                const std::vector<std::string>& group,
                                                const std::vector<std::string>& stored,
                                                const std::vector<std::string>& aggs,
                                                std::string_view where,
                                                const std::vector<std::string>& further) {
  if (summaryOpen()) {
    if (opts_.Summary->Build) return base::Failf("a summary keeps a stats or timechart, not {}", cmd);
    return summaryAggregate(keys, group, where, stored, aggs, further);
  }
  return aggregate(keys, group, where, aggs, further);
}

base::Status Builder::top(const spl::TopCmd& t) {
  {
    std::vector<std::string> keys = t.By;
    keys.insert(keys.end(), t.Fields.begin(), t.Fields.end());
    ORV_CHECK(orderedByKind(t.Rare ? "rare" : "top", keys));
  }
  const std::string cmd(t.Name());
  // One SELECT cannot give a counted field and the count (or percent) column
  // the same name; the engine can.
  if (t.ShowCount && t.ShowPerc && t.CountField == t.PercentField) {
    return base::Fail(stayInProcess(t, cmd, fmt::format("{} names both the count and the percent", t.CountField)));
  }
  for (const auto* names : {&t.By, &t.Fields}) {
    for (const auto& f : *names) {
      if (f == t.CountField || (t.ShowPerc && f == t.PercentField)) {
        return base::Fail(stayInProcess(t, cmd, fmt::format("{} is also the name of a column it adds", f)));
      }
    }
  }
  dropHidden();
  chsql::Schema next;
  std::vector<std::string> items, by_keys, counted_keys, conds;
  // The keys as the groups are ordered: a multivalue by its text, as the
  // engine compares a list with the texts beside it.
  std::vector<std::string> by_order, counted_order;
  struct Counted {
    std::string name;
    Kind kind;
  };
  std::vector<Counted> counted;
  auto add = [&](const std::string& name, bool is_by) -> base::Status {
    Ref r = ref(name);
    if (noSuchField(r)) return base::Failf("{}: field {} does not exist", cmd, name);
    // A field named twice (counted by itself, or counted twice) is one
    // column, as in the engine; grouped, it has one value in its group.
    if (next.Lookup(name)) return base::kOk;
    conds.push_back(r.sql + " IS NOT NULL");
    std::string x = r.sql;
    Kind k = r.kind;
    if (k == Kind::kDynamic) {
      x = "toString(" + x + ")";
      k = Kind::kString;
    }
    items.push_back(x + " AS " + q(name));
    (is_by ? by_keys : counted_keys).push_back(q(name));
    (is_by ? by_order : counted_order).push_back(dedupKey(q(name), k));
    if (!is_by) counted.push_back({name, k});
    next.set(name, k);
    return base::kOk;
  };
  for (const auto& b : t.By) ORV_CHECK(add(b, true));
  for (const auto& f : t.Fields) ORV_CHECK(add(f, false));
  const std::string c = shardAgg("count()");
  const std::string count = q(t.CountField), percent = q(t.PercentField);
  std::vector<std::string> aggs{c + " AS " + count};
  const std::string partition =
      by_keys.empty() ? "" : fmt::format("PARTITION BY {}", fmt::join(by_keys, ", "));
  if (t.ShowPerc) aggs.push_back(c + " * 100 / sum(" + c + ") OVER (" + partition + ") AS " + percent);
  next.set(t.CountField, Kind::kNumber);
  if (t.ShowPerc) next.set(t.PercentField, Kind::kNumber);
  const std::string where = fmt::format("WHERE {}", fmt::join(conds, " AND "));
  const std::string d = t.Rare ? "ASC" : "DESC";
  std::vector<std::string> group = by_keys;
  group.insert(group.end(), counted_keys.begin(), counted_keys.end());

  if (!t.UseOther || t.Limit == 0) {
    std::vector<std::string> order = by_order;
    order.push_back(count + " " + d);
    order.insert(order.end(), counted_order.begin(), counted_order.end());
    std::vector<std::string> clauses{fmt::format("ORDER BY {}", fmt::join(order, ", "))};
    if (t.Limit != 0) {
      clauses.push_back(by_keys.empty()
                            ? fmt::format("LIMIT {}", t.Limit)
                            : fmt::format("LIMIT {} BY {}", t.Limit, fmt::join(by_keys, ", ")));
    }
    std::string sql = ORV_TRY(summaryLayer(cmd, items, group, StoredKeys(group), aggs, where, clauses));
    commit(std::move(sql), next);
  } else {
    std::string rank = "row_number() OVER (";
    if (!by_keys.empty()) rank += fmt::format("PARTITION BY {} ", fmt::join(by_keys, ", "));
    rank += fmt::format("ORDER BY {} {}", c, d);
    for (const auto& k : counted_order) rank += ", " + k;
    rank += ") AS `__top_rank`";
    aggs.push_back(rank);
    std::string sql = ORV_TRY(summaryLayer(cmd, items, group, StoredKeys(group), aggs, where, {}));
    commit(std::move(sql), next);

    begin();
    const std::string a = in_ + ".";
    std::vector<std::string> list;
    chsql::Schema folded;
    for (const auto& b : t.By) {
      list.push_back(a + q(b) + " AS " + q(b));
      folded.set(b, *next.Lookup(b));
    }
    for (const auto& f : counted) {
      // A multivalue stays one, the rest's row a list of its one text.
      const bool listed = f.kind == Kind::kArray;
      list.push_back(fmt::format("if({}`__top_rank` <= {}, {}, {}) AS {}", a, t.Limit,
                                 listed ? a + q(f.name) : strOf(a + q(f.name), f.kind),
                                 listed ? "[" + lit(t.OtherStr) + "]" : lit(t.OtherStr), q(f.name)));
      folded.set(f.name, listed ? Kind::kArray : Kind::kString);
    }
    list.push_back("sum(" + a + count + ") AS " + count);
    folded.set(t.CountField, Kind::kNumber);
    if (t.ShowPerc) {
      list.push_back("sum(" + a + percent + ") AS " + percent);
      folded.set(t.PercentField, Kind::kNumber);
    }
    list.push_back("min(" + a + "`__top_rank`) AS `__top_rank`");
    sql = wrap(fmt::format("{}", fmt::join(list, ", ")),
               {fmt::format("GROUP BY {}", fmt::join(group, ", "))});
    commit(std::move(sql), folded);
    // The rank stays as a hidden key of the order below: the rest's row is
    // last in its group whatever its count, an order no field gives the
    // steps after.
    hidden_.push_back("__top_rank");
    next = folded;
  }
  if (!t.ShowCount) {
    begin();
    chsql::Schema s = schema_->clone();
    s.remove(t.CountField);
    // The count not shown stays as a hidden key of the order below.
    std::string sql = wrap("* EXCEPT (" + count + "), " + in_ + "." + count + " AS `__top_count`", {});
    commit(std::move(sql), std::move(s));
    hidden_.push_back("__top_count");
  }
  events_ = false;
  // The rows keep the order they were given, so a later sort breaks its ties
  // by it as the engine's stable sort does: with the rest's row by its
  // hidden rank, a count not shown by its hidden copy.
  std::vector<OrderKey> kept;
  if (t.UseOther && t.Limit != 0) {
    for (const auto& b : t.By) kept.push_back({b, false, false, true});
    kept.push_back({"__top_rank", false, true, true});
  } else {
    std::vector<std::string> seen;
    auto keep = [&](const std::string& name, bool desc) {
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
      seen.push_back(name);
      kept.push_back({name, desc, false, true});
    };
    for (const auto& b : t.By) keep(b, false);
    if (t.ShowCount) {
      keep(t.CountField, !t.Rare);
    } else {
      kept.push_back({"__top_count", !t.Rare, true, true});
    }
    for (const auto& f : counted) keep(f.name, false);
  }
  order_ = std::move(kept);
  return base::kOk;
}

}  // namespace orvanel::chsql
