// The first SELECT of a search, the index rule, search conditions and the
// where and eval levels.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/chsql/internal_builder.h"
#include "internal/spl/parse.h"
#include "internal/spl/timemod.h"

namespace orvanel::chsql {

namespace {

constexpr std::string_view kNotInternal = "NOT startsWith(`index`, '_')";

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

bool OnlyStars(std::string_view v) {
  return !v.empty() && v.find_first_not_of('*') == std::string_view::npos;
}

// The text form of a value in the search conditions.
std::string TextForm(const std::string& x, Kind k) {
  switch (k) {
    case Kind::kBool:
      return "if(" + x + ", 'true', 'false')";
    case Kind::kArray:
      return "arrayStringConcat(" + x + ", ',')";
    case Kind::kDynamic:
    case Kind::kNumber:
      return "toString(" + x + ")";
    default:
      return x;
  }
}

std::string Present(const Schema& s, std::string_view field, const std::string& x,
                    const std::string& c) {
  if (s.Always(field)) return c;
  return "(" + x + " IS NOT NULL AND " + c + ")";
}

}  // namespace

std::string rangesCond(std::string_view column, const std::vector<TimeRange>& ranges) {
  std::vector<std::string> conds;
  for (const auto& r : ranges) {
    std::string c = std::string(column) + " >= " + ts(r.From);
    if (!r.Open()) c += " AND " + std::string(column) + " < " + ts(*r.To);
    conds.push_back(std::move(c));
  }
  if (conds.empty()) return "0";
  if (conds.size() == 1) return conds[0];
  return fmt::format("(({}))", fmt::join(conds, ") OR ("));
}

std::string partsCond(const std::vector<FillPart>& parts) {
  std::vector<std::string> conds;
  for (const auto& p : parts) {
    std::string c = rangesCond("`_time`", {p.Range});
    if (p.IndexedFrom) c += " AND `_indextime` >= " + ts(*p.IndexedFrom);
    if (p.IndexedTo) c += " AND `_indextime` < " + ts(*p.IndexedTo);
    conds.push_back(std::move(c));
  }
  if (conds.empty()) return "0";
  if (conds.size() == 1) return conds[0];
  return fmt::format("(({}))", fmt::join(conds, ") OR ("));
}

namespace {

bool MentionsField(const spl::SearchExpr* e, std::string_view name) {
  std::vector<const spl::SearchExpr*> stack{e};
  while (!stack.empty()) {
    const spl::SearchExpr* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    if (auto* c = n->As<spl::CmpExpr>()) {
      if (EqualFold(c->Field, name)) return true;
    } else if (auto* in = n->As<spl::InExpr>()) {
      if (EqualFold(in->Field, name)) return true;
    } else if (auto* a = n->As<spl::AndExpr>()) {
      for (const auto& t : a->Terms) stack.push_back(t.get());
    } else if (auto* o = n->As<spl::OrExpr>()) {
      for (const auto& t : o->Terms) stack.push_back(t.get());
    } else if (auto* x = n->As<spl::NotExpr>()) {
      stack.push_back(x->X.get());
    }
  }
  return false;
}

const Schema& BaseSchema() {
  static const Schema* s = [] {
    auto* b = new Schema;
    b->Fields = {{"_time", Kind::kTime},     {"_raw", Kind::kString},
                 {"host", Kind::kString},    {"source", Kind::kString},
                 {"sourcetype", Kind::kString}, {"index", Kind::kString},
                 {"_indextime", Kind::kTime}};
    b->Dynamic = true;
    for (const auto& f : b->Fields) b->markAlways(f.Name);
    return b;
  }();
  return *s;
}

}  // namespace

std::string IndexAccess(const std::vector<std::string>& indexes) {
  bool all = false, internal = false;
  std::vector<std::string> patterns, names;
  for (const auto& raw : indexes) {
    std::string e = AsciiLower(raw);
    if (e == "*") {
      all = true;
    } else if (e == "_*") {
      internal = true;
    } else if (e.find('*') == std::string::npos) {
      names.push_back(std::move(e));
    } else {
      std::string c = "`index` LIKE " + likePattern(e);
      if (e.starts_with('*')) c = "(" + c + " AND " + std::string(kNotInternal) + ")";
      patterns.push_back(std::move(c));
    }
  }
  if (all && internal) return "";
  std::vector<std::string> alts = patterns;
  if (all) alts.emplace_back(kNotInternal);
  if (internal) alts.emplace_back("startsWith(`index`, '_')");
  if (names.size() == 1) {
    alts.push_back("`index` = " + lit(names[0]));
  } else if (!names.empty()) {
    std::vector<std::string> ls;
    for (const auto& n : names) ls.push_back(lit(n));
    alts.push_back(fmt::format("`index` IN ({})", fmt::join(ls, ", ")));
  }
  if (alts.empty()) return "0";
  return fmt::format("({})", fmt::join(alts, " OR "));
}

std::vector<std::string> Builder::summaryTimeConds() const {
  const Summary& s = *opts_.Summary;
  if (s.Build && !s.Parts.empty()) return {partsCond(s.Parts)};
  if (s.Build && s.Ranges.empty()) return {};
  return {rangesCond("`_time`", s.Ranges)};
}

base::Status Builder::Base(const spl::SearchCmd& s) {
  ORV_CHECK(spl::CheckDepth(s));
  absl::Time earliest = opts_.Earliest, latest = opts_.Latest;
  if (!s.Earliest.empty()) {
    auto t = spl::ParseTimeIn(s.Earliest, clock(), location());
    if (!t) return base::Wrap(t.error(), "earliest");
    earliest = *t;
  }
  if (!s.Latest.empty()) {
    auto t = spl::ParseTimeIn(s.Latest, clock(), location());
    if (!t) return base::Wrap(t.error(), "latest");
    latest = *t;
  }
  if (!(latest > earliest)) {
    return base::Failf("latest ({}) must be after earliest ({})",
                       base::FormatRFC3339(latest, location()),
                       base::FormatRFC3339(earliest, location()));
  }
  earliest_ = earliest;
  latest_ = latest;
  std::vector<std::string> conds;
  if (opts_.Summary) {
    conds = summaryTimeConds();
  } else {
    conds = {"`_time` >= " + ts(earliest), "`_time` < " + ts(latest)};
  }
  return baseEvents(s, std::move(conds));
}

base::Status Builder::baseEvents(const spl::SearchCmd& s, std::vector<std::string> conds) {
  schema_ = BaseSchema();
  in_.clear();
  open_.reset();
  // An account allowed nothing reads nothing ("0"); one allowed every index,
  // internal ones too, gets no condition.
  if (std::string access = IndexAccess(opts_.Indexes); !access.empty()) {
    conds.push_back(std::move(access));
  }
  if (s.Expr) conds.push_back(ORV_TRY(searchCond(s.Expr.get())));
  if (!MentionsField(s.Expr.get(), "index")) conds.emplace_back(kNotInternal);
  if (conds.empty()) conds.emplace_back("1");
  OpenLevel l;
  l.base = true;
  l.n = 1;
  l.alias = "t1";
  l.head = std::string(kEventsHead);
  l.table = q(opts_.Database) + "." + q(opts_.Table);
  l.where = fmt::format("\nWHERE {}", fmt::join(conds, "\n  AND "));
  sql_ = l.head + "\nFROM " + l.table + l.where;
  events_ = true;
  n_ = 1;
  shards_ = !opts_.Cluster.empty() || opts_.Summary.has_value();
  gather_ = false;
  states_.clear();
  // Steps read the events' columns straight from the table when they join
  // this SELECT: ClickHouse then reads a path of `fields` alone, and `fields`
  // itself only for the rows a LIMIT keeps.
  if (!shards_) {
    l.belowSchema = *schema_;
    open_ = std::move(l);
  }
  return base::kOk;
}

std::string Builder::FinishIndexesPresent(const std::vector<std::string>& names) const {
  std::vector<std::string> each;
  for (const auto& name : names) {
    // The name's own condition beside the base's: its first event ends the
    // statement, and a name with none reads no granule of the others.
    std::string one = "SELECT p.`index` AS `index`\nFROM (\n" + indent(sql_) + "\n) AS p\nWHERE p.`index` = " +
                      lit(name) + "\nLIMIT 1";
    if (shards_) one = "SELECT `index`\nFROM cluster(" + lit(opts_.Cluster) + ", view(\n" + indent(one) + "\n))\nLIMIT 1";
    each.push_back("(\n" + indent(one) + "\n)");
  }
  if (each.empty()) return "SELECT '' AS `index`\nWHERE 0";
  return fmt::format("{}", fmt::join(each, "\nUNION ALL\n"));
}

base::Status Builder::search(const spl::SearchCmd& s) {
  if (!s.Earliest.empty() || !s.Latest.empty()) {
    return base::Fail("earliest= and latest= are only allowed in the first search");
  }
  if (s.Expr) {
    std::string c = ORV_TRY(searchCond(s.Expr.get()));
    std::string sql = wrap("*", {"WHERE " + c});
    commit(std::move(sql), schema_->clone());
  }
  in_.clear();
  return base::kOk;
}

base::Result<std::string> Builder::searchCond(const spl::SearchExpr* e) const {
  if (e == nullptr) return base::Fail("unknown search expression <nil>");
  switch (e->kind()) {
    case spl::SearchKind::kCmp: {
      auto* c = e->As<spl::CmpExpr>();
      return cmpCond(c->Field, c->Op, c->Value);
    }
    case spl::SearchKind::kIn:
      return inCond(*e->As<spl::InExpr>());
    case spl::SearchKind::kAnd:
      return joinCond(e->As<spl::AndExpr>()->Terms, " AND ");
    case spl::SearchKind::kOr: {
      auto& terms = e->As<spl::OrExpr>()->Terms;
      if (terms.empty()) return std::string("0");
      return joinCond(terms, " OR ");
    }
    case spl::SearchKind::kNot: {
      std::string x = ORV_TRY(searchCond(e->As<spl::NotExpr>()->X.get()));
      return "NOT " + x;
    }
    case spl::SearchKind::kTerm:
      return termCond(*e->As<spl::TermExpr>());
    case spl::SearchKind::kSubsearch:
      return base::Fail("a subsearch must be resolved before the search is compiled");
  }
  return base::Failf("unknown search expression {}", typeid(*e).name());
}

base::Result<std::string> Builder::joinCond(const std::vector<spl::SearchExprPtr>& terms,
                                            std::string_view sep) const {
  std::string out = "(";
  for (size_t i = 0; i < terms.size(); i++) {
    if (i > 0) out += sep;
    out += ORV_TRY(searchCond(terms[i].get()));
  }
  out += ")";
  return out;
}

base::Result<std::string> Builder::termCond(const spl::TermExpr& t) const {
  if (!t.Quoted && t.Value == "*") return std::string("1");
  Ref raw = ref("_raw");
  if (!raw.present) {
    return base::Failf("the term {} needs _raw, which is no longer in the results", Q(t.Value));
  }
  const std::string r = strOf(raw.sql, raw.kind);
  if (t.Value.find('*') == std::string::npos) {
    if (!t.Quoted && IsToken(t.Value)) {
      return "hasToken(lower(" + r + "), " + lit(AsciiLower(t.Value)) + ")";
    }
    if (!base::IsASCII(t.Value)) return "match(" + r + ", " + lit(base::SearchFoldPattern(t.Value, false, false)) + ")";
    return "(lower(" + r + ") LIKE " + substringPattern(AsciiLower(t.Value)) + ")";
  }
  if (!base::IsASCII(t.Value)) return "match(" + r + ", " + lit(base::SearchFoldPattern(t.Value, true, false)) + ")";
  return "(lower(" + r + ") LIKE " + likePattern(AsciiLower("*" + t.Value + "*")) + ")";
}

base::Result<std::string> Builder::cmpCond(std::string_view field, std::string_view op,
                                           std::string_view value) const {
  Ref r = ref(field);
  if (!r.present) return std::string("0");
  if (multi(r.kind)) {
    return anyValue(valuesOfMulti(r.sql, r.kind), op, "`__v`", [&](std::string_view o) {
      return cmpOn(field, "`__v`", Kind::kString, o, value);
    });
  }
  std::string c = ORV_TRY(cmpOn(field, r.sql, r.kind, op, value));
  // The empty text is what a missing value reads as: a field must be
  // there to hold it.
  if ((r.kind == Kind::kDynamic && op == "=" && !OnlyStars(value) && !value.empty()) || schema_->Always(field)) {
    return c;
  }
  return "(" + r.sql + " IS NOT NULL AND " + c + ")";
}

base::Result<std::string> Builder::cmpOn(std::string_view field, const std::string& x, Kind k,
                                         std::string_view op, std::string_view value) const {
  if (op == "=") return eqCond(field, x, k, value);
  if (op == "!=") return "NOT " + eqCond(field, x, k, value);
  if (op == "<" || op == ">" || op == "<=" || op == ">=") {
    if (k == Kind::kTime) {
      return base::Failf("comparing {} in search is not supported; use earliest= and latest=",
                         field);
    }
    std::string left, right;
    if (finite(value)) {
      switch (k) {
        case Kind::kNumber:
          left = x;
          break;
        case Kind::kBool:
          left = "toFloat64(" + x + ")";
          break;
        case Kind::kArray:
          left = "NULL";
          break;
        default:
          left = numOf(x, k);
      }
      right = numberSQL(value);
    } else {
      // Texts in order: a number's as the engine writes it.
      left = k == Kind::kNumber || k == Kind::kDynamic ? strOf(x, k) : TextForm(x, k);
      right = lit(value);
    }
    // A value with no number (or no text) compares false, not NULL, so
    // that NOT of it holds, as in the engine.
    return "ifNull(" + left + " " + std::string(op) + " " + right + ", 0)";
  }
  return base::Failf("unknown comparison {}", op);
}

std::string Builder::eqCond(std::string_view field, const std::string& x, Kind k,
                            std::string_view value) const {
  if (field == "index" && value == "*") {
    // An index a step made of something else (a rename onto it) is read as
    // its text: startsWith takes texts only.
    if (k != Kind::kString) return "(NOT startsWith(" + TextForm(x, k) + ", '_'))";
    return "(" + std::string(kNotInternal) + ")";
  }
  if (value.find('*') == std::string_view::npos) {
    if (k == Kind::kTime) {
      return "((toFloat64(toUnixTimestamp64Milli(" + x + ")) / 1000) = " + textToNumber(lit(value)) + ")";
    }
    if (k == Kind::kNumber) {
      if (finite(value)) return "(" + x + " = " + numberSQL(value) + ")";
      return "(toString(" + x + ") = " + lit(value) + ")";
    }
    if (field == "index") return "(" + x + " = " + lit(AsciiLower(value)) + ")";
    // A value a number's text may be: the number's text as the engine's.
    const std::string t = FarFromNumbers(value) ? TextForm(x, k) : strOf(x, k);
    // Folded on both sides as the engine folds (lowerUTF8 of the row alone
    // missed É for É, and made the kelvin sign k).
    const std::string text = base::IsASCII(value) ? "(lower(" + t + ") = " + lit(AsciiLower(value)) + ")"
                                            : "match(" + t + ", " + lit(base::SearchFoldPattern(value, false, true)) + ")";
    // An event's number equals a number by value, as the engine compares
    // it (5 and 5.0, 1e-7 and 0.0000001); its text is compared otherwise.
    if (k == Kind::kDynamic && finite(value)) {
      return "if(" + holdsNumber(x) + ", " + numOf(x, k) + " = " + numberSQL(value) + ", " + text + ")";
    }
    return text;
  }
  const std::string t =
      k == Kind::kTime ? "toString(toFloat64(toUnixTimestamp64Milli(" + x + ")) / 1000)"
      : FarFromNumbers(value) ? TextForm(x, k)
                              : strOf(x, k);
  if (!base::IsASCII(value)) return "match(" + t + ", " + lit(base::SearchFoldPattern(value, true, true)) + ")";
  return "(lower(" + t + ") LIKE " + likePattern(AsciiLower(value)) + ")";
}

base::Result<std::string> Builder::inCond(const spl::InExpr& in) const {
  Ref r = ref(in.Field);
  const bool direct = r.present && !multi(r.kind);
  std::vector<std::string> conds;
  // * and the empty text hold of a missing value's text: those need the field.
  bool needsField = false;
  for (const auto& v : in.Values) {
    if (OnlyStars(v) || v.empty()) needsField = true;
    if (direct) {
      conds.push_back(ORV_TRY(cmpOn(in.Field, r.sql, r.kind, "=", v)));
    } else {
      conds.push_back(ORV_TRY(cmpCond(in.Field, "=", v)));
    }
  }
  std::string out = fmt::format("({})", fmt::join(conds, " OR "));
  if (direct && (r.kind != Kind::kDynamic || needsField)) return Present(*schema_, in.Field, r.sql, out);
  return out;
}

bool CallsRandom(const spl::Expr* e) {
  std::vector<const spl::Expr*> stack{e};
  while (!stack.empty()) {
    const spl::Expr* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    if (auto* b = n->As<spl::Binary>()) {
      stack.push_back(b->R.get());
      stack.push_back(b->L.get());
    } else if (auto* c = n->As<spl::Call>()) {
      if (c->Func == "random") return true;
      for (const auto& a : c->Args) stack.push_back(a.get());
    } else if (auto* u = n->As<spl::Unary>()) {
      stack.push_back(u->X.get());
    }
  }
  return false;
}

namespace {

// Whether a field the level writes may be read by its alias in the same
// level: not the names of lambda parameters and the builder's own columns
// (__...), nor those of level aliases (t1, t2, ...).
bool AliasReadable(std::string_view name) {
  if (name.starts_with("__")) return false;
  if (name.size() > 1 && name[0] == 't' &&
      name.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    return false;
  }
  return true;
}

// ClickHouse writes an alias out where it is read, so a chain of
// assignments that each read the last nests its expressions as deep as the
// chain is long: past this depth a chain takes another level.
constexpr int kAliasDepth = 2;

}  // namespace

// Whether an expression reading these fields may join a level writing
// those: a field is read whole by its alias, never by a path into it or a
// path it lies on, and not deeper than kAliasDepth. The depth of the new
// expression, or none.
std::optional<int> JoinDepth(const std::set<std::string>& reads,
                             const std::vector<Builder::OpenLevel::Written>& written) {
  int depth = 0;
  for (const auto& w : written) {
    for (const auto& r : reads) {
      if (!PathOverlaps(w.name, r)) continue;
      if (r != w.name || !AliasReadable(r)) return std::nullopt;
      depth = std::max(depth, w.depth + 1);
    }
  }
  if (depth > kAliasDepth) return std::nullopt;
  return depth;
}

namespace {

// Whether the field may be written in the search's own SELECT: its WHERE
// reads the events' columns and `fields` by their bare names, which an
// alias of the same name or a path of it would take over.
bool BaseWritable(std::string_view name) {
  if (name.starts_with("__")) return false;
  for (std::string_view c :
       {"_time", "_raw", "host", "source", "sourcetype", "index", "_indextime", "fields"}) {
    if (PathOverlaps(c, name)) return false;
  }
  return true;
}

// The fields a filter drops every row without: those of isnotnull(f) and
// NOT isnull(f) among the terms ANDed at its top.
std::vector<std::string> RequiredFields(const spl::Expr* e) {
  std::vector<std::string> out;
  auto field = [](const spl::Call* c, std::string_view func) -> const spl::FieldRef* {
    if (c == nullptr || c->Func != func || c->Args.size() != 1 || !c->Args[0]) return nullptr;
    return c->Args[0]->As<spl::FieldRef>();
  };
  std::vector<const spl::Expr*> stack{e};
  while (!stack.empty()) {
    const spl::Expr* n = stack.back();
    stack.pop_back();
    if (n == nullptr) continue;
    if (auto* b = n->As<spl::Binary>(); b && b->Op == "AND") {
      stack.push_back(b->R.get());
      stack.push_back(b->L.get());
    } else if (auto* f = field(n->As<spl::Call>(), "isnotnull")) {
      out.push_back(f->Name);
    } else if (auto* u = n->As<spl::Unary>(); u && u->Op == "NOT" && u->X) {
      if (auto* g = field(u->X->As<spl::Call>(), "isnull")) out.push_back(g->Name);
    }
  }
  return out;
}

}  // namespace

base::Status Builder::where(const spl::WhereCmd& w) {
  const bool rnd = CallsRandom(w.Expr.get());
  for (const auto& f : RequiredFields(w.Expr.get())) keepMatched(f);
  // A filter after an eval or where joins its level: the rows it drops are
  // the same, and WHERE reads the level's aliases as the next level would
  // read its columns.
  if (open_ && !open_->order && !open_->limit && !gather_ && !(rnd && open_->random)) {
    std::set<std::string> reads;
    fieldRefs(w.Expr.get(), reads);
    if (JoinDepth(reads, open_->written)) {
      const std::string fresh = in_;
      in_ = open_->alias;
      open_->building = true;
      auto compiled = evalExpr(w.Expr.get());
      open_->building = false;
      if (!compiled) return base::Fail(compiled.error());
      Compiled x = std::move(*compiled);
      std::string c = boolOf(x.sql, x.kind);
      if (auto size = inlined(c)) {
        open_->extra += *size - c.size();
        open_->conds.push_back(std::move(c));
        open_->random = open_->random || rnd;
        reopen();
        commitOpen(schema_->clone());
        return base::kOk;
      }
      in_ = fresh;
    }
  }
  Compiled x = ORV_TRY(evalExpr(w.Expr.get()));
  const bool gathers = gather_;
  openLevel();
  open_->conds.push_back(boolOf(x.sql, x.kind));
  open_->random = rnd;
  commitOpen(schema_->clone());
  if (gathers) open_.reset();
  return base::kOk;
}

bool PathOverlaps(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (a.size() == b.size() || b[a.size()] == '.');
}

// Adds the assignment to the level being built, or answers false when it
// needs a level of its own.
base::Result<bool> Builder::assign(const spl::Assign& a, chsql::Schema& next) {
  OpenLevel& l = *open_;
  // ClickHouse reads a.b of a column a as its subcolumn b, and `fields`.x
  // of a column `fields.x` as that column: a name on a path of another
  // column, or of `fields`, is written by the engine.
  for (const auto& f : l.belowSchema.Fields) {
    if (f.Name != a.Field && PathOverlaps(f.Name, a.Field)) {
      return base::Fail(base::Error(
          ErrNotPushable,
          fmt::format("eval of {} beside the column {} runs in the engine", a.Field, f.Name)));
    }
  }
  if (l.belowSchema.Dynamic && PathOverlaps("fields", a.Field)) {
    return base::Fail(
        base::Error(ErrNotPushable, fmt::format("eval of {} runs in the engine", a.Field)));
  }
  // One alias per name and level.
  for (const auto& w : l.written) {
    if (PathOverlaps(w.name, a.Field)) return false;
  }
  if (l.base && !BaseWritable(a.Field)) return false;
  std::set<std::string> reads;
  fieldRefs(a.Expr.get(), reads);
  const auto depth = JoinDepth(reads, l.written);
  if (!depth) return false;
  const bool rnd = CallsRandom(a.Expr.get());
  if (rnd && l.random) return false;
  Compiled x = ORV_TRY(evalExpr(a.Expr.get()));
  if (x.kind == Kind::kBool) x = {"toUInt8(" + x.sql + ")", Kind::kNumber};
  x.sql = normalizedBool(typedNone(x.sql, x.kind), x.kind);
  auto size = inlined(x.sql);
  if (!size) return false;
  l.extra += *size - x.sql.size();
  l.random = l.random || rnd;
  if (l.belowSchema.Lookup(a.Field)) l.out.push_back(q(a.Field));
  l.items.push_back(x.sql + " AS " + q(a.Field));
  l.written.push_back({a.Field, x.kind, *size, *depth});
  next.set(a.Field, x.kind, x.mixed);
  if (x.emptyIsNone) next.markEmptyIsNone(a.Field);
  return true;
}

base::Status Builder::eval(const spl::EvalCmd& e) {
  // Assignments share one SELECT as long as ClickHouse gives them the
  // engine's answers: a later one reads an earlier one's alias, which
  // ClickHouse resolves before the columns of the level below. Each level
  // counts against the nesting budget.
  std::vector<std::string> writes;
  for (const auto& a : e.Assigns) writes.push_back(a.Field);
  pinLevel("eval", writes);
  size_t i = 0;
  auto fill = [&](chsql::Schema& next) -> base::Status {
    for (; i < e.Assigns.size(); i++) {
      auto took = assign(e.Assigns[i], next);
      if (!took) return base::Fail(took.error());
      if (!*took) break;
    }
    return base::kOk;
  };
  // The first eval joins the search's own SELECT; later ones nest, one
  // level per command, as the engine runs them. Assignments before a
  // failing one stay installed.
  if (open_ && open_->base && open_->items.empty()) {
    reopen();
    chsql::Schema next = schema_->clone();
    base::Status st = fill(next);
    if (open_->items.empty()) {
      open_->building = false;
    } else {
      commitOpen(std::move(next));
    }
    ORV_CHECK(st);
  }
  while (i < e.Assigns.size()) {
    begin();
    const bool gathers = gather_;
    openLevel();
    chsql::Schema next = schema_->clone();
    base::Status st = fill(next);
    if (open_->items.empty()) {
      open_.reset();
    } else {
      commitOpen(std::move(next));
      if (gathers) open_.reset();
    }
    ORV_CHECK(st);
  }
  return base::kOk;
}

}  // namespace orvanel::chsql
