/*
 * Stores detections as JSON documents and keeps the saved search of a detection in step with it. A
 * write hands back the version the document was read at, so another writer's change surfaces as
 * kErrDocumentChanged and the caller rereads and retries, or gives up. Once the document is
 * written, its search follows, and then the correlations that name it are converted again; one
 * that no longer converts is turned off. The public methods that read or change detections take
 * mu_, and the lower-case methods take no lock themselves. The mutex orders callers of this
 * object, the versions guard against other engines.
 */
#include "internal/detections/store.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <absl/time/clock.h>

#include "internal/base/context.h"
#include "internal/base/unicode.h"
#include "internal/state/clickhouse.h"
#include "internal/state/json_helpers.h"

namespace orvanel::detections {

namespace {

// docName spells out the same prefix; the two must agree, or list would not find what put writes.
constexpr std::string_view kPrefix = "detections/";

std::string docName(std::string_view id) { return fmt::format("detections/{}.json", id); }

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// These are the action types a detection owns. Update accepts no others, and syncActions replaces
// these on the saved search and leaves the rest.
bool isChatType(std::string_view t) { return t == "slack" || t == "teams" || t == "pagerduty" || t == "chat"; }

// Tells a lost race, which a retry can settle, from a real write failure.
bool changedMeanwhile(const base::Error& e) { return e.Is(state::kErrDocumentChanged); }

// The list with d in place of the entry of its id, or appended.
std::vector<Detection> withInPlace(const std::vector<Detection>& all, const Detection& d) {
  // Works on a copy, so a caller can convert against the proposed state before anything is
  // written.
  std::vector<Detection> out = all;
  for (Detection& x : out) {
    if (x.ID == d.ID) {
      x = d;
      return out;
    }
  }
  out.push_back(d);
  return out;
}

// The pointer leads into all and is valid as long as that vector is not changed; null when no
// entry has the id.
const Detection* byID(const std::vector<Detection>& all, std::string_view id) {
  for (const Detection& d : all) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

// r.Problems must not be empty, since front() of an empty vector is undefined.
std::string firstProblem(const std::string& title, const sigma::Result& r) {
  return fmt::format("{} ({})", title, r.Problems.front());
}

}  // namespace

// Whether correlation x refers to c, by rule name or rule id, compared exactly. An empty Name or
// RuleID of c is skipped, so an empty entry in the list does not match a rule that lacks one. A
// detection does not name itself.
bool names(const Detection& x, const Detection& c) {
  if (!x.Correlation || x.ID == c.ID) return false;
  for (const std::string& n : x.Correlation->Rules) {
    if ((!c.Name.empty() && n == c.Name) || (!c.RuleID.empty() && n == c.RuleID)) return true;
  }
  return false;
}

// A rule with an id is matched by id alone, with no fallback to the title. One without an id
// matches only a stored rule that has none either, by title in any case: an id-less "recon net"
// finds an id-less "Recon Net", but not a "Recon Net" stored with an id. The first match in list
// order wins, and entries with a Kind are passed over.
const Detection* Find(const std::vector<Detection>& all, const sigma::Rule& rule) {
  for (const Detection& d : all) {
    if (!d.Kind.empty()) continue;
    if (!rule.ID.empty()) {
      if (d.RuleID == rule.ID) return &d;
    } else if (d.RuleID.empty() && base::EqualFold(d.Title, rule.Title)) {
      return &d;
    }
  }
  return nullptr;
}

// saved may be null, and then the steps on saved searches are skipped. Without now the system
// clock is used.
Store::Store(state::Store* st, saved::Store* saved, std::function<base::Time()> now)
    : st_(st), saved_(saved), now_(std::move(now)) {
  if (!now_) now_ = [] { return absl::Now(); };
}

// Cut to whole milliseconds: 12.3456 s becomes 12.345 s. Update compares times for equality, so a
// time that travels to a client in milliseconds still equals the stored one when it comes back.
base::Time Store::now() const { return absl::FromUnixMillis(absl::ToUnixMillis(now_())); }

base::Result<std::vector<Detection>> Store::List() {
  std::lock_guard lock(mu_);
  return list();
}

base::Result<Detection> Store::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  return get(id);
}

// Sorted by lower-case title, then by id, so the order is the same from call to call. One document
// that cannot be read fails the whole listing, with its name in the error.
base::Result<std::vector<Detection>> Store::list() {
  auto found = st_->List(kPrefix);
  if (!found) return base::Fail(std::move(found).error());
  std::vector<Detection> out;
  out.reserve(found->size());
  for (const std::string& name : *found) {
    // A name with a further "/" after the prefix, such as detections/a/b.json, is not a detection.
    if (!name.ends_with(".json") || name.find('/', kPrefix.size()) != std::string::npos) continue;
    Detection d;
    auto v = state::ReadJSON(*st_, name, &d);
    if (!v) {
      // Removed between the listing and this read, so it is left out rather than reported.
      if (Is(v.error(), state::kErrNoSuchDocument)) continue;
      return base::Wrap(std::move(v).error(), name);
    }
    if (v->empty() || d.ID.empty()) continue;
    // The version comes from the read. put needs it to notice a change made since.
    d.Version = std::move(*v);
    out.push_back(std::move(d));
  }
  // Lower-cases each title once and sorts pairs of key and position. The comparison still reads
  // ids from out, so the detections are moved only after the sort.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(base::ToLower(out[i].Title), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return out[a.second].ID < out[b.second].ID;
  });
  std::vector<Detection> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

