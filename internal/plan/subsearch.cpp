/*
 * Replaces bracketed searches inside search, where and eval commands with the conditions their
 * results stand for. resolveSubsearches finds the commands concerned and hands their expressions
 * to resolveExpr or resolveEval, which run the inner pipeline through the callback in the options.
 * ExprOf turns the resulting table into search terms, and for where and eval EvalOf then rewrites
 * those terms as an eval expression. Input trees are not modified: changed parts are built anew
 * and untouched leaves are shared. The first error ends the whole resolution.
 */
#include "internal/plan/subsearch.h"

#include <cmath>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/spl/chain.h"
#include "internal/spl/commands.h"
#include "internal/spl/parse.h"
#include "internal/spl/printer.h"

namespace orvanel::plan {

namespace {

// An OR without alternatives stands for a condition that matches nothing; EvalOf turns it into
// false().
spl::SearchExprPtr EmptyOr() { return std::make_shared<spl::OrExpr>(std::vector<spl::SearchExprPtr>{}); }

// A literal of the value: a number when the whole text reads as a finite
// float, else a string.
spl::ExprPtr Literal(const std::string& text) {
  auto f = base::ParseFloat(text);
  // The finite check keeps the text inf a string, while 42 becomes a number that also carries its
  // source text.
  if (f && std::isfinite(*f)) return std::make_shared<spl::NumLit>(text, *f);
  return std::make_shared<spl::StrLit>(text);
}

// Unquoted host=web* becomes host LIKE "web%", and != puts a NOT around that. A quoted star is an
// ordinary character, and with operators such as < a star has no special meaning either.
spl::ExprPtr Compare(const std::string& field, const std::string& op, const std::string& value, bool quoted) {
  auto ref = std::make_shared<spl::FieldRef>(field);
  if (!quoted && value.find('*') != std::string::npos && (op == "=" || op == "!=")) {
    std::string pattern = value;
    for (char& c : pattern) {
      if (c == '*') c = '%';
    }
    spl::ExprPtr like = std::make_shared<spl::Binary>("LIKE", ref, std::make_shared<spl::StrLit>(pattern));
    if (op == "!=") return std::make_shared<spl::Unary>("NOT", like);
    return like;
  }
  return std::make_shared<spl::Binary>(op, ref, Literal(value));
}

spl::ExprPtr Call0(const char* f) { return std::make_shared<spl::Call>(f, std::vector<spl::ExprPtr>{}); }

}  // namespace

// The walk keeps its own stack, so a deeply nested expression does not use up the call stack. A
// null root, as in a search without terms, gives false.
bool hasSubsearch(const spl::SearchExprPtr& root) {
  std::vector<const spl::SearchExpr*> todo{root.get()};
  while (!todo.empty()) {
    const spl::SearchExpr* e = todo.back();
    todo.pop_back();
    if (e == nullptr) continue;
    if (e->As<spl::SubsearchExpr>()) return true;
    if (const auto* a = e->As<spl::AndExpr>()) {
      for (const auto& t : a->Terms) todo.push_back(t.get());
    } else if (const auto* o = e->As<spl::OrExpr>()) {
      for (const auto& t : o->Terms) todo.push_back(t.get());
    } else if (const auto* n = e->As<spl::NotExpr>()) {
      todo.push_back(n->X.get());
    }
  }
  return false;
}

bool hasSubsearchVal(const spl::ExprPtr& root) {
  std::vector<const spl::Expr*> todo{root.get()};
  while (!todo.empty()) {
    const spl::Expr* e = todo.back();
    todo.pop_back();
    if (e == nullptr) continue;
    if (e->As<spl::SubsearchVal>()) return true;
    if (const auto* b = e->As<spl::Binary>()) {
      // The right side is pushed first so that the left one is popped first.
      todo.push_back(b->R.get());
      todo.push_back(b->L.get());
    } else if (const auto* c = e->As<spl::Call>()) {
      for (auto it = c->Args.rbegin(); it != c->Args.rend(); ++it) todo.push_back(it->get());
    } else if (const auto* u = e->As<spl::Unary>()) {
      todo.push_back(u->X.get());
    }
  }
  return false;
}

base::Result<exec::Table> subsearchWith(const Options& o, const spl::Pipeline& p, const SubsearchLimits& l) {
  // The callback is optional, and without it the caller gets an error instead of a call to an
  // empty function.
  if (!o.RunSubsearch) return base::Fail("subsearches cannot run here");
  return o.RunSubsearch(p, l);
}

base::Result<exec::Table> subsearch(const Options& o, const spl::Pipeline& p) {
  return subsearchWith(o, p, SubsearchLimits{});
}

base::Result<spl::SearchExprPtr> parseTerms(std::string_view text) {
  // This form is caught before the parser sees it, with surrounding blanks ignored.
  if (base::TrimSpace(text) == "NOT ()") return EmptyOr();
  auto p = spl::ParseExpanded("search " + std::string(text));
  if (!p) return base::Wrap(std::move(p).error(), "the subsearch returned search text that does not parse");
  // Text such as "a | b" parses into two commands and is refused, since only the terms of a single
  // search can stand inside another expression.
  const auto* s = p->Commands.size() == 1 ? dynamic_cast<const spl::SearchCmd*>(p->Commands[0].get()) : nullptr;
  if (s == nullptr) return base::Fail("the subsearch returned search text with a pipe in it");
  // Blank text parses to a search without terms, which puts no condition on events, hence the
  // star. This is the opposite of "NOT ()".
  if (!s->Expr) return spl::SearchExprPtr(std::make_shared<spl::TermExpr>("*", false));
  return s->Expr;
}

// Cells of a row are joined by AND and rows by OR. Rows web1/ann and web2/bob under host and user
// give ((host="web1" AND user="ann") OR (host="web2" AND user="bob")).
base::Result<spl::SearchExprPtr> ExprOf(const exec::Table& t) {
  std::vector<spl::SearchExprPtr> alts;
  for (const exec::Row& row : t.Rows) {
    std::vector<spl::SearchExprPtr> terms;
    for (const std::string& c : t.Columns) {
      const exec::Value& v = row.Get(c);
      if (v.is_null()) continue;
      std::string text = exec::Format(v);
      // Null and empty cells set no condition. A row left without terms adds no alternative at
      // all, rather than one that matches everything.
      if (text.empty()) continue;
      if (c == "search" || c == "query") {
        terms.push_back(ORV_TRY(parseTerms(text)));
      } else if (!c.starts_with("_")) {
        // The true marks the value as quoted, so a star in the data is compared literally and not
        // as a wildcard.
        terms.push_back(std::make_shared<spl::CmpExpr>(c, "=", text, true));
      }
    }
    if (terms.size() == 1) alts.push_back(std::move(terms[0]));
    if (terms.size() > 1) alts.push_back(std::make_shared<spl::AndExpr>(std::move(terms)));
  }
  // A single alternative needs no OR around it. With none, the empty OR below makes the condition
  // match nothing.
  if (alts.size() == 1) return alts[0];
  return spl::SearchExprPtr(std::make_shared<spl::OrExpr>(std::move(alts)));
}

base::Result<spl::ExprPtr> EvalOf(const spl::SearchExprPtr& e) {
  if (e) {
    if (const auto* c = e->As<spl::CmpExpr>()) return Compare(c->Field, c->Op, c->Value, c->Quoted);
    if (const auto* t = e->As<spl::TermExpr>()) return Literal(t->Value);
    const std::vector<spl::SearchExprPtr>* terms = nullptr;
    std::string op;
    if (const auto* o = e->As<spl::OrExpr>()) {
      terms = &o->Terms;
      op = "OR";
    } else if (const auto* a = e->As<spl::AndExpr>()) {
      terms = &a->Terms;
      op = "AND";
    }
    if (terms != nullptr) {
      // An empty OR is false and an empty AND is true, the neutral values of the two operators.
      if (terms->empty()) return Call0(op == "OR" ? "false" : "true");
      spl::ExprPtr acc;
      for (const auto& t : *terms) {
        spl::ExprPtr x = ORV_TRY(EvalOf(t));
        // Terms nest to the left, so a, b, c become ((a OR b) OR c). That is the shape resolveEval
        // unrolls with LeftChain. Recursion here follows the nesting of terms, not their number.
        acc = acc ? std::make_shared<spl::Binary>(op, acc, x) : x;
      }
      return acc;
    }
    if (const auto* n = e->As<spl::NotExpr>()) {
      spl::ExprPtr x = ORV_TRY(EvalOf(n->X));
      return spl::ExprPtr(std::make_shared<spl::Unary>("NOT", x));
    }
    if (const auto* in = e->As<spl::InExpr>()) {
      if (in->Values.empty()) return Call0("false");
      spl::ExprPtr acc;
      for (const std::string& v : in->Values) {
        // Values of an IN list go through as unquoted, so a star in one of them turns into LIKE.
        spl::ExprPtr x = Compare(in->Field, "=", v, false);
        acc = acc ? std::make_shared<spl::Binary>("OR", acc, x) : x;
      }
      return acc;
    }
  }
  return base::Failf("the subsearch returned search text that is not an expression: {}", spl::FormatSearch(e));
}

// AND, OR and NOT nodes are rebuilt around their resolved children, and other nodes come back as
// they are. Terms are visited in order, so subsearches run from left to right.
base::Result<spl::SearchExprPtr> resolveExpr(const Options& o, const spl::SearchExprPtr& e) {
  if (!e) return e;
  if (const auto* s = e->As<spl::SubsearchExpr>()) {
    auto t = subsearch(o, s->Pipeline);
    if (!t) return base::Wrap(std::move(t).error(), "subsearch");
    return ExprOf(*t);
  }
  auto terms_of = [&](const std::vector<spl::SearchExprPtr>& terms) -> base::Result<std::vector<spl::SearchExprPtr>> {
    std::vector<spl::SearchExprPtr> out;
    for (const auto& t : terms) out.push_back(ORV_TRY(resolveExpr(o, t)));
    return out;
  };
  if (const auto* a = e->As<spl::AndExpr>()) {
    return spl::SearchExprPtr(std::make_shared<spl::AndExpr>(ORV_TRY(terms_of(a->Terms))));
  }
  if (const auto* r = e->As<spl::OrExpr>()) {
    return spl::SearchExprPtr(std::make_shared<spl::OrExpr>(ORV_TRY(terms_of(r->Terms))));
  }
  if (const auto* n = e->As<spl::NotExpr>()) {
    return spl::SearchExprPtr(std::make_shared<spl::NotExpr>(ORV_TRY(resolveExpr(o, n->X))));
  }
  return e;
}

base::Result<spl::ExprPtr> resolveEval(const Options& o, const spl::ExprPtr& e) {
  if (!e) return e;
  if (const auto* s = e->As<spl::SubsearchVal>()) {
    auto t = subsearch(o, s->Pipeline);
    if (!t) return base::Wrap(std::move(t).error(), "subsearch");
    auto terms = ExprOf(*t);
    if (!terms) return base::Wrap(std::move(terms).error(), "subsearch");
    return EvalOf(*terms);
  }
  if (const auto* b = e->As<spl::Binary>()) {
    // A chain is rebuilt link by link: its length costs no stack.
    spl::ChainView chain = spl::LeftChain(*b);
    spl::ExprPtr acc;
    if (chain.first != nullptr) {
      // The first link is the innermost node, and its left side is the leftmost operand: for ((a
      // OR b) OR c) that is a. The loop then adds b and c, each with the operator of its own link.
      const auto& first_owner = chain.links.front().node->L;
      acc = ORV_TRY(resolveEval(o, first_owner));
    }
    for (const spl::ChainLink& l : chain.links) {
      spl::ExprPtr r = ORV_TRY(resolveEval(o, l.node->R));
      acc = std::make_shared<spl::Binary>(l.node->Op, acc, r);
    }
    return acc;
  }
  if (const auto* c = e->As<spl::Call>()) {
    std::vector<spl::ExprPtr> args;
    for (const auto& a : c->Args) args.push_back(ORV_TRY(resolveEval(o, a)));
    return spl::ExprPtr(std::make_shared<spl::Call>(c->Func, std::move(args)));
  }
  if (const auto* u = e->As<spl::Unary>()) {
    return spl::ExprPtr(std::make_shared<spl::Unary>(u->Op, ORV_TRY(resolveEval(o, u->X))));
  }
  return e;
}

base::Result<spl::Pipeline> resolveSubsearches(const Options& o, const spl::Pipeline& p) {
  // The copy shares its commands with p, so a command is never edited in place: a new one is built
  // and only the pointer in out is replaced.
  spl::Pipeline out = p;
  for (auto& cmd : out.Commands) {
    if (const auto* ev = dynamic_cast<const spl::EvalCmd*>(cmd.get())) {
      std::vector<spl::Assign> assigns = ev->Assigns;
      bool changed = false;
      for (auto& a : assigns) {
        // Assignments without a subsearch keep their expression, and a command in which none has
        // one is not rebuilt.
        if (!hasSubsearchVal(a.Expr)) continue;
        a.Expr = ORV_TRY(resolveEval(o, a.Expr));
        changed = true;
      }
      if (changed) {
        auto n = std::make_shared<spl::EvalCmd>();
        n->Assigns = std::move(assigns);
        cmd = n;
      }
    } else if (const auto* w = dynamic_cast<const spl::WhereCmd*>(cmd.get())) {
      if (!hasSubsearchVal(w->Expr)) continue;
      auto n = std::make_shared<spl::WhereCmd>();
      n->Expr = ORV_TRY(resolveEval(o, w->Expr));
      cmd = n;
    } else if (const auto* s = dynamic_cast<const spl::SearchCmd*>(cmd.get())) {
      if (!hasSubsearch(s->Expr)) continue;
      auto n = std::make_shared<spl::SearchCmd>();
      n->Expr = ORV_TRY(resolveExpr(o, s->Expr));
      // The new command starts out blank, so the time bounds have to be carried over or the search
      // would lose them.
      n->Earliest = s->Earliest;
      n->Latest = s->Latest;
      cmd = n;
    }
  }
  return out;
}

}  // namespace orvanel::plan
