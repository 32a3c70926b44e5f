/*
 * Turns components and advisory records into findings, and folds those into the stored report.
 * Manager::match collects candidate records for a component, keeps those that count, adds rating,
 * reach and the exploit data that exploitability gathered, and lets dedupe merge findings that
 * name one another. Manager::record then compares the result with the stored report by finding key
 * to tell new, returned and resolved findings apart, and afterwards logs and announces them. The
 * free functions work on their arguments alone; the Manager methods also use the state store, and
 * record holds writeMu while it updates the report.
 */
#include "internal/vuln/match.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/state/json_helpers.h"
#include "internal/vuln/epss_file.h"
#include "internal/vuln/internal_version.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {

namespace {

std::string repoForm(std::string_view s) {
  std::string l = absl::AsciiStrToLower(std::string(s));
  if (l.ends_with("/")) l.pop_back();
  if (l.ends_with(".git")) l.resize(l.size() - 4);
  return l;
}

// The ecosystem must be equal to the letter, release included: a "Debian:12" entry does not count
// for a "Debian:11" component. The looser comparison is for names alone.
bool sameEntry(const Affected& a, const Component& c) {
  return a.Package.Ecosystem == c.Ecosystem && samePackage(a.Package.Name, c.Name);
}

// Keeps the order of first arrival. The insert copies v, so moving it into the list afterwards is
// sound; list and seen must be filled together or duplicates get through.
template <typename T>
void addOnce(std::vector<T>& list, std::unordered_set<T>& seen, T v) {
  if (seen.insert(v).second) list.push_back(std::move(v));
}

}  // namespace

bool samePackage(std::string_view advisory, std::string_view component) {
  if (advisory == component) return true;
  if (!advisory.starts_with("https://")) return false;
  return repoForm(advisory) == repoForm(component);
}