base::Result<Detection> Store::get(std::string_view id) {
  // Checked before a name is built, so an id with a "/" in it cannot reach some other document.
  if (!IsID(id)) return base::Fail(ErrNoSuchDetection);
  Detection d;
  auto v = state::ReadJSON(*st_, docName(id), &d);
  if (!v) return base::Fail(std::move(v).error());
  if (v->empty() || d.ID.empty()) return base::Fail(ErrNoSuchDetection);
  d.Version = std::move(*v);
  return d;
}

// d.Version says which version this write expects to replace; a new detection goes in with an
// empty one. On success d takes the new version, which syncSettled compares later, so the caller
// must go on with this d and not with an older copy.
base::Status Store::put(Detection& d) {
  auto v = state::WriteJSON(*st_, docName(d.ID), d, d.Version);
  if (!v) return base::Fail(std::move(v).error());
  d.Version = std::move(*v);
  return base::kOk;
}

// Only a correlation needs the other detections. For a plain rule callers may pass an empty list
// and save themselves reading it.
sigma::Result Store::convert(const sigma::Table& table, const std::vector<Detection>& all, const Detection& d) {
  static const std::vector<Detection> none;
  return Convert(table, d.Correlation ? all : none, d);
}

base::Result<std::vector<sigma::Mapping>> Store::OwnRows() {
  std::vector<sigma::Mapping> rows;
  auto v = state::ReadJSON(*st_, kMappingDoc, &rows);
  if (!v) return base::Fail(std::move(v).error());
  return rows;
}

base::Result<sigma::Table> Store::Table() {
  auto rows = OwnRows();
  if (!rows) return base::Fail(std::move(rows).error());
  return sigma::NewTable(*rows);
}

base::Status Store::refresh() {
  // The ClickHouse backend answers reads from what its last poll saw; another
  // engine's write shows only after a poll, so take one now.
  if (auto* c = dynamic_cast<state::ClickHouse*>(st_)) {
    // Waits 30 seconds at most, because callers such as Import hold mu_ meanwhile. With another
    // backend the cast gives null and no poll is made.
    return c->Refresh(base::Context::Background().WithTimeout(std::chrono::seconds(30)));
  }
  return base::kOk;
}

// Asks for the version alone, after a poll, without reading the document. syncSettled takes an
// empty version to mean that the detection is gone.
base::Result<std::string> Store::freshVersion(std::string_view id) {
  ORV_CHECK(refresh());
  return st_->Stat(docName(id));
}

// One poll and one listing serve a whole run, in place of a poll and a read per detection.
// Searches that belong to no detection are left out.
base::Result<Store::knownSearches> Store::searchesNow() {
  knownSearches out;
  if (saved_ == nullptr) return out;
  ORV_CHECK(refresh());
  auto all = saved_->List();
  if (!all) return base::Fail(std::move(all).error());
  for (saved::Search& s : *all) {
    if (!s.Detection.empty()) out.emplace(s.ID, std::move(s));
  }
  return out;
}

