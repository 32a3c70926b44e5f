// The syntax tree of the search language. Every node is an immutable record
// shared by std::shared_ptr<const ...>: the parser builds it once and any
// number of threads read it (SQL builder, in-process engine, planner, Sigma,
// validators). One Visitor reaches every node type; ForEachChild lists the
// nodes directly below a node, so generic walkers (CheckDepth) need no table.
//
//   auto p = spl::Parse("error | stats count by host");
//   for (const auto& c : p->Commands) {
//     if (auto* s = dynamic_cast<const spl::StatsCmd*>(c.get())) ...
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

namespace orvanel::spl {

class Visitor;
class Node;
using ChildFn = absl::FunctionRef<void(const Node&)>;

class Node {
 public:
  virtual ~Node() = default;
  virtual void Accept(Visitor& v) const = 0;
  // Calls fn for each node directly below this one, in order.
  virtual void ForEachChild(ChildFn fn) const = 0;
  // Whether this node adds one level to the nesting depth of what is below it.
  virtual bool OpensLevel() const { return false; }
};

class Command;
using CommandPtr = std::shared_ptr<const Command>;

// A parsed query: the commands in the order written.
class Pipeline final : public Node {
 public:
  Pipeline() = default;
  explicit Pipeline(std::vector<CommandPtr> commands) : Commands(std::move(commands)) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn fn) const override;
  // Sub-pipelines count as a level; the pipeline a walk starts from does not.
  bool OpensLevel() const override { return true; }

  std::vector<CommandPtr> Commands;
};

class Command : public Node {
 public:
  // The command word, in lower case.
  virtual std::string_view Name() const = 0;
};

// ---- eval expressions ----
// Texts are taken as views and copied once into the node: the parser hands
// in views of the query, and no temporary string is made on the way.

enum class ExprKind { kFieldRef, kNumLit, kStrLit, kCall, kBinary, kUnary, kSubsearchVal };

class Expr : public Node {
 public:
  explicit Expr(ExprKind k) : kind_(k) {}
  ExprKind kind() const { return kind_; }
  // The node as T when it is one (T::kKind), else null.
  template <typename T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 private:
  ExprKind kind_;
};
using ExprPtr = std::shared_ptr<const Expr>;

class FieldRef final : public Expr {
 public:
  static constexpr ExprKind kKind = ExprKind::kFieldRef;
  explicit FieldRef(std::string_view name) : Expr(kKind), Name(name) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn) const override {}
  std::string Name;
};

class NumLit final : public Expr {
 public:
  static constexpr ExprKind kKind = ExprKind::kNumLit;
  NumLit(std::string_view text, double value) : Expr(kKind), Text(text), Value(value) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn) const override {}
  std::string Text;  // as written
  double Value;
};

class StrLit final : public Expr {
 public:
  static constexpr ExprKind kKind = ExprKind::kStrLit;
  explicit StrLit(std::string_view value) : Expr(kKind), Value(value) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn) const override {}
  std::string Value;
};

class Call final : public Expr {
 public:
  static constexpr ExprKind kKind = ExprKind::kCall;
  Call(std::string_view func, std::vector<ExprPtr> args)
      : Expr(kKind), Func(func), Args(std::move(args)) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn fn) const override;
  bool OpensLevel() const override { return !Args.empty(); }
  std::string Func;  // lower case
  std::vector<ExprPtr> Args;
};

// Op: "OR", "AND", "=", "!=", "<", "<=", ">", ">=", "LIKE", ".", "+", "-",
// "*", "/", "%".
class Binary final : public Expr {
 public:
  static constexpr ExprKind kKind = ExprKind::kBinary;
  Binary(std::string_view op, ExprPtr l, ExprPtr r)
      : Expr(kKind), Op(op), L(std::move(l)), R(std::move(r)) {}
  // Releases a long left-nested chain link by link instead of recursively.
  ~Binary() override;
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn fn) const override;
  // A chain of operators opens no level: walkers read it with LeftChain
  // (chain.h) instead of recursing down its left operands.
  std::string Op;
  ExprPtr L, R;
};

