// timechart and chart.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/base/number.h"
#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

namespace {

// Keywords must be Word tokens, while IsName also takes String ones, so a String token spelling by
// is read as a field name.
bool IsWordFold(const Token& t, std::string_view w) {
  return t.Kind == Kind::Word && EqualFoldASCII(t.Text, w);
}
bool IsName(const Token& t) { return t.Kind == Kind::Word || t.Kind == Kind::String; }

// Go's strconv.ParseFloat(s, 64) succeeding.
bool ParseFloat64(std::string_view s, double* out) {
  auto v = base::ParseFloat(s, 64);
  if (!v) return false;
  *out = *v;
  return true;
}

}  // namespace

std::pair<int64_t, bool> Parser::SeriesLimit(std::string_view cmd, std::string_view value,
                                             int64_t pos) {
  std::string l = Lower(value);
  // The prefix is cut from a view of the lower-cased copy, which has to outlive it. Top5 gives 5
  // and false, bottom3 gives 3 and true, a plain 10 gives 10 and false.
  std::string_view rest = l;
  bool bottom = false;
  if (rest.starts_with("top")) {
    rest.remove_prefix(3);
  } else if (rest.starts_with("bottom")) {
    rest.remove_prefix(6);
    bottom = true;
  }
  int64_t n;
  if (!ParseInt64(rest, &n) || n < 0) {
    Failf(pos, "{} limit needs a count of zero or more, optionally after top or bottom, got {}",
          cmd, Q(value));
  }
  return {n, bottom};
}

CommandPtr Parser::TimechartCmdP(bool in, const Token&) {
  AggList l =
      Aggs(in, {"span", "limit", "usenull", "nullstr", "useother", "otherstr", "cont"});
  auto c = New<TimechartCmd>();
  auto opt = [&](std::string_view name) -> const Option* {
    return l.options.Find(name);
  };
  if (auto* o = opt("span")) c->Span = o->value;
  if (l.by.size() > 1) Fail(EndPos(), "timechart supports a single BY field");
  if (!l.by.empty()) c->By = l.by[0];
  // Without an aggregation timechart falls back to count. The entry has to go in before the list
  // is moved into the command.
  if (l.aggs.empty()) {
    Agg count;
    count.Func = "count";
    l.aggs.push_back(std::move(count));
  }
  c->Aggs = std::move(l.aggs);
  if (auto* o = opt("limit")) {
    std::tie(c->Limit, c->Bottom) = SeriesLimit("timechart", o->value, EndPos());
  }
  if (auto* o = opt("useother")) c->UseOther = ParseBool(o->value);
  if (auto* o = opt("usenull")) c->UseNull = ParseBool(o->value);
  if (auto* o = opt("cont")) c->Cont = ParseBool(o->value);
  if (auto* o = opt("otherstr")) c->OtherStr = o->value;
  if (auto* o = opt("nullstr")) c->NullStr = o->value;
  return c;
}

// Reads what follows the word where, in one of two forms: count in top5 selects by rank, sum > 100
// compares by value. The first fills NotIn and either Top or Bottom, the second Op and Value.
std::shared_ptr<const ChartWhere> Parser::ChartWhereClause() {
  auto w = New<ChartWhere>();
  Token a = Next();
  std::string agg = Lower(a.Text);
  if (a.Kind != Kind::Word ||
      !(agg == "count" || agg == "sum" || agg == "avg" || agg == "min" || agg == "max")) {
    Failf(a.Pos, "chart's where clause needs count, sum, avg, min or max, found {}",
          a.Kind == Kind::Word ? a.Text : a.String());
  }
  w->Agg = std::move(agg);
  Token f = Next();
  const std::string form = f.Kind == Kind::Word ? Lower(f.Text) : "";
  if (form == "in" || form == "notin") {
    w->NotIn = form == "notin";
    Token tb = Next();
    std::string l = Lower(tb.Text);
    const bool top = l.starts_with("top");
    if (tb.Kind != Kind::Word || !(top || l.starts_with("bottom"))) {
      Failf(tb.Pos, "expected topN or bottomN after {}, found {}", f.Text,
            tb.Kind == Kind::Word ? tb.Text : tb.String());
    }
    std::string count(tb.Text.substr(top ? 3 : 6));
    // The count may be joined to the word or stand as its own token: top5 leaves 5, while top
    // alone leaves nothing and the next token is taken.
    if (count.empty()) count = Next().Text;
    int64_t n;
    // Zero is refused here, although SeriesLimit accepts it for limit=.
    if (!ParseInt64(count, &n) || n < 1) {
      Failf(tb.Pos, "chart's where clause needs a count of one or more after top or bottom, got {}",
            Q(count));
    }
    (top ? w->Top : w->Bottom) = n;
    return w;
  }
  if (f.Kind == Kind::Op) {
    w->Op = std::string(f.Text);
    Token v = Next();
    if (v.Kind != Kind::Word || !ParseFloat64(v.Text, &w->Value)) {
      Failf(v.Pos, "chart's where clause compares with a number, found {}", v.String());
    }
    return w;
  }
  // No return follows, so the function relies on Failf not coming back.
  Failf(f.Pos, "chart's where clause needs in, notin or a comparison after {}, found {}", w->Agg,
        f.String());
}

