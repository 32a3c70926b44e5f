#include "internal/spl/ast.h"

#include "internal/spl/printer.h"

namespace orvanel::spl {

void Pipeline::Accept(Visitor& v) const { v.Visit(*this); }
void FieldRef::Accept(Visitor& v) const { v.Visit(*this); }
void NumLit::Accept(Visitor& v) const { v.Visit(*this); }
void StrLit::Accept(Visitor& v) const { v.Visit(*this); }
void Call::Accept(Visitor& v) const { v.Visit(*this); }
void Binary::Accept(Visitor& v) const { v.Visit(*this); }

Binary::~Binary() {
  // Only links this node owns alone are taken apart; a shared one is released
  // by its last owner, which does the same.
  ExprPtr next = std::move(L);
  while (next && next.use_count() == 1 && next->kind() == ExprKind::kBinary) {
    // Every Binary is made non-const (make_shared), so taking its operand is sound.
    auto* b = const_cast<Binary*>(static_cast<const Binary*>(next.get()));
    ExprPtr after = std::move(b->L);
    next = std::move(after);
  }
}
void Unary::Accept(Visitor& v) const { v.Visit(*this); }
void SubsearchVal::Accept(Visitor& v) const { v.Visit(*this); }
void TermExpr::Accept(Visitor& v) const { v.Visit(*this); }
void CmpExpr::Accept(Visitor& v) const { v.Visit(*this); }
void InExpr::Accept(Visitor& v) const { v.Visit(*this); }
void AndExpr::Accept(Visitor& v) const { v.Visit(*this); }
void OrExpr::Accept(Visitor& v) const { v.Visit(*this); }
void NotExpr::Accept(Visitor& v) const { v.Visit(*this); }
void SubsearchExpr::Accept(Visitor& v) const { v.Visit(*this); }
void SearchCmd::Accept(Visitor& v) const { v.Visit(*this); }
void WhereCmd::Accept(Visitor& v) const { v.Visit(*this); }
void EvalCmd::Accept(Visitor& v) const { v.Visit(*this); }
void TableCmd::Accept(Visitor& v) const { v.Visit(*this); }
void FieldsCmd::Accept(Visitor& v) const { v.Visit(*this); }
void RenameCmd::Accept(Visitor& v) const { v.Visit(*this); }
void SortCmd::Accept(Visitor& v) const { v.Visit(*this); }
void HeadCmd::Accept(Visitor& v) const { v.Visit(*this); }
void DedupCmd::Accept(Visitor& v) const { v.Visit(*this); }
void TopCmd::Accept(Visitor& v) const { v.Visit(*this); }
void StatsCmd::Accept(Visitor& v) const { v.Visit(*this); }
void EventstatsCmd::Accept(Visitor& v) const { v.Visit(*this); }
void StreamstatsCmd::Accept(Visitor& v) const { v.Visit(*this); }
void TimechartCmd::Accept(Visitor& v) const { v.Visit(*this); }
void ChartCmd::Accept(Visitor& v) const { v.Visit(*this); }
void BinCmd::Accept(Visitor& v) const { v.Visit(*this); }
void RexCmd::Accept(Visitor& v) const { v.Visit(*this); }
void FillnullCmd::Accept(Visitor& v) const { v.Visit(*this); }
void SpathCmd::Accept(Visitor& v) const { v.Visit(*this); }
void MvexpandCmd::Accept(Visitor& v) const { v.Visit(*this); }
void GenericCmd::Accept(Visitor& v) const { v.Visit(*this); }

namespace {

void EachExpr(const ExprPtr& e, ChildFn fn) {
  if (e) fn(*e);
}
void EachAggs(const std::vector<Agg>& aggs, ChildFn fn) {
  for (const auto& a : aggs) EachExpr(a.Expr, fn);
}
void EachTerms(const std::vector<SearchExprPtr>& terms, ChildFn fn) {
  for (const auto& t : terms) {
    if (t) fn(*t);
  }
}

}  // namespace

void Pipeline::ForEachChild(ChildFn fn) const {
  for (const auto& c : Commands) {
    if (c) fn(*c);
  }
}
void Call::ForEachChild(ChildFn fn) const {
  for (const auto& a : Args) EachExpr(a, fn);
}
void Binary::ForEachChild(ChildFn fn) const {
  EachExpr(L, fn);
  EachExpr(R, fn);
}
void Unary::ForEachChild(ChildFn fn) const { EachExpr(X, fn); }
void AndExpr::ForEachChild(ChildFn fn) const { EachTerms(Terms, fn); }
void OrExpr::ForEachChild(ChildFn fn) const { EachTerms(Terms, fn); }
void NotExpr::ForEachChild(ChildFn fn) const {
  if (X) fn(*X);
}

void SearchCmd::ForEachChild(ChildFn fn) const {
  if (Expr) fn(*Expr);
}
void WhereCmd::ForEachChild(ChildFn fn) const { EachExpr(Expr, fn); }
void EvalCmd::ForEachChild(ChildFn fn) const {
  for (const auto& a : Assigns) EachExpr(a.Expr, fn);
}
void TableCmd::ForEachChild(ChildFn) const {}
void FieldsCmd::ForEachChild(ChildFn) const {}
void RenameCmd::ForEachChild(ChildFn) const {}
void SortCmd::ForEachChild(ChildFn) const {}
void HeadCmd::ForEachChild(ChildFn fn) const { EachExpr(Expr, fn); }
void DedupCmd::ForEachChild(ChildFn) const {}
void StatsCmd::ForEachChild(ChildFn fn) const { EachAggs(Aggs, fn); }
void EventstatsCmd::ForEachChild(ChildFn fn) const { EachAggs(Aggs, fn); }
void StreamstatsCmd::ForEachChild(ChildFn fn) const {
  EachAggs(Aggs, fn);
  EachExpr(ResetBefore, fn);
  EachExpr(ResetAfter, fn);
}
void TimechartCmd::ForEachChild(ChildFn fn) const { EachAggs(Aggs, fn); }
void ChartCmd::ForEachChild(ChildFn fn) const { EachAggs(Aggs, fn); }
void BinCmd::ForEachChild(ChildFn) const {}
void RexCmd::ForEachChild(ChildFn) const {}
void FillnullCmd::ForEachChild(ChildFn) const {}
void SpathCmd::ForEachChild(ChildFn) const {}
void MvexpandCmd::ForEachChild(ChildFn) const {}

std::string Agg::DefaultName() const {
  if (!Alias.empty()) return Alias;
  if (Expr) return Func + "(eval(" + FormatExpr(Expr) + "))";
  if (Field.empty()) return Func;
  return Func + "(" + Field + ")";
}

bool Agg::Counting() const {
  return Func == "c" || Func == "count" || Func == "dc" || Func == "distinct_count" ||
         Func == "estdc";
}

std::vector<std::string> CountingNames(const std::vector<Agg>& aggs) {
  std::vector<std::string> out;
  for (const auto& a : aggs) {
    if (a.Counting()) out.push_back(a.DefaultName());
  }
  return out;
}

}  // namespace orvanel::spl
