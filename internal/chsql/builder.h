// The SQL builder: a parsed search becomes one ClickHouse SELECT, one nested
// level per command, or one for several where they give the same answers
// together (an eval and the where after it, a sort and its head). The
// planner makes a Builder per search, starts it with a
// base, pushes every further command and finishes it; a command without an
// SQL form is refused with ErrNotPushable, and it and every later command run
// in the engine on the rows the SQL returns.
//
//   chsql::Options o;
//   o.Now = absl::Now(); o.Earliest = o.Now - absl::Hours(24); o.Latest = o.Now;
//   o.Indexes = {"*"};
//   chsql::Builder b = chsql::New(o);
//   ORV_CHECK(b.Base(*search));
//   for (auto& c : rest) {
//     auto st = b.Push(*c);
//     if (!st && base::Is(st.error(), chsql::ErrNotPushable)) break;  // in process from here
//     ORV_CHECK(st);
//   }
//   std::string sql = b.FinishWith(event_limit, result_limit);
//
// Names enter SQL only through Quote and values only through Literal,
// TimeLiteral or a checked number.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/spl/ast.h"
#include "internal/spl/commands.h"
#include "internal/spl/span.h"
#include "internal/spl/wildcard.h"

namespace orvanel::chsql {

// The SQL value class of a field or expression.
enum class Kind : int {
  kString = 0,
  kNumber = 1,
  kTime = 2,
  kBool = 3,
  kArray = 4,
  kDynamic = 5,
};
// "string", "number", "time", "bool", "array", "dynamic"; "?" for any other.
std::string_view String(Kind k);

struct Field {
  std::string Name;
  chsql::Kind Kind = chsql::Kind::kString;
  // A Dynamic column a step made of numbers and texts (accum over texts,
  // if of a number and a text): the engine orders its values by kind.
  bool Mixed = false;
  // An Array column whose empty value is none (Compiled::emptyIsNone).
  bool EmptyIsNone = false;
};

// A removal or a rename of dynamic names.
using FieldOp = spl::FieldOp;

// The fields of one level.
class Schema {
 public:
  std::vector<Field> Fields;
  bool Dynamic = false;  // the rows still carry `fields`: other names read from it
  bool Multi = false;    // values read from `fields` may be JSON arrays

  Schema clone() const { return *this; }
  std::optional<chsql::Kind> Lookup(std::string_view name) const;
  void set(std::string_view name, chsql::Kind kind);
  // set, marked as holding numbers beside texts when mixed.
  void set(std::string_view name, chsql::Kind kind, bool mixed);
  bool Mixed(std::string_view name) const;
  // Marks an Array field as one whose empty value is none, or not.
  void markEmptyIsNone(std::string_view name, bool on = true);
  bool EmptyIsNone(std::string_view name) const;
  void drop(std::string_view name);
  void remove(std::string_view pattern);
  void renameDynamic(std::string_view from, std::string_view to);
  std::vector<std::string> resolve(std::string_view name) const;
  std::vector<std::string> resolveAt(std::string_view name, size_t k) const;
  bool Always(std::string_view name) const;
  void markAlways(std::string_view name);
  std::vector<std::string> Names() const;
  const std::vector<FieldOp>& Ops() const { return ops_; }
  std::string String() const;

