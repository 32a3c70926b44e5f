// Eval expressions, read in expression mode. Precedence from loose to tight:
// OR, AND, NOT, one comparison, ".", + -, * / %, unary - +, primary.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

namespace {

bool IsIdent(const Token& t, std::string_view w) {
  return t.Kind == Kind::Ident && EqualFoldASCII(t.Text, w);
}
bool IsOp(const Token& t, std::string_view op) { return t.Kind == Kind::Op && t.Text == op; }

// A number of at most 15 digits without an exponent, read without strtod:
// its digits as a whole number and the power of ten are exact doubles, so
// the one division rounds to what strtod gives.
bool ShortDecimal(std::string_view s, double* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  uint64_t m = 0;
  int digits = 0;
  int frac = -1;  // digits after the point; -1 before one
  for (char c : s) {
    if (c == '.') {
      if (frac >= 0) return false;
      frac = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 15) return false;
    m = m * 10 + static_cast<uint64_t>(c - '0');
    if (frac >= 0) frac++;
  }
  if (digits == 0) return false;
  *out = frac > 0 ? static_cast<double>(m) / kPow10[frac] : static_cast<double>(m);
  return true;
}

}  // namespace

ExprPtr Parser::ParseExpr() { return BinaryE(kOrLevel); }

namespace {

// The level of the binary operator t is (kOrLevel loose ... kMulLevel tight),
// 0 for none; sets op to its name ("==" is "="). OR and AND are read in any
// case, LIKE only in upper case.
int BinaryLevel(const Token& t, std::string_view& op) {
  const std::string_view s = t.Text;
  if (t.Kind == Kind::Op) {
    op = s;
    if (s.size() == 1) {
      switch (s[0]) {
        case '.':
          return Parser::kConcatLevel;
        case '+':
        case '-':
          return Parser::kAddLevel;
        case '*':
        case '/':
        case '%':
          return Parser::kMulLevel;
        case '=':
        case '<':
        case '>':
          return Parser::kCmpLevel;
        default:
          return 0;
      }
    }
    if (s == "==") {
      op = "=";
      return Parser::kCmpLevel;
    }
    if (s == "!=" || s == "<=" || s == ">=") return Parser::kCmpLevel;
    return 0;
  }
  if (t.Kind != Kind::Ident) return 0;
  if (s == "LIKE") {
    op = s;
    return Parser::kCmpLevel;
  }
  if (EqualFoldASCII(s, "OR")) {
    op = "OR";
    return Parser::kOrLevel;
  }
  if (EqualFoldASCII(s, "AND")) {
    op = "AND";
    return Parser::kAndLevel;
  }
  return 0;
}

}  // namespace

// Operators of level `lowest` and tighter, by precedence climbing: each
// operand is read once instead of passing a function per level. Chains are
// left-associative and open no nesting level (walkers read them link by
// link, chain.h); a comparison takes one right operand and no second
// comparison; NOT takes a comparison and sits below AND.
ExprPtr Parser::BinaryE(int lowest) {
  ExprPtr left;
  int tightest = kMulLevel;  // the tightest operator that may follow left
  if (lowest <= kCmpLevel) {
    if (const Token& t = Peek(Mode::ExprMode); IsIdent(t, "NOT")) {
      Level level(*this, t.Pos);
      Next(Mode::ExprMode);
      left = New<Unary>("NOT", BinaryE(kCmpLevel));
      tightest = kAndLevel;
    }
  }
  if (!left) {
    // Most operands have no sign: they skip the unary level's call.
    const Token& t = Peek(Mode::ExprMode);
    left = IsOp(t, "-") || IsOp(t, "+") ? UnaryE() : PrimaryE();
  }
  while (true) {
    std::string_view op;
    const int level = BinaryLevel(Peek(Mode::ExprMode), op);
    if (level == 0 || level < lowest || level > tightest) break;
    Next(Mode::ExprMode);
    ExprPtr right = BinaryE(level + 1);
    left = New<Binary>(op, std::move(left), std::move(right));
    tightest = level == kCmpLevel ? kAndLevel : level;
  }
  return left;
}

ExprPtr Parser::UnaryE() {
  const Token& t = Peek(Mode::ExprMode);
  if (IsOp(t, "-") || IsOp(t, "+")) {
    const bool minus = t.Text == "-";
    Level level(*this, t.Pos);
    Next(Mode::ExprMode);
    ExprPtr x = UnaryE();
    if (!minus) return x;
    return New<Unary>("-", std::move(x));
  }
  return PrimaryE();
}

ExprPtr Parser::PrimaryE() {
  Token t = Next(Mode::ExprMode);
  switch (t.Kind) {
    case Kind::Ident: {
      if (Peek(Mode::ExprMode).Kind != Kind::LParen) {
        return New<FieldRef>(t.Text);
      }
      Next(Mode::ExprMode);
      std::string lowered;
      const std::string_view func = LowerView(t.Text, &lowered);
      std::vector<ExprPtr> args;
      if (Peek(Mode::ExprMode).Kind == Kind::RParen) {
        Next(Mode::ExprMode);
        return New<Call>(func, std::move(args));
      }
      Level level(*this, t.Pos);
      args.reserve(kFewItems);
      while (true) {
        args.push_back(ParseExpr());
        Token s = Next(Mode::ExprMode);
        if (s.Kind == Kind::Comma) continue;
        if (s.Kind == Kind::RParen) break;
        Failf(s.Pos, "expected ',' or ')' in call to {}, found {}", func, s.String());
      }
      return New<Call>(func, std::move(args));
    }
    case Kind::QuotedField:
      return New<FieldRef>(FieldText(t, "an expression"));
    case Kind::Number: {
      double v;
      if (!ShortDecimal(t.Text, &v)) {
        const std::string text(t.Text);  // strtod needs the end the token has
        errno = 0;
        v = std::strtod(text.c_str(), nullptr);
        if (std::isinf(v)) Failf(t.Pos, "bad number {}", Q(text));
      }
      return New<NumLit>(t.Text, v);
    }
    case Kind::String:
      return New<StrLit>(t.Text);
    case Kind::LParen: {
      Level level(*this, t.Pos);
      ExprPtr e = ParseExpr();
      Expect(Kind::RParen, Mode::ExprMode);
      return e;
    }
    case Kind::LBracket:
      return New<SubsearchVal>(ParsePipeline(true));
    default:
      Failf(t.Pos, "unexpected {} in expression", t.String());
  }
}

std::shared_ptr<const EvalCmd> Parser::EvalCommand(bool) {
  auto cmd = New<EvalCmd>();
  cmd->Assigns.reserve(kFewItems);
  while (true) {
    Token f = Next(Mode::ExprMode);
    if (f.Kind != Kind::Ident && f.Kind != Kind::QuotedField) {
      Failf(f.Pos, "eval expects field = expression, found {}", f.String());
    }
    Token eq = Next(Mode::ExprMode);
    if (!IsOp(eq, "=")) {
      Failf(eq.Pos, "expected '=' after {} in eval, found {}", f.Text, eq.String());
    }
    const std::string_view name = FieldText(f, "eval");
    Assign& a = cmd->Assigns.emplace_back();
    SetText(a.Field, name);
    a.Expr = ParseExpr();
    if (Peek(Mode::ExprMode).Kind != Kind::Comma) break;
    Next(Mode::ExprMode);
  }
  return cmd;
}

}  // namespace orvanel::spl
