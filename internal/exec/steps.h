// The steps of the field-shaping, eval, where, search and bin commands.
// FromCommand builds them from parsed commands; the planner builds
// SearchTimeFields itself after the SQL.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/exec/step.h"
#include "internal/lookup/match/lookup.h"
#include "internal/spl/ast.h"
#include "internal/spl/commands.h"

namespace orvanel::exec {

// ---- eval, where, search ----

class Eval final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  Eval(std::vector<spl::Assign> assigns, Env env) : Assigns(std::move(assigns)), env(std::move(env)) {}
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::vector<spl::Assign> Assigns;
  Env env;
};

class Where final : public Step {
 public:
  Reads Needs() const override { return Reads::kFilter; }
  Where(spl::ExprPtr expr, Env env) : Expr(std::move(expr)), env(std::move(env)) {}
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  spl::ExprPtr Expr;
  Env env;
};

class Search final : public Step {
 public:
  Reads Needs() const override { return Reads::kFilter; }
  explicit Search(spl::SearchExprPtr expr) : Expr(std::move(expr)) {}
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  void TakeKinds(TimeKind k) override { Kinds = std::move(k); }
  spl::SearchExprPtr Expr;  // null: every row
  TimeKind Kinds;
};

// The refusal of search terms that compare in order a field the kinds hold
// for times: the SQL's, before any row.
base::Status checkTimesCompared(const spl::SearchExpr* e, const TimeKind& kinds);

// Whether the row matches the search terms; the columns tell whether _raw is
// still there for bare terms.
base::Result<bool> searchMatch(const spl::SearchExpr* e, const Row& row,
                               std::span<const std::string> columns);
// Whether the token occurs in the text bounded by non-token bytes (a token
// byte: ASCII letter or digit, or any byte of 0x80 or above).
bool hasToken(std::string_view text, std::string_view token);
base::Result<bool> cmpValue(std::string_view field, std::string_view op, std::string_view value,
                            const Value& cell);
base::Result<bool> cmpMatch(std::string_view field, std::string_view op, std::string_view value,
                            const Row& row);

// ---- field shaping ----

using FieldOp = spl::FieldOp;

// The operations the SQL recorded for fields it does not name itself.
class SearchTimeFields final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::vector<std::string> Columns;  // never touched
  std::vector<FieldOp> Ops;
};

class Fields final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  bool Remove = false;
  bool Strict = false;  // table
  std::vector<std::string> Names;
};

class Rename final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::vector<spl::RenamePair> Pairs;
};

class Sort final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::vector<spl::SortKey> Keys;
  int64_t Limit = 0;  // 0 or less: no cut
};

// Sorts rows stably by the keys with compare, each key's reading made once
// per row. Shared by every step that orders rows.
base::Status SortRows(const base::Context& ctx, std::vector<Row>& rows,
                      const std::vector<spl::SortKey>& keys);

class FillNull final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::string Value;
  std::vector<std::string> Fields;  // empty: every column
};

class MvExpand final : public Step {
 public:
  // More rows or none for one.
  Reads Needs() const override { return Reads::kFilter; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::string Field;
  int64_t Limit = 0;  // 0 or less: every value
};

// ---- rex ----

class Rex final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::string Field = "_raw";
  std::string Regex;
  int64_t MaxMatch = 1;  // 0: every match
  std::shared_ptr<const spl::SedExpr> Sed;

 private:
  base::Result<Table> sed(const base::Context& ctx, Table t);
};

// A sed replacement as a template of $-references: "\d" a group, "\x" the
// character x, "$" a literal dollar sign.
std::string sedReplacement(std::string_view text);

// ---- everyday commands ----

class Tail final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  int64_t N = 10;
};

class Reverse final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override { return "reverse"; }
};

// convert and foreach: assignments made from the columns there are when the
// step runs.
class ExpandEval final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  using Builder = std::function<base::Result<std::shared_ptr<const spl::EvalCmd>>(
      const std::vector<std::string>& columns)>;
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override { return Name; }
  std::string Name;
  Builder Build;
  Env env;
};

class Makemv final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::shared_ptr<const spl::MakemvCmd> Cmd;
};

class Delta final : public Step {
 public:
  // Looks back only.
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::string Field, Output;
  int64_t P = 1;
};

class Accum final : public Step {
 public:
  // Looks back only.
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::string Field, Output;
};

class Addtotals final : public Step {
 public:
  // A column total follows every row: within a limit only when all are.
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  bool summed(std::string_view column) const;
  std::shared_ptr<const spl::AddtotalsCmd> Cmd;
};

