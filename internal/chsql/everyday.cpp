// Searches that start from generated rows (makeresults) or from the stored
// events of every time (eventcount).
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"
#include "internal/spl/commands.h"

namespace orvanel::chsql {

base::Status Builder::BaseMakeresults(const spl::MakeresultsCmd& m) {
  earliest_ = opts_.Earliest;
  latest_ = opts_.Latest;
  in_.clear();
  chsql::Schema s;
  s.set("_time", Kind::kTime);
  std::vector<std::string> list{ts(absl::FromUnixSeconds(absl::ToUnixSeconds(clock()))) +
                                " AS `_time`"};
  if (m.Annotate) {
    for (const char* name : {"_raw", "host", "source", "sourcetype"}) {
      list.push_back(std::string(kTextNull) + " AS " + q(name));
      s.set(name, Kind::kString);
    }
  }
  // numbers() streams its rows block by block: an array of them all would be
  // made whole (eight bytes a row) before the first block, and a kill would
  // wait for it.
  sql_ = fmt::format("SELECT {}\nFROM (SELECT number AS `__row` FROM numbers({}))",
                     fmt::join(list, ", "), m.Count);
  schema_ = std::move(s);
  events_ = false;
  n_ = 1;
  shards_ = gather_ = false;
  states_.clear();
  return base::kOk;
}

base::Status Builder::BaseEventcount(const spl::EventcountCmd& e) {
  if (clock() == absl::Time()) return base::Fail("eventcount needs the search's clock");
  earliest_ = absl::UnixEpoch();
  latest_ = clock();
  return baseEvents(*e.Search(), {});
}

}  // namespace orvanel::chsql