// Op: "NOT" or "-".
class Unary final : public Expr {
 public:
  static constexpr ExprKind kKind = ExprKind::kUnary;
  Unary(std::string_view op, ExprPtr x) : Expr(kKind), Op(op), X(std::move(x)) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn fn) const override;
  bool OpensLevel() const override { return true; }
  std::string Op;
  ExprPtr X;
};

class SubsearchVal final : public Expr {
 public:
  static constexpr ExprKind kKind = ExprKind::kSubsearchVal;
  explicit SubsearchVal(spl::Pipeline p) : Expr(kKind), Pipeline(std::move(p)) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn fn) const override { fn(Pipeline); }
  spl::Pipeline Pipeline;
};

// ---- search terms ----

enum class SearchKind { kTerm, kCmp, kIn, kAnd, kOr, kNot, kSubsearch };

class SearchExpr : public Node {
 public:
  explicit SearchExpr(SearchKind k) : kind_(k) {}
  SearchKind kind() const { return kind_; }
  template <typename T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 private:
  SearchKind kind_;
};
using SearchExprPtr = std::shared_ptr<const SearchExpr>;

class TermExpr final : public SearchExpr {
 public:
  static constexpr SearchKind kKind = SearchKind::kTerm;
  TermExpr(std::string_view value, bool quoted)
      : SearchExpr(kKind), Value(value), Quoted(quoted) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn) const override {}
  std::string Value;
  bool Quoted;
};

// Op: "=", "!=", "<", "<=", ">", ">=".
class CmpExpr final : public SearchExpr {
 public:
  static constexpr SearchKind kKind = SearchKind::kCmp;
  CmpExpr(std::string_view field, std::string_view op, std::string_view value, bool quoted)
      : SearchExpr(kKind), Field(field), Op(op), Value(value), Quoted(quoted) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn) const override {}
  std::string Field, Op, Value;
  bool Quoted;
};

class InExpr final : public SearchExpr {
 public:
  static constexpr SearchKind kKind = SearchKind::kIn;
  InExpr(std::string_view field, std::vector<std::string> values)
      : SearchExpr(kKind), Field(field), Values(std::move(values)) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn) const override {}
  std::string Field;
  std::vector<std::string> Values;
};

class AndExpr final : public SearchExpr {
 public:
  static constexpr SearchKind kKind = SearchKind::kAnd;
  explicit AndExpr(std::vector<SearchExprPtr> terms) : SearchExpr(kKind), Terms(std::move(terms)) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn fn) const override;
  std::vector<SearchExprPtr> Terms;
};

class OrExpr final : public SearchExpr {
 public:
  static constexpr SearchKind kKind = SearchKind::kOr;
  explicit OrExpr(std::vector<SearchExprPtr> terms) : SearchExpr(kKind), Terms(std::move(terms)) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn fn) const override;
  std::vector<SearchExprPtr> Terms;
};

class NotExpr final : public SearchExpr {
 public:
  static constexpr SearchKind kKind = SearchKind::kNot;
  explicit NotExpr(SearchExprPtr x) : SearchExpr(kKind), X(std::move(x)) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn fn) const override;
  bool OpensLevel() const override { return true; }
  SearchExprPtr X;
};

class SubsearchExpr final : public SearchExpr {
 public:
  static constexpr SearchKind kKind = SearchKind::kSubsearch;
  explicit SubsearchExpr(spl::Pipeline p) : SearchExpr(kKind), Pipeline(std::move(p)) {}
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn fn) const override { fn(Pipeline); }
  spl::Pipeline Pipeline;
};

// ---- parts of command records ----

struct Assign {
  std::string Field;
  ExprPtr Expr;
};