// Gathers aggregations, options, OVER, BY and where in one pass and settles rows and columns
// afterwards, because what the first BY field means depends on whether OVER was given.
CommandPtr Parser::ChartCmdP(bool in, const Token&) {
  auto c = New<ChartCmd>();
  c->Aggs.reserve(kFewItems);
  absl::InlinedVector<std::string_view, 2> by;  // views of the text
  bool over_given = false, by_read = false;
  while (!PeekAtEnd(in)) {
    if (Peek().Kind == Kind::Comma) {
      Next();
      continue;
    }
    if (auto o = ReadOption()) {
      const std::string_view n = o->name;
      if (n == "bins") {
        c->Bins = IntOption(n, o->value, o->pos);
        if (c->Bins < 1) Fail(o->pos, "chart bins needs one or more");
      } else if (n == "span") {
        c->Span = o->value;
      } else if (n == "limit") {
        std::tie(c->Limit, c->Bottom) = SeriesLimit("chart", o->value, o->pos);
      } else if (n == "usenull") {
        c->UseNull = ParseBool(o->value);
      } else if (n == "useother") {
        c->UseOther = ParseBool(o->value);
      } else if (n == "nullstr") {
        c->NullStr = o->value;
      } else if (n == "otherstr") {
        c->OtherStr = o->value;
      } else if (n == "agg" || n == "aligntime" || n == "cont" || n == "end" || n == "format" ||
                 n == "minspan" || n == "sep" || n == "start") {
        Failf(o->pos, "chart option {} is not supported yet", n);
      } else {
        Failf(o->pos, "unknown chart option {}", n);
      }
      continue;
    }
    const Token& t = Peek();
    if (IsWordFold(t, "over")) {
      Token ow = Next();
      // by_read is tested as well, so an OVER that comes after BY is refused even when it is the
      // first one.
      if (over_given || by_read) Fail(ow.Pos, "chart takes OVER once, before BY");
      Token f = Next();
      if (!IsName(f)) Failf(f.Pos, "expected a field name after OVER, found {}", f.String());
      c->Over = FieldName(std::move(f), "OVER");
      over_given = true;
      continue;
    }
    if (IsWordFold(t, "by")) {
      Token bw = Next();
      if (by_read) Fail(bw.Pos, "chart takes a single BY clause");
      by_read = true;
      while (!PeekAtEnd(in)) {
        const Token& x = Peek();
        if (x.Kind == Kind::Comma) {
          Next();
          continue;
        }
        // Leaves the keyword for the outer loop, which handles where and reports a repeated BY or
        // a late OVER with its own message.
        if (IsWordFold(x, "over") || IsWordFold(x, "by") || IsWordFold(x, "where")) break;
        if (x.Kind == Kind::Word && OptionAhead()) break;
        const Token& y = Peek();
        if (!IsName(y)) Failf(y.Pos, "unexpected {} in chart's BY clause", y.String());
        by.push_back(FieldText(Next(), "BY"));
      }
      if (by.empty()) Fail(bw.Pos, "BY needs at least one field");
      continue;
    }
    if (IsWordFold(t, "where")) {
      Token ww = Next();
      if (c->Where) Fail(ww.Pos, "chart takes a single where clause");
      c->Where = ChartWhereClause();
      continue;
    }
    // Aggregations must come before OVER and BY; options and a where clause may still follow them.
    if (over_given || by_read) Failf(t.Pos, "unexpected {} after chart's split fields", t.String());
    AggTerm(c->Aggs.emplace_back());
  }
  const int64_t end = EndPos();
  // count over host by status and count by host, status both end with host in Over and status in
  // By. count by host sets Over alone: the first BY field is the row unless OVER has taken that
  // place.
  if (over_given) {
    if (by.size() > 1) Failf(end, "chart OVER takes a single BY field, found {}", by.size());
    if (!by.empty()) c->By = by[0];
  } else {
    if (by.size() > 2) Failf(end, "chart takes at most two BY fields, found {}", by.size());
    if (!by.empty()) c->Over = by[0];
    if (by.size() == 2) c->By = by[1];
  }
  const bool has_row = over_given || !by.empty();
  // A column takes one BY field next to OVER, but two without it.
  const bool has_col = over_given ? !by.empty() : by.size() == 2;
  // Unlike timechart, chart has no fallback to count.
  if (c->Aggs.empty()) Fail(end, "chart needs at least one aggregation");
  // has_col guards the comparison, so a chart without a column field is not refused for names that
  // happen to match while unset.
  if (has_col && c->By == c->Over) {
    Failf(end, "chart needs two different fields to split by, got {} twice", c->By);
  }
  if (!c->Span.empty() && !has_row) {
    Fail(end, "chart span= needs a row field to bucket (OVER, or the first BY field)");
  }
  if (c->Bins > 0 && !has_row) {
    Fail(end, "chart bins= needs a row field to bucket (OVER, or the first BY field)");
  }
  // An explicit span wins over bins. This comes after the row checks, so bins= without a row field
  // is reported rather than dropped.
  if (c->Bins > 0 && !c->Span.empty()) c->Bins = 0;
  if (c->Where && !has_col) {
    Fail(end,
         "chart's where clause filters the columns, so it needs a column field (BY after OVER, or "
         "a second BY field)");
  }
  return c;
}

}  // namespace orvanel::spl
