// Records of the commands beyond the core: everyday commands and their
// rewrites into eval, lookups, join/append/return/format, the combining
// commands, baseline, the enrichment and summary commands and transaction.
// The parser fills them once; they are never changed afterwards.
//
//   auto p = spl::Parse("| convert num(bytes_*) AS kb_*");
//   auto* c = dynamic_cast<const spl::ConvertCmd*>(p->Commands[0].get());
//   auto eval = c->Eval({"bytes_in", "bytes_out"});  // kb_in = tonumber(bytes_in), ...
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/spl/ast.h"

namespace orvanel::spl {

#define ORV_SPL_COMMAND(word)                              \
  std::string_view Name() const override { return word; } \
  void Accept(Visitor& v) const override;                  \
  void ForEachChild(ChildFn fn) const override

// ---- everyday commands ----

class TailCmd final : public Command {
 public:
  ORV_SPL_COMMAND("tail");
  int64_t N = 10;
};

class ReverseCmd final : public Command {
 public:
  ORV_SPL_COMMAND("reverse");
};

class RegexCmd final : public Command {
 public:
  ORV_SPL_COMMAND("regex");
  std::string Field = "_raw";
  bool Negate = false;
  std::string Regex;
  // match(field, "re"), or isnull(field) OR NOT match(field, "re") when negated.
  ExprPtr Where() const;
};

class MakeresultsCmd final : public Command {
 public:
  ORV_SPL_COMMAND("makeresults");
  int64_t Count = 1;
  bool Annotate = false;
};

class EventcountCmd final : public Command {
 public:
  ORV_SPL_COMMAND("eventcount");
  std::vector<std::string> Indexes;
  bool Summarize = true;
  // index=a OR index=b ..., or a search without terms.
  std::shared_ptr<const SearchCmd> Search() const;
};

class AddtotalsCmd final : public Command {
 public:
  ORV_SPL_COMMAND("addtotals");
  bool Row = true;
  bool Col = false;
  std::string LabelField;
  std::string Label = "Total";
  std::string FieldName = "Total";
  std::vector<std::string> Fields;
};

class AddcoltotalsCmd final : public Command {
 public:
  ORV_SPL_COMMAND("addcoltotals");
  std::string LabelField;
  std::string Label = "Total";
  std::vector<std::string> Fields;
};

struct Conversion {
  std::string Func;  // lower case, one of the conversion functions
  std::string Field;  // may hold "*"
  std::string As;
};

class ConvertCmd final : public Command {
 public:
  ORV_SPL_COMMAND("convert");
  std::string TimeFormat;
  std::vector<Conversion> Conversions;

  // One assignment per output name over the fields known at this point of
  // the search; never fails, may give no assignment.
  std::shared_ptr<const EvalCmd> Eval(const std::vector<std::string>& known) const;
  bool HasWildcards() const;
  std::vector<std::string> Patterns() const;
};

class MakemvCmd final : public Command {
 public:
  ORV_SPL_COMMAND("makemv");
  std::string Field;
  std::string Delim = " ";
  std::string Tokenizer;
  bool AllowEmpty = false;
};

class NomvCmd final : public Command {
 public:
  ORV_SPL_COMMAND("nomv");
  std::string Field;
  // field = mvjoin(field, "\n")
  std::shared_ptr<const EvalCmd> Eval() const;
};

struct StrcatPart {
  std::string Value;
  bool Literal = false;  // a quoted string rather than a field name
};

class StrcatCmd final : public Command {
 public:
  ORV_SPL_COMMAND("strcat");
  bool AllRequired = false;
  std::vector<StrcatPart> Sources;
  std::string Dest;
  std::shared_ptr<const EvalCmd> Eval() const;
};

class AddinfoCmd final : public Command {
 public:
  ORV_SPL_COMMAND("addinfo");
  // info_min_time, info_max_time, info_search_time as Unix seconds with three
  // decimals.
  std::shared_ptr<const EvalCmd> Eval(base::Time earliest, base::Time latest,
                                      base::Time now) const;
};

struct Range {
  std::string Name;
  double Lo = 0, Hi = 0;  // both inclusive
  std::string Text;       // as written, "1-5"
};

class RangemapCmd final : public Command {
 public:
  ORV_SPL_COMMAND("rangemap");
  std::string Field;
  std::vector<Range> Ranges;
  std::string Default = "None";
  // range = case(field >= lo AND field <= hi, "name", ..., true(), default)
  std::shared_ptr<const EvalCmd> Eval() const;
};

class DeltaCmd final : public Command {
 public:
  ORV_SPL_COMMAND("delta");
  std::string Field;
  std::string As;
  int64_t P = 1;
  std::string Output() const { return As.empty() ? "delta(" + Field + ")" : As; }
};

class AccumCmd final : public Command {
 public:
  ORV_SPL_COMMAND("accum");
  std::string Field;
  std::string As;
  std::string Output() const { return As.empty() ? Field : As; }
};

class ForeachCmd final : public Command {
 public:
  ORV_SPL_COMMAND("foreach");
  std::vector<std::string> Fields;
  std::string Body;  // the raw text between the brackets
  std::array<std::string, 5> Templates = {"<<FIELD>>", "<<MATCHSTR>>", "<<MATCHSEG1>>",
                                          "<<MATCHSEG2>>", "<<MATCHSEG3>>"};