namespace orvanel::chsql {

namespace {

constexpr std::string_view kWholeFrame = "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING";
constexpr std::string_view kRunningFrame = "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW";

}  // namespace

base::Result<bool> Builder::pushEveryday(const spl::Command& c) {
  auto done = [](base::Status st) -> base::Result<bool> {
    if (!st) return std::unexpected(st.error());
    return true;
  };
  if (auto* v = dynamic_cast<const spl::ConvertCmd*>(&c)) {
    auto names = fieldNames(v->Patterns(), v->HasWildcards());
    if (!names) return base::Wrap(names.error(), "convert");
    return done(evalStep(v->Eval(*names)));
  }
  if (auto* n = dynamic_cast<const spl::NomvCmd*>(&c)) return done(evalStep(n->Eval()));
  if (auto* r = dynamic_cast<const spl::RangemapCmd*>(&c)) return done(evalStep(r->Eval()));
  if (auto* f = dynamic_cast<const spl::ForeachCmd*>(&c)) {
    auto names = fieldNames(f->Fields, f->HasWildcards());
    if (!names) return base::Wrap(names.error(), "foreach");
    auto e = f->Eval(*names);
    if (!e) return std::unexpected(e.error());
    return done(evalStep(*e));
  }
  if (auto* s = dynamic_cast<const spl::StrcatCmd*>(&c)) return done(evalStep(s->Eval()));
  if (auto* a = dynamic_cast<const spl::AddinfoCmd*>(&c)) {
    return done(evalStep(a->Eval(earliest_, latest_, clock())));
  }
  if (auto* r = dynamic_cast<const spl::RegexCmd*>(&c)) {
    spl::WhereCmd w;
    w.Expr = r->Where();
    return done(where(w));
  }
  if (dynamic_cast<const spl::ReverseCmd*>(&c)) return done(reversed("reverse", std::nullopt));
  if (auto* t = dynamic_cast<const spl::TailCmd*>(&c)) return done(reversed("tail", t->N));
  if (auto* a = dynamic_cast<const spl::AccumCmd*>(&c)) return done(accum(*a));
  if (auto* m = dynamic_cast<const spl::MakemvCmd*>(&c)) return done(makemv(*m));
  if (auto* d = dynamic_cast<const spl::DeltaCmd*>(&c)) return done(delta(*d));
  if (dynamic_cast<const spl::AddtotalsCmd*>(&c) || dynamic_cast<const spl::AddcoltotalsCmd*>(&c) ||
      dynamic_cast<const spl::TimewrapCmd*>(&c)) {
    std::string word(c.Name());
    return std::unexpected(stayInProcess(c, word, word + " runs in the engine"));
  }
  return false;
}

base::Status Builder::evalStep(const std::shared_ptr<const spl::EvalCmd>& e) {
  if (!e || e->Assigns.empty()) {
    in_.clear();
    return base::kOk;
  }
  return eval(*e);
}

base::Result<std::vector<std::string>> Builder::fieldNames(const std::vector<std::string>& given,
                                                           bool expand) const {
  std::vector<std::string> names = schema_->Names();
  if (!expand) return names;
  std::set<std::string> seen(names.begin(), names.end());
  for (const auto& g : given) {
    if (g.find('*') == std::string::npos) continue;
    for (auto& p : ORV_TRY(wildcardPaths(g))) {
      if (seen.insert(p).second) names.push_back(std::move(p));
    }
  }
  return names;
}

// reverse and tail: the rows numbered in the current order, then read back
// from the last one.
base::Status Builder::reversed(std::string_view name, std::optional<int64_t> limit) {
  gatherFirst();
  const std::string pos = rowNumber(name);
  order_ = std::vector<OrderKey>{{pos, true, true, false}};
  std::vector<std::string> clauses{"ORDER BY " + orderSQL()};
  if (limit) clauses.push_back(fmt::format("LIMIT {}", *limit));
  std::string sql = wrap("*", clauses);
  commit(std::move(sql), schema_->clone());
  return base::kOk;
}

base::Status Builder::makemv(const spl::MakemvCmd& m) {
  // Over a sort's or a head's level the SELECT joins it, as a column list
  // does: a head after it takes its limit there.
  const bool on_top = onOrderedLevel();
  if (on_top) in_ = open_->alias;
  Ref r = ref(m.Field);
  if (!r.present) {
    in_.clear();
    return base::kOk;
  }
  if (r.kind == Kind::kArray) {
    // A list stays as it is; a list of no value (split of none) is the
    // empty list, as the engine makes of a value that is none.
    // So the empty list of a split of none is a list again.
    chsql::Schema next = schema_->clone();
    next.markEmptyIsNone(m.Field, false);
    commitColumns("", {"* REPLACE (ifNull(" + r.sql + ", []) AS " + q(m.Field) + ")"}, std::move(next),
                  pinOrder("makemv", std::vector<std::string>{m.Field}), on_top);
    return base::kOk;
  }
  const std::string x = strKeepNull(r.sql, r.kind);
  const std::string t = "ifNull(" + x + ", '')";
  std::string parts = m.Tokenizer.empty() ? "splitByString(" + lit(m.Delim) + ", " + t + ")"
                                          : "extractAll(" + t + ", " + lit(m.Tokenizer) + ")";
  if (!m.AllowEmpty) parts = "arrayFilter(__v -> __v != '', " + parts + ")";
  const std::string item = "if(" + x + " IS NULL, [], " + parts + ") AS " + q(m.Field);
  chsql::Schema next = schema_->clone();
  next.set(m.Field, Kind::kArray);
  // A key on the field keeps the value it had, not the array.
  commitColumns("", {schema_->Lookup(m.Field) ? "* REPLACE (" + item + ")" : "*, " + item}, std::move(next),
                pinOrder("makemv", std::vector<std::string>{m.Field}), on_top);
  return base::kOk;
}

std::pair<std::string, std::string> Builder::numbered(std::string_view name, std::string_view field) {
  gatherFirst();
  const std::string pos = rowNumber(name);
  Ref r = ref(field);
  if (!r.present) return {std::string(kNullNumber), ""};
  const std::string v = "toNullable(toFloat64(" + numOf(r.sql, r.kind) + "))";
  // Rows without a number form their own partition: they neither count nor
  // break the running values of the others.
  return {v, "PARTITION BY isNull(" + v + ") ORDER BY " + column(pos)};
}

base::Status Builder::delta(const spl::DeltaCmd& d) {
  pinLevel("delta", std::vector<std::string>{d.Output()});
  auto [v, w] = numbered("delta", d.Field);
  const std::string value =
      w.empty() ? std::string(kNullNumber)
                : fmt::format("({} - lagInFrame({}, {}, NULL) OVER ({} {}))", v, v, d.P, w, kWholeFrame);
  setColumn(d.Output(), value, Kind::kNumber, {"ORDER BY " + orderSQL()});
  return base::kOk;
}

base::Status Builder::accum(const spl::AccumCmd& a) {
  pinLevel("accum", std::vector<std::string>{a.Output()});
  const Ref before = ref(a.Field);
  auto [v, w] = numbered("accum", a.Field);
  // A multivalue is no number: in place, it stays as it is. A field no row
  // has is a column of none after, in place too, as the engine lists it.
  if (w.empty() || (a.Output() == a.Field && before.kind == Kind::kArray)) {
    if (a.Output() != a.Field || !before.present) {
      setColumn(a.Output(), std::string(kNullNumber), Kind::kNumber, {"ORDER BY " + orderSQL()});
    } else {
      std::string sql = wrap("*", {"ORDER BY " + orderSQL()});
      commit(std::move(sql), schema_->clone());
    }
    return base::kOk;
  }
  const std::string sum = fmt::format("sum({}) OVER ({} {})", v, w, kRunningFrame);
  std::string value = "if(isNull(" + v + "), NULL, " + sum + ")";
  Kind kind = Kind::kNumber;
  bool mixed = false;
  if (a.Output() == a.Field && before.kind != Kind::kNumber && before.kind != Kind::kBool) {
    // Accumulated in place over text: rows that are no number keep their
    // text, the others hold their sums as numbers.
    Ref now = ref(a.Field);
    value = "if(isNull(" + v + "), " + dynamicOf(strKeepNull(now.sql, now.kind), Kind::kString) + ", " +
            dynamicOf(sum, Kind::kNumber) + ")";
    kind = Kind::kDynamic;
    mixed = true;
  }
  setColumn(a.Output(), value, kind, {"ORDER BY " + orderSQL()});
  if (mixed) schema_->set(a.Output(), kind, true);
  return base::kOk;
}

base::Status Builder::dedupWindow(const spl::DedupCmd& d) {
  // A duplicate's list is blanked to the empty list (a list column has no
  // NULL), which reads as none only where the empty list is none already.
  // Elsewhere it may be a kept row's own value (makemv of none): the two
  // cannot be told apart, so the engine runs the step.
  for (const auto& f : d.Fields) {
    if (!d.KeepEvents) break;
    Ref r = ref(f);
    if (r.present && r.kind == Kind::kArray && !schema_->EmptyIsNone(f)) {
      return base::Fail(base::Error(ErrNotPushable, "dedup keepevents of a list that may hold the empty list " + f));
    }
  }
  gatherFirst();
  const std::string pos = rowNumber("dedup");
  std::vector<std::string> conds, keys;
  for (const auto& f : d.Fields) {
    Ref r = ref(f);
    if (!r.present) {
      conds.emplace_back("0");
      continue;
    }
    conds.push_back(holds(r, f));
    keys.push_back(keyItems(r.sql, r.kind));
  }
  if (keys.empty()) keys.emplace_back("0");
  if (conds.empty()) conds.emplace_back("1");
  const std::string empty = fmt::format("__dedup_empty{}", n_);
  const std::string key = fmt::format("__dedup_key{}", n_);
  std::string sql = wrap(fmt::format("*, toUInt8(not({})) AS {}, tuple({}) AS {}", fmt::join(conds, " AND "),
                                     q(empty), fmt::join(keys, ", "), q(key)),
                         {});
  commit(std::move(sql), schema_->clone());
  hidden_.push_back(empty);
  hidden_.push_back(key);
  begin();

  // One hidden column added in its own step.
  auto add = [&](const std::string& value, const std::string& name) {
    std::string s = wrap(value + " AS " + q(name), {});
    commit(std::move(s), schema_->clone());
    hidden_.push_back(name);
    begin();
  };
  std::string group = key;
  if (d.Consecutive) {
    const std::string start = fmt::format("__dedup_start{}", n_);
    add(fmt::format("*, toUInt8(lagInFrame({0}, 1, {0}) OVER (PARTITION BY {1} ORDER BY {2} {3}) != {0})",
                    column(key), column(empty), column(pos), kWholeFrame),
        start);
    const std::string run = fmt::format("__dedup_run{}", n_);
    add(fmt::format("*, sum({}) OVER (PARTITION BY {} ORDER BY {} {})", column(start), column(empty),
                    column(pos), kRunningFrame),
        run);
    group = run;
  }
  const std::string rank = fmt::format("__dedup_rank{}", n_);
  add(fmt::format("*, row_number() OVER (PARTITION BY {}, {} ORDER BY {})", column(empty), column(group),
                  column(pos)),
      rank);

  // The sortby keys hold their values from before the blanking: a
  // duplicate stays where its values sorted it.
  if (d.KeepEvents) pinLevel("dedup", d.Fields);
  const std::string dup = fmt::format("({} = 0 AND {} > {})", column(empty), column(rank), d.Count);
  if (d.KeepEvents) {
    std::vector<std::string> replace, append, done;
    chsql::Schema s = schema_->clone();
    for (const auto& f : d.Fields) {
      // A field named twice is blanked once: one SELECT cannot name a column twice.
      if (std::find(done.begin(), done.end(), f) != done.end()) continue;
      done.push_back(f);
      Ref r = ref(f);
      if (!r.present) continue;
      Compiled v = r.kind == Kind::kArray ? Compiled{r.sql, r.kind} : keepValue(r.sql, r.kind, "");
      const std::string item =
          (v.kind == Kind::kArray ? "if(" + dup + ", [], " + v.sql + ")" : "if(" + dup + ", NULL, " + v.sql + ")") +
          " AS " + q(f);
      (schema_->Lookup(f) ? replace : append).push_back(item);
      s.set(f, v.kind);
      // A list here is one whose empty value is none (lists that may hold
      // the empty list run in the engine): a blanked one is none too.
      s.markEmptyIsNone(f);
    }
    sql = wrap(selectList(replace, append), {"ORDER BY " + orderSQL()});
    commit(std::move(sql), std::move(s));
    // A duplicate's time blanked: the picks by time read the rows' order.
    if (std::find(d.Fields.begin(), d.Fields.end(), "_time") != d.Fields.end()) timeBlanked_ = true;
    return base::kOk;
  }
  const std::string keep = d.KeepEmpty ? "NOT " + dup : column(empty) + " = 0 AND NOT " + dup;
  sql = wrap("*", {"WHERE " + keep, "ORDER BY " + orderSQL()});
  commit(std::move(sql), schema_->clone());
  return base::kOk;
}

}  // namespace orvanel::chsql
