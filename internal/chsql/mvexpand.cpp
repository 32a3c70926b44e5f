// mvexpand: one row per value of a multivalue field, the rows of one event
// kept together and in value order.
#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

base::Status Builder::mvexpand(const spl::MvexpandCmd& m) {
  Ref r = ref(m.Field);
  // A field of numbers beside texts holds no multivalue: each row keeps its
  // one value, of its kind.
  if (!r.present || (r.kind != Kind::kArray && r.kind != Kind::kDynamic) || schema_->Mixed(m.Field)) {
    in_.clear();
    return base::kOk;
  }
  pinLevel("mvexpand", std::vector<std::string>{m.Field});
  // An event's values are rows of its one time: the order breaks their
  // ties (first, last, earliest and latest).
  coarseTime_ = true;
  r = ref(m.Field);
  // A multivalue made of no field (split of one no row has) is NULL, not an
  // array: its rows stay, as those of an empty one do.
  std::string a = r.kind == Kind::kDynamic ? dynamicValues(r.sql) : "ifNull(" + r.sql + ", [])";
  if (m.Limit > 0) a = fmt::format("arraySlice({}, 1, {})", a, m.Limit);
  const std::string values = "if(empty(" + a + "), [NULL], " + a + ")";
  std::string list = schema_->Lookup(m.Field) ? "* REPLACE (__mv.1 AS " + q(m.Field) + ")"
                                              : "*, __mv.1 AS " + q(m.Field);
  std::vector<OrderKey> keys;
  if (order_ && !order_->empty()) {
    keys = *order_;
  } else if (events_) {
    keys = EventsOrder();
  }
  if (!keys.empty()) {
    const std::string p = fmt::format("__mvexpand_pos{}", n_);
    list += ", __mv.2 AS " + q(p);
    keys.push_back({p, false, true, false});
    order_ = std::move(keys);
    hidden_.push_back(p);
  }
  chsql::Schema next = schema_->clone();
  next.set(m.Field, Kind::kString);
  std::string sql = "WITH " + values + " AS __mv_values\n" +
                    wrap(list, {"ARRAY JOIN arrayZip(__mv_values, arrayEnumerate(__mv_values)) AS __mv"});
  commit(std::move(sql), std::move(next));
  return base::kOk;
}

}  // namespace orvanel::chsql