// For a detection that is on, creates the search or rebuilds the existing one. For one that is
// off, takes a running schedule down and otherwise writes nothing; no search is created or deleted
// for it. With known, the search comes from that snapshot and the update carries the time it was
// read with, so a newer change is noticed. With null, the search is polled for and read now.
base::Status Store::sync(const Detection& d, const sigma::Result& r, std::string_view by, const knownSearches* known) {
  if (saved_ == nullptr) return base::kOk;
  std::string sid = SearchID(d.ID);
  // Starts out as not found, so an id absent from known is handled like a search the store does
  // not have.
  base::Result<saved::Search> cur = base::Fail(saved::ErrNoSuchSearch);
  base::Time loaded = base::kZeroTime;
  if (known != nullptr) {
    if (auto it = known->find(sid); it != known->end()) {
      cur = it->second;
      loaded = it->second.UpdatedAt;
    }
  } else {
    // A search another engine wrote a moment ago must be seen here, or a
    // detection turned off would leave it scheduled.
    ORV_CHECK(refresh());
    cur = saved_->Get(sid);
    if (!cur && !Is(cur.error(), saved::ErrNoSuchSearch)) return base::Fail(std::move(cur).error());
  }
  std::optional<saved::Search> next;
  if (d.Enabled) {
    if (!cur) {
      saved::Search s = Search(nullptr, by, d, r);
      s.UpdatedBy = std::string(by);
      auto made = saved_->Create(std::move(s));
      if (made) return base::kOk;
      // Another engine made it first: bring that one in step instead.
      if (!Is(made.error(), saved::ErrSearchExists)) return base::Fail(std::move(made).error());
      // The snapshot did not hold this search, so the second pass gets null and reads the store.
      return sync(d, r, by, nullptr);
    }
    // The existing owner stays; by is recorded only as the one who updated it.
    next = Search(&*cur, cur->Owner, d, r);
  } else if (cur && cur->Schedule && cur->Schedule->Enabled) {
    // If the detection yields no query, the stored search is kept as it is with its schedule off.
    // With a query it is built again from d.
    next = *cur;
    next->Schedule->Enabled = false;
    if (!r.Query.empty()) next = Search(&*cur, cur->Owner, d, r);
  }
  // The detection is off and its search is absent or already unscheduled.
  if (!next) return base::kOk;
  next->UpdatedBy = std::string(by);
  auto up = saved_->Update(std::move(*next), loaded);
  if (!up) {
    // Changed since the run read it: do this one again from what is stored.
    if (known != nullptr && (Is(up.error(), saved::ErrSearchChanged) || Is(up.error(), saved::ErrNoSuchSearch))) {
      // The second pass has no snapshot, so this branch is taken at most once.
      return sync(d, r, by, nullptr);
    }
    return base::Fail(std::move(up).error());
  }
  return base::kOk;
}

// Writes the search, then compares the stored version of the detection with d.Version. If they
// differ, it takes the newer document, converts that and writes the search again, for kWriteTries
// rounds at most. d must therefore carry the version of its last read or put. d and r are taken by
// value because a later round replaces both.
base::Status Store::syncSettled(Detection d, sigma::Result r, std::string_view by, const sigma::Table& table,
                               const knownSearches* known) {
  if (saved_ == nullptr) return base::kOk;
  for (int i = 0;; ++i) {
    // From the second round on the snapshot is older than what the round before wrote, so the
    // search is read afresh.
    ORV_CHECK(sync(d, r, by, i == 0 ? known : nullptr));
    std::string v = ORV_TRY(freshVersion(d.ID));
    if (v.empty() || v == d.Version) return base::kOk;
    // Another writer changed the detection while its search was written:
    // the search follows the newer document.
    if (i + 1 >= kWriteTries) return base::Wrap(base::Error(state::kErrDocumentChanged), docName(d.ID));
    auto fresh = get(d.ID);
    if (!fresh) {
      if (Is(fresh.error(), ErrNoSuchDetection)) return base::kOk;
      return base::Fail(std::move(fresh).error());
    }
    d = std::move(*fresh);
    std::vector<Detection> all;
    if (d.Correlation) all = ORV_TRY(list());
    r = convert(table, all, d);
  }
}

// Swaps the chat and paging actions of the search for those of d and keeps the others, which come
// first: a search with actions x and slack and a detection with teams end up with x and teams.
// Without a search or an alert there is nothing to carry them, and that is no error.
base::Status Store::syncActions(const Detection& d, std::string_view by) {
  if (saved_ == nullptr) return base::kOk;
  auto cur = saved_->Get(SearchID(d.ID));
  if (!cur) {
    if (Is(cur.error(), saved::ErrNoSuchSearch)) return base::kOk;
    return base::Fail(std::move(cur).error());
  }
  if (!cur->Alert) return base::kOk;
  std::vector<saved::Action> actions;
  for (const saved::Action& a : cur->Alert->Actions) {
    if (!isChatType(a.Type)) actions.push_back(a);
  }
  actions.insert(actions.end(), d.Actions.begin(), d.Actions.end());
  saved::Search s = std::move(*cur);
  s.Alert->Actions = std::move(actions);
  s.UpdatedBy = std::string(by);
  auto up = saved_->Update(std::move(s), base::kZeroTime);
  if (!up) return base::Fail(std::move(up).error());
  return base::kOk;
}

