// The defaults of Visitor: every node type it does not handle is refused.
#include "internal/spl/ast.h"
#include "internal/spl/commands.h"

namespace orvanel::spl {

// Each overload only calls Refuse with a phrase for the node and does not descend into its
// children. A derived class that declares some Visit overloads hides the rest for calls made on
// its own type, unless it brings them back with a using-declaration; calls through a Visitor
// reference still find them.
void Visitor::Visit(const Pipeline&) { Refuse("a pipeline"); }
// The expression nodes have their wording fixed here, with an article where the phrase needs one,
// so that it can stand inside a sentence.
void Visitor::Visit(const FieldRef&) { Refuse("a field reference"); }
void Visitor::Visit(const NumLit&) { Refuse("a number"); }
void Visitor::Visit(const StrLit&) { Refuse("a string"); }
void Visitor::Visit(const Call&) { Refuse("a function call"); }
void Visitor::Visit(const Binary&) { Refuse("a binary operator"); }
void Visitor::Visit(const Unary&) { Refuse("a unary operator"); }
// Worded apart from SubsearchExpr below, so the text passed on tells a subsearch used as a value
// from one used as a search condition.
void Visitor::Visit(const SubsearchVal&) { Refuse("a subsearch value"); }
void Visitor::Visit(const TermExpr&) { Refuse("a search term"); }
void Visitor::Visit(const CmpExpr&) { Refuse("a comparison"); }
void Visitor::Visit(const InExpr&) { Refuse("an IN list"); }
// The logical nodes are named by their operators, in capitals.
void Visitor::Visit(const AndExpr&) { Refuse("AND"); }
void Visitor::Visit(const OrExpr&) { Refuse("OR"); }
void Visitor::Visit(const NotExpr&) { Refuse("NOT"); }
void Visitor::Visit(const SubsearchExpr&) { Refuse("a subsearch"); }
// From here on the word comes from the node's own Name(), which is why these overloads name their
// parameter. A command renamed there needs no change here.
void Visitor::Visit(const SearchCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const WhereCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const EvalCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const TableCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const FieldsCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const RenameCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const SortCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const HeadCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const DedupCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const TopCmd& n) { Refuse(n.Name()); }
// The related commands have separate overloads, so a visitor that handles StatsCmd still refuses
// EventstatsCmd and StreamstatsCmd until it overrides those as well.
void Visitor::Visit(const StatsCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const EventstatsCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const StreamstatsCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const TimechartCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const ChartCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const BinCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const RexCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const FillnullCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const SpathCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const MvexpandCmd& n) { Refuse(n.Name()); }
// Here too the name is asked of the node at run time, so the text is whatever this particular
// object reports.
void Visitor::Visit(const GenericCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const TailCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const ReverseCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const RegexCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const MakeresultsCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const EventcountCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const AddtotalsCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const AddcoltotalsCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const ConvertCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const MakemvCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const NomvCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const StrcatCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const AddinfoCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const RangemapCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const DeltaCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const AccumCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const ForeachCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const TimewrapCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const LookupCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const InputlookupCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const OutputlookupCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const JoinCmd& n) { Refuse(n.Name()); }
// A visitor that wants to reach anything held inside a command such as this one must override its
// overload and walk the parts itself, since the default stops at the node.
void Visitor::Visit(const AppendCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const ReturnCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const FormatCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const AppendcolsCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const AppendpipeCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const UnionCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const MultisearchCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const SelfjoinCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const BaselineCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const IocCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const IplocationCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const FieldsummaryCmd& n) { Refuse(n.Name()); }
void Visitor::Visit(const FromCmd& n) { Refuse(n.Name()); }
// A new node type needs a declaration in the class and a definition here. With the declaration
// alone, a virtual function that is not pure leaves the program without a symbol to link.
void Visitor::Visit(const TransactionCmd& n) { Refuse(n.Name()); }

}  // namespace orvanel::spl