 private:
  std::vector<FieldOp> ops_;
  // A short list: copied with every level, so no tree of nodes.
  std::vector<std::string> always_;
  void unmark(std::string_view name);
};

// One key of the row order the builder keeps.
struct OrderKey {
  std::string Name;
  bool Desc = false;
  bool Hidden = false;  // names a hidden column, not a field
  bool Raw = false;     // by the plain value, not numbers first
  // A hidden key that holds a field's value: the field's kind, so that it
  // orders as the field did (texts numbers first). Other kinds order plain.
  Kind Of = Kind::kNumber;
  // A hidden key pinned from a field: absent where the field was, so its
  // absent values order as the field's did. Positions are never absent.
  bool Pinned = false;
  bool operator==(const OrderKey&) const = default;
};

// Work the SQL leaves for the engine, in order.
struct Post {
  virtual ~Post() = default;
};
using PostPtr = std::shared_ptr<const Post>;

// Search-time fields: every field of a row outside Columns came from
// extraction in the engine; Ops apply to those.
struct SearchTimeFields final : Post {
  std::vector<std::string> Columns;
  std::vector<FieldOp> Ops;
};

// Which series a chart keeps: the top or bottom n by an aggregation, or
// those whose aggregation passes a comparison.
struct SeriesWhere {
  std::string Agg;
  int64_t Top = 0;
  int64_t Bottom = 0;
  bool NotIn = false;
  std::string Op;
  double Value = 0;
};

// The pivot of chart and timechart series into columns, run by the engine
// after the SQL.
struct Pivot final : Post {
  std::string RowField;
  std::string SeriesField;
  std::vector<std::string> Values;
  std::optional<absl::Time> Start, End;  // set with cont only
  absl::Duration Step;
  int64_t FillN = 0;
  std::string FillUnit;
  std::optional<absl::TimeZone> Loc;
  int64_t Limit = 0;
  bool Bottom = false;
  bool UseOther = false;
  std::string OtherStr;
  std::vector<std::string> Zero;
  std::optional<SeriesWhere> Where;
  int64_t MaxBuckets = 0;
};

// ---- what the resolvers give (filled by their subsystems) ----

struct LookupDef {
  std::string Name;
  std::vector<std::string> Fields;
  std::string Table;  // empty: no ClickHouse copy
  bool CaseInsensitive = false;
  std::optional<std::string> Default;
  std::string InProcess;  // the reason it must run in the engine, if any
};

struct GeoIPDef {
  std::string Net, Loc;
};

struct IntelDef {
  std::string Net, Val, Ind;
  std::vector<std::string> Fields;
  bool Auto = true;
};

struct BaselineDef {
  std::string Rule;
  int64_t Build = 0;
  std::string Model, Values;
  std::string Mode;
  spl::Agg Agg;
  std::string Field;
  std::vector<std::string> By;
  std::string Span;
  std::string Season;
  spl::BaselineCmd Thresholds;
  absl::Time BuildEnd, HistoryStart;
  std::vector<std::string> Suppressed;
  std::vector<std::string> Reset;
};

struct TimeRange {
  absl::Time From;
  std::optional<absl::Time> To;  // none: no end
  bool Open() const { return !To.has_value(); }
};

struct FillPart {
  TimeRange Range;
  std::optional<absl::Time> IndexedFrom, IndexedTo;  // none: no bound
};

struct SummaryState {
  std::string Column;
  std::string Expr;
};

// The summary table a search reads or builds.
struct Summary {
  bool Build = false;
  std::string Span;
  std::vector<TimeRange> Ranges;
  std::vector<FillPart> Parts;
  std::string Table;
  std::vector<TimeRange> Covered;
  std::map<std::string, std::string> States;
  std::vector<std::string> Columns;
  // The table keeps its states merged per UTC day too (SummaryDays): whole
  // days of Covered are read from those.
  bool Days = false;
};

// The planner's search-time steps of one sourcetype, pushed like commands:
// a field extraction, a field alias or calculated field, and an automatic
// lookup; each changes only the rows of Sourcetype.
struct GuardedRex final : spl::Command {
  std::shared_ptr<const spl::RexCmd> RexCmd;
  std::string Sourcetype;
  std::string_view Name() const override { return "rex"; }
  void Accept(spl::Visitor& v) const override { RexCmd->Accept(v); }
  void ForEachChild(spl::ChildFn fn) const override { fn(*RexCmd); }
};

struct GuardedEval final : spl::Command {
  spl::Assign Assign;
  std::string Sourcetype;
  std::string_view Name() const override { return "eval"; }
  void Accept(spl::Visitor& v) const override {
    if (Assign.Expr) Assign.Expr->Accept(v);
  }
  void ForEachChild(spl::ChildFn fn) const override {
    if (Assign.Expr) fn(*Assign.Expr);
  }
};

struct GuardedLookup final : spl::Command {
  std::shared_ptr<const spl::LookupCmd> LookupCmd;
  std::string Sourcetype;
  std::string_view Name() const override { return "lookup"; }
  void Accept(spl::Visitor& v) const override { LookupCmd->Accept(v); }
  void ForEachChild(spl::ChildFn fn) const override { fn(*LookupCmd); }
};

// ClickHouse's planning time grows much faster than the nesting of SELECTs
// (a second at 30 levels, fifteen at 60, and no max_execution_time or KILL
// QUERY stops it): a command that would nest the statement deeper runs in
// the engine instead.
inline constexpr int kMaxLevels = 12;
// ClickHouse also plans a statement dearer the more columns its levels
// carry (~3 ms a column of search-time rules in one level at 25, ~5 at
// 100): past this many columns of rules the statement stops, and the rules
// left run in the engine, as past the nesting.
inline constexpr int kMaxRuleColumns = 32;

struct Options {
  std::string Database;  // "orvanel" when empty
  std::string Table;     // "events" when empty
  absl::Time Now, Earliest, Latest;
  std::optional<absl::TimeZone> TimeZone;  // UTC when absent
  std::vector<std::string> Indexes;
  std::function<base::Result<LookupDef>(std::string_view name)> Lookup;
  std::string Cluster;
  std::function<base::Result<std::vector<std::string>>(std::string_view sql,
                                                       std::string_view pattern)>
      Paths;
  std::function<base::Result<GeoIPDef>()> GeoIP;
  std::function<base::Result<IntelDef>()> Intel;
  std::function<base::Result<BaselineDef>(std::string_view name)> Baselines;
  std::optional<chsql::Summary> Summary;
  int64_t MaxBuckets = 0;
  // The most nested SELECTs the statement may have; 0 for no bound.
  int MaxLevels = kMaxLevels;
};

// The refusal that hands a command (and every later one) to the engine:
// "not pushable: <word>: <reason>".
inline constexpr base::Kind ErrNotPushable{"not_pushable", "not pushable"};
// No active threat-intelligence build: the ioc step and the intel manager's
// resolution answer it alike.
inline constexpr base::Kind ErrNoIntel{
    "no_intel",
    "ioc needs threat intelligence indicators, and none are loaded; an administrator adds a feed on the Threat "
    "Intel page",
    base::Category::kValidation};
// The one error every summary reason wraps.
inline constexpr base::Kind ErrSummaryUnused{"summary_unused",
                                             "the search does not read the summary"};

// ---- quoting: the only ways a name or value enters SQL ----

// `name`, backslashes doubled, backticks escaped.
std::string Quote(std::string_view name);
// 'text', backslashes doubled, single quotes escaped.
std::string Literal(std::string_view text);
// fromUnixTimestamp64Milli(<ms>, 'UTC').
std::string TimeLiteral(absl::Time t);
// The condition that the text column x holds text under the search's fold
// (base::SearchFold): ASCII by positionCaseInsensitive, which folds ASCII
// alone; beyond it a match of the classes of characters folding alike, as
// ClickHouse's own folds disagree with each other there.
std::string HoldsFolded(std::string_view x, std::string_view text);

// The statement with the events' SELECT reading only the paths of `fields`
// it names, each as a column of its own name (`fields.p`, which
// t.`fields`.`p` resolves to), so ClickHouse reads those subcolumns rather
// than the whole column through every level above. Only for rows that no
// longer carry `fields` (Schema().Dynamic unset) and a statement that names
// `fields` in no other way; else the statement unchanged.
std::string ReadNamedPaths(std::string sql);

// The condition on `index` for the names and patterns an account may read.
std::string IndexAccess(const std::vector<std::string>& indexes);

// The 25 aggregation function names stats accepts, in the vocabulary's order.
const std::vector<std::string>& AggFunctions();
// The 55 eval function names, in the vocabulary's order.
std::vector<std::string> EvalFunctions();
// The source text of the percentile-name pattern (p95, perc99.9, exactperc50).
std::string_view PercentilePattern();

// "(`a`, `b`)": the sorting key of a summary table.
std::string SummaryOrderBy(const std::vector<std::string>& keys);
// The day-states projection of a summary table sorted by keys (`_time`
// first) holding states, as name and query: each state merged per UTC day
// and key. Reads of whole days match it, so they merge a day's state rather
// than its buckets'.
std::string SummaryDays(const std::vector<std::string>& keys, const std::vector<SummaryState>& states);
// Whether a span's buckets follow the time zone (days and longer); false
// for a text that is no span.
bool SpanZoned(std::string_view span);
// The automatic span of a range: the first ladder span giving at most 100
// buckets, as text ("30m", "7d").
std::string AutoSpan(absl::Duration d);

// ---- threat intelligence and baselines: shared with the intel and
// Unusual activity managers, which build their own checks and keys ----

// The value trimmed and in lower case.
std::string IocKey(std::string_view v);
// The host of a URL, the domain of a mail address, else the key itself.
std::string IocHost(std::string_view k);
// The matching indicator id (UInt64, 0 for none) of a key and its host,
// with the network and value dictionaries as literals.
std::string IocMatch(std::string_view net, std::string_view val, std::string_view v,
                     std::string_view h);
// The condition under which a matched id counts.
std::string IocKeep(std::string_view ind, std::string_view id, int64_t min_confidence,
                    const std::vector<std::string>& types, const std::vector<std::string>& feeds);
// Each text as a literal, joined by ", ".
std::string litList(const std::vector<std::string>& texts);
// The expressions as texts joined by the character 31: the entity key of
// the stored baseline models.
std::string BaselineEntityKey(const std::vector<std::string>& exprs);

// One compiled expression: its SQL text and kind.
struct Compiled {
  std::string sql;
  Kind kind = Kind::kString;
  bool mixed = false;  // a Dynamic of numbers beside texts (Field::Mixed)
  // An Array whose empty value stands for none: a split of a value that may
  // be absent (an array has no NULL), which a function of it reads as none.
  bool emptyIsNone = false;
};
// A compiled function argument with its node (for arguments that must be
// literals).
struct CompiledArg {
  std::string sql;
  Kind kind = Kind::kString;
  const spl::Expr* expr = nullptr;
  bool mixed = false;
  bool emptyIsNone = false;  // as Compiled's
};

class Builder {
 public:
  explicit Builder(Options opts);