// Converts d and brings its search in step; true when it had to turn d off. The document is
// switched off before the search, so the search follows a stored state. If another writer came
// first, the newer detection is read and judged again, and one deleted meanwhile gives false.
base::Result<bool> Store::reconvert(Detection d, Converter& conv, const sigma::Table& table, std::string_view by,
                                    const knownSearches* known) {
  for (int i = 0;; ++i) {
    sigma::Result r = conv(d);
    // Reset each round: the detection read again may convert, or may be off already.
    bool off = false;
    if (d.Enabled && !r.Problems.empty()) {
      d.Enabled = false;
      d.UpdatedAt = now();
      d.UpdatedBy = std::string(by);
      auto st = put(d);
      if (!st) {
        if (!changedMeanwhile(st.error()) || i + 1 >= kWriteTries) return base::Fail(std::move(st).error());
        auto fresh = get(d.ID);
        if (!fresh) {
          if (Is(fresh.error(), ErrNoSuchDetection)) return false;
          return base::Fail(std::move(fresh).error());
        }
        d = std::move(*fresh);
        continue;
      }
      off = true;
    }
    // A detection turned off here reads its search afresh (see sync).
    ORV_CHECK(syncSettled(d, std::move(r), by, table, off ? nullptr : known));
    return off;
  }
}

// Shares one listing, table, search snapshot and converter over the whole run. It stops at the
// first error, and what was brought in step before that stays so. Returns the titles it turned
// off.
base::Result<std::vector<std::string>> Store::resync(std::string_view by) {
  std::vector<Detection> all = ORV_TRY(list());
  sigma::Table table = ORV_TRY(Table());
  knownSearches known = ORV_TRY(searchesNow());
  Converter conv(table, all);
  std::vector<std::string> titles;
  for (const Detection& d : all) {
    auto off = reconvert(d, conv, table, by, &known);
    if (!off) return base::Wrap(std::move(off).error(), d.ID);
    if (*off) titles.push_back(d.Title);
  }
  return titles;
}

// Looks for correlations that name an entry of changed and reconverts those. Call it after the
// change is stored, as it lists the detections anew. A caller may pass the old and the new form of
// one detection, so that correlations using its former name are found too.
base::Result<std::vector<std::string>> Store::resyncDependents(const std::vector<Detection>& changed,
                                                               std::string_view by) {
  std::vector<std::string> titles;
  if (changed.empty()) return titles;
  std::vector<Detection> all = ORV_TRY(list());
  sigma::Table table = ORV_TRY(Table());
  // Read at the first dependent, so a change that no correlation names costs no poll.
  std::optional<knownSearches> known;
  Converter conv(table, all);
  for (const Detection& x : all) {
    if (!x.Correlation) continue;
    bool depends = std::any_of(changed.begin(), changed.end(), [&](const Detection& c) { return names(x, c); });
    if (!depends) continue;
    if (!known) known = ORV_TRY(searchesNow());
    auto off = reconvert(x, conv, table, by, &*known);
    if (!off) return base::Wrap(std::move(off).error(), x.ID);
    if (*off) titles.push_back(x.Title);
  }
  return titles;
}

namespace {

// The listed detections with the lookups an import makes for every rule:
// by id, and the first Sigma detection of each rule id and of each title
// of a rule without one. Entries change in place, or are appended.
struct importList {
  std::vector<Detection> all;
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, size_t> ids;
  // These maps hold positions rather than pointers, because append may move the vector's storage.
  std::unordered_map<std::string, size_t> rule_ids;
  std::unordered_map<std::string, size_t> titles;

