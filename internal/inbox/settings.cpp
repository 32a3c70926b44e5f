#include "internal/inbox/settings.h"

#include "internal/inbox/store.h"
#include "internal/state/json_helpers.h"

namespace orvanel::inbox {

std::pair<inbox::Settings, base::Status> Store::Settings() {
  inbox::Settings s;
  auto version = state::ReadJSON(st_, kSettingsDoc, &s);
  if (!version) return {inbox::Settings{}, base::Fail(std::move(version).error())};
  inbox::Settings defaults;
  if (s.RetentionDays < 1) s.RetentionDays = defaults.RetentionDays;
  if (s.CaseRetentionDays < 1) s.CaseRetentionDays = defaults.CaseRetentionDays;
  if (s.MaxOpen < 1) s.MaxOpen = defaults.MaxOpen;
  return {std::move(s), base::kOk};
}

}  // namespace orvanel::inbox
