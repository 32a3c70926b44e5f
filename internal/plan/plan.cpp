#include "internal/plan/plan.h"
#include "internal/plan/internal.h"
#include "internal/plan/searchtime.h"
#include "internal/plan/subsearch.h"
#include "internal/spl/printer.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/zone.h"
#include "internal/exec/steps.h"
#include "internal/spl/parse.h"
#include "internal/spl/timemod.h"

namespace orvanel::plan {

namespace {

// The name of a value's type, for "unknown post step %T".
std::string typeName(const chsql::Post& p) {
  const char* raw = typeid(p).name();
  int status = 0;
  char* d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : raw;
  std::free(d);
  return "*" + out;
}

// Whether a field holds times by the kind the builder's schema gives it: a
// column's kind; a path of `fields` holds no time, nor a name no row holds
// (the builder reads it as a text).
exec::TimeKind TimeKindOf(chsql::Schema s) {
  return [s = std::make_shared<const chsql::Schema>(std::move(s))](std::string_view f) -> std::optional<bool> {
    const auto k = s->Lookup(f);
    return k && *k == chsql::Kind::kTime;
  };
}

// Whether the automatic indicator matching reads one of the fields, or a
// path of one.
bool intelReads(const Options& o, const std::vector<std::string>& fields) {
  if (!o.Intel || fields.empty()) return false;
  auto def = o.Intel();
  if (!def || !def->Auto) return false;
  auto overlaps = [](std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    return b.starts_with(a) && (a.size() == b.size() || b[a.size()] == '.');
  };
  for (const std::string& f : def->Fields) {
    for (const std::string& w : fields) {
      if (overlaps(f, w)) return true;
    }
  }
  return false;
}

// The machine's own zone: absl names it by the file it read.
bool isLocal(const absl::TimeZone& z) { return !base::IsZoneName(z.name()); }

exec::StepPtr pivotStep(const chsql::Pivot& p) {
  auto s = std::make_unique<exec::Pivot>();
  s->RowField = p.RowField;
  s->SeriesField = p.SeriesField;
  s->Values = p.Values;
  s->Start = p.Start.value_or(base::kZeroTime);
  s->End = p.End.value_or(base::kZeroTime);
  s->Step = absl::ToChronoNanoseconds(p.Step);
  s->FillN = p.FillN;
  s->FillUnit = p.FillUnit;
  s->Loc = p.Loc;
  s->Limit = p.Limit;
  s->Bottom = p.Bottom;
  s->UseOther = p.UseOther;
  s->OtherStr = p.OtherStr;
  s->Zero = p.Zero;
  if (p.Where) {
    s->Where = exec::SeriesWhere{.Agg = p.Where->Agg,
                                 .Top = p.Where->Top,
                                 .Bottom = p.Where->Bottom,
                                 .NotIn = p.Where->NotIn,
                                 .Op = p.Where->Op,
                                 .Value = p.Where->Value};
  }
  s->MaxBuckets = p.MaxBuckets;
  return s;
}

// eventcount counts with stats: all events, or by index with the count
// and the index as the table.
base::Status eventcountBody(chsql::Builder& b, const spl::EventcountCmd& e) {
  spl::StatsCmd stats;
  spl::Agg count;
  count.Func = "count";
  stats.Aggs.push_back(count);
  if (e.Summarize) return b.Push(stats);
  stats.By = {"index"};
  ORV_CHECK(b.Push(stats));
  spl::TableCmd table;
  table.Fields = {"count", "index"};
  return b.Push(table);
}

bool isSearchTerms(const spl::Command& c) { return dynamic_cast<const spl::SearchCmd*>(&c); }

// A leading union or multisearch: each dataset runs as a search of its own
// now, and the plan is only steps, the union of their tables first.
base::Result<Plan> buildDatasets(const spl::Pipeline& p, std::string output_name, Options o) {
  auto range = ORV_TRY(timeRange(o));
  const spl::Command& first = *p.Commands.front();
  const std::vector<spl::Pipeline>* datasets = nullptr;
  if (const auto* u = dynamic_cast<const spl::UnionCmd*>(&first)) datasets = &u->Datasets;
  if (const auto* m = dynamic_cast<const spl::MultisearchCmd*>(&first)) datasets = &m->Datasets;
  if (datasets == nullptr || datasets->empty()) return base::Failf("{} needs at least one [search]", first.Name());
  if (!o.RunSubsearch) return base::Fail("subsearches cannot run here");

  auto u = std::make_unique<exec::Union>();
  u->Name = std::string(first.Name());
  u->ByTime = true;
  for (size_t i = 0; i < datasets->size(); i++) {
    SubsearchLimits lim;
    lim.Dataset = true;
    auto t = o.RunSubsearch((*datasets)[i], lim);
    if (!t) return base::Wrapf(std::move(t).error(), "{}, search {}", first.Name(), i + 1);
    u->ByTime = u->ByTime && t->Events;
    u->Datasets.push_back(std::move(*t));
  }

  exec::Env env;
  env.Now = o.Now;
  env.Loc = o.TimeZone;
  env.Earliest = range.first;
  env.Latest = range.second;
  env.MaxBuckets = maxBuckets(o);
  env.MaxRows = rowCap(o);

  std::vector<exec::StepPtr> steps;
  for (size_t i = 1; i < p.Commands.size(); ++i) {
    const spl::Command& c = *p.Commands[i];
    auto s = step(o, c, env);
    if (!s) return base::Wrapf(std::move(s).error(), "command {} after {}", c.Name(), first.Name());
    steps.push_back(std::move(*s));
  }

  Plan out;
  out.Events = u->ByTime && !exec::Transforms(steps);
  out.Residual.push_back(std::move(u));
  for (auto& s : steps) out.Residual.push_back(std::move(s));
  out.Earliest = range.first;
  out.Latest = range.second;
  out.TimeZone = o.TimeZone;
  out.Cluster = o.Cluster;
  out.OutputLookup = std::move(output_name);
  return out;
}

// A leading inputlookup whose lookup has no ClickHouse copy to read, or a
// where clause: its rows come from the engine, and every command after it
// runs there too.
base::Result<Plan> buildLookupInEngine(const spl::Pipeline& p, const spl::InputlookupCmd& in, std::string output_name,
                                       Options o) {
  auto range = ORV_TRY(timeRange(o));
  auto ref = resolve(o, in.Table);
  if (!ref) return base::Wrap(std::move(ref).error(), "inputlookup");
  auto table = ref->Read();
  if (!table) return base::Wrapf(std::move(table).error(), "inputlookup {}", ref->Name);
  auto rows = lookupRows(*table, in);
  if (!rows) return base::Wrapf(std::move(rows).error(), "inputlookup {}", ref->Name);
  exec::Env env;
  env.Now = o.Now;
  env.Loc = o.TimeZone;
  env.Earliest = range.first;
  env.Latest = range.second;
  env.MaxBuckets = maxBuckets(o);
  env.MaxRows = rowCap(o);
  Plan out;
  auto first = std::make_unique<exec::Append>();
  first->Right = std::move(*rows);
  out.Residual.push_back(std::move(first));
  for (size_t i = 1; i < p.Commands.size(); ++i) {
    const spl::Command& c = *p.Commands[i];
    auto s = step(o, c, env);
    if (!s) return base::Wrapf(std::move(s).error(), "command {} after inputlookup", c.Name());
    out.Residual.push_back(std::move(*s));
  }
  out.Earliest = range.first;
  out.Latest = range.second;
  out.TimeZone = o.TimeZone;
  out.Cluster = o.Cluster;
  out.OutputLookup = std::move(output_name);
  return out;
}

// The builder's options for o over the range timeRange gave.
chsql::Options builderOptions(const Options& o, const std::pair<base::Time, base::Time>& range) {
  chsql::Options co;
  co.Database = o.Database.empty() ? "orvanel" : o.Database;
  co.Table = o.Table.empty() ? "events" : o.Table;
  co.Now = o.Now;
  co.Earliest = range.first;
  co.Latest = range.second;
  co.TimeZone = o.TimeZone;
  co.Indexes = o.Indexes;
  co.Cluster = o.Cluster;
  co.Paths = o.Paths;
  co.GeoIP = o.GeoIP;
  co.Intel = o.Intel;
  co.Baselines = o.Baselines;
  co.MaxBuckets = maxBuckets(o);
  co.Lookup = chsqlLookup(o);
  co.Summary = o.summary;
  return co;
}

}  // namespace

base::Result<std::string> IndexesPresentSQL(const spl::SearchCmd& s, const std::vector<std::string>& names,
                                            Options o) {
  auto range = ORV_TRY(timeRange(o));
  chsql::Builder b = chsql::New(builderOptions(o, range));
  ORV_CHECK(b.Base(s));
  return b.FinishIndexesPresent(names);
}

base::Result<Plan> buildBody(const spl::Pipeline& p, std::string output_name,
                             std::shared_ptr<const spl::OutputlookupCmd> output, Options o) {
  const spl::Command& first = *p.Commands.front();
  if (dynamic_cast<const spl::UnionCmd*>(&first) || dynamic_cast<const spl::MultisearchCmd*>(&first)) {
    auto pl = ORV_TRY(buildDatasets(p, std::move(output_name), std::move(o)));
    pl.Output = std::move(output);
    return pl;
  }
  bool starts_known = isSearchTerms(first) || dynamic_cast<const spl::InputlookupCmd*>(&first) ||
                      dynamic_cast<const spl::MakeresultsCmd*>(&first) ||
                      dynamic_cast<const spl::EventcountCmd*>(&first);
  if (!starts_known) {
    // The way forward in the same sentence: the same search over every index.
    std::string again = spl::FormatCommand(first);
    if (again.starts_with("| ")) again.erase(0, 2);
    if (p.Commands.size() > 1) again += " | ...";
    return base::Failf("a search must start with search terms, not the {} command: name the events first, as in "
                       "index=* | {}",
                       first.Name(), again);
  }
  auto range = ORV_TRY(timeRange(o));
  chsql::Builder b = chsql::New(builderOptions(o, range));

  const auto* search = dynamic_cast<const spl::SearchCmd*>(&first);
  std::vector<spl::CommandPtr> guarded;
  bool deferred = false;
  if (o.summary && !search) {
    return base::Fail(base::Error(chsql::ErrSummaryUnused,
                                  std::string(chsql::ErrSummaryUnused.message) + ": it does not start with search terms"));
  }
  if (const auto* m = dynamic_cast<const spl::MakeresultsCmd*>(&first)) {
    ORV_CHECK(b.BaseMakeresults(*m));
  } else if (const auto* e = dynamic_cast<const spl::EventcountCmd*>(&first)) {
    ORV_CHECK(b.BaseEventcount(*e));
    if (auto st = eventcountBody(b, *e); !st) return base::Wrap(st.error(), "eventcount");
  } else if (const auto* in = dynamic_cast<const spl::InputlookupCmd*>(&first)) {
    auto ref = resolve(o, in->Table);
    if (!ref) return base::Wrap(std::move(ref).error(), "inputlookup");
    chsql::LookupDef def = lookupDef(*ref);
    if (def.Table.empty() || in->Where) {
      auto pl = ORV_TRY(buildLookupInEngine(p, *in, std::move(output_name), std::move(o)));
      pl.Output = std::move(output);
      return pl;
    }
    ORV_CHECK(b.BaseLookup(def, in->Start, in->Max));
  } else if (!search) {
    return base::Failf("the {} command is not supported yet", first.Name());
  } else {
    auto first_cmd = std::static_pointer_cast<const spl::SearchCmd>(p.Commands.front());
    auto st = searchTime(p, first_cmd, o.SearchTime,
                         [&o](std::string_view name) { return resolve(o, name).has_value(); });
    if (!st) return base::Wrap(std::move(st).error(), "search-time fields");
    guarded = std::move(st->Commands);
    // A listing's rules run in the engine over the events it keeps rather
    // than in ClickHouse over every event of the range: planning one
    // column per rule costs ClickHouse more than the reading, hundreds of
    // milliseconds at a few dozen rules. Not where the automatic indicator
    // matching, which the SQL does, reads a field a rule writes.
    deferred = st->Listing && !intelReads(o, st->Writes);
    ORV_CHECK(b.Base(*st->Base));
  }

  exec::Env env;
  env.Now = o.Now;
  env.Loc = o.TimeZone;
  std::tie(env.Earliest, env.Latest) = b.Range();
  env.MaxBuckets = maxBuckets(o);
  env.MaxRows = rowCap(o);

  std::vector<exec::StepPtr> steps;
  std::string stopped_by;
  std::string stopped;
  // The builder's kinds past where its SQL stops, for as long as it takes
  // the commands the engine runs: a step that refuses by a field's kind
  // reads it as the SQL would, whether or not rows come.
  std::optional<chsql::Builder> kinds;
  // The search-time commands first, then the search's own from its second;
  // i counts the search's commands as written (the first is 1).
  const size_t n_guarded = guarded.size();
  for (size_t k = 0; k < n_guarded + p.Commands.size() - 1; ++k) {
    const bool own = k >= n_guarded;
    const size_t i = own ? k - n_guarded + 1 : 0;
    const spl::Command& c = own ? *p.Commands[i] : *guarded[k];
    // The rules belong to the first command.
    const bool forced = own ? o.ForceInProcessFrom > 0 && int(i) + 1 >= o.ForceInProcessFrom
                            : deferred || o.ForceInProcessFrom == 1;
    if (steps.empty() && !forced) {
      auto st = b.Push(c);
      if (st) continue;
      if (!base::Is(st.error(), chsql::ErrNotPushable)) {
        if (!own) return base::Wrap(st.error(), "search-time fields");
        return base::Wrapf(st.error(), "command {} ({})", i + 1, c.Name());
      }
      stopped = own ? fmt::format("command {} ({}): {}", i + 1, c.Name(), st.error().message())
                    : fmt::format("search-time {}: {}", c.Name(), st.error().message());
    }
    if (steps.empty() && forced && b.InProcess().empty()) stopped_by = std::string(c.Name());
    auto s = step(o, c, env);
    if (!s) {
      return base::Wrapf(s.error(), "command {} after {}", c.Name(), stopped_by.empty() ? b.InProcess() : stopped_by);
    }
    if (steps.empty()) kinds.emplace(b);
    if (kinds) {
      (*s)->TakeKinds(TimeKindOf(kinds->Schema()));
      if (!kinds->Push(c)) kinds.reset();
    }
    steps.push_back(std::move(*s));
  }

  Plan out;
  // Automatic indicator matching, unless the search asks for it itself or
  // reads a summary.
  const bool has_ioc = std::any_of(p.Commands.begin(), p.Commands.end(),
                                   [](const spl::CommandPtr& c) { return c->Name() == "ioc"; });
  const bool enrich = o.Intel && !has_ioc && !o.summary;
  // The request's limit reaches the SQL only through steps whose first rows
  // come from the first rows they are given. Past a filter the SQL is read
  // on in blocks; a step that looks at every row reads them all, up to the
  // row cap, and one row past it tells the runner the cap was reached.
  // Rows that no longer carry the events' fields read only the paths named.
  static constexpr auto named = [](const chsql::Builder& at, std::string sql) {
    return at.Schema().Dynamic ? sql : chsql::ReadNamedPaths(std::move(sql));
  };
  int64_t event_limit = o.EventLimit, result_limit = o.ResultLimit;
  const int64_t limit = b.Events() ? event_limit : result_limit;
  if (const exec::Reads need = exec::ReadsOf(steps); need != exec::Reads::kPrefix) {
    out.FeedRows = env.RowCap();
    if (need == exec::Reads::kFilter && limit > 0 && limit <= out.FeedRows) {
      out.Reads = need;
      out.Want = limit;
      out.SQLFor = [kept = std::make_shared<const chsql::Builder>(b), enrich](int64_t n) {
        chsql::Builder at = *kept;
        return named(at, enrich ? at.FinishEnriched(n, n) : at.FinishWith(n, n));
      };
    } else {
      out.Reads = exec::Reads::kAll;
      event_limit = result_limit = out.FeedRows + 1;
    }
  }
  out.SQL = named(b, enrich ? b.FinishEnriched(event_limit, result_limit) : b.FinishWith(event_limit, result_limit));
  out.KeepsMatchedLookup = b.KeepsMatchedLookup();
  out.Stopped = std::move(stopped);
  if (o.summary) ORV_CHECK(b.SummaryErr());

  // The builder's post records already carry the renames of dynamic fields.
  const std::vector<chsql::PostPtr> posts = b.Post();
  for (const auto& post : posts) {
    if (auto* f = dynamic_cast<const chsql::SearchTimeFields*>(post.get())) {
      auto s = std::make_unique<exec::SearchTimeFields>();
      s->Columns = f->Columns;
      s->Ops = f->Ops;
      out.Residual.push_back(std::move(s));
    } else if (auto* pv = dynamic_cast<const chsql::Pivot*>(post.get())) {
      out.Residual.push_back(pivotStep(*pv));
    } else {
      return base::Failf("unknown post step {}", typeName(*post));
    }
  }
  out.SQLEvents = b.Events();
  out.Events = b.Events() && !exec::Transforms(steps);
  for (auto& s : steps) out.Residual.push_back(std::move(s));
  out.Schema = b.Schema();
  std::tie(out.Earliest, out.Latest) = b.Range();
  out.TimeZone = o.TimeZone;
  out.Cluster = o.Cluster;
  out.OutputLookup = std::move(output_name);
  out.Output = std::move(output);
  return out;
}

int64_t rowCap(const Options& o) { return o.RowCap > 0 ? o.RowCap : maxBuckets(o); }

int64_t maxBuckets(const Options& o) {
  int64_t larger = std::max(o.ResultLimit, o.EventLimit);
  return std::max<int64_t>(100001, 2 * larger + 1);
}

base::Result<std::pair<base::Time, base::Time>> timeRange(Options& o) {
  if (base::IsZeroTime(o.Now)) o.Now = absl::Now();
  if (o.DefaultEarliest.empty()) o.DefaultEarliest = "-24h";
  if (o.DefaultLatest.empty()) o.DefaultLatest = "now";
  if (o.TimeZone && isLocal(*o.TimeZone)) {
    return base::Fail("the time zone must be named, such as Europe/Berlin, not Local");
  }
  absl::TimeZone zone = o.TimeZone ? *o.TimeZone : absl::UTCTimeZone();
  auto earliest = spl::ParseTimeIn(o.DefaultEarliest, o.Now, zone);
  if (!earliest) return base::Wrap(earliest.error(), "default earliest");
  auto latest = spl::ParseTimeIn(o.DefaultLatest, o.Now, zone);
  if (!latest) return base::Wrap(latest.error(), "default latest");
  return std::pair{*earliest, *latest};
}

base::Result<std::string> cleanName(std::string_view name) { return lookup::CleanName(name); }

base::Result<Plan> Build(const spl::Pipeline& p, Options opts) {
  if (p.Commands.empty()) return base::Fail("empty pipeline");
  ORV_CHECK(spl::CheckDepth(p));
  spl::Pipeline body = p;
  std::string output_name;
  std::shared_ptr<const spl::OutputlookupCmd> output;
  if (auto out = std::dynamic_pointer_cast<const spl::OutputlookupCmd>(body.Commands.back())) {
    auto name = cleanName(out->Table);
    if (!name) return base::Wrap(name.error(), "outputlookup");
    body.Commands.pop_back();
    if (body.Commands.empty()) return base::Fail("outputlookup needs results to write");
    output_name = std::move(*name);
    output = std::move(out);
  }
  // Subsearches run first and are replaced by what they return; `from` and
  // summary reads join here as they are built.
  body = ORV_TRY(resolveSubsearches(opts, body));
  if (const auto* from = dynamic_cast<const spl::FromCmd*>(body.Commands.front().get())) {
    return buildFrom(opts, *from, body, output_name, output);
  }
  if (!opts.NoSummary && !opts.Summaries.empty()) {
    if (auto pl = trySummaries(opts, body, output_name, output)) return std::move(*pl);
  }
  return buildBody(body, std::move(output_name), std::move(output), std::move(opts));
}

}  // namespace orvanel::plan