  explicit importList(std::vector<Detection> listed) : all(std::move(listed)) {
    for (size_t i = 0; i < all.size(); ++i) index(i);
  }
  // emplace leaves an existing key alone, so the first detection of a rule id or title wins, as in
  // Find. Entries with a Kind are reachable by id but are not matched to rules.
  void index(size_t i) {
    const Detection& d = all[i];
    taken.insert(d.ID);
    ids.emplace(d.ID, i);
    if (!d.Kind.empty()) return;
    if (!d.RuleID.empty()) {
      rule_ids.emplace(d.RuleID, i);
    } else {
      titles.emplace(base::CaseFold(d.Title), i);
    }
  }
  // Follows the same matching rule as Find, but with a lookup in place of a scan for every
  // imported rule.
  std::optional<size_t> find(const sigma::Rule& rule) const {
    auto it = rule.ID.empty() ? titles.find(base::CaseFold(rule.Title)) : rule_ids.find(rule.ID);
    if (it == (rule.ID.empty() ? titles.end() : rule_ids.end())) return std::nullopt;
    return it->second;
  }
  void append(Detection d) {
    all.push_back(std::move(d));
    index(all.size() - 1);
  }
};

}  // namespace

// Takes the rules one by one. A text that does not parse, or one over the limit of detections,
// fails alone; a storage error ends the import with Err set and the earlier outcomes kept. A
// replaced detection keeps its id and settings. A created one gets no saved search in this method.
ImportResult Store::Import(const std::vector<Rule>& rules, std::string_view by, std::string_view app) {
  std::lock_guard lock(mu_);
  ImportResult out;
  auto listed = list();
  if (!listed) {
    out.Err = base::Fail(std::move(listed).error());
    return out;
  }
  auto cur = std::make_unique<importList>(std::move(*listed));
  // Read when the first detection that is on gets replaced, then used for the rest of the import.
  std::optional<sigma::Table> table;
  std::vector<std::string> changed;  // ids, in the order they changed
  std::unordered_set<std::string> changed_set;
  // Titles the id-less rules of this import took: a second rule of one title
  // is another rule, not a new text of the first.
  std::unordered_set<std::string> titles_taken;
  auto stop = [&](base::Error e) {
    out.Err = base::Fail(std::move(e));
    return out;
  };

  for (const Rule& rule : rules) {
    auto p = Parse(rule.YAML);
    if (!p) {
      out.Outcomes.push_back(Imported{.Action = "failed", .Error = p.error().message()});
      continue;
    }
    std::string source = cut(base::TrimSpace(rule.Source), kMaxSourceBytes);
    // insert gives false in .second when an earlier id-less rule had this title. Decided before
    // the attempt loop, since a retry would otherwise find the title its own first attempt had put
    // in. Of two id-less "Recon Net" rules, the first replaces the stored one and the second is
    // created.
    bool title_taken = p->Rule.ID.empty() && !titles_taken.insert(base::CaseFold(p->Rule.Title)).second;
    for (int attempt = 0;; ++attempt) {
      base::Time t = now();
      std::optional<size_t> at = title_taken ? std::nullopt : cur->find(p->Rule);
      base::Status written = base::kOk;
      std::optional<Imported> outcome;
      if (at) {
        const Detection& stored = cur->all[*at];
        // The same text writes nothing and is not counted as changed, so its search and its
        // correlations are left alone.
        if (stored.YAML == p->Text) {
          out.Outcomes.push_back(
              Imported{.ID = stored.ID, .Title = stored.Title, .Action = "unchanged", .Enabled = stored.Enabled});
          break;
        }
        Detection d = stored;
        fill(d, p->Rule, p->Text);
        d.Source = source;
        d.UpdatedAt = t;
        d.UpdatedBy = std::string(by);
        // An import without an app keeps the app already recorded.
        if (!app.empty()) d.App = std::string(app);
        std::string note;
        bool was_on = d.Enabled;
        sigma::Result r;
        // A detection that is off is stored without converting it; its problems matter once it is
        // turned on.
        if (was_on) {
          if (!table) {
            auto tb = Table();
            if (!tb) return stop(std::move(tb).error());
            table = std::move(*tb);
          }
          // convert reads the list for a correlation, so the new form stands in it during the
          // call. The old one goes back because the write below may still fail.
          Detection before = std::exchange(cur->all[*at], d);
          r = convert(*table, cur->all, d);
          cur->all[*at] = std::move(before);
          if (!r.Problems.empty()) {
            // The new text is stored even so, but switched off, and the outcome carries the
            // reason.
            d.Enabled = false;
            note = fmt::format("disabled: the new text does not convert: {}", fmt::join(r.Problems, "; "));
          }
        }
        written = put(d);
        if (written) {
          // The lookups stay right without indexing again: a match means the same rule id or,
          // without one, the same title apart from case.
          cur->all[*at] = d;
          // Tests was_on, not d.Enabled: a detection just turned off still has a search whose
          // schedule must go.
          if (was_on) {
            if (auto st = syncSettled(d, std::move(r), by, *table); !st) return stop(std::move(st).error());
          }
          outcome = Imported{.ID = d.ID,
                             .Title = d.Title,
                             .Action = "replaced",
                             .Error = note,
                             .Enabled = note.empty() ? d.Enabled : false};
        }
      } else if (cur->all.size() < kMaxDetections) {
        Detection d;
        d.ID = newID(p->Rule.Title, cur->taken);
        fill(d, p->Rule, p->Text);
        d.Source = source;
        d.App = std::string(app);
        d.CreatedAt = d.UpdatedAt = t;
        d.CreatedBy = d.UpdatedBy = std::string(by);
        written = put(d);
        if (written) {
          outcome = Imported{.ID = d.ID, .Title = d.Title, .Action = "created"};
          // A later rule with the same rule id in this import finds this one and replaces it.
          cur->append(std::move(d));
        }
      } else {
        out.Outcomes.push_back(Imported{.Title = p->Rule.Title,
                                        .Action = "failed",
                                        .Error = fmt::format("this engine holds at most {} detections", kMaxDetections)});
        break;
      }
      if (outcome) {
        if (changed_set.insert(outcome->ID).second) changed.push_back(outcome->ID);
        out.Outcomes.push_back(std::move(*outcome));
        break;
      }
      // Another writer came first: read the detections again and redo this
      // rule on what is stored now.
      if (!changedMeanwhile(written.error()) || attempt + 1 >= kWriteTries) return stop(std::move(written).error());
      auto again = list();
      if (!again) return stop(std::move(again).error());
      // Positions may differ in the new list, so the next attempt looks the rule up again.
      cur = std::make_unique<importList>(std::move(*again));
    }
  }

  std::vector<Detection> changed_list;
  changed_list.reserve(changed.size());
  for (const std::string& id : changed) {
    // An id can be gone if another writer deleted it before the list was read again.
    if (auto it = cur->ids.find(id); it != cur->ids.end()) changed_list.push_back(cur->all[it->second]);
  }
  auto titles = resyncDependents(changed_list, by);
  if (!titles) return stop(std::move(titles).error());
  for (const std::string& title : *titles) {
    out.Outcomes.push_back(Imported{.Title = title,
                                    .Action = "disabled",
                                    .Error = "turned off: a rule this correlation names changed, and it no longer converts"});
  }
  return out;
}

