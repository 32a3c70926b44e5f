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
  // A multivalue is grouped by its text, as the engine groups a list (the
  // empty list and the empty text are one), and the group holds its first
  // row's list.
  std::string first;
  if (!summaryOpen()) {
    for (const auto* names : {&t.By, &t.Fields}) {
      for (const auto& f : *names) {
        if (Ref r = ref(f); r.present && r.kind == Kind::kArray && first.empty()) {
          gatherFirst();
          const std::string pos = rowNumber(cmd);
          first = column(pos);
          // Read by the groups only.
          hidden_.erase(std::find(hidden_.begin(), hidden_.end(), pos));
        }
      }
    }
  }
  chsql::Schema next;
  // grouped, by_part: the groups' keys, of the by fields, as the SELECT of
  // the groups names them.
  std::vector<std::string> items, by_keys, counted_keys, conds, grouped, by_part;
  struct Held {
    std::string name, held;
    bool by;
  };
  std::vector<Held> lists;
  // The keys as the groups are ordered: a multivalue by its text, as the
  // engine compares a list with the texts beside it.
  std::vector<std::string> by_order, counted_order;
  struct Counted {
    std::string name;
    Kind kind;
  };
  std::vector<Counted> counted;
  // An event's field is grouped by its text; the number a group holds, if
  // any, orders it as the engine does, and a group of one holds it.
  struct Numbered {
    std::string name, num, slot;
    bool by;
  };
  std::vector<Numbered> numbered;
  std::vector<std::string> nums;
  auto add = [&](const std::string& name, bool is_by) -> base::Status {
    Ref r = ref(name);
    if (noSuchField(r)) return base::Failf("{}: field {} does not exist", cmd, name);
    // A field named twice (counted by itself, or counted twice) is one
    // column, as in the engine; grouped, it has one value in its group.
    if (next.Lookup(name)) return base::kOk;
    conds.push_back(holds(r, name));
    std::string x = r.sql;
    Kind k = r.kind;
    if (k == Kind::kDynamic) {
      if (!summaryOpen()) {
        const size_t i = numbered.size();
        numbered.push_back({name, fmt::format("__top_num{}_{}", n_, i), fmt::format("__top_slot{}_{}", n_, i), is_by});
        nums.push_back(groupNumber(x) + " AS " + q(numbered.back().num));
      }
      x = strOf(x, k);
      k = Kind::kString;
    }
    if (k == Kind::kArray && !first.empty()) {
      const std::string text = fmt::format("__top_text{}_{}", n_, grouped.size());
      items.push_back(dedupKey(x, k) + " AS " + q(text));
      grouped.push_back(q(text));
      // A grouped list is its group's first row's, one for each counted value.
      lists.push_back({name, shardAgg("argMin(" + x + ", " + first + ")"), is_by});
      hidden_.push_back(text);
    } else {
      items.push_back(x + " AS " + q(name));
      grouped.push_back(q(name));
    }
    (is_by ? by_keys : counted_keys).push_back(q(name));
    // A grouped list is its text already.
    if (is_by) by_part.push_back(k == Kind::kNumber ? keyItems(grouped.back(), k) : grouped.back());
    // The slot is there from the level after the groups.
    if (!numbered.empty() && numbered.back().name == name) {
      (is_by ? by_order : counted_order).push_back(q(numbered.back().slot));
    }
    (is_by ? by_order : counted_order).push_back(groupOrder(q(name), k));
    if (!is_by) counted.push_back({name, k});
    next.set(name, k);
    return base::kOk;
  };
  for (const auto& b : t.By) ORV_CHECK(add(b, true));
  for (const auto& f : t.Fields) ORV_CHECK(add(f, false));
  const std::string c = shardAgg("count()");
  const std::string count = q(t.CountField), percent = q(t.PercentField);
  // The count a double, as the engine's numbers are.
  std::vector<std::string> aggs{"toFloat64(" + c + ") AS " + count};
  for (const auto& l : lists) {
    // A grouped list is its bucket's (all the by fields') first row's.
    aggs.push_back((l.by ? fmt::format("argMin({}, {}) OVER (PARTITION BY {})", l.held, shardAgg("min(" + first + ")"),
                                       fmt::join(by_part, ", "))
                         : l.held) +
                   " AS " + q(l.name));
  }
  const std::string partition =
      by_part.empty() ? "" : fmt::format("PARTITION BY {}", fmt::join(by_part, ", "));
  if (t.ShowPerc) aggs.push_back(c + " * 100 / sum(" + c + ") OVER (" + partition + ") AS " + percent);
  next.set(t.CountField, Kind::kNumber);
  if (t.ShowPerc) next.set(t.PercentField, Kind::kNumber);
  const std::string where = fmt::format("WHERE {}", fmt::join(conds, " AND "));
  const std::string d = t.Rare ? "ASC" : "DESC";
  std::vector<std::string> group = by_keys;
  group.insert(group.end(), counted_keys.begin(), counted_keys.end());

  // With numbered keys the groups come first, then their slots, and the
  // order (or the rank) over those.
  if (!numbered.empty()) {
    aggs.insert(aggs.end(), nums.begin(), nums.end());
    std::string sql = ORV_TRY(summaryLayer(cmd, items, grouped, StoredKeys(grouped), aggs, where, {}));
    commit(std::move(sql), next);
    for (const auto& e : numbered) hidden_.push_back(e.num);
    std::vector<std::pair<std::string, std::string>> held;
    for (const auto& e : numbered) held.emplace_back(e.name, e.num);
    holdKeyNumbers(held, grouped.size());
    begin();
    std::vector<std::string> within, slots;
    for (const auto& b : by_keys) within.push_back(in_ + "." + b);
    for (const auto& e : numbered) {
      slots.push_back(numberSlot(column(e.num), column(e.name), e.by ? std::vector<std::string>{} : within) +
                      " AS " + q(e.slot));
      hidden_.push_back(e.slot);
    }
    std::vector<std::string> clauses;
    if (!t.UseOther || t.Limit == 0) {
      std::vector<std::string> order = by_order;
      order.push_back(count + " " + d);
      order.insert(order.end(), counted_order.begin(), counted_order.end());
      clauses.push_back(fmt::format("ORDER BY {}", fmt::join(order, ", ")));
      if (t.Limit != 0) {
        clauses.push_back(by_keys.empty()
                              ? fmt::format("LIMIT {}", t.Limit)
                              : fmt::format("LIMIT {} BY {}", t.Limit, fmt::join(by_keys, ", ")));
      }
    }
    sql = wrap(fmt::format("*, {}", fmt::join(slots, ", ")), clauses);
    commit(std::move(sql), schema_->clone());
  }

  if (!numbered.empty() && (!t.UseOther || t.Limit == 0)) {
    // Ordered and limited above.
  } else if (!t.UseOther || t.Limit == 0) {
    std::vector<std::string> order = by_order;
    order.push_back(count + " " + d);
    order.insert(order.end(), counted_order.begin(), counted_order.end());
    std::vector<std::string> clauses{fmt::format("ORDER BY {}", fmt::join(order, ", "))};
    if (t.Limit != 0) {
      clauses.push_back(by_keys.empty()
                            ? fmt::format("LIMIT {}", t.Limit)
                            : fmt::format("LIMIT {} BY {}", t.Limit, fmt::join(by_part, ", ")));
    }
    std::string sql = ORV_TRY(summaryLayer(cmd, items, grouped, StoredKeys(grouped), aggs, where, clauses));
    commit(std::move(sql), next);
  } else {
    std::string rank = "row_number() OVER (";
    if (!by_keys.empty()) rank += fmt::format("PARTITION BY {} ", fmt::join(by_part, ", "));
    rank += fmt::format("ORDER BY {} {}", numbered.empty() ? c : count, d);
    for (const auto& k : counted_order) rank += ", " + k;
    rank += ") AS `__top_rank`";
    if (numbered.empty()) {
      aggs.push_back(rank);
      std::string sql = ORV_TRY(summaryLayer(cmd, items, grouped, StoredKeys(grouped), aggs, where, {}));
      commit(std::move(sql), next);
    } else {
      begin();
      std::string sql = wrap("*, " + rank, {});
      commit(std::move(sql), schema_->clone());
    }

    begin();
    const std::string a = in_ + ".";
    std::vector<std::string> list;
    chsql::Schema folded;
    for (const auto& b : t.By) {
      list.push_back(a + q(b) + " AS " + q(b));
      folded.set(b, *next.Lookup(b));
    }
    // A grouped key's number and slot are its group's; a counted one's go
    // with its text.
    std::vector<std::string> kept_hidden;
    for (const auto& e : numbered) {
      if (!e.by) continue;
      for (const auto* h : {&e.num, &e.slot}) {
        list.push_back("any(" + a + q(*h) + ") AS " + q(*h));
        kept_hidden.push_back(*h);
      }
    }
    hidden_ = std::move(kept_hidden);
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
    std::string sql = wrap(fmt::format("{}", fmt::join(list, ", ")),
               {fmt::format("GROUP BY {}", fmt::join(group, ", "))});
    commit(std::move(sql), folded);
    // The rank stays as a hidden key of the order below: the rest's row is
    // last in its group whatever its count, an order no field gives the
    // steps after.
    hidden_.push_back("__top_rank");
    next = folded;
  }
  // A numbered key holds its group's number (a counted one folded into the
  // rest's row is its text, as in the engine).
  const bool folds = t.UseOther && t.Limit != 0;
  if (std::any_of(numbered.begin(), numbered.end(), [&](const Numbered& e) { return e.by || !folds; })) {
    begin();
    std::vector<std::string> typed;
    chsql::Schema s = schema_->clone();
    for (const auto& e : numbered) {
      if (!e.by && folds) continue;
      typed.push_back(typedKey(in_ + "." + q(e.num), in_ + "." + q(e.name), e.name));
      s.set(e.name, Kind::kDynamic);
    }
    {
      std::string sql = wrap(fmt::format("* REPLACE ({})", fmt::join(typed, ", ")), {});
      commit(std::move(sql), std::move(s));
    }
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
  auto slotOf = [&](const std::string& name) {
    for (const auto& e : numbered) {
      if (e.name == name) kept.push_back({e.slot, false, true, true});
    }
  };
  if (t.UseOther && t.Limit != 0) {
    for (const auto& b : t.By) {
      slotOf(b);
      kept.push_back({b, false, false, true});
    }
    kept.push_back({"__top_rank", false, true, true});
  } else {
    std::vector<std::string> seen;
    auto keep = [&](const std::string& name, bool desc) {
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
      seen.push_back(name);
      slotOf(name);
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
