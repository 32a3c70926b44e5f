// Steps: one per command that runs in memory, each taking a Table and giving
// the next. The steps of one search share an Env (clock, zone, range,
// bucket limit) and run in order through RunTimed, which watches the
// search's context before every step.
//
//   Env env{.Now = now, .Loc = zone, .Earliest = from, .Latest = to};
//   std::vector<StepPtr> steps;
//   for (const auto& c : pipeline.Commands) steps.push_back(ORV_TRY(FromCommand(*c, env)));
//   Table out = ORV_TRY(Run(ctx, std::move(in), steps));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/exec/value.h"
#include "internal/spl/ast.h"

namespace orvanel::exec {

// The environment of one search, shared by its steps and never changed by
// them.
struct Env {
  base::Time Now = base::kZeroTime;
  std::optional<absl::TimeZone> Loc;  // absent: UTC
  base::Time Earliest = base::kZeroTime;
  base::Time Latest = base::kZeroTime;
  int64_t MaxBuckets = 0;  // 0 or less: 100001
  // The most rows join and selfjoin may give; 0 or less: 100001. Unbounded,
  // k rows of one key make k(k-1)/2 joined rows.
  int64_t MaxRows = 0;
  int64_t RowCap() const { return MaxRows > 0 ? MaxRows : 100001; }

  absl::TimeZone Location() const { return Loc ? *Loc : absl::UTCTimeZone(); }
  // The expression's value over the row, with no bound names.
  base::Result<Value> Eval(const spl::Expr& e, const Row& row) const;
};

// Loc of env, or UTC for no env.
absl::TimeZone Location(const Env* env);

// What a step needs of the rows before it, which decides how many of them
// the SQL must give: the answer may not depend on how much of the search
// ClickHouse ran.
enum class Reads {
  // The first n rows it gives depend only on the first n it is given (it
  // maps row to row in order, looks back at most, or appends after): the
  // request's limit passes it.
  kPrefix,
  // A kPrefix step that gives a first part of its rows (head): once it gave
  // fewer than it was given, more rows change nothing.
  kHead,
  // It passes some rows on, in order (a filter): the SQL is read on, in
  // blocks, until the limit's worth of rows came through or the rows end.
  kFilter,
  // It looks at every row (orders, totals, joins rows with rows, counts from
  // the end): every row of the range, up to the row cap.
  kAll,
};

// Whether a field holds times by the kind the SQL builder gives it before a
// step, where the builder follows the search that far; absent elsewhere.
// Rows tell a field's kind only where some come: a step that refuses by
// one asks this first, so it fails alike whether or not rows come.
using TimeKind = std::function<std::optional<bool>(std::string_view field)>;

class Step {
 public:
  virtual ~Step() = default;
  // Every step says what it needs, so a new one must choose.
  virtual Reads Needs() const = 0;
  // May change the table and its rows; the caller uses only the table given
  // back. Long loops watch ctx.
  virtual base::Result<Table> Apply(const base::Context& ctx, Table t) = 0;
  // The command as query text.
  virtual std::string Describe() const = 0;
  // The steps run inside this one (appendpipe), for Transforms.
  virtual std::span<const std::unique_ptr<Step>> Inner() const { return {}; }
  // Taken by the steps that refuse by a field's kind (bin, chart's span,
  // search's comparisons in order, rate of _time).
  virtual void TakeKinds(TimeKind) {}
};
using StepPtr = std::unique_ptr<Step>;

// The most any of the steps needs (a head counts as kPrefix); kPrefix for
// none.
Reads ReadsOf(std::span<const StepPtr> steps);

// The marker of steps whose result is a table of results rather than the
// events they were given.
class Transforming {
 public:
  virtual ~Transforming() = default;
  virtual void transforming() const {}
};

using StepCallback = std::function<void(const Step&, int64_t rows, std::chrono::nanoseconds took)>;

// Applies the steps in order. A failing step ends the run with "%s: %w" (its
// Describe text); an ended context ends it with the context's error before
// the next step. The callback, when set, follows every step that succeeded.
base::Result<Table> RunTimed(const base::Context& ctx, Table t, std::span<const StepPtr> steps,
                             const StepCallback& callback);
base::Result<Table> Run(const base::Context& ctx, Table t, std::span<const StepPtr> steps);

// Whether the steps turn events into a table of results.
bool Transforms(std::span<const StepPtr> steps);

// The step of one parsed command, or the refusal that says where the command
// must go instead.
base::Result<StepPtr> FromCommand(const spl::Command& c, const Env& env);

}  // namespace orvanel::exec