  // The body's assignments once per field the patterns reach among the known
  // names, templates filled. Fails only when it must parse the body itself.
  base::Result<std::shared_ptr<const EvalCmd>> Eval(const std::vector<std::string>& known) const;
  bool HasWildcards() const;

  // The body with its templates replaced by placeholder names.
  std::string HoleText() const;
  // The body as one eval; errors read "foreach: ...".
  base::Result<std::shared_ptr<const EvalCmd>> ParseBody(int depth) const;
  // Set by the parser once the body has parsed.
  void SetParsed(std::shared_ptr<const EvalCmd> e) { parsed_ = std::move(e); }

 private:
  // Not a child: the nesting walk reaches only what the query wrote.
  std::shared_ptr<const EvalCmd> parsed_;
};

class TimewrapCmd final : public Command {
 public:
  ORV_SPL_COMMAND("timewrap");
  std::string Span;
  std::string Align = "end";
  std::string Series = "relative";
  std::string TimeFormat;
};

// ---- lookups ----

struct LookupField {
  std::string Lookup;  // the table's column
  std::string Local;   // the result field; equal to Lookup without AS
  std::string String() const { return Lookup == Local ? Lookup : Lookup + " AS " + Local; }
  bool operator==(const LookupField&) const = default;
};

class LookupCmd final : public Command {
 public:
  ORV_SPL_COMMAND("lookup");
  std::string Table;
  std::vector<LookupField> Keys;
  std::vector<LookupField> Outputs;
  bool OutputNew = false;
};

class InputlookupCmd final : public Command {
 public:
  ORV_SPL_COMMAND("inputlookup");
  std::string Table;
  bool Append = false;
  int64_t Start = 0;
  int64_t Max = 0;
  SearchExprPtr Where;
};

class OutputlookupCmd final : public Command {
 public:
  ORV_SPL_COMMAND("outputlookup");
  std::string Table;
  bool Append = false;
  bool CreateEmpty = true;
  bool OverrideIfEmpty = true;
  int64_t Max = 0;
  std::string KeyField;
};

// ---- join, append, return, format ----

class JoinCmd final : public Command {
 public:
  ORV_SPL_COMMAND("join");
  std::string Type = "inner";
  bool Overwrite = true;
  int64_t Max = 1;
  bool UseTime = false;
  bool Earlier = true;
  std::vector<std::string> Fields;
  spl::Pipeline Pipeline;
};

class AppendCmd final : public Command {
 public:
  ORV_SPL_COMMAND("append");
  int64_t MaxTime = 0;
  int64_t MaxOut = 0;
  spl::Pipeline Pipeline;
};

struct ReturnItem {
  std::string Field;
  std::string Alias;
  bool Value = false;  // $field: the value alone
  bool operator==(const ReturnItem&) const = default;
};

class ReturnCmd final : public Command {
 public:
  ORV_SPL_COMMAND("return");
  int64_t Count = 1;
  std::vector<ReturnItem> Items;
};

class FormatCmd final : public Command {
 public:
  ORV_SPL_COMMAND("format");
  std::string MvSep;
  int64_t MaxResults = 0;
  std::vector<std::string> Seps;  // none or six
  std::string EmptyStr;
};

// ---- combining commands ----

class AppendcolsCmd final : public Command {
 public:
  ORV_SPL_COMMAND("appendcols");
  bool Override = false;
  int64_t MaxTime = 0;
  int64_t MaxOut = 0;
  spl::Pipeline Pipeline;
};

class AppendpipeCmd final : public Command {
 public:
  ORV_SPL_COMMAND("appendpipe");
  spl::Pipeline Pipeline;  // no implied search in front
};

class UnionCmd final : public Command {
 public:
  ORV_SPL_COMMAND("union");
  int64_t MaxTime = 0;
  int64_t MaxOut = 0;
  std::vector<spl::Pipeline> Datasets;
};

class MultisearchCmd final : public Command {
 public:
  ORV_SPL_COMMAND("multisearch");
  std::vector<spl::Pipeline> Datasets;
};

class SelfjoinCmd final : public Command {
 public:
  ORV_SPL_COMMAND("selfjoin");
  bool Overwrite = true;
  int64_t Max = 1;
  bool KeepSingle = false;
  std::vector<std::string> Fields;
};

// The commands a multisearch's datasets may hold.
bool StreamingCommand(std::string_view name);

// ---- baseline ----

struct SensitivityPreset {
  std::string Name;
  double Threshold = 0;
  double MinVolume = 0;
  std::string Warmup;
  int64_t MaxEntities = 0;
  int64_t Entities = 0;
};

// low, medium, high.
const std::vector<SensitivityPreset>& SensitivityPresets();
// The preset of that name; the empty name is medium. Null when unknown.
const SensitivityPreset* PresetOf(std::string_view name);

// The metric names of baseline and their canonical names: count and c give
// count, dc and distinct_count dc, sum sum, avg and mean avg.
const std::map<std::string, std::string, std::less<>>& BaselineAggs();
// The canonical name of a metric; empty when the name is not one.
std::string_view BaselineMetric(std::string_view name);

struct BaselineThresholds {
  double Threshold = 0;
  double Factor = 0;
  std::string Direction = "both";
  double MinVolume = 0;
  base::Duration Warmup{0};
  int64_t MaxEntities = 0;
  int64_t Entities = 0;
  base::Duration Recent{0};
  bool Only = false;
  bool operator==(const BaselineThresholds&) const = default;
};

class BaselineCmd final : public Command {
 public:
  ORV_SPL_COMMAND("baseline");
  std::string Mode = "band";
  spl::Agg Agg;
  std::string Field;
  std::vector<std::string> By;
  std::string Span;
  std::string Season;
  int64_t Weeks = 0;
  std::string Sensitivity;
  double Threshold = 0;
  double Factor = 0;
  std::string Direction;
  double MinVolume = 0;
  bool HasVolume = false;
  std::string Warmup;
  int64_t MaxEntities = 0;
  int64_t Entities = 0;
  std::string Recent;
  bool Only = false;
  bool Summary = false;
  std::string Model;

