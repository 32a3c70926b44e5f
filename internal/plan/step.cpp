// The planner's step builder: commands whose input is a second table get it
// from their subsearch while the plan is built.
#include "internal/exec/steps.h"
#include "internal/plan/subsearch.h"
#include "internal/spl/commands.h"

namespace orvanel::plan {

namespace {

SubsearchLimits LimitsOf(int64_t max_out, int64_t max_time) {
  SubsearchLimits l;
  l.Rows = max_out;
  l.Timeout = std::chrono::seconds(max_time);
  return l;
}

template <typename T>
const T* As(const spl::Command& c) {
  return dynamic_cast<const T*>(&c);
}

}  // namespace

base::Result<exec::StepPtr> step(const Options& o, const spl::Command& c, const exec::Env& env) {
  // The lookup resolver is not part of the options yet: no lookups here.
  if (As<spl::LookupCmd>(c)) return base::Fail("lookup: no lookups are available here");
  if (const auto* in = As<spl::InputlookupCmd>(c)) {
    if (!in->Append) return base::Fail("inputlookup is only allowed as the first command, or with append=true");
    return base::Fail("inputlookup: no lookups are available here");
  }
  if (const auto* a = As<spl::AppendcolsCmd>(c)) {
    auto t = subsearchWith(o, a->Pipeline, LimitsOf(a->MaxOut, a->MaxTime));
    if (!t) return base::Wrap(std::move(t).error(), "appendcols");
    auto s = std::make_unique<exec::AppendCols>();
    s->Override = a->Override;
    s->Right = std::move(*t);
    return exec::StepPtr(std::move(s));
  }
  if (const auto* a = As<spl::AppendCmd>(c)) {
    auto t = subsearchWith(o, a->Pipeline, LimitsOf(a->MaxOut, a->MaxTime));
    if (!t) return base::Wrap(std::move(t).error(), "append");
    auto s = std::make_unique<exec::Append>();
    s->Right = std::move(*t);
    return exec::StepPtr(std::move(s));
  }
  if (const auto* a = As<spl::AppendpipeCmd>(c)) {
    auto s = std::make_unique<exec::AppendPipe>();
    for (const auto& inner : a->Pipeline.Commands) {
      auto st = step(o, *inner, env);
      if (!st) return base::Wrap(std::move(st).error(), "appendpipe");
      s->Steps.push_back(std::move(*st));
    }
    return exec::StepPtr(std::move(s));
  }
  if (const auto* u = As<spl::UnionCmd>(c)) {
    auto s = std::make_unique<exec::Union>();
    s->Name = "union";
    for (size_t i = 0; i < u->Datasets.size(); i++) {
      auto t = subsearchWith(o, u->Datasets[i], LimitsOf(u->MaxOut, u->MaxTime));
      if (!t) return base::Wrapf(std::move(t).error(), "union, search {}", i + 1);
      s->Datasets.push_back(std::move(*t));
    }
    return exec::StepPtr(std::move(s));
  }
  if (const auto* j = As<spl::JoinCmd>(c)) {
    auto t = subsearch(o, j->Pipeline);
    if (!t) return base::Wrap(std::move(t).error(), "join");
    auto s = std::make_unique<exec::Join>();
    s->Type = j->Type;
    s->Overwrite = j->Overwrite;
    s->Max = j->Max;
    s->UseTime = j->UseTime;
    s->Earlier = j->Earlier;
    s->Fields = j->Fields;
    s->Right = std::move(*t);
    s->env = env;
    return exec::StepPtr(std::move(s));
  }
  return exec::FromCommand(c, env);
}

}  // namespace orvanel::plan