// timewrap: the periods of a time chart side by side.
class Timewrap final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::string period(int64_t k, base::Time start) const;
  std::shared_ptr<const spl::TimewrapCmd> Cmd;
  base::Duration Span{0};
  std::string unit;
  int64_t n = 1;
  Env env;
};

base::Result<StepPtr> newTimewrap(const spl::TimewrapCmd& c, const Env& env);

// spath: one value by a path, or every value as flattened fields, from JSON
// or (by a small reader of regular expressions) XML.
class Spath final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::string Input = "_raw";
  std::string Output;
  std::string Path;
  std::vector<spl::PathStep> Steps;
};

Value spathText(std::string_view json);
Value spathValue(std::string_view json, const std::vector<spl::PathStep>& steps);
// Adds every leaf below prefix to values, recording new names in order.
void spathFlatten(std::string_view prefix, std::string_view json,
                  std::map<std::string, Value::List>* values, std::vector<std::string>* names);
Value spathXMLValue(std::string_view text, const std::vector<spl::PathStep>& steps);
std::string xmlText(std::string_view content);
void spathXMLFields(std::string_view text, std::map<std::string, Value::List>* values,
                    std::vector<std::string>* names);
std::string decodeXML(std::string_view text);
std::optional<std::string> numericRef(std::string_view name);

// A cell's number: none for absent values and lists, else ToNumber.
std::optional<double> number(const Value& v);

// The everyday commands' steps; false when the command is not one of them.
base::Result<std::pair<StepPtr, bool>> fromEveryday(const spl::Command& c, const Env& env);

// ---- statistics ----

class Stats final : public Step, public Transforming {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  void TakeKinds(TimeKind k) override { Kinds = std::move(k); }
  std::vector<spl::Agg> Aggs;
  std::vector<std::string> By;
  Env env;
  TimeKind Kinds;  // for rate
};

class Eventstats final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  void TakeKinds(TimeKind k) override { Kinds = std::move(k); }
  std::vector<spl::Agg> Aggs;
  std::vector<std::string> By;
  Env env;
  TimeKind Kinds;  // for rate
};

class Streamstats final : public Step {
 public:
  // Looks back only: the first n rows it gives come from the first n.
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  base::Result<bool> holds(const spl::Expr* e, const Row& row) const;
  void TakeKinds(TimeKind k) override { Kinds = std::move(k); }
  std::vector<spl::Agg> Aggs;
  std::vector<std::string> By;
  bool Current = true;
  int64_t Window = 0;
  bool Global = true;
  bool ResetOnChange = false;
  spl::ExprPtr ResetBefore, ResetAfter;
  std::string TimeWindow;
  bool AllNum = false;
  Env env;
  TimeKind Kinds;  // for rate
};

class Top final : public Step, public Transforming {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  bool Rare = false;
  int64_t Limit = 10;
  std::vector<std::string> Fields, By;
  bool ShowCount = true, ShowPerc = true;
  std::string CountField = "count", PercentField = "percent";
  bool UseOther = false;
  std::string OtherStr = "OTHER";
};

// ---- timechart, chart and the pivot of their series ----

struct SeriesWhere {
  std::string Agg;
  int64_t Top = 0, Bottom = 0;
  bool NotIn = false;
  std::string Op;
  double Value = 0;
  std::string String() const;
  double summary(const std::vector<double>& vals) const;
  bool compare(double summary) const;
};

class Pivot final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::vector<Row> whereSeries(std::vector<Row> rows) const;
  std::vector<Row> keepSeries(std::vector<Row> rows) const;
  std::string RowField, SeriesField;
  std::vector<std::string> Values;
  base::Time Start = base::kZeroTime, End = base::kZeroTime;
  base::Duration Step{0};
  int64_t FillN = 0;
  std::string FillUnit;
  std::optional<absl::TimeZone> Loc;
  int64_t Limit = 0;
  bool Bottom = false;
  bool UseOther = false;
  std::string OtherStr = "OTHER";
  std::vector<std::string> Zero;
  std::optional<SeriesWhere> Where;
  int64_t MaxBuckets = 0;
};

exec::Value addValues(const exec::Value& a, const exec::Value& b);
std::string timeKey(const exec::Value& v);

class Timechart final : public Step, public Transforming {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::shared_ptr<const spl::TimechartCmd> Cmd;
  Env env;
};