  // ---- bases ----
  base::Status Base(const spl::SearchCmd& s);
  // A search that begins with makeresults or eventcount.
  base::Status BaseMakeresults(const spl::MakeresultsCmd& m);
  base::Status BaseEventcount(const spl::EventcountCmd& e);
  // A search that begins with inputlookup: the rows of the lookup's table.
  base::Status BaseLookup(const LookupDef& def, int64_t start, int64_t max);

  base::Status Push(const spl::Command& c);
  std::string FinishWith(int64_t event_limit, int64_t result_limit);
  // FinishWith, with the intel fields of every event added after the limit
  // when the intel settings ask for it; the plain text when they cannot be.
  std::string FinishEnriched(int64_t event_limit, int64_t result_limit);
  // After Base alone: which of names the base's events hold, one row of
  // `index` for each that has one. Each name is a statement of its own that
  // ends at its first event, so a large index costs a granule, not a count.
  std::string FinishIndexesPresent(const std::vector<std::string>& names) const;

  // ---- accessors ----
  bool Events() const { return events_; }
  const std::string& InProcess() const { return inProcess_; }
  std::pair<absl::Time, absl::Time> Range() const { return {earliest_, latest_}; }
  const chsql::Schema& Schema() const { return *schema_; }
  std::vector<PostPtr> Post() const;
  // Whether a summary served the search: none without a summary or when it
  // did, else the first reason (wrapping ErrSummaryUnused).
  base::Status SummaryErr() const;
  // What a summary build records: its state columns and key columns.
  const std::vector<SummaryState>& SummaryStates() const { return sumStates_; }
  const std::vector<std::string>& SummaryKeys() const { return sumKeyNames_; }
  const Options& options() const { return opts_; }
  // Whether the SQL so far read the search's clock (Options::Now): a text
  // that did not is the same at any time.
  bool ReadClock() const { return clockRead_; }
  // Whether the SQL joins a lookup keeping only the rows that matched: a
  // join ClickHouse gives a runtime filter that costs more than it saves.
  bool KeepsMatchedLookup() const { return keptMatched_; }

