/*
 * Reads and stores the deploy settings, filling in an empty client_certs on both paths, so callers
 * get a definite value even from a document that lacks one.
 */
#include "internal/base/text.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {

Settings Settings::WithDefaults() const {
  Settings s = *this;
  if (s.client_certs.empty()) s.client_certs = "on";
  return s;
}

base::Result<deploy::Settings> Registry::Settings() {
  auto doc = cached<deploy::Settings>(kSettingsDoc);
  if (!doc) return base::Fail(std::move(doc).error());
  return (*doc)->WithDefaults();
}

base::Result<deploy::Settings> Registry::SetSettings(deploy::Settings s, std::string_view actor) {
  // Defaults come before the check, so an empty client_certs is stored as on and not refused.
  s = s.WithDefaults();
  if (s.client_certs != "on" && s.client_certs != "off") {
    return invalid("client_certs is {} or {}", base::Quote("on"), base::Quote("off"));
  }
  s.updated = wholeSeconds(Now());
  s.updated_by = std::string(actor);
  std::lock_guard lock(mu_);
  auto st = mutate<deploy::Settings>(kSettingsDoc, [&](deploy::Settings& stored) -> base::Status {
    // The stored settings are replaced whole, not merged.
    stored = s;
    return base::kOk;
  });
  if (!st) return base::Fail(std::move(st).error());
  return s;
}

}  // namespace orvanel::deploy
