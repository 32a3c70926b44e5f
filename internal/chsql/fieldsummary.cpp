// fieldsummary: one row per field, in three levels: a count per field and
// value (the shard aggregation), the field's weighted mean over those
// counts, then the field's statistics and most frequent values.
#include <set>

#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

// The values of one row as texts: every value of a multivalue, none for NULL.
std::string valuesOf(const Builder::Ref& r) {
  if (r.kind == Kind::kArray) return "arrayMap(__v -> toString(__v), " + r.sql + ")";
  if (r.kind == Kind::kDynamic) return dynamicValues(r.sql);
  return "if(" + r.sql + " IS NULL, CAST([], 'Array(String)'), [" + strOf(r.sql, r.kind) + "])";
}

// A text as the engine's JSON writes it (Go's escapes, HTML's among them):
// ClickHouse's toJSONString writes a slash as \/, a control character's
// hexadecimal digits in upper case, and <, > and & as they are. An escape
// is a backslash after an even run of them; each letter twice, as one
// pass takes every other escape of a run.
std::string goQuoted(const std::string& x) {
  std::string out = "replaceAll(toJSONString(" + x + "), '\\\\/', '/')";
  for (const char* c : {"<\\\\u003c", ">\\\\u003e", "&\\\\u0026"}) {
    out = fmt::format("replaceAll({}, '{}', '{}')", out, std::string_view(c, 1), c + 1);
  }
  for (char h = 'A'; h <= 'F'; h++) {
    for (int pass = 0; pass < 2; pass++) {
      out = fmt::format(R"(replaceRegexpAll({}, '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01]){}', '\\1{}'))", out, h,
                        static_cast<char>(h - 'A' + 'a'));
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> Builder::fieldsummaryNames(
    const spl::FieldsummaryCmd& c) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](const std::string& name) {
    if (c.Covers(name) && seen.insert(name).second) out.push_back(name);
  };
  for (const auto& name : schema_->Names()) take(name);
  const std::vector<std::string> patterns = c.Fields.empty() ? std::vector<std::string>{"*"} : c.Fields;
  for (const auto& p : patterns) {
    if (p.find('*') == std::string::npos) {
      Ref r = ref(p);
      if (r.present && r.kind == Kind::kDynamic) take(p);
      continue;
    }
    for (const auto& path : ORV_TRY(wildcardPaths(p))) take(path);
  }
  return out;
}

base::Status Builder::fieldsummary(const spl::FieldsummaryCmd& c) {
  dropHidden();
  auto names = fieldsummaryNames(c);
  if (!names) return base::Wrap(std::move(names).error(), "fieldsummary");
  std::vector<std::string> pairs;
  for (const auto& name : *names) pairs.push_back("(" + lit(name) + ", " + valuesOf(ref(name)) + ")");
  const std::string list = pairs.empty() ? "CAST([], 'Array(Tuple(String, Array(String)))')"
                                         : fmt::format("[{}]", fmt::join(pairs, ", "));
  std::vector<std::string> aggs{shardAgg("count()") + " AS `__fs_c`",
                                shardAgg("countIf(__fs_i = 1)") + " AS `__fs_e`"};
  std::string sql = aggregate({"__fs.1 AS `field`", "__fs_v AS `value`"}, {"`field`", "`value`"},
                              "ARRAY JOIN " + list +
                                  " AS __fs\nARRAY JOIN __fs.2 AS __fs_v, arrayEnumerate(__fs.2) AS __fs_i",
                              aggs, {});
  commit(std::move(sql), chsql::Schema{});
  begin();

  std::string p = in_ + ".";
  sql = wrap("*, " + textToNumber(p + "`value`") + " AS `__fs_x`", {});
  commit(std::move(sql), chsql::Schema{});
  begin();

  p = in_ + ".";
  const std::string xn = p + "`__fs_x`", cn = p + "`__fs_c`";
  const std::string g =
      c.MaxVals > 0 ? fmt::format("groupArraySorted({})((-toInt64({}), {}`value`))", c.MaxVals, cn, p)
                    : "groupArray((-toInt64(" + cn + "), " + p + "`value`))";
  const std::string values =
      "concat('[', arrayStringConcat(arrayMap(__t -> concat('{\"value\":', "
      + goQuoted("__t.2") + ", ',\"count\":', toString(-__t.1), '}'), "
      "arraySort(" + g + ")), ','), ']')";
  // The numbers with their counts, by number then count: the mean and the
  // spread are summed over them in that order, as the engine sums them, so
  // both roads give the same last digit whatever order the groups came in.
  std::vector<std::string> items{
      p + "`field` AS `field`",
      // The counts doubles, as the engine's numbers are.
      "toFloat64(sum(" + p + "`__fs_e`)) AS `count`",
      "toFloat64(count()) AS `distinct_count`",
      "1 AS `is_exact`",
      // -0 orders before 0, as a key does: a zero's sign is no pick of
      // whichever of the two came first.
      "if(max(" + xn + ") = 0, if(countIf(" + xn + " = 0 AND 1 / " + xn + " > 0) > 0, 0., -0.), max(" + xn +
          ")) AS `max`",
      "if(min(" + xn + ") = 0, if(countIf(" + xn + " = 0 AND 1 / " + xn + " < 0) > 0, -0., 0.), min(" + xn +
          ")) AS `min`",
      "sum(if(" + xn + " IS NULL, 0, " + cn + ")) AS `numeric_count`",
      values + " AS `values`",
      "arraySort(groupArrayIf((assumeNotNull(" + xn + "), toFloat64(" + cn + ")), " + xn +
          " IS NOT NULL)) AS `__fs_nums`",
  };
  sql = wrap(fmt::format("{}", fmt::join(items, ", ")), {"GROUP BY " + p + "`field`"});
  commit(std::move(sql), chsql::Schema{});
  begin();

  // The mean corrected by the mean of what the values leave over it, as the
  // engine's: values far from zero and close together keep their spread.
  p = in_ + ".";
  const std::string nums = p + "`__fs_nums`", n = p + "`numeric_count`";
  const std::string m0 = "arrayFold((__a, __t) -> __a + __t.1 * __t.2, " + nums + ", toFloat64(0)) / " + n;
  sql = wrap("*, " + m0 + " AS `__fs_m0`", {});
  commit(std::move(sql), chsql::Schema{});
  begin();
  p = in_ + ".";
  const std::string left = "arrayFold((__a, __t) -> __a + __t.2 * (__t.1 - " + p + "`__fs_m0`), " + p +
                           "`__fs_nums`, toFloat64(0))";
  sql = wrap("* EXCEPT (`__fs_m0`), if(" + p + "`numeric_count` = 0, NULL, " + p + "`__fs_m0` + if(isFinite(" +
                 left + "), " + left + " / " + p + "`numeric_count`, 0)) AS `__fs_mean`",
             {});
  commit(std::move(sql), chsql::Schema{});
  begin();

  p = in_ + ".";
  const std::string mean = p + "`__fs_mean`", cnt = p + "`numeric_count`";
  // None only where there is no number, and then nothing to fold.
  const std::string m = "assumeNotNull(" + mean + ")";
  const std::string sq = "arrayFold((__a, __t) -> __a + __t.2 * ((__t.1 - " + m + ") * (__t.1 - " + m + ")), " +
                         p + "`__fs_nums`, toFloat64(0))";
  items = {
      p + "`field` AS `field`",
      p + "`count` AS `count`",
      p + "`distinct_count` AS `distinct_count`",
      p + "`is_exact` AS `is_exact`",
      p + "`max` AS `max`",
      mean + " AS `mean`",
      p + "`min` AS `min`",
      cnt + " AS `numeric_count`",
      "if(" + cnt + " < 2, NULL, sqrt(" + sq + " / (" + cnt + " - 1))) AS `stdev`",
      p + "`values` AS `values`",
  };
  sql = wrap(fmt::format("{}", fmt::join(items, ", ")), {"ORDER BY `field`"});
  chsql::Schema out;
  out.set("field", Kind::kString);
  for (const char* f : {"count", "distinct_count", "is_exact", "max", "mean", "min", "numeric_count",
                        "stdev"}) {
    out.set(f, Kind::kNumber);
  }
  out.set("values", Kind::kString);
  commit(std::move(sql), std::move(out));
  events_ = false;
  // Its rows come by field, one each: a later sort breaks its ties by them.
  order_ = std::vector<OrderKey>{{"field", false, false, true}};
  return base::kOk;
}

}  // namespace orvanel::chsql
