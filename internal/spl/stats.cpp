// Aggregations and the statistics commands stats, eventstats, streamstats.
#include <algorithm>

#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

namespace {

// Quoted strings have another kind, so "by" in quotes is never taken for the keyword.
bool IsWordFold(const Token& t, std::string_view w) {
  return t.Kind == Kind::Word && EqualFoldASCII(t.Text, w);
}

}  // namespace

// Reads one aggregation, a function with optional parentheses and an optional AS name, straight
// into the caller's Agg. The function name is lowered, and count and count() leave the same
// result.
void Parser::AggTerm(Agg& a) {
  Token t = Next();
  if (t.Kind != Kind::Word) Failf(t.Pos, "unexpected {} in aggregation list", t.String());
  std::string lowered;
  SetText(a.Func, LowerView(t.Text, &lowered));
  if (Peek().Kind == Kind::LParen) {
    Next();
    const Token& in = Peek();
    if (in.Kind == Kind::RParen) {
      // count() is count
    } else if (IsWordFold(in, "eval")) {
      // eval opens an expression only when a parenthesis follows, as in count(eval(x>1));
      // otherwise it is an ordinary field of that name.
      Token ev = Next();
      if (Peek().Kind == Kind::LParen) {
        Next();
        a.Expr = ParseExpr();
        Expect(Kind::RParen, Mode::ExprMode);
      } else {
        SetText(a.Field, ev.Text);
      }
    } else if (in.Kind == Kind::Word || in.Kind == Kind::String) {
      Token f = Next();
      if (f.Text.empty()) NonEmptyField(f.Text, f.Pos, a.Func + "()");
      SetText(a.Field, f.Text);
    } else {
      Failf(in.Pos, "expected a field name in {}(), found {}", a.Func, in.String());
    }
    Expect(Kind::RParen, Mode::WordMode);
  }
  if (IsWordFold(Peek(), "AS")) {
    Next();
    Token n = Next();
    if (n.Kind != Kind::Word && n.Kind != Kind::String) {
      Failf(n.Pos, "expected a name after AS, found {}", n.String());
    }
    SetText(a.Alias, FieldText(n, "AS"));
  }
}

// The list reader shared by the three commands below. Commas are optional separators, options may
// stand among the aggregations, and BY ends the list. BY and options are tried before AggTerm
// because they begin with a word too, and AggTerm would take that word for a function.
Parser::AggList Parser::Aggs(bool in_brackets, std::initializer_list<std::string_view> allowed) {
  AggList r;
  r.aggs.reserve(kFewItems);
  while (!PeekAtEnd(in_brackets)) {
    const Token& t = Peek();
    if (t.Kind == Kind::Comma) {
      Next();
      continue;
    }
    if (t.Kind != Kind::Word) Failf(t.Pos, "unexpected {} in aggregation list", t.String());
    if (IsWordFold(t, "BY")) {
      Token by = Next();
      r.by = FieldList(in_brackets, "BY");
      if (r.by.empty()) Fail(by.Pos, "BY needs at least one field");
      // A field named twice is one key: its group is the same either way.
      std::vector<std::string> once;
      // Keeps the first place of each name: BY host, src, host groups by host, src.
      for (auto& f : r.by) {
        if (std::find(once.begin(), once.end(), f) == once.end()) once.push_back(std::move(f));
      }
      r.by = std::move(once);
      break;
    }
    if (auto o = ReadOption()) {
      // A command names the options it takes; with an empty list, as for stats, any option is
      // refused.
      if (std::find(allowed.begin(), allowed.end(), o->name) == allowed.end()) {
        Failf(o->pos, "unknown option {}", o->name);
      }
      r.options.Set(std::move(*o));
      continue;
    }
    AggTerm(r.aggs.emplace_back());
  }
  return r;
}

CommandPtr Parser::StatsCmdP(bool in, const Token& w) {
  AggList l = Aggs(in, {});
  if (l.aggs.empty()) Fail(w.Pos, "stats needs at least one aggregation");
  auto c = New<StatsCmd>();
  c->Aggs = std::move(l.aggs);
  c->By = std::move(l.by);
  return c;
}

CommandPtr Parser::EventstatsCmdP(bool in, const Token& w) {
  AggList l = Aggs(in, {"allnum"});
  // allnum is let through the list reader only to get this message instead of "unknown option".
  // The value is not looked at, so allnum=f is refused as well.
  if (l.options.contains("allnum")) Fail(w.Pos, "eventstats option allnum is not supported yet");
  if (l.aggs.empty()) Fail(w.Pos, "eventstats needs at least one aggregation");
  auto c = New<EventstatsCmd>();
  c->Aggs = std::move(l.aggs);
  c->By = std::move(l.by);
  return c;
}

// Options are looked up by name, so the order in which they were written does not matter. One left
// out keeps the default of StreamstatsCmd.
CommandPtr Parser::StreamstatsCmdP(bool in, const Token& w) {
  AggList l = Aggs(in, {"current", "window", "global", "allnum", "reset_on_change", "reset_before",
                        "reset_after", "time_window"});
  auto c = New<StreamstatsCmd>();
  // Moved before the options are read, because the reset_on_change check looks at c->By.
  c->By = std::move(l.by);
  auto opt = [&](std::string_view name) -> const Option* {
    return l.options.Find(name);
  };
  if (auto* o = opt("allnum")) c->AllNum = ParseBool(o->value);
  if (auto* o = opt("reset_on_change")) {
    c->ResetOnChange = ParseBool(o->value);
    // Only a true value needs BY fields; switching the option off is accepted without them.
    if (c->ResetOnChange && c->By.empty()) {
      Fail(w.Pos, "streamstats reset_on_change needs BY fields to watch for a change");
    }
  }
  if (auto* o = opt("reset_before")) {
    c->ResetBefore = OptionExpr("streamstats", "reset_before", o->value, w.Pos);
  }
  if (auto* o = opt("reset_after")) {
    c->ResetAfter = OptionExpr("streamstats", "reset_after", o->value, w.Pos);
  }
  if (auto* o = opt("time_window")) {
    c->TimeWindow = o->value;
    // Presence alone is the conflict, so window=0 next to time_window= fails too.
    if (opt("window")) Fail(w.Pos, "streamstats takes window= or time_window=, not both");
  }
  if (auto* o = opt("current")) c->Current = ParseBool(o->value);
  if (auto* o = opt("global")) c->Global = ParseBool(o->value);
  if (auto* o = opt("window")) {
    c->Window = IntOption("window", o->value, w.Pos);
    if (c->Window < 0) Fail(w.Pos, "streamstats window needs zero (every result) or more");
  }
  // Checked after the options, so a wrong option is reported before a missing aggregation.
  if (l.aggs.empty()) Fail(w.Pos, "streamstats needs at least one aggregation");
  c->Aggs = std::move(l.aggs);
  return c;
}

}  // namespace orvanel::spl
