// rex, rex mode=sed and the guarded search-time steps of a sourcetype:
// ClickHouse's own regular-expression functions read the groups.
#include <map>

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

}  // namespace

base::Status Builder::rex(const spl::RexCmd& r, std::string_view sourcetype) {
  if (r.Sed) return rexSed(r);
  Ref x = ref(r.Field);
  if (!x.present) return base::Failf("rex: field {} does not exist", r.Field);
  const std::string p = base::RewriteNamedGroups(r.Regex);
  auto re = compiled(p);
  if (!re->ok()) return base::Failf("rex: {}", re->error());
  // Group numbers count every group, named or not.
  const std::map<int, std::string> names = re->CapturingGroupNames();
  if (names.empty()) return base::Fail("rex: the regular expression has no named groups");
  chsql::Schema next = schema_->clone();
  std::vector<std::string> except, items;
  for (const auto& [i, g] : names) {
    const auto known = schema_->Lookup(g);
    if (known) except.push_back(q(g));
    std::string item;
    Kind k = Kind::kArray;
    if (r.MaxMatch == 1) {
      std::string old = "NULL";
      if (!sourcetype.empty()) {
        if (known) {
          old = strKeepNull(column(g), *known);
        } else if (Ref o = ref(g); o.present) {
          old = strKeepNull(o.sql, o.kind);
        }
      }
      item = fmt::format("if(length(__rex) = 0, {}, __rex[{}]) AS {}", old, i, q(g));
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
  std::string extr = fmt::format("{}({}, {})",
                                 r.MaxMatch == 1 ? "extractGroups" : "extractAllGroupsHorizontal",
                                 strOf(x.sql, x.kind), lit(p));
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
  value = "if(" + x.sql + " IS NULL, NULL, " + value + ")";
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

base::Status Builder::guardedEval(const GuardedEval& g) {
  const std::string& f = g.Assign.Field;
  Compiled now = ORV_TRY(evalExpr(g.Assign.Expr.get()));
  std::string old = "NULL", list = "*";
  if (auto k = schema_->Lookup(f)) {
    old = strKeepNull(column(f), *k);
    list = "* EXCEPT (" + q(f) + ")";
  } else if (Ref r = ref(f); r.present) {
    old = strKeepNull(r.sql, r.kind);
  }
  list += ", if(" + column("sourcetype") + " = " + lit(g.Sourcetype) + ", " +
          strOf(now.sql, now.kind) + ", " + old + ") AS " + q(f);
  chsql::Schema next = schema_->clone();
  next.set(f, Kind::kString);
  std::string sql = wrap(list, {});
  commit(std::move(sql), std::move(next));
  return base::kOk;
}

}  // namespace orvanel::chsql