  // ---- package internals below: the steps and state that this package's
  // files share. Other packages use only what is above. ----
  struct Ref {
    std::string sql;
    Kind kind = Kind::kString;
    bool present = false;
  };
  Ref ref(std::string_view name) const;
  // A name that resolves to nothing is no field at all only where the rows
  // no longer carry the events' fields: on events it is one none of them
  // holds (taken away by fields - or rename), as in the engine.
  bool noSuchField(const Ref& r) const { return !r.present && !schema_->Dynamic; }
  std::string wrap(std::string_view list, const std::vector<std::string>& clauses);
  // Every column of the rows with items added: the events table's own SELECT
  // while no step has joined it (ClickHouse then reads only the paths of
  // `fields` that items name, not the whole column as through a subquery),
  // else a level over them.
  std::string withItems(const std::vector<std::string>& items);
  std::string orderSQL() const;
  std::vector<std::string> keepHidden(std::vector<std::string> items) const;
  std::string hiddenExcept() const;
  bool hasHidden(std::string_view name) const;
  // The order keys in force: the events' newest first when none are set.
  std::vector<OrderKey> orderKeys() const;
  // Order keys on fields that the step being built drops or overwrites
  // become hidden columns holding their values now: the rows keep the order
  // they are in, whatever becomes of the fields.
  struct Pinned {
    std::vector<std::string> items, names;  // select items and their hidden names
    std::vector<OrderKey> order;
  };
  Pinned pinOrder(std::string_view cmd, const std::function<bool(const OrderKey&)>& goes) const;
  // The keys on the fields named (or paths inside them).
  Pinned pinOrder(std::string_view cmd, const std::vector<std::string>& names) const;
  static bool writesKey(const std::vector<std::string>& names, const OrderKey& k);
  // After the step's commit: the pinned columns join the hidden ones.
  void takePinned(Pinned p);
  // The same as a level of its own before a step that writes fields.
  void pinLevel(std::string_view cmd, const std::function<bool(const OrderKey&)>& goes);
  void pinLevel(std::string_view cmd, const std::vector<std::string>& names);
  void begin();
  void commit(std::string sql, chsql::Schema schema);
  std::string column(std::string_view name) const;
  // The last level while the next steps may still join it instead of
  // nesting one more SELECT: an eval's or where's select list and filter,
  // or a sort's or head's order and limit. commit closes it; eval, where,
  // sort and head open it again after theirs.
  struct OpenLevel {
    std::string below;  // the SQL the level reads
    int n = 0;          // n_ while it is built
    std::string alias;
    chsql::Schema belowSchema;
    std::vector<std::string> out, items, conds;
    // Fields the select list writes, with their kinds, the size of their
    // expressions with the level's own references written out, and how many
    // of those references deep they go.
    struct Written {
      std::string name;
      Kind kind = Kind::kString;
      size_t size = 0;
      int depth = 0;
    };
    std::vector<Written> written;
    size_t extra = 0;     // bytes the references to written fields add
    bool random = false;  // a rand() is in it: ClickHouse gives every rand() of a level one value
    bool building = false;  // a step is adding to it: ref reads its aliases
    // Opened by a search-time step: the next such step may add to it.
    bool guarded = false;
    // Names the select list reads ("expr AS __rex"), written as WITH.
    std::vector<std::string> with;
    std::optional<std::string> order;
    std::optional<int64_t> limit;
    // A projection that joined an ordered level: its select list, and the
    // order keys that now name the level's order.
    std::optional<std::string> list;
    std::optional<std::vector<OrderKey>> keys;
    // The search's own SELECT of the events table: its column list, the
    // table, and its WHERE, which later conditions extend. A step that joins
    // it names the table as the level's alias.
    bool base = false;
    std::string head, table, where;
    const Written* find(std::string_view name) const;
  };
  void openLevel();
  void reopen();
  void commitOpen(chsql::Schema schema);
  std::string openSelect(const OpenLevel& l) const;
  std::string openSQL(const OpenLevel& l);
  std::vector<std::string> openClauses(const OpenLevel& l) const;
  std::optional<size_t> inlined(const std::string& sql, size_t also = 0) const;
  absl::TimeZone location() const;
  base::Error notPushable(const spl::Command& c, std::string_view reason) const;
  base::Error stayInProcess(const spl::Command& c, std::string reason_word,
                            std::string_view reason);
  void summaryFail(std::string reason);