// Applies the changes to a copy and checks them before put, so a refusal leaves the store as it
// was. Once put has succeeded, out.Detection is set, and a later failure is reported in Err beside
// it: the detection is saved, but its search, its dependents or its actions are not in step.
UpdateResult Store::Update(std::string_view id, std::string_view by, const Change& change) {
  std::lock_guard lock(mu_);
  UpdateResult out;
  auto fail = [&](base::Error e) {
    out.Err = base::Fail(std::move(e));
    return std::move(out);
  };
  auto got = get(id);
  if (!got) return fail(std::move(got).error());
  Detection d = *got;
  // A zero time means the caller does not ask for this check.
  if (change.UpdatedAt != base::kZeroTime && change.UpdatedAt != got->UpdatedAt) {
    return fail(ErrDetectionChanged);
  }
  if (change.Settings) {
    detections::Settings s = *change.Settings;
    if (auto st = s.Check(); !st) return fail(std::move(st).error());
    d.Settings = std::move(s);
  }
  if (change.Notes) {
    std::string notes(base::TrimSpace(*change.Notes));
    if (notes.size() > kMaxNotesBytes) {
      return fail(Invalid(fmt::format("the notes are longer than {} characters", kMaxNotesBytes)));
    }
    d.Notes = std::move(notes);
  }
  if (change.YAML) {
    if (d.Builtin()) return fail(Invalid(fmt::format("{} is built in; its search comes from its settings", d.Title)));
    auto p = Parse(*change.YAML);
    if (!p) return fail(Invalid(p.error().message()));
    fill(d, p->Rule, std::move(p->Text));
  }
  if (change.Enabled) d.Enabled = *change.Enabled;
  if (change.Actions) {
    auto v = saved::ValidateActions(*change.Actions);
    if (!v) return fail(Invalid(v.error().message()));
    for (const saved::Action& a : *v) {
      if (!isChatType(a.Type)) {
        return fail(Invalid(fmt::format(
            "a rule's panel sets its chat and paging actions; a {} action is set on its saved search's page", a.Type)));
      }
    }
    d.Actions = std::move(*v);
  }
  auto table = Table();
  if (!table) return fail(std::move(table).error());
  auto all = list();
  if (!all) return fail(std::move(all).error());
  std::optional<Detection> prev;
  // The form before the change, kept for the name and rule id that correlations may still use.
  if (const Detection* p = byID(*all, d.ID)) prev = *p;
  std::vector<Detection> placed = withInPlace(*all, d);
  sigma::Result r = convert(*table, placed, d);
  // A user's edit is refused rather than stored switched off, as Import would do.
  if (d.Enabled && !r.Problems.empty()) return fail(Refused(d.Title, r.Problems));
  std::vector<std::string> notes;
  for (const Detection& x : placed) {
    // Looks at the old and the new names. If the edit renames recon_net to recon_nets, a
    // correlation listing recon_net is found through prev, and its conversion over placed shows
    // what it would miss.
    if (!x.Enabled || !(names(x, d) || (prev && names(x, *prev)))) continue;
    sigma::Result xr = convert(*table, placed, x);
    if (!xr.Problems.empty()) notes.push_back(firstProblem(x.Title, xr));
  }
  if (!notes.empty()) {
    return fail(Invalid(fmt::format(
        "with this change these correlation rules that are on would not run: {}; change them or turn them off first",
        fmt::join(notes, "; "))));
  }
  base::Time t = now();
  // Makes the time differ from the one the caller sent: read at 1000 ms and saved within the same
  // millisecond, it becomes 1001. Otherwise a second caller holding 1000 would pass the check
  // above and overwrite this change.
  if (change.UpdatedAt != base::kZeroTime && t == got->UpdatedAt) t += absl::Milliseconds(1);
  d.UpdatedAt = t;
  d.UpdatedBy = std::string(by);
  if (auto st = put(d); !st) {
    // Another writer changed it after it was read here: nothing is written.
    if (changedMeanwhile(st.error())) return fail(ErrDetectionChanged);
    return fail(std::move(st).error());
  }
  out.Detection = d;
  if (auto st = syncSettled(d, r, by, *table); !st) {
    out.Err = base::Wrap(std::move(st).error(), "the detection was saved, but its saved search was not");
    return out;
  }
  std::vector<Detection> changed;
  if (prev) changed.push_back(*prev);
  changed.push_back(d);
  if (auto titles = resyncDependents(changed, by); !titles) {
    out.Err = base::Wrap(std::move(titles).error(),
                         "the detection was saved, but the correlation rules that name it were not brought in step");
    return out;
  }
  if (change.Actions) {
    // Comes last, so that it works on the search that syncSettled has already written.
    if (auto st = syncActions(d, by); !st) {
      out.Err = base::Wrap(std::move(st).error(), "the detection was saved, but its saved search's actions were not");
    }
  }
  return out;
}

