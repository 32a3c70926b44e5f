// foreach: an eval template run once per field its patterns reach. The
// templates of the body become placeholder identifiers, the body parses as a
// pipeline of evals, and the placeholders are filled in the parsed trees,
// never in the text.
#include <cstdlib>

#include <absl/container/flat_hash_set.h>
#include <re2/re2.h>

#include "internal/spl/chain.h"
#include "internal/spl/commands_internal.h"
#include "internal/spl/wildcard.h"

namespace orvanel::spl {

namespace {

// A foreach body is parsed once with placeholders and then copied for each matching field with the
// placeholders filled. ForeachP cuts the raw body out of the source, HoleText swaps the templates
// for placeholders, and ParseBody turns the result into one list of assignments. Eval later walks
// the field names and adds a filled copy of that list per name. Slots 0 to 4 mean the same in
// Templates, Values and Hole: the field name, all wildcard matches joined, then the first three
// matches. This prefix also lets FillHoles skip strings without placeholders.
constexpr std::string_view kHolePrefix = "__qv_foreach_";

// The q marks a placeholder that stood inside quotes; FillExpr relies on it to tell a quoted name
// from a bare one. Slot 0 gives __qv_foreach_0__ bare and __qv_foreach_q0__ quoted.
std::string Hole(int i, bool quoted) {
  return std::string(kHolePrefix) + (quoted ? "q" : "") + std::to_string(i) + "__";
}

using Values = std::array<std::string, 5>;

// Fills both forms of each slot. With slot 0 set to bytes, "sum___qv_foreach_0__" becomes
// "sum_bytes". The search goes on behind each replaced placeholder, so an inserted value is not
// searched again for the same one.
std::string FillHoles(const std::string& s, const Values& v) {
  if (s.find(kHolePrefix) == std::string::npos) return s;
  std::string out = s;
  for (int i = 0; i < 5; i++) {
    for (bool quoted : {false, true}) {
      const std::string hole = Hole(i, quoted);
      std::string next;
      size_t at = 0;
      for (size_t f; (f = out.find(hole, at)) != std::string::npos; at = f + hole.size()) {
        next.append(out, at, f - at);
        next += v[i];
      }
      next.append(out, at);
      out = std::move(next);
    }
  }
  return out;
}

// Accepts 404, 1.5, .5 and 1e3, but not a sign, hex digits, inf or an empty string. The pattern is
// allocated once and never freed, so no destructor runs at exit.
bool PlainUnsignedNumber(const std::string& s) {
  static const auto* re = new RE2(R"(^(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)");
  return RE2::FullMatch(s, *re);
}

// The recursion goes one level down per nesting level of the parsed body,
// which the limit bounds; operator chains are rebuilt link by link.
ExprPtr FillExpr(const ExprPtr& e, const Values& v) {
  if (!e) return e;
  switch (e->kind()) {
    case ExprKind::kBinary: {
      const ChainView chain = LeftChain(*e->As<Binary>());
      // The walk starts at the innermost left operand and wraps it link by link, so a - b - c is
      // rebuilt as (a - b) - c.
      ExprPtr acc = FillExpr(chain.links.front().node->L, v);
      for (const ChainLink& l : chain.links) {
        acc = std::make_shared<Binary>(l.node->Op, std::move(acc), FillExpr(l.node->R, v));
      }
      return acc;
    }
    case ExprKind::kUnary: {
      auto* u = e->As<Unary>();
      return std::make_shared<Unary>(u->Op, FillExpr(u->X, v));
    }
    case ExprKind::kCall: {
      auto* c = e->As<Call>();
      std::vector<ExprPtr> args;
      for (const auto& a : c->Args) args.push_back(FillExpr(a, v));
      return std::make_shared<Call>(c->Func, std::move(args));
    }
    case ExprKind::kStrLit:
      return std::make_shared<StrLit>(FillHoles(e->As<StrLit>()->Value, v));
    case ExprKind::kFieldRef: {
      const std::string& name = e->As<FieldRef>()->Name;
      std::string filled = FillHoles(name, v);
      if (filled == name) return e;
      for (int i = 0; i < 5; i++) {
        // Only a bare placeholder that is the whole name can turn into a number. With slot 0 set
        // to 404, the bare form becomes the literal 404, the quoted form stays a reference to the
        // field 404, and n_ followed by the placeholder becomes the field n_404.
        if (name == Hole(i, false) && PlainUnsignedNumber(v[i])) {
          return std::make_shared<NumLit>(v[i], std::strtod(v[i].c_str(), nullptr));
        }
      }
      return std::make_shared<FieldRef>(std::move(filled));
    }
    default:
      return e;
  }
}

// The text after an opening "[" up to its matching "]", quoted strings
// skipped; the lexer goes on after the "]".
std::string RawBracket(Parser& p, int64_t open_pos) {
  std::string_view src = p.Source();
  const size_t start = p.Save().pos;
  int depth = 1;
  for (size_t i = start; i < src.size(); i++) {
    char c = src[i];
    if (c == '"') {
      for (i++; i < src.size() && src[i] != '"'; i++) {
        // A backslash hides the next character in double quotes only; in single quotes it is
        // ordinary text.
        if (src[i] == '\\') i++;
      }
      continue;
    }
    if (c == '\'') {
      for (i++; i < src.size() && src[i] != '\''; i++) {
      }
      continue;
    }
    if (c == '[') depth++;
    if (c == ']' && --depth == 0) {
      p.Restore({i + 1, i + 1});
      return std::string(src.substr(start, i - start));
    }
  }
  p.Fail(open_pos, "unclosed '['");
}

}  // namespace

// With fieldstr=@F, the body "t + @F" becomes "t + __qv_foreach_0__". Quotes are tracked along the
// way to choose between the bare and the quoted form.
std::string ForeachCmd::HoleText() const {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < Body.size();) {
    const char c = Body[i];
    // An escaped pair is copied whole, so \" does not end the string and no template can start
    // inside the pair.
    if (quote == '"' && c == '\\' && i + 1 < Body.size()) {
      out.append(Body, i, 2);
      i += 2;
      continue;
    }
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    }
    bool replaced = false;
    for (int t = 0; t < 5; t++) {
      const std::string& tpl = Templates[t];
      // An empty template would match everywhere without moving i and the loop would never end, so
      // it is skipped. If several templates match at one place, the lowest slot wins.
      if (tpl.empty() || Body.compare(i, tpl.size(), tpl) != 0) continue;
      out += Hole(t, quote != 0);
      i += tpl.size();
      replaced = true;
      break;
    }
    if (replaced) continue;
    out += c;
    i++;
  }
  return out;
}

