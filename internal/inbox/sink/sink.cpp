/*
 * Turns a fired search into inbox items. Firing() takes the decision from filing(), lets request()
 * build what the store records, and maps the items touched to references. Threat-intelligence rows
 * go to the sightings whether or not they are filed; when they are, the hand-over comes after
 * Record, since it carries the item ids. A store that fails is logged and answered with an empty
 * list, so the caller gets no error to handle.
 */
#include "internal/inbox/sink/sink.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/inbox/export.h"
#include "internal/inbox/sink/limits.h"
#include "internal/inbox/settings.h"
#include "internal/inbox/store.h"

namespace orvanel::inbox::sink {

Filing filing(const saved::Alert& a) {
  bool always = a.Condition == "always";
  // Without inbox options the condition decides: "always" fires on each run and would flood the
  // inbox, so it is left out; other conditions are filed with the store's default group-by.
  if (!a.Inbox) return {.File = !always};
  const saved::InboxOptions& o = *a.Inbox;
  // Off wins even when On is set too. On matters just for "always", the one condition that has to
  // opt in.
  if (o.Off || (!o.On && always)) return {};
  // Whole beats GroupBy: the empty list means one item for the result, while an absent one would
  // mean the store's default.
  if (o.Whole) return {.File = true, .GroupBy = std::vector<std::string>{}};
  if (!o.GroupBy.empty()) return {.File = true, .GroupBy = o.GroupBy};
  return {.File = true};
}

std::optional<std::vector<std::string>> optionsGroupBy(const saved::Alert* a) {
  // Off is not looked at, so a firing that is not filed still groups its sightings by the fields
  // the options name.
  if (!a || !a->Inbox) return std::nullopt;
  if (a->Inbox->Whole) return std::vector<std::string>{};
  if (!a->Inbox->GroupBy.empty()) return a->Inbox->GroupBy;
  return std::nullopt;
}

std::vector<std::string> intelGroupBy(const std::optional<std::vector<std::string>>& given,
                                      const saved::Result& result) {
  // A given empty list is kept as it is; the default fields are added just when no list was given.
  if (given) return *given;
  std::vector<std::string> out = {"ioc_value"};
  for (std::string& f : DefaultGroupBy(result.Columns, result.Rows)) out.push_back(std::move(f));
  return out;
}

std::string sourceOf(const saved::Search& s) {
  // The order is the rule, as a search may have several of these set: threat-intel with a baseline
  // is "intel", another detection with a baseline is "baseline".
  if (s.Detection == kIntelDetection) return "intel";
  if (!s.Baseline.empty()) return "baseline";
  if (!s.Detection.empty()) return "detection";
  if (!s.Health.empty()) return "health";
  return "alert";
}

inboxSink::inboxSink(Deps d) : d_(std::move(d)) {
  // Settled here because request() dereferences Host without a check.
  if (!d_.Host) d_.Host = HostName();
  if (!d_.Log) d_.Log = logx::Default();
}

void inboxSink::sightings(const base::Context& ctx, const std::vector<std::string>& groupBy,
                          const std::vector<RecordedItem>& items, const saved::Search& s,
                          const saved::Run& run, const saved::Result& result,
                          const std::vector<std::string>& prints) {
  if (d_.Intel) d_.Intel->Record(ctx, groupBy, items, s, run, result, prints);
}

// Needs s.Alert and d_.Store to be set; Firing() has checked both by the time it calls.
NewFiring inboxSink::request(const saved::Search& s, const saved::Run& run,
                             const saved::Result& result,
                             std::optional<std::vector<std::string>> groupBy) {
  NewFiring f{
      .Source = sourceOf(s),
      .Rule = s.ID,
      .Title = s.Title,
      .Detection = s.Detection,
      .Attack = s.Attack,
      .Severity = s.Alert->Severity,
      .Message = run.Message,
      .At = run.At,
      .Via = run.Via,
      .Query = s.Query,
      .Earliest = s.Earliest,
      .Latest = s.Latest,
      .Health = s.Health,
      .Host = *d_.Host,
      .Columns = result.Columns,
      .Rows = result.Rows,
      .Count = result.Count,
      .GroupBy = std::move(groupBy),
  };
  if (d_.Link) f.Link = d_.Link(s);
  if (s.Health.empty()) f.Indexes = result.Indexes;
  // A correlation is shown by its underlying events: query and link are replaced by the events
  // search over the same time range, and the message is taken from the "correlation" field.
  if (s.Correlation) {
    f.Query = s.Correlation->Events;
    f.MessageField = "correlation";
    if (d_.Link) {
      saved::Search events{.Query = s.Correlation->Events, .Earliest = s.Earliest,
                           .Latest = s.Latest};
      f.Link = d_.Link(events);
    }
  }
  auto [settings, err] = d_.Store->Settings();
  if (!err) {
    d_.Log->Warn("inbox: the settings do not read; using the defaults", {{"err", err.error()}});
  }
  // Read even after the warning above: settings then holds the defaults.
  f.MaxOpen = settings.MaxOpen;
  return f;
}

std::vector<saved::ItemRef> inboxSink::Firing(const base::Context& ctx, const saved::Search& s,
                                              const saved::Run& run,
                                              const saved::Result& result) {
  if (!s.Alert) return {};
  bool intel = s.Detection == kIntelDetection;
  // The inbox and the sightings both judge a row by its print: made once.
  std::vector<std::string> prints;
  if (intel && d_.Intel) prints = rowPrints(result.Rows);
  // With no store the empty Filing takes the not-filed path, so d_.Store is not touched further
  // down.
  Filing plan = d_.Store ? filing(*s.Alert) : Filing{};
  if (!plan.File) {
    if (intel) sightings(ctx, intelGroupBy(optionsGroupBy(&*s.Alert), result), {}, s, run, result, prints);
    return {};
  }
  // From here GroupBy holds a value for threat intelligence, which the dereference after Record
  // relies on.
  if (intel) plan.GroupBy = intelGroupBy(plan.GroupBy, result);

  NewFiring f = request(s, run, result, plan.GroupBy);
  f.Prints = prints;
  Recorded recorded;
  base::Status st = d_.Store->Record(f, &recorded);
  // Runs before the status check: a Record that fails part-way has still filled in the items it
  // filed, and their sightings must not be lost.
  if (intel) sightings(ctx, *plan.GroupBy, recorded.Items, s, run, result, prints);
  if (!st) {
    d_.Log->Error("inbox: a firing was not filed", {{"rule", s.ID}, {"err", st.error()}});
    return {};
  }
  if (!recorded.Created.empty()) {
    d_.Log->Info("inbox: new items",
                 {{"rule", s.ID}, {"items", fmt::format("[{}]", fmt::join(recorded.Created, " "))}});
  }
  std::vector<saved::ItemRef> refs;
  refs.reserve(recorded.Items.size());
  for (const RecordedItem& it : recorded.Items) {
    refs.push_back(saved::ItemRef{.ID = it.ID, .Entity = it.Entity, .Label = it.EntityLabel,
                                  .Case = it.Case, .New = it.New});
  }
  return refs;
}

void inboxSink::ActionLimit(const base::Context& ctx, const saved::Search& s, const saved::Run& run,
                            const std::vector<saved::LimitHit>& hits) {
  if (!d_.Store || !d_.Log) return;
  auto [settings, err] = d_.Store->Settings();
  (void)err;  // the defaults stand in for settings that do not read
  sink::ActionLimit(*d_.Store, *d_.Log, "", ctx, s, run, hits, settings.MaxOpen);
}

}  // namespace orvanel::inbox::sink
