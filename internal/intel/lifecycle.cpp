#include "internal/intel/lifecycle.h"

#include <unordered_map>
#include <unordered_set>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include "internal/intel/build.h"
#include "internal/intel/manager.h"
#include "internal/intel/tables.h"
#include "internal/state/json_helpers.h"

namespace orvanel::intel {

std::string everyWords(int64_t seconds) {
  if (seconds > 0 && seconds % 86400 == 0) return seconds == 86400 ? "day" : fmt::format("{} days", seconds / 86400);
  if (seconds >= 3600 && seconds % 3600 == 0) return seconds == 3600 ? "hour" : fmt::format("{} hours", seconds / 3600);
  return fmt::format("{} minutes", seconds / 60);
}

base::Status Manager::Delete(const base::Context& ctx, std::string_view id, std::string_view by) {
  ORV_CHECK(Feed(id));
  ORV_CHECK(begin(id, by, "removing"));
  auto st = [&]() -> base::Status {
    ORV_CHECK(State->Remove(fmt::format("{}{}.json", kFeedsPrefix, id)));
    if (auto rm = State->Remove(fmt::format("{}{}.json", kListsPrefix, id));
        !rm && !rm.error().Is(state::kErrNoSuchDocument))
      logger()->Warn("intel: a list feed's indicators were not removed",
                     {{"feed", std::string(id)}, {"err", rm.error().message()}});
    auto built = Build(ctx, by, true);
    if (!built && !built.error().Is(ErrNoIndicators)) return base::Fail(std::move(built.error()));
    if (auto node = first()) {
      if (auto drop = dropBatches(ctx, *node->Client, DB, id, keptBatches(id)); !drop)
        logger()->Warn("intel: a removed feed's rows stay until the next build",
                       {{"feed", std::string(id)}, {"err", drop.error().message()}});
    }
    return base::kOk;
  }();
  setProgress(id, end(st ? nullptr : &st.error()));
  return st;
}

base::Result<ListResult> Manager::EditList(std::string_view id, const ListChange& change) {
  const intel::Feed f = ORV_TRY(Feed(id));
  if (f.Kind != "list")
    return base::Fail(
        ValidationError(fmt::format("{} is fetched from its source; only a list feed takes indicators by hand", f.Name)));
  ListResult res;
  std::vector<Indicator> parsed;
  if (!absl::StripAsciiWhitespace(change.Text).empty()) {
    if (change.Text.size() > kListTextLimit)
      return base::Fail(ValidationError(fmt::format("the text is larger than {} MiB", kListTextLimit >> 20)));
    auto p = Parse(change.Text, change.Format, change.Mapping);
    if (!p) return base::Fail(ValidationError(p.error().message()));
    res.Skipped = p->Skipped;
    res.Notes = std::move(p->Notes);
    parsed = std::move(p->Indicators);
  }
  const std::string threat = change.Threat.empty() ? "" : cleanText(change.Threat, 200);
  const std::vector<std::string> tags = change.Tags.empty() ? std::vector<std::string>{} : normalizeTags(change.Tags);
  std::unordered_set<std::string> remove;
  for (const auto& r : change.Remove)
    if (auto c = Classify(r)) remove.insert(c->value);
  const base::Time t = now();
  ListResult written;
  ORV_CHECK(state::UpdateJSON<std::vector<ListItem>>(
      *State, fmt::format("{}{}.json", kListsPrefix, id), [&](std::vector<ListItem>& items) -> base::Status {
        ListResult r = res;  // each try counts afresh
        if (change.Replace) {
          r.Removed = static_cast<int64_t>(items.size());
          items.clear();
        }
        std::unordered_map<std::string, size_t> at;
        for (size_t i = 0; i < items.size(); ++i) at.emplace(items[i].Value, i);
        for (const auto& ind : parsed) {
          ListItem it{ind.Value, ind.Type, ind.Confidence, ind.Threat, ind.Tags, t};
          if (change.Confidence > 0) it.Confidence = change.Confidence;
          if (!threat.empty()) it.Threat = threat;
          if (!tags.empty()) it.Tags = tags;
          if (auto e = at.find(it.Value); e != at.end()) {
            items[e->second] = std::move(it);
            ++r.Updated;
          } else {
            at.emplace(it.Value, items.size());
            items.push_back(std::move(it));
            ++r.Added;
          }
        }
        if (!remove.empty()) {
          const size_t before = items.size();
          std::erase_if(items, [&](const ListItem& it) { return remove.contains(it.Value); });
          r.Removed += static_cast<int64_t>(before - items.size());
        }
        if (items.size() > kListLimit)
          return base::Fail(ValidationError(fmt::format("a list holds at most {} indicators", kListLimit)));
        r.Total = static_cast<int64_t>(items.size());
        written = std::move(r);
        return base::kOk;
      }));
  return written;
}

}  // namespace orvanel::intel
