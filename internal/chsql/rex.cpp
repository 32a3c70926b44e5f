// rex, rex mode=sed and the guarded search-time steps of a sourcetype:
// ClickHouse's own regular-expression functions read the groups.
#include <initializer_list>
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/regex.h"
#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

// ClickHouse and RE2 spell a named group (?P<name> (base::RewriteNamedGroups);
// a look-behind is left as written, so the check below refuses it.
std::unique_ptr<RE2> compiled(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_unique<RE2>(pattern, o);
}

// Whether a search-time step may write the name beside others in one
// level: not the builder's own names (__rex, __m, ...) nor a level's alias
// (t1, t2, ...), which the level's qualified references would read instead.
bool Sharable(std::string_view name) {
  if (name.starts_with("__")) return false;
  return !(name.size() > 1 && name[0] == 't' && name.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

// Whether the level writes one of the names, or a name on a path of one: a
// step reading them from the level below, or writing one, needs a level of
// its own.
bool Writes(const Builder::OpenLevel& l, std::initializer_list<std::string_view> names) {
  for (const auto& w : l.written) {
    for (std::string_view n : names) {
      if (PathOverlaps(w.name, n)) return true;
    }
  }
  return false;
}

// Whether the name lies on a path of a column below, or of `fields`, which
// ClickHouse would read for one another.
bool BesidePath(const Builder::OpenLevel& l, std::string_view name) {
  for (const auto& f : l.belowSchema.Fields) {
    if (f.Name != name && PathOverlaps(f.Name, name)) return true;
  }
  return l.belowSchema.Dynamic && PathOverlaps("fields", name);
}

}  // namespace

// Search-time steps share a level: ClickHouse plans each level over every
// column it carries, so a level per rule of every sourcetype costs it far
// more than a few wide ones. A step joins the
// level the step before it opened while the level's aliases give the
// answers separate levels would: it reads no field the level writes except
// by its whole alias, no deeper than the alias depth, writes no name twice,
// and the guard's sourcetype and the old values it keeps are the columns
// below.
bool Builder::guardedJoins() const {
  return open_ && open_->guarded && !open_->building && !open_->order && !open_->limit &&
         open_->conds.empty() && !gather_;
}

std::string Builder::kept(const OpenLevel& l, std::string_view field) const {
  if (auto k = l.belowSchema.Lookup(field)) return strKeepNull(column(field), *k);
  if (Ref r = ref(field); r.present) return strKeepNull(r.sql, r.kind);
  return "NULL";
}

base::Status Builder::roomForRules(int columns) {
  if (opts_.MaxLevels > 0 && ruleColumns_ + columns > kMaxRuleColumns) {
    return base::Fail(base::Error(ErrNotPushable, "the search-time rules carry more columns than ClickHouse plans in time"));
  }
  ruleColumns_ += columns;
  return base::kOk;
}

bool Builder::guardedRex(const spl::RexCmd& r, std::string_view sourcetype, const std::string& pattern,
                         const std::map<int, std::string>& names, chsql::Schema& next) {
  OpenLevel& l = *open_;
  // Alone in its level a step needs no check; one whose names may not
  // share it keeps the later steps out.
  const bool alone = l.items.empty();
  bool shares = true;
  for (const auto& [i, g] : names) shares = shares && Sharable(g) && !BesidePath(l, g);
  if (!alone && (!shares || Writes(l, {r.Field, "sourcetype"}))) return false;
  for (const auto& [i, g] : names) {
    if (Writes(l, {g})) return false;
  }
  const std::string name = l.with.empty() ? "__rex" : fmt::format("__rex{}", l.with.size() + 1);
  if (!alone && l.belowSchema.Lookup(name)) return false;
  const Ref x = ref(r.Field);
  const std::string extr = "if(" + column("sourcetype") + " = " + lit(sourcetype) + ", extractGroups(" +
                           strOf(x.sql, x.kind) + ", " + lit(pattern) + "), [])";
  struct Item {
    std::string name, sql;
    size_t size;
    bool known;
  };
  std::vector<Item> items;
  for (const auto& [i, g] : names) {
    const auto known = l.belowSchema.Lookup(g);
    std::string item = fmt::format("if(length({}) = 0, {}, {}[{}])", name, kept(l, g), name, i);
    // The extraction is written out where its name is read.
    const size_t size = item.size() + extr.size();
    items.push_back({g, std::move(item), size, known.has_value()});
  }
  const size_t extra = items.size() * extr.size();
  if (!alone && !inlined("", extra)) return false;
  l.extra += extra;
  l.guarded = l.guarded && shares;
  l.with.push_back(extr + " AS " + name);
  for (auto& it : items) {
    if (it.known) l.out.push_back(q(it.name));
    l.items.push_back(it.sql + " AS " + q(it.name));
    l.written.push_back({it.name, Kind::kString, it.size, 1});
    next.drop(it.name);
    next.set(it.name, Kind::kString);
  }
  return true;
}

base::Status Builder::rex(const spl::RexCmd& r, std::string_view sourcetype) {
  if (r.Sed) return rexSed(r);
  if (noSuchField(ref(r.Field))) return base::Failf("rex: field {} does not exist", r.Field);
  const std::string p = base::RewriteNamedGroups(r.Regex);
  auto re = compiled(p);
  if (!re->ok()) return base::Failf("rex: {}", re->error());
  // Group numbers count every group, named or not.
  const std::map<int, std::string> names = re->CapturingGroupNames();
  if (names.empty()) return base::Fail("rex: the regular expression has no named groups");
  if (!sourcetype.empty() && r.MaxMatch == 1) {
    return guardedStep(static_cast<int>(names.size()), [&](chsql::Schema& next) -> base::Result<bool> {
      return guardedRex(r, sourcetype, p, names, next);
    });
  }
  std::vector<std::string> writes;
  for (const auto& [i, g] : names) writes.push_back(g);
  pinLevel("rex", writes);
  Ref x = ref(r.Field);
  chsql::Schema next = schema_->clone();
  std::vector<std::string> except, items;
  for (const auto& [i, g] : names) {
    const auto known = schema_->Lookup(g);
    if (known) except.push_back(q(g));
    std::string item;
    Kind k = Kind::kArray;
    if (r.MaxMatch == 1) {
      item = fmt::format("if(length(__rex) = 0, NULL, __rex[{}]) AS {}", i, q(g));
      k = Kind::kString;
    } else if (r.MaxMatch == 0) {
      item = fmt::format("__rex[{}] AS {}", i, q(g));
    } else {
      item = fmt::format("arraySlice(__rex[{}], 1, {}) AS {}", i, r.MaxMatch, q(g));
    }
    items.push_back(std::move(item));
    next.drop(g);
    next.set(g, k);
  }
  // Every match of no value is the empty list, as over the empty text: a
  // NULL no step typed gives no list at all.
  std::string extr = r.MaxMatch == 1
                         ? fmt::format("extractGroups({}, {})", strOf(x.sql, x.kind), lit(p))
                         : fmt::format("extractAllGroupsHorizontal({}, {})", strTyped(x.sql, x.kind), lit(p));
  if (!sourcetype.empty()) {
    extr = "if(" + column("sourcetype") + " = " + lit(sourcetype) + ", " + extr + ", [])";
  }
  std::string list = except.empty() ? "*" : fmt::format("* EXCEPT ({})", fmt::join(except, ", "));
  list += fmt::format(", {}", fmt::join(items, ", "));
  std::string sql = "WITH " + extr + " AS __rex\n" + wrap(list, {});
  commit(std::move(sql), std::move(next));
  return base::kOk;
}

base::Status Builder::rexSed(const spl::RexCmd& r) {
  const spl::SedExpr& e = *r.Sed;
  if (ref(r.Field).present) pinLevel("rex", std::vector<std::string>{r.Field});
  Ref x = ref(r.Field);
  if (!x.present) {
    in_.clear();
    return base::kOk;
  }
  const std::string src = strOf(x.sql, x.kind);
  std::string value;
  if (e.Op == 'y') {
    value = "translateUTF8(" + src + ", " + lit(e.Regex) + ", " + lit(e.Replacement) + ")";
  } else {
    std::string p = base::RewriteNamedGroups(e.Regex);
    if (e.Fold) p = "(?i)" + p;
    auto re = compiled(p);
    if (!re->ok()) return base::Failf("rex mode=sed: {}", re->error());
    value = fmt::format("{}({}, {}, {})", e.Global ? "replaceRegexpAll" : "replaceRegexpOne", src,
                        lit(p), lit(e.Replacement));
  }
  // A list whose empty value is none (a split of a missing value) stays none.
  value = "if(" + lacks(x, r.Field) + ", NULL, " + value + ")";
  const std::string& f = r.Field;
  std::string list = schema_->Lookup(f) ? "* EXCEPT (" + q(f) + "), " : "*, ";
  list += value + " AS " + q(f);
  chsql::Schema next = schema_->clone();
  next.drop(f);
  next.set(f, Kind::kString);
  std::string sql = wrap(list, {});
  commit(std::move(sql), std::move(next));
  return base::kOk;
}

base::Result<bool> Builder::guardedAssign(const GuardedEval& g, chsql::Schema& next) {
  OpenLevel& l = *open_;
  const std::string& f = g.Assign.Field;
  const bool alone = l.items.empty();
  const bool shares = Sharable(f) && !BesidePath(l, f);
  if (!alone && (!shares || Writes(l, {f, "sourcetype"}))) return false;
  // Alone, the level writes nothing it could read: depth 0, in budget.
  std::set<std::string> reads;
  fieldRefs(g.Assign.Expr.get(), reads);
  const auto depth = JoinDepth(reads, l.written);
  if (!depth) return false;
  const bool rnd = CallsRandom(g.Assign.Expr.get());
  if (rnd && l.random) return false;
  Compiled now = ORV_TRY(evalExpr(g.Assign.Expr.get()));
  const auto known = l.belowSchema.Lookup(f);
  // An alias of a field the row lacks is no value, not "".
  const std::string x = "if(" + column("sourcetype") + " = " + lit(g.Sourcetype) + ", " +
                        strKeepNull(now.sql, now.kind) + ", " + kept(l, f) + ")";
  auto size = inlined(x);
  if (!size) return false;
  l.extra += *size - x.size();
  l.random = l.random || rnd;
  l.guarded = l.guarded && shares;
  if (known) l.out.push_back(q(f));
  l.items.push_back(x + " AS " + q(f));
  l.written.push_back({f, Kind::kString, *size, *depth});
  next.set(f, Kind::kString);
  return true;
}

base::Status Builder::guardedEval(const GuardedEval& g) {
  return guardedStep(1, [&](chsql::Schema& next) { return guardedAssign(g, next); });
}

base::Status Builder::guardedStep(int columns, const std::function<base::Result<bool>(chsql::Schema&)>& add) {
  ORV_CHECK(roomForRules(columns));
  if (guardedJoins()) {
    const std::string fresh = in_;
    in_ = open_->alias;
    open_->building = true;
    chsql::Schema next = schema_->clone();
    auto took = add(next);
    open_->building = false;
    if (!took) return base::Fail(took.error());
    if (*took) {
      reopen();
      commitOpen(std::move(next));
      return base::kOk;
    }
    in_ = fresh;
  }
  // A level of its own, which a step alone always takes.
  const bool gathers = gather_;
  openLevel();
  open_->guarded = true;
  chsql::Schema next = schema_->clone();
  auto took = add(next);
  if (!took) {
    open_.reset();
    return base::Fail(took.error());
  }
  commitOpen(std::move(next));
  if (gathers) open_.reset();
  return base::kOk;
}

}  // namespace orvanel::chsql
