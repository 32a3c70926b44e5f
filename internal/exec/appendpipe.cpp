/*
 * Runs the sub-steps over a copy of the input table and returns the input's rows unchanged,
 * followed by the rows the sub-steps gave, with any columns they added placed after the input's.
 */
#include <absl/strings/str_join.h>

#include "internal/exec/steps.h"

namespace orvanel::exec {

base::Result<Table> AppendPipe::Apply(const base::Context& ctx, Table t) {
  // New rows for the sub-steps: their writes never reach the input's rows.
  Table work;
  work.Columns = t.Columns;
  work.Rows.reserve(t.Rows.size());
  for (const Row& r : t.Rows) work.Rows.push_back(copyRow(r));
  Table sub = ORV_TRY(Run(ctx, std::move(work), Steps));
  Table out;
  // Moved only now: work took a copy of the columns above, as Run consumes work.
  out.Columns = std::move(t.Columns);
  for (const std::string& c : sub.Columns) addColumn(out, c);
  out.Rows = std::move(t.Rows);
  out.Rows.reserve(out.Rows.size() + sub.Rows.size());
  for (Row& r : sub.Rows) out.Rows.push_back(std::move(r));
  return out;
}

std::string AppendPipe::Describe() const {
  std::vector<std::string> inner;
  for (const StepPtr& s : Steps) inner.push_back(s->Describe());
  return "appendpipe [" + absl::StrJoin(inner, " | ") + "]";
}

}  // namespace orvanel::exec