class Chart final : public Step, public Transforming {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  void TakeKinds(TimeKind k) override { Kinds = std::move(k); }
  std::shared_ptr<const spl::ChartCmd> Cmd;
  Env env;
  TimeKind Kinds;  // for its span's bin and rate
};

// ---- steps that combine tables ----

class AppendCols final : public Step {
 public:
  // Pairs rows by place: the first n with the first n.
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  bool Override = false;
  Table Right;
};

class Union final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::string Name = "union";
  std::vector<Table> Datasets;
  bool ByTime = false;
};

class SelfJoin final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  bool Overwrite = true;
  int64_t Max = 1;
  bool KeepSingle = false;
  std::vector<std::string> Fields;
  Env env;
};

class Join final : public Step {
 public:
  // An inner join drops rows; max= gives several for one.
  Reads Needs() const override { return Reads::kFilter; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  bool inTime(const Row& left, const Row& right) const;
  std::string Type = "inner";
  bool Overwrite = true;
  int64_t Max = 1;
  bool UseTime = false, Earlier = true;
  std::vector<std::string> Fields;
  Table Right;
  Env env;
};

class Append final : public Step {
 public:
  // Its rows come after every row it is given.
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  Table Right;
};

class Return final : public Step, public Transforming {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  int64_t Count = 1;
  std::vector<spl::ReturnItem> Items;
};

class FormatStep final : public Step, public Transforming {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::string MvSep;
  int64_t MaxResults = 0;
  std::vector<std::string> Seps;
  std::string EmptyStr;
};

// The fields' Format texts (empty when absent) joined with NUL.
std::string joinKey(const Row& row, const std::vector<std::string>& fields);
std::string mvTerms(std::string_view prefix, const Value& v, std::string_view word);
std::vector<std::string> rowTerms(const Row& row, const std::vector<std::string>& columns, std::string_view word);
std::string SearchOf(const std::vector<std::string>& texts);

// ---- lookup ----

class Lookup final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  bool takes(const Row& row) const;
  std::shared_ptr<const lookup::Table> LookupTable;
  std::vector<spl::LookupField> Keys, Outputs;
  bool OutputNew = false;
  std::optional<absl::TimeZone> Loc;
  std::string Sourcetype;

 private:
  base::Result<Table> applyDefined(const base::Context& ctx, Table t, const std::vector<std::string>& keys,
                                   const std::vector<size_t>& outputs);
};

// ---- fieldsummary and transaction ----

class Fieldsummary final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::shared_ptr<const spl::FieldsummaryCmd> Cmd;
};

class Transaction final : public Step {
 public:
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  base::Result<bool> matches(const spl::TxnFilter* f, const Row& row, std::span<const std::string> columns) const;
  std::shared_ptr<const spl::TransactionCmd> Cmd;
  Env env;
};

// ---- head and dedup ----

class Head final : public Step {
 public:
  // With a condition too: it gives the rows up to the first that fails.
  Reads Needs() const override { return Reads::kHead; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  int64_t N = 10;  // negative: no limit
  spl::ExprPtr Expr;
  bool KeepLast = false;
  bool Null = false;
  Env env;
};

class Dedup final : public Step {
 public:
  // sortby orders every row first.
  Reads Needs() const override { return SortBy.empty() ? Reads::kFilter : Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  int64_t Count = 1;
  std::vector<std::string> Fields;
  std::vector<spl::SortKey> SortBy;
  bool KeepEvents = false, KeepEmpty = false, Consecutive = false;
};

// ---- appendpipe ----

// Runs its steps over a copy of the rows and appends what they give.
class AppendPipe final : public Step {
 public:
  // Its steps run over every row.
  Reads Needs() const override { return Reads::kAll; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  std::span<const StepPtr> Inner() const override { return Steps; }
  std::vector<StepPtr> Steps;
};

// ---- bin ----

class Bin final : public Step {
 public:
  Reads Needs() const override { return Reads::kPrefix; }
  base::Result<Table> Apply(const base::Context& ctx, Table t) override;
  std::string Describe() const override;
  void TakeKinds(TimeKind k) override { Kinds = std::move(k); }
  std::string Field;
  std::string Span;
  std::string As;
  std::optional<Env> env;  // supplies the zone; absent: UTC
  TimeKind Kinds;
};

// chart's bins=: the row field cut into at most `bins` buckets.
base::Result<Table> chartBins(const base::Context& ctx, Table t, std::string_view field,
                              int64_t bins, const Env* env);

}  // namespace orvanel::exec