// One aggregation of stats, chart, timechart, eventstats, streamstats or
// baseline. At most one of Field and Expr is set.
struct Agg {
  std::string Func;  // lower case, as written otherwise (count, c, p95)
  std::string Field;
  ExprPtr Expr;      // func(eval(...)); null otherwise
  std::string Alias;

  // The output column name: the alias, or func, func(field), func(eval(expr)).
  std::string DefaultName() const;
  bool Counting() const;
};

// The output names of the counting aggregations, in order.
std::vector<std::string> CountingNames(const std::vector<Agg>& aggs);

struct SortKey {
  std::string Field;
  bool Desc = false;
};

struct RenamePair {
  std::string From, To;
};

// The one step of an spath path; exactly one of Key, Each, Indexed, Attr.
struct PathStep {
  std::string Key;
  bool Each = false;
  bool Indexed = false;
  int64_t Index = 0;
  std::string Attr;
  bool operator==(const PathStep&) const = default;
};

struct SedExpr {
  char Op = 's';  // 's' or 'y'
  std::string Regex;
  std::string Replacement;
  bool Global = false;
  bool Fold = false;
  bool operator==(const SedExpr&) const = default;
};

// The series filter of chart: either Top/Bottom (with NotIn) or Op with Value.
struct ChartWhere {
  std::string Agg;
  int64_t Top = 0;
  int64_t Bottom = 0;
  bool NotIn = false;
  std::string Op;
  double Value = 0;
};

// ---- command records ----

#define ORV_SPL_COMMAND(word)                                   \
  std::string_view Name() const override { return word; }      \
  void Accept(Visitor& v) const override;                       \
  void ForEachChild(ChildFn fn) const override

class SearchCmd final : public Command {
 public:
  ORV_SPL_COMMAND("search");
  SearchExprPtr Expr;  // null: every event
  std::string Earliest, Latest;
};

class WhereCmd final : public Command {
 public:
  ORV_SPL_COMMAND("where");
  ExprPtr Expr;
};

class EvalCmd final : public Command {
 public:
  ORV_SPL_COMMAND("eval");
  std::vector<Assign> Assigns;
};

class TableCmd final : public Command {
 public:
  ORV_SPL_COMMAND("table");
  std::vector<std::string> Fields;
};

class FieldsCmd final : public Command {
 public:
  ORV_SPL_COMMAND("fields");
  bool Remove = false;
  std::vector<std::string> Fields;
};

class RenameCmd final : public Command {
 public:
  ORV_SPL_COMMAND("rename");
  std::vector<RenamePair> Pairs;
};

class SortCmd final : public Command {
 public:
  ORV_SPL_COMMAND("sort");
  int64_t Limit = -1;  // -1: none written; 0: no limit
  std::vector<SortKey> Keys;
};

class HeadCmd final : public Command {
 public:
  ORV_SPL_COMMAND("head");
  int64_t N = 10;  // -1 with an expression and no count
  ExprPtr Expr;
  bool KeepLast = false;
  bool Null = false;
};

class DedupCmd final : public Command {
 public:
  ORV_SPL_COMMAND("dedup");
  int64_t Count = 1;
  std::vector<std::string> Fields;
  std::vector<SortKey> SortBy;
  bool KeepEvents = false;
  bool KeepEmpty = false;
  bool Consecutive = false;
};

class TopCmd final : public Command {
 public:
  std::string_view Name() const override { return Rare ? "rare" : "top"; }
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn) const override {}
  bool Rare = false;
  int64_t Limit = 10;
  std::vector<std::string> Fields;
  std::vector<std::string> By;
  bool ShowCount = true;
  bool ShowPerc = true;
  std::string CountField = "count";
  std::string PercentField = "percent";
  bool UseOther = false;
  std::string OtherStr = "OTHER";
};

class StatsCmd final : public Command {
 public:
  ORV_SPL_COMMAND("stats");
  std::vector<Agg> Aggs;
  std::vector<std::string> By;
};