  // search.cpp
  base::Status baseEvents(const spl::SearchCmd& s, std::vector<std::string> time_conds);
  base::Status search(const spl::SearchCmd& s);
  base::Status where(const spl::WhereCmd& w);
  base::Status eval(const spl::EvalCmd& e);
  base::Result<bool> assign(const spl::Assign& a, chsql::Schema& next);
  base::Result<std::string> searchCond(const spl::SearchExpr* e) const;
  base::Result<std::string> joinCond(const std::vector<spl::SearchExprPtr>& terms,
                                     std::string_view sep) const;
  base::Result<std::string> termCond(const spl::TermExpr& t) const;
  base::Result<std::string> cmpCond(std::string_view field, std::string_view op,
                                    std::string_view value) const;
  base::Result<std::string> cmpOn(std::string_view field, const std::string& x, Kind k,
                                  std::string_view op, std::string_view value) const;
  std::string eqCond(std::string_view field, const std::string& x, Kind k,
                     std::string_view value) const;
  base::Result<std::string> inCond(const spl::InExpr& in) const;
  std::vector<std::string> summaryTimeConds() const;

  // eval.cpp
  base::Result<Compiled> evalExpr(const spl::Expr* e);
  base::Result<Compiled> binary(std::string_view op, const Compiled& l, const spl::Expr* l_node,
                                const Compiled& r, const spl::Expr* r_node);
  base::Result<std::string> compare(std::string_view op, const Compiled& l, bool l_lit,
                                    const Compiled& r, bool r_lit) const;
  base::Result<std::vector<CompiledArg>> args(const spl::Call& c, int min, int max);
  base::Result<Compiled> call(const spl::Call& c);
  // functions.cpp
  base::Result<Compiled> mvfilter(const spl::Call& c);
  std::string timeZone() const;
  bool multi(Kind k) const;
  std::string valuesOfMulti(const std::string& x, Kind k) const;
  // Where the field's row holds a value: not NULL, nor the empty list that
  // stands for none (Field::EmptyIsNone).
  std::string holds(const Ref& r, std::string_view name) const;
  std::string lacks(const Ref& r, std::string_view name) const;
  void keepEmptyIsNone(chsql::Schema& kept) const;

