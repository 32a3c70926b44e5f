/*
 * Gives each command record its two traversal hooks. Accept passes the record to a visitor under
 * its concrete type, and ForEachChild hands the callback the expressions, searches and pipelines
 * the record owns. A walk over a query therefore goes from a command through its children to the
 * commands nested inside them, without knowing the classes. Neither hook changes the record, and
 * an optional child that is null is skipped rather than passed on.
 */
#include "internal/spl/commands.h"

namespace orvanel::spl {

// The body looks the same in each class but cannot move to the base: *this has the static type of
// the class it is written in, and that type picks the Visit overload.
void TailCmd::Accept(Visitor& v) const { v.Visit(*this); }
void ReverseCmd::Accept(Visitor& v) const { v.Visit(*this); }
void RegexCmd::Accept(Visitor& v) const { v.Visit(*this); }
void MakeresultsCmd::Accept(Visitor& v) const { v.Visit(*this); }
void EventcountCmd::Accept(Visitor& v) const { v.Visit(*this); }
void AddtotalsCmd::Accept(Visitor& v) const { v.Visit(*this); }
void AddcoltotalsCmd::Accept(Visitor& v) const { v.Visit(*this); }
void ConvertCmd::Accept(Visitor& v) const { v.Visit(*this); }
void MakemvCmd::Accept(Visitor& v) const { v.Visit(*this); }
void NomvCmd::Accept(Visitor& v) const { v.Visit(*this); }
void StrcatCmd::Accept(Visitor& v) const { v.Visit(*this); }
void AddinfoCmd::Accept(Visitor& v) const { v.Visit(*this); }
void RangemapCmd::Accept(Visitor& v) const { v.Visit(*this); }
void DeltaCmd::Accept(Visitor& v) const { v.Visit(*this); }
void AccumCmd::Accept(Visitor& v) const { v.Visit(*this); }
void ForeachCmd::Accept(Visitor& v) const { v.Visit(*this); }
void TimewrapCmd::Accept(Visitor& v) const { v.Visit(*this); }
void LookupCmd::Accept(Visitor& v) const { v.Visit(*this); }
void InputlookupCmd::Accept(Visitor& v) const { v.Visit(*this); }
void OutputlookupCmd::Accept(Visitor& v) const { v.Visit(*this); }
void JoinCmd::Accept(Visitor& v) const { v.Visit(*this); }
void AppendCmd::Accept(Visitor& v) const { v.Visit(*this); }
void ReturnCmd::Accept(Visitor& v) const { v.Visit(*this); }
void FormatCmd::Accept(Visitor& v) const { v.Visit(*this); }
void AppendcolsCmd::Accept(Visitor& v) const { v.Visit(*this); }
void AppendpipeCmd::Accept(Visitor& v) const { v.Visit(*this); }
void UnionCmd::Accept(Visitor& v) const { v.Visit(*this); }
void MultisearchCmd::Accept(Visitor& v) const { v.Visit(*this); }
void SelfjoinCmd::Accept(Visitor& v) const { v.Visit(*this); }
void BaselineCmd::Accept(Visitor& v) const { v.Visit(*this); }
void IocCmd::Accept(Visitor& v) const { v.Visit(*this); }
void IplocationCmd::Accept(Visitor& v) const { v.Visit(*this); }
void FieldsummaryCmd::Accept(Visitor& v) const { v.Visit(*this); }
void FromCmd::Accept(Visitor& v) const { v.Visit(*this); }
void TransactionCmd::Accept(Visitor& v) const { v.Visit(*this); }

// An empty body says the record offers nothing to descend into. A class that gains an expression
// or pipeline member has to pass it on here, or walks will miss it.
void TailCmd::ForEachChild(ChildFn) const {}
void ReverseCmd::ForEachChild(ChildFn) const {}
void RegexCmd::ForEachChild(ChildFn) const {}
void MakeresultsCmd::ForEachChild(ChildFn) const {}
void EventcountCmd::ForEachChild(ChildFn) const {}
void AddtotalsCmd::ForEachChild(ChildFn) const {}
void AddcoltotalsCmd::ForEachChild(ChildFn) const {}
void ConvertCmd::ForEachChild(ChildFn) const {}
void MakemvCmd::ForEachChild(ChildFn) const {}
void NomvCmd::ForEachChild(ChildFn) const {}
void StrcatCmd::ForEachChild(ChildFn) const {}
void AddinfoCmd::ForEachChild(ChildFn) const {}
void RangemapCmd::ForEachChild(ChildFn) const {}
void DeltaCmd::ForEachChild(ChildFn) const {}
void AccumCmd::ForEachChild(ChildFn) const {}
// Stays empty although the record may hold a parsed body, since that eval is derived from Body.
void ForeachCmd::ForEachChild(ChildFn) const {}
void TimewrapCmd::ForEachChild(ChildFn) const {}
void LookupCmd::ForEachChild(ChildFn) const {}
void InputlookupCmd::ForEachChild(ChildFn fn) const {
  // Where is null when the query had no where clause.
  if (Where) fn(*Where);
}
void OutputlookupCmd::ForEachChild(ChildFn) const {}
void JoinCmd::ForEachChild(ChildFn fn) const {
  fn(Pipeline);
}
void AppendCmd::ForEachChild(ChildFn fn) const {
  fn(Pipeline);
}
void ReturnCmd::ForEachChild(ChildFn) const {}
void FormatCmd::ForEachChild(ChildFn) const {}
void AppendcolsCmd::ForEachChild(ChildFn fn) const {
  fn(Pipeline);
}
void AppendpipeCmd::ForEachChild(ChildFn fn) const {
  fn(Pipeline);
}
void UnionCmd::ForEachChild(ChildFn fn) const {
  // Children go out in the order the datasets were written.
  for (const auto& d : Datasets) fn(d);
}
void MultisearchCmd::ForEachChild(ChildFn fn) const {
  for (const auto& d : Datasets) fn(d);
}
void SelfjoinCmd::ForEachChild(ChildFn) const {}
void BaselineCmd::ForEachChild(ChildFn fn) const {
  // An aggregation without an argument, such as a plain count, has no expression to visit.
  if (Agg.Expr) fn(*Agg.Expr);
}
void IocCmd::ForEachChild(ChildFn) const {}
void IplocationCmd::ForEachChild(ChildFn) const {}
void FieldsummaryCmd::ForEachChild(ChildFn) const {}
void FromCmd::ForEachChild(ChildFn) const {}
void TransactionCmd::ForEachChild(ChildFn fn) const {
  // The start condition is visited before the end condition. Either pointer is null when its
  // option was not given, and a filter that exists holds a search or an eval, so at most one of
  // the two calls below runs per filter.
  for (const auto* f : {StartsWith.get(), EndsWith.get()}) {
    if (f == nullptr) continue;
    if (f->Search) fn(*f->Search);
    if (f->Eval) fn(*f->Eval);
  }
}

}  // namespace orvanel::spl
