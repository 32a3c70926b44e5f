// The everyday commands that need no engine of their own become core
// commands: strcat, addinfo, rangemap, nomv and convert become eval, regex a
// where condition, eventcount a search. The trees are built fresh each call.
#include <cstdlib>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/spl/commands_internal.h"
#include "internal/spl/wildcard.h"

namespace orvanel::spl {

namespace {

ExprPtr F(std::string name) { return std::make_shared<FieldRef>(std::move(name)); }
ExprPtr S(std::string v) { return std::make_shared<StrLit>(std::move(v)); }
// The printed text and the value are stored together in the literal, both taken from the same v.
ExprPtr N(double v) { return std::make_shared<NumLit>(PlainNumber(v), v); }
ExprPtr C(std::string func, std::vector<ExprPtr> args = {}) {
  return std::make_shared<Call>(std::move(func), std::move(args));
}
ExprPtr B(std::string op, ExprPtr l, ExprPtr r) {
  return std::make_shared<Binary>(std::move(op), std::move(l), std::move(r));
}

std::shared_ptr<EvalCmd> OneAssign(std::string field, ExprPtr e) {
  auto c = std::make_shared<EvalCmd>();
  c->Assigns.push_back(Assign{std::move(field), std::move(e)});
  return c;
}

// Unix seconds with exactly three decimals; below a millisecond dropped.
ExprPtr TimeLit(base::Time t) {
  // The magnitude is taken in unsigned arithmetic, so even the lowest int64_t negates without
  // overflow. The sign is printed apart from it, because -500 / 1000 is 0 and would lose its
  // minus: -500 ms gives "-0.500".
  const int64_t ms = absl::ToUnixMillis(t);
  const uint64_t mag = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  std::string text = fmt::format("{}{}.{:03}", ms < 0 ? "-" : "", mag / 1000, mag % 1000);
  // Read back from the text, so the literal's number and its spelling agree.
  double v = std::strtod(text.c_str(), nullptr);
  return std::make_shared<NumLit>(std::move(text), v);
}

}  // namespace

// Folds the sources from left to right onto an empty string, so a and b give ("" . a) . b, and no
// sources at all give "". Field sources also add an isnotnull test to cond; literals cannot be
// null and add none.
std::shared_ptr<const EvalCmd> StrcatCmd::Eval() const {
  ExprPtr value = S("");
  ExprPtr cond;
  for (const auto& part : Sources) {
    value = B(".", value, part.Literal ? S(part.Value) : F(part.Value));
    if (part.Literal) continue;
    ExprPtr present = C("isnotnull", {F(part.Value)});
    cond = cond ? B("AND", cond, present) : present;
  }
  // When a required field is null the destination is assigned its own former value. With literals
  // alone cond is still null, and there is nothing to guard.
  if (AllRequired && cond) value = C("if", {cond, value, C("coalesce", {F(Dest)})});
  return OneAssign(Dest, value);
}

std::shared_ptr<const EvalCmd> AddinfoCmd::Eval(base::Time earliest, base::Time latest,
                                                base::Time now) const {
  auto c = std::make_shared<EvalCmd>();
  c->Assigns.push_back(Assign{"info_min_time", TimeLit(earliest)});
  c->Assigns.push_back(Assign{"info_max_time", TimeLit(latest)});
  c->Assigns.push_back(Assign{"info_search_time", TimeLit(now)});
  return c;
}

// Builds the flat argument list of case(): a test, its result, the next test and so on. Both ends
// of a range are inclusive and the first test that holds wins, so with 0-10 before 10-20 the value
// 10 takes the first name. The closing true() pair must stay last, or it would hide the ranges
// after it.
std::shared_ptr<const EvalCmd> RangemapCmd::Eval() const {
  std::vector<ExprPtr> args;
  for (const auto& r : Ranges) {
    args.push_back(B("AND", B(">=", F(Field), N(r.Lo)), B("<=", F(Field), N(r.Hi))));
    args.push_back(S(r.Name));
  }
  args.push_back(C("true"));
  args.push_back(S(Default));
  return OneAssign("range", C("case", std::move(args)));
}

std::shared_ptr<const EvalCmd> NomvCmd::Eval() const {
  return OneAssign(Field, C("mvjoin", {F(Field), S("\n")}));
}

ExprPtr RegexCmd::Where() const {
  ExprPtr m = C("match", {F(Field), S(Regex)});
  if (!Negate) return m;
  // Negation has to accept an event without the field. A match on null is not a plain false that
  // NOT could turn into true, so absence is tested on its own.
  return B("OR", C("isnull", {F(Field)}), std::make_shared<Unary>("NOT", m));
}

std::shared_ptr<const SearchCmd> EventcountCmd::Search() const {
  auto s = std::make_shared<SearchCmd>();
  std::vector<SearchExprPtr> terms;
  for (const auto& ix : Indexes) terms.push_back(std::make_shared<CmpExpr>("index", "=", ix, false));
  // One index stands alone, since an OR needs at least two terms to mean anything. With no index
  // Expr is left unset.
  if (terms.size() == 1) {
    s->Expr = terms[0];
  } else if (!terms.empty()) {
    s->Expr = std::make_shared<OrExpr>(std::move(terms));
  }
  return s;
}

std::vector<std::string> ExpandFields(std::string_view pattern,
                                      const std::vector<std::string>& known) {
  // A name without wildcards is returned even if known lacks it. A pattern yields only known
  // names, in their order, and possibly none.
  if (WildcardCount(pattern) == 0) return {std::string(pattern)};
  std::vector<std::string> out;
  // A leading underscore has to be asked for: "*" passes over _time, "_*" takes it.
  const bool internal = pattern.starts_with('_');
  for (const auto& name : known) {
    if (name.starts_with('_') && !internal) continue;
    if (WildcardMatch(pattern, name)) out.push_back(name);
  }
  return out;
}

bool NumericAgg(std::string_view name) {
  // Both statics are built on the first call and never destroyed, so a call during program exit
  // still finds them.
  static const auto* names = new absl::flat_hash_set<std::string_view>{
      "sum",   "avg",    "mean",  "min",    "max",    "range", "var",
      "varp",  "stdev",  "stdevp", "sumsq", "median", "rate"};
  // Percentiles need digits: p95, perc99.9 and upperperc90 match, a bare p or perc does not.
  static const auto* perc = new RE2(R"(^(exact|upper)?(perc|p)\d+(\.\d+)?$)");
  return names->contains(name) || RE2::FullMatch(name, *perc);
}

// ---- convert ----

namespace {

ExprPtr Conv(std::string_view func, const std::string& f, const std::string& format) {
  auto num = [](ExprPtr x) { return C("tonumber", {std::move(x)}); };
  auto match = [&](std::string re) { return C("match", {F(f), S(std::move(re))}); };
  // The strict conversion: text that is no number becomes null, where auto at the end falls back
  // to the field's own value.
  if (func == "num") return num(F(f));
  if (func == "ctime") return C("coalesce", {C("strftime", {F(f), S(format)}), F(f)});
  if (func == "mktime") return C("coalesce", {C("strptime", {F(f), S(format)}), F(f)});
  if (func == "rmcomma") return C("replace", {F(f), S(","), S("")});
  // The match guards the replace, which keeps the leading number and drops the rest: "12.5kB"
  // becomes 12.5, "3e2ms" becomes 300, and "abc" stays as it was.
  if (func == "rmunit") {
    return C("if", {match(R"(^\s*[-+]?(\d+\.?\d*|\.\d+))"),
                    num(C("replace", {F(f), S(R"(^\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?).*$)"),
                                      S(R"(\1)")})),
                    F(f)});
  }
  // The result counts kilobytes: no suffix or k multiplies by 1, m by 1024, g by 1048576, so "2m"
  // gives 2048. The replace pattern alone would take "1.2.3"; the stricter match in the if keeps
  // such text unchanged.
  if (func == "memk") {
    ExprPtr n = num(C("replace", {F(f), S(R"(^\s*([0-9.]+)\s*[kKmMgG]?\s*$)"), S(R"(\1)")}));
    ExprPtr m = C("case", {match(R"([mM]\s*$)"), N(1024), match(R"([gG]\s*$)"), N(1048576),
                           C("true"), N(1)});
    return C("if", {match(R"(^\s*(\d+\.?\d*|\.\d+)\s*[kKmMgG]?\s*$)"), B("*", n, m), F(f)});
  }
  // Minutes are optional: "2:30.5" gives 2 * 60 + 30.5 = 150.5, and "45" without a colon is read
  // as plain seconds.
  if (func == "mstime") {
    auto part = [&](double i) { return num(C("mvindex", {C("split", {F(f), S(":")}), N(i)})); };
    ExprPtr secs = B("+", B("*", part(0), N(60)), part(1));
    // A value it reads but cannot convert (a multivalue's) stays, as one it
    // does not read.
    return C("coalesce", {C("if", {match(R"(^\s*(\d+:)?\d+(\.\d+)?\s*$)"),
                                   C("if", {match(":"), secs, num(F(f))}), F(f)}),
                          F(f)});
  }
  if (func == "dur2sec") {
    // Days stand before a "+"; without one they count as 0.
    ExprPtr d = C("if", {match(R"(\+)"),
                         num(C("mvindex", {C("split", {F(f), S("+")}), N(0)})), N(0)});
    // Index -1 takes the last piece, which is the clock time with or without a day part.
    // "1+02:03:04" gives 86400 + 7200 + 180 + 4 = 93784.
    ExprPtr t = C("mvindex", {C("split", {F(f), S("+")}), N(-1)});
    auto part = [&](double i) { return num(C("mvindex", {C("split", {t, S(":")}), N(i)})); };
    ExprPtr hms = B("+", B("+", B("*", part(0), N(3600)), B("*", part(1), N(60))), part(2));
    return C("coalesce", {C("if", {match(R"(^\s*(\d+\+)?\d+:\d+:\d+(\.\d+)?\s*$)"),
                                   B("+", B("*", d, N(86400)), hms), F(f)}),
                          F(f)});
  }
  return C("coalesce", {num(F(f)), F(f)});  // auto, and anything unknown
}

}  // namespace

// Tells a caller whether Eval depends on its list of known names; without wildcards ExpandFields
// never looks at it.
bool ConvertCmd::HasWildcards() const {
  for (const auto& c : Conversions) {
    if (WildcardCount(c.Field) > 0) return true;
  }
  return false;
}

std::vector<std::string> ConvertCmd::Patterns() const {
  std::vector<std::string> out;
  for (const auto& c : Conversions) out.push_back(c.Field);
  return out;
}

// Works in two passes. The first gathers the names that "none" conversions protect, so a none(x)
// written after auto(*) still counts; the second emits one assignment per remaining name.
std::shared_ptr<const EvalCmd> ConvertCmd::Eval(const std::vector<std::string>& known) const {
  absl::flat_hash_set<std::string> skip, done;
  for (const auto& c : Conversions) {
    if (c.Func != "none") continue;
    for (auto& n : ExpandFields(c.Field, known)) skip.insert(std::move(n));
  }
  const std::string format = TimeFormat.empty() ? "%m/%d/%Y %H:%M:%S" : TimeFormat;
  auto out = std::make_shared<EvalCmd>();
  for (const auto& c : Conversions) {
    if (c.Func == "none") continue;
    const bool pattern = WildcardCount(c.Field) > 0;
    for (const auto& name : ExpandFields(c.Field, known)) {
      if (skip.contains(name)) continue;
      std::string output = name;
      if (!c.As.empty()) {
        output = c.As;
        // A pattern's AS is worked out again for each matched name. If the rename does not
        // succeed, the AS text is used as written.
        if (pattern) {
          auto [renamed, ok] = WildcardRename(c.Field, c.As, name);
          if (ok) output = std::move(renamed);
        }
      }
      // The first conversion to write an output wins: in num(a) auto(*) the field a is converted
      // by num and the later auto skips it.
      if (!done.insert(output).second) continue;
      out->Assigns.push_back(Assign{output, Conv(c.Func, name, format)});
    }
  }
  return out;
}

}  // namespace orvanel::spl