class EventstatsCmd final : public Command {
 public:
  ORV_SPL_COMMAND("eventstats");
  std::vector<Agg> Aggs;
  std::vector<std::string> By;
};

class StreamstatsCmd final : public Command {
 public:
  ORV_SPL_COMMAND("streamstats");
  std::vector<Agg> Aggs;
  std::vector<std::string> By;
  bool Current = true;
  int64_t Window = 0;
  bool Global = true;
  bool ResetOnChange = false;
  ExprPtr ResetBefore;
  ExprPtr ResetAfter;
  std::string TimeWindow;
  bool AllNum = false;
};

class TimechartCmd final : public Command {
 public:
  ORV_SPL_COMMAND("timechart");
  std::string Span;
  std::vector<Agg> Aggs;
  std::string By;
  int64_t Limit = 10;
  bool Bottom = false;
  bool UseOther = true;
  std::string OtherStr = "OTHER";
  bool UseNull = true;
  std::string NullStr = "NULL";
  bool Cont = true;
};

class ChartCmd final : public Command {
 public:
  ORV_SPL_COMMAND("chart");
  std::vector<Agg> Aggs;
  std::string Over;
  std::string By;
  int64_t Limit = 10;
  bool Bottom = false;
  bool UseOther = true;
  std::string OtherStr = "OTHER";
  bool UseNull = true;
  std::string NullStr = "NULL";
  std::string Span;
  std::shared_ptr<const ChartWhere> Where;  // null when none
  int64_t Bins = 0;
};

class BinCmd final : public Command {
 public:
  ORV_SPL_COMMAND("bin");
  std::string Field;
  std::string Span;
  std::string As;
};

class RexCmd final : public Command {
 public:
  ORV_SPL_COMMAND("rex");
  std::string Field = "_raw";
  std::string Regex;
  int64_t MaxMatch = 1;
  std::shared_ptr<const SedExpr> Sed;  // set for mode=sed
};

class FillnullCmd final : public Command {
 public:
  ORV_SPL_COMMAND("fillnull");
  std::string Value = "0";
  std::vector<std::string> Fields;
};

class SpathCmd final : public Command {
 public:
  ORV_SPL_COMMAND("spath");
  std::string Input = "_raw";
  std::string Output;
  std::string Path;
  std::vector<PathStep> Steps;
  // Output, or the path when no output was given.
  const std::string& OutputField() const { return Output.empty() ? Path : Output; }
};

class MvexpandCmd final : public Command {
 public:
  ORV_SPL_COMMAND("mvexpand");
  std::string Field;
  int64_t Limit = 0;
};

// A command word the parser does not know; refused when the search is built.
class GenericCmd final : public Command {
 public:
  std::string_view Name() const override { return Cmd; }
  void Accept(Visitor& v) const override;
  void ForEachChild(ChildFn) const override {}
  std::string Cmd;                // lower case
  std::vector<std::string> Args;  // strings in quoted form, other tokens as written
};

#undef ORV_SPL_COMMAND

// Records of the other command families (commands.h).
class TailCmd;
class ReverseCmd;
class RegexCmd;
class MakeresultsCmd;
class EventcountCmd;
class AddtotalsCmd;
class AddcoltotalsCmd;
class ConvertCmd;
class MakemvCmd;
class NomvCmd;
class StrcatCmd;
class AddinfoCmd;
class RangemapCmd;
class DeltaCmd;
class AccumCmd;
class ForeachCmd;
class TimewrapCmd;
class LookupCmd;
class InputlookupCmd;
class OutputlookupCmd;
class JoinCmd;
class AppendCmd;
class ReturnCmd;
class FormatCmd;
class AppendcolsCmd;
class AppendpipeCmd;
class UnionCmd;
class MultisearchCmd;
class SelfjoinCmd;
class BaselineCmd;
class IocCmd;
class IplocationCmd;
class FieldsummaryCmd;
class FromCmd;
class TransactionCmd;