base::Status Store::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  Detection d = ORV_TRY(get(id));
  if (d.Builtin()) return base::Fail(Invalid(fmt::format("{} is built in: turn it off rather than delete it", d.Title)));
  std::vector<Detection> all = ORV_TRY(list());
  std::vector<std::string> on;
  for (const Detection& x : all) {
    // Correlations that are off do not stand in the way.
    if (x.Enabled && names(x, d)) on.push_back(x.Title);
  }
  if (!on.empty()) {
    return base::Fail(Invalid(fmt::format("{} is named by correlation rules that are on: {}; turn them off first",
                                          d.Title, fmt::join(on, "; "))));
  }
  if (saved_ != nullptr) {
    // The search goes first. If removing the document then fails, the detection is still listed
    // and the call can be repeated, as a search already gone is accepted.
    auto st = saved_->Delete(SearchID(d.ID));
    if (!st && !Is(st.error(), saved::ErrNoSuchSearch)) return st;
  }
  ORV_CHECK(st_->Remove(docName(d.ID)));
  // The document is gone from the listing by now; d is passed for the names its correlations use.
  auto titles = resyncDependents({d}, "");
  if (!titles) return base::Fail(std::move(titles).error());
  return base::kOk;
}

// A detection that is on but no longer converts is turned off, its search follows, and the call
// still returns Refused with the problems, so an error can mean that something was written. One
// that is already off is just brought in step.
base::Status Store::ResyncOne(std::string_view id, std::string_view by) {
  std::lock_guard lock(mu_);
  for (int i = 0;; ++i) {
    Detection d = ORV_TRY(get(id));
    sigma::Table table = ORV_TRY(Table());
    std::vector<Detection> all;
    if (d.Correlation) all = ORV_TRY(list());
    sigma::Result r = convert(table, all, d);
    if (!d.Enabled || r.Problems.empty()) return syncSettled(std::move(d), std::move(r), by, table);
    d.Enabled = false;
    d.UpdatedAt = now();
    d.UpdatedBy = std::string(by);
    if (auto st = put(d); !st) {
      // Starts over from a fresh read; the last try returns the error as it is.
      if (changedMeanwhile(st.error()) && i + 1 < kWriteTries) continue;
      return st;
    }
    // Copied first, because d and r are moved into the next call.
    std::string title = d.Title;
    std::vector<std::string> problems = r.Problems;
    ORV_CHECK(syncSettled(std::move(d), std::move(r), by, table));
    return base::Fail(Refused(std::move(title), std::move(problems)));
  }
}