// Parse errors arrive as exceptions and leave as a Result. Only the message is kept, since
// positions refer to the rewritten text and not to the user's query.
base::Result<std::shared_ptr<const EvalCmd>> ForeachCmd::ParseBody(int depth) const {
  std::string text = HoleText();
  const size_t first = text.find_first_not_of(" \t\n\r");
  // The leading pipe makes the body read as commands; without it the first word would not be taken
  // as eval.
  if (first == std::string::npos || text[first] != '|') text = "| " + text;
  Pipeline pl;
  try {
    Parser sub(text, depth);
    pl = sub.ParsePipeline(false);
  } catch (ParseFailure& f) {
    return base::Failf("foreach: {}", f.msg);
  }
  auto out = std::make_shared<EvalCmd>();
  for (const auto& c : pl.Commands) {
    if (auto* e = dynamic_cast<const EvalCmd*>(c.get())) {
      // Several evals are joined in order, so "eval a=1 | eval b=a" gives two assignments in one
      // command.
      out->Assigns.insert(out->Assigns.end(), e->Assigns.begin(), e->Assigns.end());
      continue;
    }
    // A search without an expression carries no condition and is skipped; one with an expression
    // is refused below.
    if (auto* s = dynamic_cast<const SearchCmd*>(c.get()); s && !s->Expr) continue;
    return base::Failf("foreach runs eval only, not {}", c->Name());
  }
  return std::shared_ptr<const EvalCmd>(std::move(out));
}

bool ForeachCmd::HasWildcards() const {
  for (const auto& f : Fields) {
    if (WildcardCount(f) > 0) return true;
  }
  return false;
}