  // stats.cpp
  struct AggSQL {
    std::string sql;
    Kind kind = Kind::kNumber;
    std::string name;
  };
  // An aggregate call over a window: `call over`, or over a time window
  // the merge of its two frames' states.
  std::string overCall(std::string_view call, std::string_view over) const;
  base::Result<AggSQL> aggOver(std::string_view func, std::string_view field,
                               const spl::ExprPtr& expr, std::string_view alias,
                               std::string_view over);
  base::Result<AggSQL> agg(const spl::Agg& a) {
    return aggOver(a.Func, a.Field, a.Expr, a.Alias, "");
  }
  base::Status stats(const spl::StatsCmd& s);
  void dropHidden() { hidden_.clear(); }
  // Whether an aggregation reads the rows' order: list keeps its values in
  // it, and first and last pick by it once _time is no longer a time.
  bool readsRowOrder(const std::vector<spl::Agg>& aggs) const;
  // Before an aggregation that reads the rows' order: a position column the
  // aggregates order their values by (aggPos_), so that ClickHouse, which
  // merges in no order of its own, keeps the rows' order. False when none
  // reads it.
  bool keepRowOrder(std::string_view cmd, const std::vector<spl::Agg>& aggs);
  // Whether no aggregation reads the order its rows come in (ties of one
  // time among them): a sort below that nothing else reads may go.
  bool orderFree(const std::vector<spl::Agg>& aggs) const;
  // Drops the level's ORDER BY unreadOrder_ names from the statement.
  void dropUnreadOrder(const std::string& clause);
  // eventstats.cpp, streamstats.cpp
  // beside: hidden columns (name, expression) computed in the same level,
  // read from the level below.
  std::string rowNumber(std::string_view cmd,
                        const std::vector<std::pair<std::string, std::string>>& beside = {});
  // A window's key of BY fields: its items, each one expression (a
  // number's is two: its value and the sign of its zero), and whether a
  // row lacks a field.
  struct WindowKey {
    struct Item {
      std::string sql;
      // The field's own column where the item is that column: read by its
      // name at any level.
      std::string column;
    };
    std::vector<Item> items;
    std::string missing;
    std::vector<std::string> sql() const;
  };
  WindowKey byWindow(const std::vector<std::string>& by) const;
  struct WindowItems {
    std::vector<std::string> replace, append;
    chsql::Schema schema;
  };
  base::Result<WindowItems> windowAggs(std::string_view cmd, const std::vector<spl::Agg>& aggs,
                                       std::string_view over, bool allnum,
                                       std::string_view missing);
  base::Status eventstats(const spl::EventstatsCmd& e);
  base::Status streamstats(const spl::StreamstatsCmd& s);
  base::Result<std::string> streamstatsRuns(const spl::StreamstatsCmd& s, const std::string& pos,
                                            const std::vector<std::string>& parts, const std::string& missing);
  // chart.cpp
  std::string bucket(const std::string& t, const spl::Span& span) const;
  // keep_order: the rows' order outlives the binned field (a chart, which
  // groups them at once, needs none).
  base::Status bin(const spl::BinCmd& b, bool keep_order = true);
  base::Status timechart(const spl::TimechartCmd& t);
  base::Status chartBins(std::string_view field, int64_t bins);
  base::Status chart(const spl::ChartCmd& c);
  // One column set in a SELECT of its own, with the order keys it pins.
  void setColumn(std::string_view name, const std::string& value, Kind kind,
                 const std::vector<std::string>& clauses, Pinned pinned = {});
  // fields.cpp
  base::Status fields(const spl::FieldsCmd& f);
  base::Status table(const spl::TableCmd& t);
  base::Status rename(const spl::RenameCmd& r);
  base::Result<std::vector<std::string>> wildcardPaths(std::string_view pattern) const;
  Compiled keepValue(const std::string& x, Kind k, std::string_view values_name) const;
  Compiled movedValue(std::string_view name, const Ref& r) const;
  // Refuses (not pushable) a command that orders groups by a field of
  // numbers beside texts (sort's order is SQL's on both roads): the engine compares two numbers as numbers and
  // a number with a text as texts, an order no ORDER BY gives, so the
  // command runs in the engine over the values as they are.
  base::Status orderedByKind(std::string_view cmd, const std::vector<std::string>& names) const;
  // order_ holds the group's keys.
  void orderNumbered(const std::vector<std::pair<std::string, std::string>>& numbered);
  // The number a group keyed by the text of x holds, if any of its rows
  // holds one (NULL for a group of texts).
  std::string groupNumber(const std::string& x);
  // A level where each (key, number) pair's number is the one any group of
  // the key's text holds; none where the key alone (keys, 1) keys a group.
  void holdKeyNumbers(const std::vector<std::pair<std::string, std::string>>& numbered,
                      size_t keys);
  // Whether the last level is a sort's or a head's that a column list may join.
  bool onOrderedLevel() const;
  // Installs a column list, with the order keys it pins, as a level of its
  // own or joined to the ordered level below.
  void commitColumns(const std::string& prefix, std::vector<std::string> items, chsql::Schema schema,
                     Pinned pinned, bool on_top);
  // sort.cpp
  std::vector<OrderKey> sortByOrder(const std::vector<spl::SortKey>& keys) const;
  base::Status sort(const spl::SortCmd& s);
  base::Status head(const spl::HeadCmd& h);
  void topLevel(std::string order, std::optional<int64_t> limit);
  base::Status headWhile(const spl::HeadCmd& h);
  base::Status dedup(const spl::DedupCmd& d);
  // everyday.cpp
  base::Result<bool> pushEveryday(const spl::Command& c);
  base::Status evalStep(const std::shared_ptr<const spl::EvalCmd>& e);
  base::Status reversed(std::string_view name, std::optional<int64_t> limit);
  base::Status makemv(const spl::MakemvCmd& m);
  base::Status delta(const spl::DeltaCmd& d);
  base::Status accum(const spl::AccumCmd& a);
  std::pair<std::string, std::string> numbered(std::string_view name, std::string_view field);
  base::Result<std::vector<std::string>> fieldNames(const std::vector<std::string>& given,
                                                    bool expand) const;
  base::Status dedupWindow(const spl::DedupCmd& d);
  // fillnull.cpp, mvexpand.cpp
  base::Status fillnull(const spl::FillnullCmd& f);
  base::Status mvexpand(const spl::MvexpandCmd& m);
  // top.cpp
  base::Status top(const spl::TopCmd& t);
  base::Result<std::string> summaryLayer(std::string_view cmd, const std::vector<std::string>& keys,
                                         const std::vector<std::string>& group,
                                         const std::vector<std::string>& stored,
                                         const std::vector<std::string>& aggs,
                                         std::string_view where,
                                         const std::vector<std::string>& further);
  // summary.cpp
  std::string summaryAggregate(const std::vector<std::string>& keys,
                               const std::vector<std::string>& group, std::string_view where,
                               const std::vector<std::string>& stored,
                               const std::vector<std::string>& aggs,
                               const std::vector<std::string>& further);
  base::Result<spl::Span> summarySpan() const;
  bool summaryOpen() const { return opts_.Summary.has_value() && !sumDone_; }