  // The effective thresholds: the sensitivity preset, overridden by what the
  // command gave.
  BaselineThresholds Settings() const;
};

// "5m", "7d", "2 weeks": a whole count and a unit; "0" is 0. Errors read
// "%q is not a span such as 15m, 1h, 7d or 2w".
base::Result<base::Duration> ParseSpanDuration(std::string_view text);
// A band bucket span (empty: 1h), from 1m to 1d, dividing an hour or a day.
base::Result<base::Duration> BucketSpan(std::string_view text);

// ---- enrichment and summaries ----

class IocCmd final : public Command {
 public:
  ORV_SPL_COMMAND("ioc");
  std::vector<std::string> Fields;
  std::vector<std::string> Types;  // lower case, group names kept
  int64_t MinConfidence = 0;
  std::vector<std::string> Feeds;
  std::string Prefix = "ioc_";
  bool Only = false;
  bool Auto = false;  // set only by automatic enrichment; never printed
};

// The canonical indicator types named (ip brings cidr, hash the three
// hashes), in the order ip, cidr, domain, url, md5, sha1, sha256, email.
std::vector<std::string> IocTypeSet(const std::vector<std::string>& names);

class IplocationCmd final : public Command {
 public:
  ORV_SPL_COMMAND("iplocation");
  std::string Field;
  std::string Prefix;
  bool AllFields = false;
};

class FieldsummaryCmd final : public Command {
 public:
  ORV_SPL_COMMAND("fieldsummary");
  int64_t MaxVals = 100;
  std::vector<std::string> Fields;
  // With no patterns every name but _raw; else a pattern matches the name.
  bool Covers(std::string_view field) const;
};

class FromCmd final : public Command {
 public:
  ORV_SPL_COMMAND("from");
  std::string Summary;
  std::string Span;
};

// ---- transaction ----

// A start or end condition: exactly one of Search and Eval.
struct TxnFilter {
  SearchExprPtr Search;
  ExprPtr Eval;
  // eval(<expr>), or the search's text in double quotes.
  std::string String() const;
};

class TransactionCmd final : public Command {
 public:
  ORV_SPL_COMMAND("transaction");
  std::vector<std::string> Fields;
  base::Duration MaxSpan{0};
  base::Duration MaxPause{0};
  int64_t MaxEvents = 1000;
  std::shared_ptr<const TxnFilter> StartsWith;
  std::shared_ptr<const TxnFilter> EndsWith;
  bool KeepEvicted = false;
  bool MvList = false;
  std::vector<std::string> MvListFields;
  bool Connected = true;
};

// "30s", "1.5h", "2 d"; "-1" is 0 (no limit).
base::Result<base::Duration> ParseTxnSpan(std::string_view text);
// 1d, 90m, 1.5s: the largest whole unit.
std::string TxnSpan(base::Duration d);

#undef ORV_SPL_COMMAND

// ---- helpers shared by the rewrites and the engines ----

// A pattern without "*" gives itself; else the known names it matches, in
// their order, leaving out names beginning with "_" unless the pattern does.
std::vector<std::string> ExpandFields(std::string_view pattern,
                                      const std::vector<std::string>& known);
// Whether an aggregation needs numbers: sum, avg, ..., and percentiles.
bool NumericAgg(std::string_view name);

}  // namespace orvanel::spl