base::Status Store::EnsureBuiltins(std::string_view by) {
  std::vector<Builtin> builtins = Builtins();
  std::lock_guard lock(mu_);
  for (const Builtin& b : builtins) {
    std::string name = docName(b.ID);
    Detection d;
    // Goes back in with the write below, so a document another engine stored in between is not
    // overwritten.
    std::string version = ORV_TRY(state::ReadJSON(*st_, name, &d));
    if (!d.ID.empty()) {
      if (d.Title == b.Title && d.Description == b.Description && d.Kind == b.Kind && d.Level == b.Level) continue;
      // Replaces the built-in texts in the document just read, so its settings, notes and on or
      // off state stay as stored.
      d.Title = b.Title;
      d.Description = b.Description;
      d.Kind = b.Kind;
      d.Level = b.Level;
      d.Tags = b.Tags;
    } else {
      base::Time t = now();
      d = Detection{.ID = b.ID,
                    .Kind = b.Kind,
                    .Title = b.Title,
                    .Level = b.Level,
                    .Description = b.Description,
                    .Tags = b.Tags,
                    .Source = "built in",
                    .CreatedAt = t,
                    .CreatedBy = std::string(by),
                    .UpdatedAt = t,
                    .UpdatedBy = std::string(by)};
    }
    auto w = state::WriteJSON(*st_, name, d, version);
    // Another engine wrote it first; its copy is as good as ours.
    if (!w && !changedMeanwhile(w.error())) return base::Fail(std::move(w).error());
  }
  return base::kOk;
}

// Stores a rule under an id the app chooses. Installing over an existing detection replaces its
// rule text, app and source and keeps the rest, such as its settings. The text and the id are
// checked before the lock is taken.
base::Status Store::InstallFromApp(std::string_view id, std::string_view text, std::string_view app,
                                   std::string_view by) {
  Parsed p = ORV_TRY(Parse(text));
  // An id outside the pattern would make a document no listing finds.
  if (!IsID(id)) return base::Fail(Invalid(fmt::format("detection id {}: lower-case letters, digits and -", base::Quote(id))));
  std::lock_guard lock(mu_);
  for (int i = 0;; ++i) {
    Detection d;
    auto got = get(id);
    if (got) {
      d = std::move(*got);
    } else if (Is(got.error(), ErrNoSuchDetection)) {
      d.ID = std::string(id);
      d.CreatedAt = now();
      d.CreatedBy = std::string(by);
    } else {
      return base::Fail(std::move(got).error());
    }
    fill(d, p.Rule, p.Text);
    d.App = std::string(app);
    d.Source = "app " + std::string(app);
    d.UpdatedAt = now();
    d.UpdatedBy = std::string(by);
    sigma::Table table = ORV_TRY(Table());
    // Read in each attempt, so a retry judges the rule against what is stored by then.
    std::vector<Detection> all = ORV_TRY(list());
    std::vector<Detection> placed = withInPlace(all, d);
    sigma::Result r = convert(table, placed, d);
    // A rule that does not convert is installed switched off, and the call still succeeds.
    if (d.Enabled && !r.Problems.empty()) d.Enabled = false;
    if (auto st = put(d); !st) {
      if (changedMeanwhile(st.error()) && i + 1 < kWriteTries) continue;
      return st;
    }
    // Runs for a detection that is off as well, so that a schedule left from before is taken down.
    ORV_CHECK(syncSettled(d, std::move(r), by, table));
    auto titles = resyncDependents({d}, by);
    if (!titles) return base::Fail(std::move(titles).error());
    return base::kOk;
  }
}

}  // namespace orvanel::detections