// Reaches every node type. A visitor names what it handles; the defaults
// refuse the rest, keeping the first refusal ("stats is not supported"), so
// that a walker never passes over a node it does not know in silence.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // The first refusal, "%s is not supported"; empty when there was none.
  const std::string& Refused() const { return refused_; }
  virtual void Visit(const Pipeline&);
  virtual void Visit(const FieldRef&);
  virtual void Visit(const NumLit&);
  virtual void Visit(const StrLit&);
  virtual void Visit(const Call&);
  virtual void Visit(const Binary&);
  virtual void Visit(const Unary&);
  virtual void Visit(const SubsearchVal&);
  virtual void Visit(const TermExpr&);
  virtual void Visit(const CmpExpr&);
  virtual void Visit(const InExpr&);
  virtual void Visit(const AndExpr&);
  virtual void Visit(const OrExpr&);
  virtual void Visit(const NotExpr&);
  virtual void Visit(const SubsearchExpr&);
  virtual void Visit(const SearchCmd&);
  virtual void Visit(const WhereCmd&);
  virtual void Visit(const EvalCmd&);
  virtual void Visit(const TableCmd&);
  virtual void Visit(const FieldsCmd&);
  virtual void Visit(const RenameCmd&);
  virtual void Visit(const SortCmd&);
  virtual void Visit(const HeadCmd&);
  virtual void Visit(const DedupCmd&);
  virtual void Visit(const TopCmd&);
  virtual void Visit(const StatsCmd&);
  virtual void Visit(const EventstatsCmd&);
  virtual void Visit(const StreamstatsCmd&);
  virtual void Visit(const TimechartCmd&);
  virtual void Visit(const ChartCmd&);
  virtual void Visit(const BinCmd&);
  virtual void Visit(const RexCmd&);
  virtual void Visit(const FillnullCmd&);
  virtual void Visit(const SpathCmd&);
  virtual void Visit(const MvexpandCmd&);
  virtual void Visit(const GenericCmd&);
  virtual void Visit(const TailCmd&);
  virtual void Visit(const ReverseCmd&);
  virtual void Visit(const RegexCmd&);
  virtual void Visit(const MakeresultsCmd&);
  virtual void Visit(const EventcountCmd&);
  virtual void Visit(const AddtotalsCmd&);
  virtual void Visit(const AddcoltotalsCmd&);
  virtual void Visit(const ConvertCmd&);
  virtual void Visit(const MakemvCmd&);
  virtual void Visit(const NomvCmd&);
  virtual void Visit(const StrcatCmd&);
  virtual void Visit(const AddinfoCmd&);
  virtual void Visit(const RangemapCmd&);
  virtual void Visit(const DeltaCmd&);
  virtual void Visit(const AccumCmd&);
  virtual void Visit(const ForeachCmd&);
  virtual void Visit(const TimewrapCmd&);
  virtual void Visit(const LookupCmd&);
  virtual void Visit(const InputlookupCmd&);
  virtual void Visit(const OutputlookupCmd&);
  virtual void Visit(const JoinCmd&);
  virtual void Visit(const AppendCmd&);
  virtual void Visit(const ReturnCmd&);
  virtual void Visit(const FormatCmd&);
  virtual void Visit(const AppendcolsCmd&);
  virtual void Visit(const AppendpipeCmd&);
  virtual void Visit(const UnionCmd&);
  virtual void Visit(const MultisearchCmd&);
  virtual void Visit(const SelfjoinCmd&);
  virtual void Visit(const BaselineCmd&);
  virtual void Visit(const IocCmd&);
  virtual void Visit(const IplocationCmd&);
  virtual void Visit(const FieldsummaryCmd&);
  virtual void Visit(const FromCmd&);
  virtual void Visit(const TransactionCmd&);

 protected:
  void Refuse(std::string_view what) {
    if (refused_.empty()) refused_ = std::string(what) + " is not supported";
  }

 private:
  std::string refused_;
};

}  // namespace orvanel::spl
