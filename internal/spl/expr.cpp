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

}  // namespace

ExprPtr Parser::ParseExpr() { return OrE(); }

// Reads a left-associative chain in a loop. A chain opens no nesting level:
// every walker reads it link by link (chain.h).
template <typename IsOpFn, typename Operand>
ExprPtr Parser::Chain(IsOpFn is_op, Operand operand, bool once) {
  ExprPtr left = (this->*operand)();
  while (true) {
    const Token& t = Peek(Mode::ExprMode);
    std::string_view op;  // a literal or the token's text: no string per level
    if (!is_op(t, op)) break;
    Next(Mode::ExprMode);
    ExprPtr right = (this->*operand)();
    left = New<Binary>(std::string(op), std::move(left), std::move(right));
    if (once) break;
  }
  return left;
}

ExprPtr Parser::OrE() {
  return Chain(
      [](const Token& t, std::string_view& op) {
        if (!IsIdent(t, "OR")) return false;
        op = "OR";
        return true;
      },
      &Parser::AndE, false);
}

ExprPtr Parser::AndE() {
  return Chain(
      [](const Token& t, std::string_view& op) {
        if (!IsIdent(t, "AND")) return false;
        op = "AND";
        return true;
      },
      &Parser::NotE, false);
}

ExprPtr Parser::NotE() {
  if (const Token& t = Peek(Mode::ExprMode); IsIdent(t, "NOT")) {
    Level level(*this, t.Pos);
    Next(Mode::ExprMode);
    return New<Unary>("NOT", NotE());
  }
  return CmpE();
}

ExprPtr Parser::CmpE() {
  return Chain(
      [](const Token& t, std::string_view& op) {
        if (t.Kind == Kind::Ident && t.Text == "LIKE") {
          op = "LIKE";
          return true;
        }
        if (t.Kind != Kind::Op) return false;
        const std::string_view s = t.Text;
        if (s == "==") {
          op = "=";
          return true;
        }
        if (s == "=" || s == "!=" || s == "<" || s == "<=" || s == ">" || s == ">=") {
          op = s;
          return true;
        }
        return false;
      },
      &Parser::ConcatE, true);
}

ExprPtr Parser::ConcatE() {
  return Chain(
      [](const Token& t, std::string_view& op) {
        if (!IsOp(t, ".")) return false;
        op = ".";
        return true;
      },
      &Parser::AddE, false);
}

ExprPtr Parser::AddE() {
  return Chain(
      [](const Token& t, std::string_view& op) {
        if (!IsOp(t, "+") && !IsOp(t, "-")) return false;
        op = t.Text;
        return true;
      },
      &Parser::MulE, false);
}

ExprPtr Parser::MulE() {
  return Chain(
      [](const Token& t, std::string_view& op) {
        if (!IsOp(t, "*") && !IsOp(t, "/") && !IsOp(t, "%")) return false;
        op = t.Text;
        return true;
      },
      &Parser::UnaryE, false);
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
        return New<FieldRef>(std::string(t.Text));
      }
      Next(Mode::ExprMode);
      std::string func = Lower(t.Text);
      std::vector<ExprPtr> args;
      if (Peek(Mode::ExprMode).Kind == Kind::RParen) {
        Next(Mode::ExprMode);
        return New<Call>(std::move(func), std::move(args));
      }
      Level level(*this, t.Pos);
      args.reserve(kFewItems);
      while (true) {
        args.push_back(OrE());
        Token s = Next(Mode::ExprMode);
        if (s.Kind == Kind::Comma) continue;
        if (s.Kind == Kind::RParen) break;
        Failf(s.Pos, "expected ',' or ')' in call to {}, found {}", func, s.String());
      }
      return New<Call>(std::move(func), std::move(args));
    }
    case Kind::QuotedField:
      return New<FieldRef>(FieldName(std::move(t), "an expression"));
    case Kind::Number: {
      std::string text(t.Text);  // strtod needs the end the token has
      double v;
      if (int64_t n; text.size() <= 15 && ParseInt64(text, &n)) {
        v = static_cast<double>(n);  // exact: fewer than 16 digits
      } else {
        errno = 0;
        v = std::strtod(text.c_str(), nullptr);
      }
      if (std::isinf(v)) Failf(t.Pos, "bad number {}", Q(text));
      return New<NumLit>(std::move(text), v);
    }
    case Kind::String:
      return New<StrLit>(std::string(t.Text));
    case Kind::LParen: {
      Level level(*this, t.Pos);
      ExprPtr e = OrE();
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
    std::string name = FieldName(std::move(f), "eval");
    cmd->Assigns.push_back(Assign{std::move(name), OrE()});
    if (Peek(Mode::ExprMode).Kind != Kind::Comma) break;
    Next(Mode::ExprMode);
  }
  return cmd;
}

}  // namespace orvanel::spl
