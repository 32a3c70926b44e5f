// sort, head and dedup: the commands that order rows or pick them by their
// place in the order, each shard first where the order allows.
#include <algorithm>

#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

std::vector<OrderKey> Builder::sortByOrder(const std::vector<spl::SortKey>& keys) const {
  std::vector<OrderKey> earlier;
  if (order_ && !order_->empty()) {
    earlier = *order_;
  } else if (events_) {
    earlier = EventsOrder();
  }
  std::vector<OrderKey> out;
  auto taken = [&](std::string_view name) {
    return std::any_of(out.begin(), out.end(), [&](const OrderKey& k) { return k.Name == name; });
  };
  for (const auto& k : keys) {
    if (!ref(k.Field).present || taken(k.Field)) continue;
    out.push_back({k.Field, k.Desc, false, false});
  }
  for (const auto& k : earlier) {
    // A group's order of the same field still breaks the new order's ties
    // (-0 and 0, "5" and "5.0"), as the engine's stable sort keeps it.
    const bool finer = k.Raw && !k.Hidden && std::any_of(out.begin(), out.end(), [&](const OrderKey& o) {
      return o.Name == k.Name && !o.Raw;
    });
    if (!taken(k.Name) || finer) out.push_back(k);
  }
  return out;
}

namespace {

std::vector<std::string> OrderAndLimit(const std::string& order, std::string limit) {
  std::vector<std::string> c;
  if (!order.empty()) c.push_back("ORDER BY " + order);
  c.push_back(std::move(limit));
  return c;
}

}  // namespace

// A level of the rows in an order, kept open so that a head or the final
// layer after it takes its limit instead of sorting once more.
void Builder::topLevel(std::string order, std::optional<int64_t> limit) {
  openLevel();
  open_->order = std::move(order);
  open_->limit = limit;
  commitOpen(schema_->clone());
}

base::Status Builder::sort(const spl::SortCmd& s) {
  order_ = sortByOrder(s.Keys);
  const int64_t k = s.Limit < 0 ? 10000 : s.Limit;
  if (!shards_) {
    topLevel(orderSQL(), k > 0 ? std::optional<int64_t>(k) : std::nullopt);
    return base::kOk;
  }
  std::string sql;
  if (k > 0) {
    sql = twice("*", [&] { return OrderAndLimit(orderSQL(), fmt::format("LIMIT {}", k)); });
  } else {
    gatherFirst();
    const std::string o = orderSQL();
    sql = wrap("*", {o.empty() ? "" : "ORDER BY " + o});
  }
  commit(std::move(sql), schema_->clone());
  return base::kOk;
}

base::Status Builder::head(const spl::HeadCmd& h) {
  if (h.Expr) return headWhile(h);
  if (!shards_) {
    // The first N of the first K in one order are the first min(N, K).
    if (open_ && open_->order) {
      const std::string fresh = in_;
      in_ = open_->alias;
      // The same order, or the keys a column list joined to the level
      // pinned for it.
      if (orderSQL() == *open_->order || (open_->keys && *open_->keys == orderKeys())) {
        open_->limit = open_->limit ? std::min(*open_->limit, h.N) : h.N;
        reopen();
        commitOpen(schema_->clone());
        return base::kOk;
      }
      in_ = fresh;
    }
    topLevel(orderSQL(), h.N);
    return base::kOk;
  }
  std::string sql = twice("*", [&] { return OrderAndLimit(orderSQL(), fmt::format("LIMIT {}", h.N)); });
  commit(std::move(sql), schema_->clone());
  return base::kOk;
}

base::Status Builder::headWhile(const spl::HeadCmd& h) {
  gatherFirst();
  auto x = evalExpr(h.Expr.get());
  if (!x) return base::Wrap(x.error(), "head");
  const std::string c = boolOf(x->sql, x->kind);
  const std::string s = "toUInt8(not(ifNull(" + c + ", " + (h.Null ? "1" : "0") + ")))";
  const std::string o = orderSQL();
  const std::string w = (o.empty() ? "" : "ORDER BY " + o + " ") +
                        std::string("ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW");
  std::string sql = wrap("*, " + s + " AS `__head_stop`, sum(" + s + ") OVER (" + w +
                             ") AS `__head_stops`, row_number() OVER (" + w + ") AS `__head_pos`",
                         {});
  commit(std::move(sql), schema_->clone());
  begin();
  std::string filter = in_ + ".`__head_stops` = 0";
  if (h.KeepLast) {
    filter = "(" + filter + " OR (" + in_ + ".`__head_stops` = 1 AND " + in_ + ".`__head_stop` = 1))";
  }
  sql = wrap("* EXCEPT (`__head_stop`, `__head_stops`, `__head_pos`)",
             {"WHERE " + filter, "ORDER BY " + in_ + ".`__head_pos` ASC",
              h.N >= 0 ? fmt::format("LIMIT {}", h.N) : ""});
  commit(std::move(sql), schema_->clone());
  return base::kOk;
}

std::string dedupKey(const std::string& x, Kind k) {
  if (k == Kind::kDynamic) return "toString(" + x + ")";
  if (k == Kind::kArray) return "arrayStringConcat(" + x + ", ',')";
  return x;
}

std::string signOfZero(const std::string& x) { return "if(" + x + " = 0, 1 / " + x + " > 0, 0)"; }

std::string keyItems(const std::string& x, Kind k) {
  if (k == Kind::kNumber) return x + ", " + signOfZero(x);
  return dedupKey(x, k);
}

std::string groupOrder(const std::string& x, Kind k, std::string_view d) {
  // Not x itself first: ClickHouse drops an item after a group's key or
  // after the items it is a function of, as if -0 were 0.
  if (k == Kind::kNumber) return fmt::format("{} + 0.{}, {}{}", x, d, signOfZero(x), d);
  return dedupKey(x, k) + std::string(d);
}

base::Status Builder::dedup(const spl::DedupCmd& d) {
  std::vector<Ref> refs;
  for (const auto& f : d.Fields) {
    Ref r = ref(f);
    if (!r.present && !d.KeepEmpty && !d.KeepEvents) {
      std::string sql = wrap("*", {"WHERE 0"});
      commit(std::move(sql), schema_->clone());
      return base::kOk;
    }
    refs.push_back(std::move(r));
  }
  if (!d.SortBy.empty()) order_ = sortByOrder(d.SortBy);
  if (d.KeepEvents || d.KeepEmpty || d.Consecutive) return dedupWindow(d);
  // Refs name the alias of the moment; twice asks again for the outer one.
  std::string sql = twice("*", [&] {
    std::vector<std::string> p, b;
    for (const auto& f : d.Fields) {
      Ref r = ref(f);
      p.push_back(holds(r, f));
      b.push_back(dedupKey(r.sql, r.kind));
    }
    std::vector<std::string> c{fmt::format("WHERE {}", fmt::join(p, " AND "))};
    const std::string o = orderSQL();
    if (!o.empty()) c.push_back("ORDER BY " + o);
    c.push_back(fmt::format("LIMIT {} BY {}", d.Count, fmt::join(b, ", ")));
    return c;
  });
  commit(std::move(sql), schema_->clone());
  return base::kOk;
}

}  // namespace orvanel::chsql