  // rex.cpp
  base::Status rex(const spl::RexCmd& r, std::string_view sourcetype);
  base::Status rexSed(const spl::RexCmd& r);
  base::Status guardedEval(const GuardedEval& g);
  bool guardedJoins() const;
  base::Status roomForRules(int columns);
  // The value a rule leaves the other sourcetypes' rows: the field below, as text.
  std::string kept(const OpenLevel& l, std::string_view field) const;
  // Adds a search-time step to the level the one before it opened, when
  // add takes it, or else to a level of its own.
  base::Status guardedStep(int columns, const std::function<base::Result<bool>(chsql::Schema&)>& add);
  base::Result<bool> guardedAssign(const GuardedEval& g, chsql::Schema& next);
  bool guardedRex(const spl::RexCmd& r, std::string_view sourcetype, const std::string& pattern,
                  const std::map<int, std::string>& names, chsql::Schema& next);

  // ioc.cpp, baseline.cpp, baseline_pairs.cpp, baseline_model.cpp
  base::Status ioc(const spl::IocCmd& c);
  base::Status baseline(const spl::BaselineCmd& c);
  struct BaselineKeys {
    std::vector<std::string> items, names, conds;
  };
  BaselineKeys baselineKeys(const std::vector<std::string>& by) const;
  base::Status baselineBand(const spl::BaselineCmd& c, const spl::BaselineThresholds& t,
                            const std::string& zone);
  base::Status baselineScore(const std::vector<std::string>& names, const std::string& metric,
                             const std::string& canon, bool suppression,
                             const spl::BaselineThresholds& t);
  std::string entityLabel(const std::vector<std::string>& names) const;
  std::vector<std::string> baselineCols(const std::vector<std::string>& names) const;
  std::vector<std::string> baselineColsAs(const std::vector<std::string>& names) const;
  base::Result<std::string> baselineMetric(const spl::Agg& a, std::string_view canon);
  void baselineSummary(const std::vector<std::string>& names, const spl::BaselineThresholds& t);
  base::Status baselinePairs(const spl::BaselineCmd& c, const spl::BaselineThresholds& t,
                             const BaselineDef* model);
  struct PairsMode {
    std::string unusual, reason, extra, extraName;
    Kind extraKind = Kind::kString;
    std::string rank;
  };
  void pairsOutput(const std::vector<std::string>& names, const std::string& field, bool only,
                   const std::string& state, const PairsMode& m);
  base::Status baselineModel(const spl::BaselineCmd& c);
  base::Status baselineBandModel(const BaselineDef& m, const spl::BaselineThresholds& t);
  base::Status baselinePairsModel(const std::vector<std::string>& names, const std::string& qfield,
                                  const std::string& field, const BaselineDef& m,
                                  const std::string& mode, const spl::BaselineThresholds& t,
                                  absl::Time start);