// The result follows the advisory's order without repeats. Versions are checked against the whole
// inventory, not just the package in question, so a few more than needed may stay, but none that
// an installed component needs.
std::vector<std::string> keepVersions(const std::vector<std::string>& versions, const std::vector<Component>& comps) {
  std::unordered_set<std::string> have;
  for (const auto& c : comps) {
    have.insert(c.Version);
    // An advisory may list "1.2.3" where the component says "v1.2.3"; both spellings are looked
    // for.
    if ((c.Ecosystem == "Go" || c.Ecosystem == "npm") && c.Version.starts_with("v")) have.insert(c.Version.substr(1));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> kept;
  for (const auto& v : versions) {
    if (have.contains(v)) addOnce(out, kept, v);
  }
  return out;
}

// Shrinks a record to what this inventory needs, so the result must not be used to match other
// components: their entries and listed versions may be gone. When no entry fits, a GHSA record
// loses its entries, while another record, such as a CVE with just a GIT range, keeps them
// untouched; nothing has been moved out of it in that case.
OSV trim(const std::vector<Component>& comps, OSV rec) {
  std::vector<Affected> kept;
  for (auto& a : rec.Affected) {
    if (std::none_of(comps.begin(), comps.end(), [&](const Component& c) { return sameEntry(a, c); })) continue;
    a.Versions = keepVersions(a.Versions, comps);
    kept.push_back(std::move(a));
  }
  if (!kept.empty()) {
    rec.Affected = std::move(kept);
  } else if (rec.ID.starts_with("GHSA-")) {
    rec.Affected.clear();
  }
  // Cut at a character boundary: a split character would not encode as JSON.
  if (rec.Details.size() > kDetailsBytes) rec.Details = std::string(base::CutUTF8(rec.Details, kDetailsBytes)) + "...";
  if (rec.References.size() > kStoredReferences) rec.References.resize(kStoredReferences);
  return rec;
}

// The lower rank survives in dedupe. DEBIAN-CVE-2024-2398 gets 1 by its prefix and so beats
// CVE-2024-2398 with 2; an unlisted prefix gets 3, still ahead of GHSA.
int advisoryRank(std::string_view id) {
  if (id.starts_with("GO-")) return 0;
  for (std::string_view p : {"UBUNTU-", "DEBIAN-", "DSA-", "USN-"}) {
    if (id.starts_with(p)) return 1;
  }
  if (id.starts_with("CVE-")) return 2;
  if (id.starts_with("GHSA-")) return 4;
  return 3;
}

// Two findings merge when they share a component Ref and at least one names the other as an alias.
// The survivor fills its gaps from the one removed, and survivors keep their input order. Links
// are worked out once beforehand, so aliases added during merging create no new pairs.
std::vector<Finding> dedupe(std::vector<Finding> findings) {
  const size_t n = findings.size();
  std::unordered_map<std::string, std::vector<size_t>> byRef;
  for (size_t i = 0; i < n; ++i) byRef[findings[i].Component.Ref()].push_back(i);
  // Within one component version: which others each finding names among its
  // aliases, from one pass over its aliases (they may be thousands).
  std::vector<std::unordered_set<size_t>> names(n);
  for (const auto& [ref, group] : byRef) {
    if (group.size() < 2) continue;
    // The keys are views into the findings' own Advisory strings, so findings must not be moved or
    // resized while this map is in use.
    std::unordered_map<std::string_view, size_t> at;
    for (size_t i : group) at.emplace(findings[i].Advisory, i);
    for (size_t i : group) {
      for (const auto& a : findings[i].Aliases) {
        if (auto it = at.find(a); it != at.end() && it->second != i) names[i].insert(it->second);
      }
    }
  }
  // Rank first, then the smaller id, so of two different ids exactly one wins and a pair cannot
  // remove each other. Equal ids beat neither way, and both stay.
  auto beats = [&](size_t k, size_t j) {
    int rk = advisoryRank(findings[k].Advisory), rj = advisoryRank(findings[j].Advisory);
    return rk < rj || (rk == rj && findings[k].Advisory < findings[j].Advisory);
  };
  std::vector<bool> removed(n, false);
  for (size_t j = 0; j < n; ++j) {
    for (size_t k : byRef[findings[j].Component.Ref()]) {
      // A finding already folded into another must take in no more, or what it received would be
      // lost with it.
      if (k == j || removed[k]) continue;
      if (!names[j].contains(k) && !names[k].contains(j)) continue;
      if (!beats(k, j)) continue;
      Finding& into = findings[k];
      const Finding& from = findings[j];
      // A score of 0 means unscored. A scored finding replaces even a worded severity ("low" with
      // 0 gives way to "high" with 7.5), but one word does not replace another unless the
      // survivor's is "unknown". The four fields move together so that the vector still explains
      // the score.
      if (into.Score == 0 && (from.Score > 0 || (into.Severity == "unknown" && from.Severity != "unknown"))) {
        into.Severity = from.Severity;
        into.Score = from.Score;
        into.Vector = from.Vector;
        // "advisory database" refers to the finding's own record; once copied to another finding,
        // the source has to be named by its id.
        into.ScoreSource = from.ScoreSource == "advisory database" ? from.Advisory : from.ScoreSource;
      }
      if (into.Fixed.empty()) into.Fixed = from.Fixed;
      if (into.CVE.empty()) into.CVE = from.CVE;
      if (std::find(into.Aliases.begin(), into.Aliases.end(), from.Advisory) == into.Aliases.end()) {
        into.Aliases.push_back(from.Advisory);
      }
      removed[j] = true;
      break;
    }
  }
  std::vector<Finding> out;
  for (size_t i = 0; i < n; ++i) {
    if (!removed[i]) out.push_back(std::move(findings[i]));
  }
  return out;
}

// Gives the strongest evidence found: called, linked, then package. An empty Reach means nothing
// can be said, which differs from "not-called" and "not-linked". Either table pointer may be null.
Reach reach(const Affected* entry, const FuncTables* funcs, const FuncTables* calls, const Component& c) {
  // Only the distribution's packages have their functions named in the
  // executables (a shared library's soname and its symbols).
  if (!isDistro(c.Ecosystem) || entry == nullptr) return {};
  std::vector<Imports> imports = entry->imports();
  if (imports.empty()) return {};
  std::vector<std::string> called, linked, packages;
  std::unordered_set<std::string> seen_called, seen_linked, seen_packages;
  bool covered = true, graphed = false;
  auto find = [](const FuncTables* tables, const std::string& user) -> const calls::Funcs* {
    if (tables == nullptr) return nullptr;
    auto it = tables->find(user);
    return it == tables->end() ? nullptr : &it->second;
  };
  for (const auto& user : c.UsedBy) {
    // A call graph takes precedence over the plain function table for the same user, so a symbol
    // that is linked but absent from the graph is not reported as linked through that user.
    if (const calls::Funcs* graph = find(calls, user)) {
      graphed = true;
      for (const auto& imp : imports) {
        calls::Presence p = calls::Present(*graph, imp.Path, imp.Symbols);
        if (!p.found) continue;
        if (imp.Symbols.empty()) {
          addOnce(called, seen_called, imp.Path);
        } else {
          for (auto& name : p.names) addOnce(called, seen_called, std::move(name));
        }
      }
    } else if (const calls::Funcs* table = find(funcs, user)) {
      for (const auto& imp : imports) {
        calls::Presence p = calls::Present(*table, imp.Path, imp.Symbols);
        if (!imp.Symbols.empty() && p.found) {
          // Names a user's table holds go to linked. Failing that, or when the advisory names no
          // symbols, the path is asked for by itself and counts as the weaker "package".
          for (auto& name : p.names) addOnce(linked, seen_linked, std::move(name));
        } else if (calls::Present(*table, imp.Path, {}).found) {
          addOnce(packages, seen_packages, imp.Path);
        }
      }
    } else {
      // One user without a graph or table is enough to withhold a negative answer. With UsedBy
      // {engine, host} and a table for engine alone, finding nothing yields an empty Reach, not
      // "not-linked".
      covered = false;
    }
  }
  auto first = [](std::vector<std::string> v) {
    if (v.size() > kReachSymbols) v.resize(kReachSymbols);
    return v;
  };
  if (!called.empty()) return {"called", first(std::move(called))};
  if (!linked.empty()) return {"linked", first(std::move(linked))};
  if (!packages.empty()) return {"package", std::move(packages)};
  // covered starts out true, so a component with no users has to be excluded here or it would be
  // called unreachable without evidence.
  if (covered && !c.UsedBy.empty()) return {graphed ? "not-called" : "not-linked", {}};
  return {};
}

// The version is left out on purpose of identity: curl gives "DEBIAN-CVE-2024-2398|Debian:12/curl"
// before and after an upgrade, so record carries FirstSeen and Inbox over if the new version is
// still affected. Changing this format would make stored findings look fixed and found anew.
std::string findingKey(std::string_view advisory, const Component& c) {
  return fmt::format("{}|{}/{}", advisory, c.Ecosystem, c.Name);
}

// Failures here become warnings and do not stop the check; stored data stands in for what could
// not be fetched.
Exploits Manager::exploitability(const base::Context& ctx, const Advisories& advisories, const vuln::Settings& s) {
  Exploits out;
  KEVDocument stored;
  if (!state::Get(*State, kKEVDocument, &stored)) stored = KEVDocument{};
  std::shared_ptr<egress::HttpClient> client = http();
  if (s.KEV && !s.Offline) {
    auto ids = FetchKEV(ctx, *client, Agent, s.KEVURL);
    if (!ids) {
      out.warnings.push_back("CISA's catalog was not read: " + ids.error().message());
    } else {
      stored.IDs = std::move(*ids);
      // Failing to store the catalog costs just a warning, as the fetched ids are already in
      // stored and serve this run.
      if (auto st = state::Put(*State, kKEVDocument, KEVDocument{.At = now(), .IDs = stored.IDs}); !st) {
        out.warnings.push_back("CISA's catalog was not kept: " + st.error().message());
      }
    }
  }
  // Offline, the stored catalog is used even with KEV switched off; online with KEV off, no ids
  // are given.
  if (s.KEV || s.Offline) out.kev.insert(stored.IDs.begin(), stored.IDs.end());
  if (s.EPSS && !s.Offline) {
    std::set<std::string> cves;
    for (const auto& [id, rec] : advisories) {
      if (std::string cve = rec.cve(); !cve.empty()) cves.insert(std::move(cve));
    }
    EPSSFetch got = FetchEPSS(ctx, *client, Agent, s.EPSSURL, std::vector<std::string>(cves.begin(), cves.end()));
    if (got.err) out.warnings.push_back("FIRST's EPSS scores were not read: " + got.err->message());
    // Scores that arrived before an error are still taken. The stored ones step in when none
    // arrived or none were asked for; the two are not mixed.
    out.scores = std::move(got.scores);
  }
  if (out.scores.empty()) out.scores = storedEPSS(*State);
  return out;
}

// With hits, the candidates come from them by component Ref and count even if the record's own
// ranges do not confirm the version. Without hits, candidates come from the index and must have an
// entry that affects the version.
std::vector<Finding> Manager::match(const std::vector<Component>& comps, const Advisories& advisories,
                                    const HitSets* hits, const Exploits& exploits) {
  std::shared_ptr<const FuncTables> funcs = Funcs ? Funcs() : nullptr;
  std::shared_ptr<const FuncTables> graphs = Calls ? Calls() : nullptr;
  // Uploads are matched by package: one lookup per component, not a scan.
  std::unordered_map<std::string, std::vector<std::string>> index;
  if (hits == nullptr) {
    for (const auto& [id, rec] : advisories) {
      for (const auto& a : rec.Affected) {
        auto& list = index[a.Package.Ecosystem + "|" + absl::AsciiStrToLower(a.Package.Name)];
        // A record's ids are added one after another, so comparing with the last one is enough to
        // avoid repeats. The lower-cased key merely narrows the search; sameEntry decides later.
        if (list.empty() || list.back() != id) list.push_back(id);
      }
    }
  }
  std::vector<Finding> out;
  std::unordered_set<std::string> keys;
  for (const Component& c : comps) {
    if (c.Ecosystem.empty()) continue;
    std::vector<std::string> candidates;
    if (hits != nullptr) {
      if (auto it = hits->find(c.Ref()); it != hits->end()) candidates.assign(it->second.begin(), it->second.end());
    } else if (auto it = index.find(c.Ecosystem + "|" + absl::AsciiStrToLower(c.Name)); it != index.end()) {
      candidates = it->second;
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& id : candidates) {
      auto rit = advisories.find(id);
      // A hit whose record is absent, or has been withdrawn, gives no finding.
      if (rit == advisories.end() || !rit->second.Withdrawn.IsZero()) continue;
      const OSV& rec = rit->second;
      const Affected* deciding = nullptr;
      const Affected* first_counting = nullptr;
      std::string fixed;
      bool hit = false;
      for (const auto& a : rec.Affected) {
        if (!sameEntry(a, c)) continue;
        if (first_counting == nullptr) first_counting = &a;
        Verdict v = a.affects(c.Version);
        if (v.affected) {
          hit = true;
          deciding = &a;
        }
        // The lowest fix among the fitting entries is kept: from "3.0.16" and "3.0.20" it is
        // "3.0.16", by the ecosystem's own ordering.
        if (!v.fixed.empty() && (fixed.empty() || Compare(c.Ecosystem, v.fixed, fixed) < 0)) fixed = v.fixed;
      }
      // For a hit the ranges do not confirm, the first fitting entry still supplies the rating and
      // reach. It stays null if no entry fits, which reach accepts.
      if (deciding == nullptr) deciding = first_counting;
      if (hits == nullptr && !hit) continue;
      std::string key = findingKey(id, c);
      // The key has no version, so when one package is installed twice, the first component in
      // comps that gets this far holds the finding.
      if (keys.contains(key)) continue;
      Finding f;
      f.Key = key;
      f.Advisory = id;
      f.Aliases = rec.Aliases;
      // A single upstream id (Debian's CVE) is the same flaw under another name.
      if (rec.Upstream.size() == 1 &&
          std::find(f.Aliases.begin(), f.Aliases.end(), rec.Upstream[0]) == f.Aliases.end()) {
        f.Aliases.push_back(rec.Upstream[0]);
      }
      f.CVE = rec.cve();
      f.Summary = rec.Summary;
      f.Details = rec.Details;
      f.Published = rec.Published;
      f.Modified = rec.Modified;
      f.References.assign(rec.References.begin(),
                          rec.References.begin() + std::min(rec.References.size(), kFindingReferences));
      f.Component = c;
      f.Fixed = fixed;
      f.Matched = hits != nullptr ? "osv" : "local";
      f.Link = std::string(kOSVSite) + "/vulnerability/" + id;
      Rating r = rate(rec, deciding);
      if (r.severity == "unknown") {
        // Rated from the records it names: its aliases, then its upstream ids.
        std::vector<std::string> names = rec.Aliases;
        names.insert(names.end(), rec.Upstream.begin(), rec.Upstream.end());
        for (const auto& other : names) {
          auto oit = advisories.find(other);
          if (oit == advisories.end()) continue;
          Rating alone = rate(oit->second, nullptr);
          if (alone.severity == "unknown") continue;
          // The first named record with a known severity wins. A curl record without a rating,
          // whose upstream is CVE-2024-2398, takes that CVE's rating, and its id replaces a source
          // of "advisory database".
          r = alone;
          if (r.source == "advisory database") r.source = other;
          break;
        }
      }
      f.Severity = r.severity;
      f.Score = r.score;
      f.Vector = r.vector;
      f.ScoreSource = r.source;
      Reach rc = reach(deciding, funcs.get(), graphs.get(), c);
      f.Reach = rc.value;
      f.Symbols = std::move(rc.symbols);
      if (!f.CVE.empty()) {
        f.KEV = exploits.kev.contains(f.CVE);
        if (auto sit = exploits.scores.find(f.CVE); sit != exploits.scores.end()) {
          f.EPSS = sit->second.Score;
          f.EPSSPercentile = sit->second.Percentile;
          f.EPSSDate = sit->second.Date;
        }
      }
      keys.insert(key);
      out.push_back(std::move(f));
    }
  }
  return dedupe(std::move(out));
}

// Stores a run's findings as the new report and derives from the old one what is new, returned or
// resolved. The log and the announcement come after the store has succeeded, so a failed update
// announces nothing.
Outcome Manager::record(const base::Context& ctx, std::chrono::steady_clock::time_point start,
                        const std::vector<Component>& comps, vuln::Run run, std::vector<Finding> findings,
                        std::string_view source, absl::Time as_of, const std::vector<std::string>& warnings) {
  std::vector<Finding> fresh;
  std::vector<LogEntry> timeline;
  std::vector<std::string> added, resolved;
  absl::Time t;
  base::Status st;
  {
    // Time is read under the lock, so reports are stamped in the order they are written. The lock
    // ends before logging and Found.
    std::lock_guard lock(writeMu);
    t = now();
    st = state::UpdateJSON<vuln::Report>(*State, kReportDocument, [&](vuln::Report& rep) {
      // These lists live outside the callback; clearing them keeps entries from doubling should
      // the update call it again. For the same reason findings is copied from, not moved.
      fresh.clear();
      timeline.clear();
      added.clear();
      resolved.clear();
      std::unordered_map<std::string, const Finding*> stored;
      // Pointers into rep.Findings: they hold until the loop over old findings starts moving
      // elements out, by which time the lookups are done.
      for (const auto& f : rep.Findings) stored[f.Key] = &f;
      std::unordered_set<std::string> seen;
      std::vector<Finding> next;
      for (Finding f : findings) {
        seen.insert(f.Key);
        f.LastSeen = t;
        f.ResolvedAt = Stamp{};
        if (auto it = stored.find(f.Key); it != stored.end()) {
          f.FirstSeen = it->second->FirstSeen;
          f.Inbox = it->second->Inbox;
          // A finding that was resolved and is back counts as fresh but keeps its FirstSeen. One
          // that was still open is carried on without a log entry or announcement.
          if (!it->second->ResolvedAt.IsZero()) {
            timeline.push_back({t, f.Key, "returned", "", "found again at " + f.Component.Version});
            fresh.push_back(f);
            added.push_back(f.Key);
          }
        } else {
          f.FirstSeen = t;
          timeline.push_back({t, f.Key, "found", "", f.Component.Display() + " " + f.Component.Version});
          fresh.push_back(f);
          added.push_back(f.Key);
        }
        next.push_back(std::move(f));
      }
      for (Finding& old : rep.Findings) {
        if (seen.contains(old.Key)) continue;
        // The resolution time is set once, on the first run that misses the finding, so later runs
        // do not prolong its stay. It drops out of the report when kResolvedDays have passed.
        if (old.ResolvedAt.IsZero()) {
          old.ResolvedAt = t;
          resolved.push_back(old.Key);
          timeline.push_back({t, old.Key, "fixed", "", "no longer found"});
        }
        if (t - old.ResolvedAt.t < absl::Hours(24 * kResolvedDays)) next.push_back(std::move(old));
      }
      std::stable_sort(next.begin(), next.end(), [](const Finding& a, const Finding& b) {
        int ra = SeverityRank(a.Severity), rb = SeverityRank(b.Severity);
        if (ra != rb) return ra < rb;
        return a.Key < b.Key;
      });
      // Replaces the report whole, so this must follow the loops that read and move its old
      // findings.
      rep = vuln::Report{.CheckedAt = t,
                         .AsOf = as_of,
                         .Source = std::string(source),
                         .Components = comps,
                         .Findings = std::move(next),
                         .Warnings = warnings};
      return base::kOk;
    });
  }
  if (!st) return failed(start, std::move(st).error(), std::move(run));
  run.OK = true;
  run.MS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  run.AsOf = as_of;
  run.New = std::move(added);
  run.Resolved = std::move(resolved);
  // The report's open findings are this run's.
  for (const auto& f : findings) ++run.Counts[f.Severity];
  addRun(run);
  log(timeline);
  if (!fresh.empty() && Found) {
    // An import answers once its findings are stored; telling people of
    // them (an inbox item each, a message) follows in a task of its own.
    if (source == "upload") {
      tell(run, std::move(fresh));
    } else {
      Found(ctx, run, fresh);
    }
  }
  return Outcome{std::move(run), base::kOk};
}

}  // namespace orvanel::vuln
