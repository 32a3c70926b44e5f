// Search terms: free words and phrases, comparisons, IN lists, AND/OR/NOT,
// groups and subsearches. AND and OR lists are flat; only upper-case AND, OR
// and NOT are operators.
#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

namespace {

bool ExprEnd(Kind k) {
  return k == Kind::End || k == Kind::Pipe || k == Kind::RParen || k == Kind::RBracket;
}

bool IsWord(const Token& t, std::string_view w) { return t.Kind == Kind::Word && t.Text == w; }

bool Liftable(const SearchExpr* e) {
  auto* c = e ? e->As<CmpExpr>() : nullptr;
  if (c == nullptr || c->Op != "=") return false;
  const std::string& f = c->Field;
  if (f.size() != 8 && f.size() != 6 && !HasHighByte(f)) return false;
  return LowerIs(f, "earliest") || LowerIs(f, "latest");
}

void Lift(const CmpExpr& c, SearchCmd& cmd) {
  if (LowerIs(c.Field, "earliest")) {
    cmd.Earliest = c.Value;
  } else {
    cmd.Latest = c.Value;
  }
}

// Moves earliest= and latest= terms of the top level of a built search into
// the command: the term itself, or the terms of a top-level AND (a group in
// parentheses around the whole search is one).
SearchExprPtr LiftTime(SearchExprPtr e, SearchCmd& cmd) {
  if (!e) return e;
  if (Liftable(e.get())) {
    Lift(*e->As<CmpExpr>(), cmd);
    return nullptr;
  }
  auto* a = e->As<AndExpr>();
  if (a == nullptr) return e;
  std::vector<SearchExprPtr> rest;
  rest.reserve(a->Terms.size());
  bool lifted = false;
  for (const auto& t : a->Terms) {
    if (Liftable(t.get())) {
      Lift(*t->As<CmpExpr>(), cmd);
      lifted = true;
    } else {
      rest.push_back(t);
    }
  }
  if (!lifted) return e;
  if (rest.empty()) return nullptr;
  if (rest.size() == 1) return rest[0];
  return std::make_shared<AndExpr>(std::move(rest));
}

}  // namespace

std::shared_ptr<const SearchCmd> Parser::SearchCommand(bool) {
  auto cmd = New<SearchCmd>();
  if (!ExprEnd(Peek().Kind)) cmd->Expr = SearchExpression(cmd.get());
  return cmd;
}

// With lift set, the earliest= and latest= terms of the top level move into
// that command (a later one replacing an earlier); a list of several terms
// is lifted from before it is made.
SearchExprPtr Parser::SearchExpression(SearchCmd* lift) {
  SearchExprPtr first = OrGroup();
  // Most groups hold one term: the list is made only for a second.
  if (ExprEnd(Peek().Kind)) return lift != nullptr ? LiftTime(std::move(first), *lift) : first;
  std::vector<SearchExprPtr> terms;
  terms.reserve(8);
  terms.push_back(std::move(first));
  while (true) {
    const Token& t = Peek();
    if (ExprEnd(t.Kind)) break;
    if (IsWord(t, "AND")) Next();
    terms.push_back(OrGroup());
  }
  if (lift != nullptr) {
    auto kept = terms.begin();
    for (auto& t : terms) {
      if (Liftable(t.get())) {
        Lift(*t->As<CmpExpr>(), *lift);
      } else {
        if (&*kept != &t) *kept = std::move(t);
        ++kept;
      }
    }
    terms.erase(kept, terms.end());
    if (terms.empty()) return nullptr;
    if (terms.size() == 1) return std::move(terms[0]);
  }
  return New<AndExpr>(std::move(terms));
}

SearchExprPtr Parser::OrGroup() {
  SearchExprPtr first = UnaryTerm();
  // Most terms stand alone: the list is made only for an OR.
  if (!IsWord(Peek(), "OR")) return first;
  std::vector<SearchExprPtr> terms;
  terms.reserve(kFewItems);
  terms.push_back(std::move(first));
  while (IsWord(Peek(), "OR")) {
    Next();
    terms.push_back(UnaryTerm());
  }
  if (terms.size() == 1) return std::move(terms[0]);
  return New<OrExpr>(std::move(terms));
}

SearchExprPtr Parser::UnaryTerm() {
  if (const Token& t = Peek(); IsWord(t, "NOT")) {
    Level level(*this, t.Pos);
    Next();
    return New<NotExpr>(UnaryTerm());
  }
  return PrimaryTerm();
}

SearchExprPtr Parser::PrimaryTerm() {
  Token t = Next();
  switch (t.Kind) {
    case Kind::Word: {
      if (t.Text == "AND" || t.Text == "OR") {
        Failf(t.Pos, "{} needs an expression on both sides", t.Text);
      }
      const Token& n = Peek();
      if (n.Kind == Kind::Op) {
        Token op = Next();
        Token v = Next();
        if (v.Kind != Kind::Word && v.Kind != Kind::String) {
          Failf(v.Pos, "expected a value after {}{}, found {}", t.Text, op.Text, v.String());
        }
        return New<CmpExpr>(t.Text, op.Text, v.Text, v.Kind == Kind::String);
      }
      if (n.Kind == Kind::Word && EqualFoldASCII(n.Text, "IN")) {
        Mark m = Save();
        Next();
        if (Peek().Kind == Kind::LParen) {
          Next();
          return InList(t.Text);
        }
        Restore(m);
      }
      return New<TermExpr>(t.Text, false);
    }
    case Kind::String:
      return New<TermExpr>(t.Text, true);
    case Kind::LParen: {
      Level level(*this, t.Pos);
      SearchExprPtr e = SearchExpression();
      Expect(Kind::RParen, Mode::WordMode);
      return e;
    }
    case Kind::LBracket:
      return New<SubsearchExpr>(ParsePipeline(true));
    default:
      Failf(t.Pos, "unexpected {} in search expression", t.String());
  }
}

SearchExprPtr Parser::InList(std::string_view field) {
  std::vector<std::string> values;
  while (true) {
    Token t = Next();
    switch (t.Kind) {
      case Kind::Word:
      case Kind::String:
        values.emplace_back(t.Text);
        break;
      case Kind::Comma:
        break;
      case Kind::RParen:
        if (values.empty()) Fail(t.Pos, "IN list is empty");
        return New<InExpr>(field, std::move(values));
      default:
        Failf(t.Pos, "unexpected {} in IN list", t.String());
    }
  }
}

}  // namespace orvanel::spl