  // spath.cpp
  base::Status spath(const spl::SpathCmd& c);
  base::Status spathAll(const spl::SpathCmd& c);
  // fieldsummary.cpp
  base::Result<std::vector<std::string>> fieldsummaryNames(const spl::FieldsummaryCmd& c) const;
  base::Status fieldsummary(const spl::FieldsummaryCmd& c);
  // lookup.cpp, iplocation.cpp
  base::Status lookup(const spl::Command& c, const spl::LookupCmd& l, std::string_view sourcetype);
  std::string exceptMaterialized(const std::vector<spl::LookupField>& outputs) const;
  // The last lookup's level as joined, and the same level keeping only the
  // rows that found a match, whose outputs need no NULL; fields are the
  // outputs that are NULL exactly on the rows without one.
  struct MatchedLookup {
    std::string joined, matched;
    std::vector<std::string> fields;
  };
  // For a step that drops every row whose field is NULL: when the field is
  // still such an output of the lookup below (directly, or through an
  // eval, where or sort level that keeps every row), that level keeps the
  // matched rows only; whether it did.
  bool keepMatched(std::string_view field);
  base::Status iplocation(const spl::IplocationCmd& c);

  // shards.cpp
  std::string shardAgg(std::string_view call);
  std::string aggregate(const std::vector<std::string>& keys,
                        const std::vector<std::string>& group, std::string_view where,
                        const std::vector<std::string>& aggs,
                        const std::vector<std::string>& further);
  // FinishWith, the hidden columns kept when keep_hidden is set.
  std::string finish(int64_t event_limit, int64_t result_limit, bool keep_hidden);
  std::string twice(std::string_view list,
                    const std::function<std::vector<std::string>()>& clauses);
  void gatherFirst() {
    if (shards_) gather_ = true;
  }

  // The search's clock; every step reads it here, so ReadClock knows.
  absl::Time clock() const {
    clockRead_ = true;
    return opts_.Now;
  }

  // Builder state, read and written by the steps of this package.
  Options opts_;
  mutable bool clockRead_ = false;
  std::string sql_;
  int n_ = 0;
  int ruleColumns_ = 0;  // columns the search-time rules wrote in SQL
  std::string in_;
  std::string aggPos_;  // the rows' position for the aggregates being built, or empty
  // A time window's aggregates: each merges its state over the earlier
  // times within the span (window w) with its state over the rows of its
  // own time up to it (window wt).
  bool twoFrames_ = false;
  std::string tiePos_;  // the rows' position before chart binned _time, or empty
  bool coarseTime_ = false;  // a bin made _time its bucket's start, or mvexpand: rows share times
  bool timeBlanked_ = false;  // dedup keepevents blanked some rows' _time
  std::optional<chsql::Schema> schema_;
  bool events_ = false;
  std::optional<std::vector<OrderKey>> order_;
  std::optional<OpenLevel> open_;
  std::vector<PostPtr> post_;
  absl::Time earliest_, latest_;
  std::vector<std::string> hidden_;
  std::string inProcess_;
  std::map<std::string, std::string> bound_;
  bool shards_ = false;
  bool gather_ = false;
  std::vector<std::string> states_;
  std::string splice_;
  bool sumDone_ = false;
  bool finishing_ = false;  // FinishWith is writing the final layer
  std::optional<base::Error> sumErr_;
  std::vector<SummaryState> sumStates_;
  std::vector<std::string> sumKeyNames_;
  std::optional<MatchedLookup> matched_;
  bool keptMatched_ = false;
  // The ORDER BY a streamstats or eventstats level ends with to give the
  // rows back in the stream's order, while no step since read that order.
  std::optional<std::string> unreadOrder_;
};

// A builder holding the options, with the database and table defaults filled.
Builder New(Options opts);

}  // namespace orvanel::chsql
