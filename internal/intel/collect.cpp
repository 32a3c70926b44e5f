#include "internal/intel/collect.h"

#include <algorithm>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/intel/taxii.h"

namespace orvanel::intel {

namespace {

bool set(base::Time t) { return t != base::kZeroTime; }

}  // namespace

bool expired(base::Time now, const Indicator& ind, const Feed& f) {
  if (set(ind.ValidUntil)) return !(ind.ValidUntil > now);
  if (f.ExpireDays >= 1 && set(ind.LastSeen)) return !(ind.LastSeen + absl::Hours(24 * f.ExpireDays) > now);
  return false;
}

merged mergeIndicators(const std::vector<Indicator>& old, std::vector<Indicator> fresh, base::Time now,
                       const Feed& f, bool keepOld, const std::vector<Indicator>& withdrawn) {
  absl::flat_hash_map<std::string_view, const Indicator*> before;
  before.reserve(old.size());
  for (const auto& o : old) before.insert_or_assign(o.Value, &o);

  merged out;
  // Never grown past this, so the keys of at, which point into the merged
  // entries' values, stay valid.
  out.indicators.reserve(fresh.size() + (keepOld ? old.size() : 0));
  absl::flat_hash_map<std::string_view, size_t> at;  // value -> index in out
  at.reserve(fresh.size() + (keepOld ? old.size() : 0));
  for (auto& n : fresh) {
    if (!set(n.LastSeen) || n.LastSeen > now) n.LastSeen = now;
    if (auto it = at.find(n.Value); it != at.end()) {
      Indicator& e = out.indicators[it->second];
      if (n.Confidence > e.Confidence) {
        e.Confidence = n.Confidence;
        e.Threat = std::move(n.Threat);
      }
      if (n.LastSeen > e.LastSeen) e.LastSeen = n.LastSeen;
      if (set(n.FirstSeen) && (!set(e.FirstSeen) || n.FirstSeen < e.FirstSeen)) e.FirstSeen = n.FirstSeen;
      continue;
    }
    if (auto it = before.find(n.Value); it != before.end()) {
      const base::Time of = it->second->FirstSeen;
      if (set(of) && (!set(n.FirstSeen) || n.FirstSeen > of)) n.FirstSeen = of;
    } else {
      ++out.added;
    }
    if (!set(n.FirstSeen)) n.FirstSeen = now;
    out.indicators.push_back(std::move(n));
    at.emplace(out.indicators.back().Value, out.indicators.size() - 1);
  }

  absl::flat_hash_set<std::string_view> gone;
  for (const auto& w : withdrawn) gone.insert(w.Value);
  for (const auto& o : old) {
    if (at.contains(o.Value)) continue;
    if (keepOld && !gone.contains(o.Value) && !expired(now, o, f)) {
      out.indicators.push_back(o);
      at.emplace(out.indicators.back().Value, out.indicators.size() - 1);
    } else {
      ++out.removed;
    }
  }
  return out;
}

base::Result<Manager::collected> Manager::collect(const base::Context& ctx, const intel::Feed& f, bool full) {
  collected out;
  if (f.Kind == "list") {
    auto items = ORV_TRY(List(f.ID));
    Parsed p;
    p.Format = "list";
    for (const auto& it : items) {
      Indicator ind;
      ind.Type = it.Type, ind.Value = it.Value, ind.Confidence = it.Confidence, ind.Threat = it.Threat;
      ind.Tags = it.Tags, ind.FirstSeen = it.Added, ind.LastSeen = it.Added;
      ++p.Read;
      if (ind.Clean()) {
        p.Indicators.push_back(std::move(ind));
      } else {
        ++p.Skipped;
      }
    }
    out.parsed = std::move(p);
  } else {
    const fetchDeps deps{HTTP, Allow, Key};
    auto fetch = ORV_TRY(fetcherFor(deps, f.Auth));
    if (f.Kind == "taxii") {
      auto got = ORV_TRY(taxiiObjects(fetch, ctx, f.URL, f.Collection, full ? "" : f.Status.Cursor, kTAXIIPageSize,
                                      kTAXIIPages));
      out.bytes = got.bytes;
      out.parsed = std::move(got.parsed);
    } else {
      auto got = ORV_TRY(fetch.get(ctx, f.URL, "", kBodyLimit));
      out.bytes = static_cast<int64_t>(got.body.size());
      setProgress(f.ID, [](intel::Progress& p) { p.Phase = "reading"; });
      auto parsed = ORV_TRY(Parse(got.body, f.Format, f.Mapping));
      if (parsed.Read > 0 && parsed.Indicators.empty())
        return base::Failf(
            "none of the {} rows read held an indicator; check the format and the column mapping", parsed.Read);
      out.parsed = std::move(parsed);
    }
  }
  out.indicators = std::move(out.parsed->Indicators);
  out.parsed->Indicators.clear();
  if (!f.Types.empty()) {
    std::erase_if(out.indicators, [&](const Indicator& i) {
      return std::find(f.Types.begin(), f.Types.end(), i.Type) == f.Types.end();
    });
  }
  return out;
}

}  // namespace orvanel::intel