base::Result<std::shared_ptr<const EvalCmd>> ForeachCmd::Eval(
    const std::vector<std::string>& known) const {
  auto out = std::make_shared<EvalCmd>();
  absl::flat_hash_set<std::string> done;
  std::shared_ptr<const EvalCmd> body = parsed_;
  for (const auto& pattern : Fields) {
    for (const auto& name : ExpandFields(pattern, known)) {
      // A field reached by several patterns runs once, with the captures of the first pattern that
      // reached it.
      if (!done.insert(name).second) continue;
      Values v;
      v[0] = name;
      if (WildcardCount(pattern) > 0) {
        auto caps = WildcardCaptures(pattern, name, 1);
        if (!caps.empty()) {
          // For cpu_*_* and the field cpu_a_b, slot 1 becomes "ab", slot 2 "a" and slot 3 "b",
          // while slot 4 stays empty. A pattern without * leaves slots 1 to 4 empty.
          for (const auto& c : caps[0]) v[1] += c;
          for (size_t i = 0; i < 3 && i < caps[0].size(); i++) v[2 + i] = caps[0][i];
        }
      }
      // Used only when no parsed body was stored. It runs at most once per call, and not at all if
      // no field matches, in which case the result is an empty eval.
      if (!body) {
        auto parsed = ParseBody(0);
        if (!parsed) return std::unexpected(std::move(parsed).error());
        body = std::move(*parsed);
      }
      for (const auto& a : body->Assigns) {
        out->Assigns.push_back(Assign{FillHoles(a.Field, v), FillExpr(a.Expr, v)});
      }
    }
  }
  return std::shared_ptr<const EvalCmd>(std::move(out));
}

CommandPtr ForeachP(Parser& p, bool in, const Token& w) {
  auto c = p.New<ForeachCmd>();
  while (true) {
    const Token& t = p.Peek();
    if (Parser::AtEnd(t.Kind, in)) p.Fail(t.Pos, "foreach needs a [subsearch] with the eval to run");
    if (t.Kind == Kind::LBracket) break;
    if (auto o = p.ReadOption()) {
      // The order has to match the slots of Values, because the index found here is the one Hole
      // writes into the placeholder.
      static constexpr std::string_view kOpts[] = {"fieldstr", "matchstr", "matchseg1",
                                                   "matchseg2", "matchseg3"};
      if (o->name == "mode") {
        if (Lower(o->value) != "multifield") {
          p.Failf(o->pos, "foreach mode={} is not supported yet", o->value);
        }
        continue;
      }
      bool known = false;
      for (int i = 0; i < 5; i++) {
        if (o->name == kOpts[i]) {
          c->Templates[i] = o->value;
          known = true;
        }
      }
      if (!known) p.Failf(o->pos, "unknown foreach option {}", o->name);
      continue;
    }
    Token x = p.Next();
    if (x.Kind == Kind::Comma) continue;
    if (!IsName(x)) p.Failf(x.Pos, "unexpected {} in foreach", x.String());
    p.KeptName(x.Text);
    c->Fields.push_back(std::string(x.Text));
  }
  Token open = p.Next();
  c->Body = RawBracket(p, open.Pos);
  if (c->Fields.empty()) p.Fail(w.Pos, "foreach needs at least one field");
  if (c->Body.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
    p.Fail(w.Pos, "foreach needs an eval in its [subsearch]");
  }
  // Parsing here reports a bad body with the query itself, and the extra level counts the brackets
  // as nesting. The result is stored so that Eval need not parse again.
  auto parsed = c->ParseBody(p.depth() + 1);
  if (!parsed) {
    std::string msg = parsed.error().message();
    // Cuts the nine characters that ParseBody puts in front of parser messages; its message about
    // other commands has no such prefix and stays whole.
    if (msg.starts_with("foreach: ")) msg.erase(0, 9);
    p.Fail(open.Pos, std::move(msg));
  }
  c->SetParsed(std::move(*parsed));
  NoArgs(p, "foreach", in);
  return c;
}

}  // namespace orvanel::spl
