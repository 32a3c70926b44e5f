// The transaction command's syntax: fields, spans, limits and the start and
// end filters. The in-process engine groups the events.
#include <cmath>

#include <re2/re2.h>

#include "internal/spl/commands_internal.h"
#include "internal/spl/printer.h"

namespace orvanel::spl {

base::Result<base::Duration> ParseTxnSpan(std::string_view text) {
  // Compiled on the first call and never deleted, so no destructor runs at exit while other code
  // might still use it.
  static const auto* re = new RE2(R"(^(\d+(?:\.\d+)?)\s*([a-zA-Z]*)$)");
  std::string_view t = TrimBlanks(text);
  // Zero is how "no limit" is stored, which is why a written zero is refused further down.
  if (t == "-1") return base::Duration{0};
  std::string num, unit;
  if (!RE2::FullMatch(t, *re, &num, &unit)) {
    return base::Failf("{} is not a span such as 30s, 5m, 2h or 1d", Q(t));
  }
  // A number without a unit is in seconds. A zero from SpanUnitSeconds is taken to mean that the
  // unit is not accepted.
  const double secs = unit.empty() ? 1 : static_cast<double>(SpanUnitSeconds(unit, false));
  if (secs == 0) return base::Failf("{}: the unit is s, m, h or d", Q(t));
  const double n = std::strtod(num.c_str(), nullptr);
  if (n == 0) return base::Failf("{}: a span is more than zero, or -1 for none", Q(t));
  // The inner product is a whole number that a double holds exactly, so only the outer
  // multiplication rounds: 1.5 with a unit of 3600 seconds gives 5.4e12.
  const double ns = n * (secs * 1e9);  // one rounding
  // Past the nanosecond range there is no duration to give.
  if (!(ns < 9.2e18)) return base::Failf("{} is not a span such as 30s, 5m, 2h or 1d", Q(t));
  return base::Duration{static_cast<int64_t>(ns)};
}

std::string TxnSpan(base::Duration d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // Picks the largest unit that divides the span evenly: 48 hours print as "2d", 90 minutes as
  // "90m", and 1.5 seconds fall through to the decimal form.
  const int64_t ns = d.count();
  if (ns % (int64_t{86400} * 1000000000) == 0) return fmt::format("{}d", ns / 86400000000000);
  if (d % hours(1) == base::Duration(0)) return fmt::format("{}h", d / hours(1));
  if (d % minutes(1) == base::Duration(0)) return fmt::format("{}m", d / minutes(1));
  return base::FormatFloat(static_cast<double>(ns) / 1e9, 'f', -1) + "s";
}

std::string TxnFilter::String() const {
  // Mirrors the two spellings ReadFilter accepts, with Eval taking precedence when set.
  if (Eval) return "eval(" + FormatExpr(Eval) + ")";
  return base::Quote(FormatSearch(Search));
}

namespace {

std::shared_ptr<const TxnFilter> ReadFilter(Parser& p, const std::string& name, int64_t pos) {
  auto f = p.New<TxnFilter>();
  std::string_view src = p.Source();
  // Looks at the raw source instead of tokens, so that "eval" counts only with the parenthesis
  // directly after it.
  size_t i = p.Save().pos;
  while (i < src.size() && (src[i] == ' ' || src[i] == '\t' || src[i] == '\r' || src[i] == '\n')) {
    i++;
  }
  std::string_view rest = src.substr(i);
  if (rest.size() > 4 && EqualFoldASCII(rest.substr(0, 4), "eval") && rest[4] == '(') {
    // Continues at the opening parenthesis, so ParseExpr reads the parentheses as part of the
    // expression.
    p.Restore({i + 4, i + 4});
    f->Eval = p.ParseExpr();
    return f;
  }
  Token t = p.Next();
  if (!IsName(t)) {
    p.Failf(t.Pos, "transaction {} takes eval(<expression>) or a quoted search, found {}", name,
            t.String());
  }
  try {
    // The quoted text gets a parser of its own, started at the outer parser's depth.
    Parser sub(t.Text, p.depth());
    auto s = sub.SearchCommand(false);
    // The whole text must be one search; the failure raised here is caught below like the parser's
    // own.
    if (const Token& left = sub.Peek(); left.Kind != Kind::End) {
      sub.Failf(left.Pos, "unexpected {} in the search", left.String());
    }
    f->Search = s->Expr;
  } catch (ParseFailure& e) {
    // Lexical errors keep their own words.
    if (e.msg.starts_with("unterminated")) p.Fail(pos, std::move(e.msg));
    // Positions in the sub-parser count from the start of the quoted text, so the error is placed
    // at the option's name in the outer query instead.
    p.Failf(pos, "transaction {}: {}", name, e.msg);
  }
  if (!f->Search) p.Failf(pos, "transaction {} needs a search or eval(<expression>)", name);
  return f;
}

void TxnOption(Parser& p, TransactionCmd& c, const Parser::Option& o) {
  const std::string_view n = o.name;
  if (n == "maxspan" || n == "maxpause") {
    auto d = ParseTxnSpan(o.value);
    if (!d) p.Failf(o.pos, "transaction {}: {}", n, d.error().message());
    (n == "maxspan" ? c.MaxSpan : c.MaxPause) = *d;
  } else if (n == "maxevents") {
    c.MaxEvents = p.IntOption(n, o.value, o.pos);
  } else if (n == "connected") {
    c.Connected = Parser::ParseBool(o.value);
  } else if (n == "keepevicted") {
    c.KeepEvicted = Parser::ParseBool(o.value);
  } else if (n == "mvlist") {
    // The value is either a boolean or a field list. A true word sets MvList, a false word changes
    // nothing, and any other text is split at commas, from the original so that field names keep
    // their case: "Host, ,user" adds Host and user.
    std::string l = Lower(o.value);
    if (Parser::ParseBool(l)) {
      c.MvList = true;
    } else if (l != "0" && l != "f" && l != "n" && l != "no" && l != "false") {
      for (std::string_view f : SplitComma(o.value)) {
        f = TrimBlanks(f);
        if (!f.empty()) c.MvListFields.emplace_back(f);
      }
    }
  } else if (n == "delim" || n == "mvraw" || n == "nullstr" || n == "unifyends" ||
             n == "maxopentxn" || n == "keeporphans" || n == "maxopenevents") {
    // Known options without support get a message of their own, apart from misspelled ones.
    p.Failf(o.pos, "transaction option {} is not supported yet", n);
  } else {
    p.Failf(o.pos, "unknown transaction option {}", n);
  }
}

}  // namespace

CommandPtr TransactionP(Parser& p, bool in, const Token&) {
  auto c = p.New<TransactionCmd>();
  while (!p.PeekAtEnd(in)) {
    if (p.OptionAhead()) {
      // The name is read ahead because the two filters need ReadFilter, which works on the source
      // right after the equals sign. For any other option the parser goes back, so that ReadOption
      // sees name and value together.
      Parser::Mark m = p.Save();
      Token name = p.Next();
      std::string ln = Lower(name.Text);
      if (ln == "startswith" || ln == "endswith") {
        p.Next();  // "="
        (ln == "startswith" ? c->StartsWith : c->EndsWith) = ReadFilter(p, ln, name.Pos);
        continue;
      }
      p.Restore(m);
      TxnOption(p, *c, *p.ReadOption());
      continue;
    }
    Token t = p.Next();
    // Commas are skipped wherever they stand between items, so "a, b" and "a b" name the same
    // fields.
    if (t.Kind == Kind::Comma) continue;
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in transaction", t.String());
    p.KeptName(t.Text);
    c->Fields.push_back(std::string(t.Text));
  }
  return c;
}

}  // namespace orvanel::spl
