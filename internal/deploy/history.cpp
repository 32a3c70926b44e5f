#include "internal/deploy/registry.h"

namespace orvanel::deploy {

inline constexpr size_t kHistoryKept = 100;

void Registry::Record(std::string_view id, std::vector<HistoryEntry> entries) {
  std::lock_guard lock(mu_);
  record(id, std::move(entries));
}

void Registry::record(std::string_view id, std::vector<HistoryEntry> entries) {
  if (!hexID(id)) return;
  std::string name = std::string(kHistoryPrefix) + std::string(id) + ".json";
  std::vector<HistoryEntry> list;
  // An unreadable history is replaced by the new entries.
  if (!state::ReadJSON(*st_, name, &list)) list.clear();
  for (auto& e : entries) {
    e.at = wholeSeconds(e.at);
    e.message = clip(e.message, 500);
    list.push_back(std::move(e));
  }
  if (list.size() > kHistoryKept) list.erase(list.begin(), list.end() - kHistoryKept);
  // Appends may lose to another engine's append; the history is a record of
  // what was seen, not a ledger, so "*" is enough here.
  (void)state::WriteJSON(*st_, name, list, state::kAnyVersion);
}

}  // namespace orvanel::deploy
