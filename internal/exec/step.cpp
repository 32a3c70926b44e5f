#include "internal/exec/step.h"

#include "internal/exec/steps.h"

namespace orvanel::exec {

absl::TimeZone Location(const Env* env) { return env ? env->Location() : absl::UTCTimeZone(); }

base::Result<Table> RunTimed(const base::Context& ctx, Table t, std::span<const StepPtr> steps,
                             const StepCallback& callback) {
  for (const StepPtr& s : steps) {
    // A search stopped from outside stops here, not at its next query.
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto start = std::chrono::steady_clock::now();
    // Events stay events past a step that keeps them as they are, as SQL
    // keeps the events' fields: a field none of them holds is no error.
    // fields and table that name what they keep choose the columns, as SQL
    // then reads no other field, and the others make rows anew; fields -
    // and the search-time fields take names away and leave the rest, and a
    // transaction's rows hold the fields of the events it joins.
    const auto* fields = dynamic_cast<const Fields*>(s.get());
    const bool events = t.Events && dynamic_cast<const Transforming*>(s.get()) == nullptr &&
                        (fields == nullptr || fields->Remove) &&
                        dynamic_cast<const Fieldsummary*>(s.get()) == nullptr;
    std::vector<spl::FieldOp> gone = events ? t.Gone : std::vector<spl::FieldOp>{};
    auto next = s->Apply(ctx, std::move(t));
    if (!next) {
      // The context's own end is told as it is, not as the step's failure.
      if (ctx.Done() && (base::Is(next.error(), base::kCanceled) ||
                         base::Is(next.error(), base::kDeadlineExceeded))) {
        return base::Fail(ctx.Err());
      }
      return base::Wrap(std::move(next).error(), s->Describe());
    }
    auto took = std::chrono::steady_clock::now() - start;
    t = std::move(*next);
    t.Events = t.Events || events;
    // A step that made its table anew keeps what the events lost before it.
    if (!events) {
      t.Gone.clear();
    } else if (t.Gone.size() < gone.size()) {
      t.Gone = std::move(gone);
    }
    if (callback) callback(*s, static_cast<int64_t>(t.Rows.size()), took);
  }
  return t;
}

base::Result<Table> Run(const base::Context& ctx, Table t, std::span<const StepPtr> steps) {
  return RunTimed(ctx, std::move(t), steps, nullptr);
}

Reads ReadsOf(std::span<const StepPtr> steps) {
  Reads out = Reads::kPrefix;
  for (const StepPtr& s : steps) {
    const Reads r = s->Needs() == Reads::kHead ? Reads::kPrefix : s->Needs();
    if (static_cast<int>(r) > static_cast<int>(out)) out = r;
  }
  return out;
}

bool Transforms(std::span<const StepPtr> steps) {
  // Nested appendpipes are walked with a stack of their own.
  std::vector<std::span<const StepPtr>> todo{steps};
  while (!todo.empty()) {
    auto list = todo.back();
    todo.pop_back();
    for (const StepPtr& s : list) {
      if (dynamic_cast<const Transforming*>(s.get()) != nullptr) return true;
      if (!s->Inner().empty()) todo.push_back(s->Inner());
    }
  }
  return false;
}

}  // namespace orvanel::exec
