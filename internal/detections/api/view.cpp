// The detection view: the stored detection with its settings in force, its
// conversion now, the correlations naming it and its saved search's state.
#include <absl/time/clock.h>

#include "internal/detections/api/api.h"
#include "internal/logx/logx.h"
#include "internal/saved/cron.h"
#include "internal/saved/store.h"

namespace orvanel::detections::api {

// Keeps only the searches that belong to a detection, keyed by their own ID, which is what viewOf
// looks up through SearchID. If an ID came twice, the first would stay.
base::Result<std::map<std::string, saved::Search>> savedByID(const Deps& d) {
  auto all = d.Saved->List();
  if (!all) return base::Fail(std::move(all).error());
  std::map<std::string, saved::Search> out;
  for (saved::Search& s : *all) {
    if (!s.Detection.empty()) out.emplace(s.ID, std::move(s));
  }
  return out;
}

// Turns the list around, from each name to the correlations that use it, so that a page of views
// need not scan every rule for each detection. It holds pointers into the list, which must outlive
// the index and not be changed meanwhile.
namedIndex::namedIndex(const std::vector<Detection>& all) {
  for (const Detection& x : all) {
    if (!x.Correlation) continue;
    for (const std::string& n : x.Correlation->Rules) {
      auto& list = by_name[n];
      // Entries of one correlation are added in a row, so a look at the last is enough to keep out
      // a repeat, as with rules [a, a].
      if (list.empty() || list.back() != &x) list.push_back(&x);
    }
  }
}

std::vector<std::string> namedIndex::usedBy(const Detection& d) const {
  std::vector<const Detection*> found;
  auto take = [&](const std::string& key) {
    if (key.empty()) return;
    auto it = by_name.find(key);
    if (it == by_name.end()) return;
    for (const Detection* x : it->second) {
      if (x->ID != d.ID && std::find(found.begin(), found.end(), x) == found.end()) found.push_back(x);
    }
  };
  // A correlation may name a rule by either, so both are looked up. One that uses both is found
  // twice and kept once, and a detection is not listed as using itself.
  take(d.Name);
  take(d.RuleID);
  // In list order: the pointers point into the one list.
  std::sort(found.begin(), found.end());
  std::vector<std::string> titles;
  for (const Detection* x : found) {
    if (std::find(titles.begin(), titles.end(), x->Title) == titles.end()) titles.push_back(x->Title);
  }
  return titles;
}

namespace {

// The view's parts: det as shown (no rule text in brief, the search's
// actions) and what is shown beside it.
viewExtra viewOf(const Deps& d, sigma::Result r, std::vector<std::string> used_by,
                 const std::map<std::string, saved::Search>& searches, const std::map<std::string, saved::State>& states,
                 Detection& det, bool full) {
  viewExtra x;
  x.Query = std::move(r.Query);
  x.Mapping = std::move(r.Mapping);
  x.Problems = std::move(r.Problems);
  x.Fields = std::move(r.Fields);
  x.Events = std::move(r.Events);
  x.Effective = det.Effective();
  x.UsedBy = std::move(used_by);
  // From here on det itself is changed for showing, so it must be converted before this call and
  // written out after it.
  if (!full) det.YAML.clear();
  x.SearchID = SearchID(det.ID);
  if (auto it = searches.find(x.SearchID); it != searches.end()) {
    const saved::Search& s = it->second;
    x.Search = x.SearchID;
    x.SearchOwner = s.Owner;
    x.Running = d.Running && d.Running(x.SearchID);
    // The saved search's actions replace the detection's own, even when it has none, because they
    // are the ones that run.
    det.Actions.clear();
    if (s.Alert) {
      det.Actions.reserve(s.Alert->Actions.size());
      for (saved::Action a : s.Alert->Actions) {
        // The address of a webhook is not shown, only whether one is set. The loop works on
        // copies, so the saved search keeps its address.
        if (a.Type == "webhook") {
          a.URLSet = !a.URL.empty();
          a.URL.clear();
        }
        det.Actions.push_back(std::move(a));
      }
    }
    if (s.Schedule && s.Schedule->Enabled) {
      if (auto c = saved::ParseCron(s.Schedule->Cron)) {
        base::Time now = d.Now ? d.Now() : absl::Now();
        base::Time next = c->Next(now, saved::Location(&*s.Schedule));
        // Two values mean no next run here, kZeroTime and a default absl::Time, which is the Unix
        // epoch.
        if (next != base::kZeroTime && next != absl::Time()) x.NextRun = next;
      }
    }
    if (auto st = states.find(x.SearchID); st != states.end()) {
      const saved::State& state = st->second;
      if (state.LastRun != base::kZeroTime) x.LastRun = state.LastRun;
      if (state.LastFired != base::kZeroTime) x.LastFired = state.LastFired;
      x.LastCount = state.LastCount;
      x.LastError = state.LastError;
      x.RunsKept = static_cast<int64_t>(state.Runs.size());
      // The sums cover the kept runs only. Runs of 3, 0 and 5 hits, of which the first and last
      // fired, give RunsKept 3, Fired 2 and Hits 8.
      for (const saved::Run& run : state.Runs) {
        x.Fired += run.Fired ? 1 : 0;
        x.Hits += run.Count;
      }
      if (full) x.Runs = state.Runs;
    }
  } else {
    // A missing saved search is reported only for an enabled detection; a disabled one can do
    // without.
    x.SearchMissing = det.Enabled;
  }
  return x;
}

}  // namespace

json::Value detectionView(const Deps& d, const sigma::Table& table, const std::vector<Detection>* all,
                          const namedIndex* index, Converter* conv, const std::map<std::string, saved::Search>& searches,
                          const std::map<std::string, saved::State>& states, Detection det, bool full) {
  // Declared out here because all may point to it until the end. If the list can't be read it
  // stays empty, and the view is still made, without the correlations.
  std::vector<Detection> read;
  if (all == nullptr && !det.Builtin()) {
    if (auto listed = d.Detections->List()) {
      read = std::move(*listed);
    } else if (d.Log) {
      d.Log->Warn("detections: the rules do not read", {{"err", listed.error().message()}});
    }
    all = &read;
  }
  static const std::vector<Detection> none;
  sigma::Result r = conv != nullptr ? (*conv)(det) : Convert(table, all != nullptr ? *all : none, det);
  std::vector<std::string> used_by;
  if (index != nullptr) {
    used_by = index->usedBy(det);
  } else if (all != nullptr) {
    used_by = namedIndex(*all).usedBy(det);
  }
  // Must come before det is turned into JSON, since it clears the rule text and swaps the actions.
  viewExtra x = viewOf(d, std::move(r), std::move(used_by), searches, states, det, full);
  json::Value v = json::ToValue(det);
  json::Value extra = json::ToValue(x);
  // The two records share no key, so the members are appended as they are.
  auto& members = v.members();
  for (auto& m : extra.members()) members.push_back(std::move(m));
  return v;
}

void appendDetectionView(std::string* out, const Deps& d, sigma::Result r, std::vector<std::string> used_by,
                         const std::map<std::string, saved::Search>& searches,
                         const std::map<std::string, saved::State>& states, Detection det, bool full) {
  viewExtra x = viewOf(d, std::move(r), std::move(used_by), searches, states, det, full);
  // The string may already hold earlier views, so emptiness is judged from this start and not from
  // the whole length.
  size_t start = out->size();
  json::AppendTo(out, det);
  // One object of both records' members: det's closing brace gives way to
  // the extra's members (which are never none: "effective" is always there).
  out->pop_back();
  bool empty = out->size() == start + 1;
  size_t at = out->size();
  // For example {"id":"a"} loses its last brace, x is added behind it, and x's opening brace at
  // position 9 becomes the comma between the two. If det had no members, that brace is removed
  // instead.
  json::AppendTo(out, x);
  if (empty) {
    out->erase(at, 1);
  } else {
    (*out)[at] = ',';
  }
}

}  // namespace orvanel::detections::api
