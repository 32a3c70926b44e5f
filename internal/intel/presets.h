// The built-in feed presets: public lists a feed can be made from in one
// step, with their providers' terms, in the order the routes list them.
//
//   const Preset* p = PresetByID("feodo-c2");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/intel/parse.h"
#include "internal/json/json.h"

namespace orvanel::intel {

struct Preset {
  std::string ID, Name, Provider, Description, URL, Format;
  std::optional<intel::Mapping> Mapping;
  std::vector<std::string> Types;
  int64_t Every = 0, MinEvery = 0, Confidence = 0;
  bool SourceConfidence = false;
  int64_t ExpireDays = 0;
  bool Keep = false, NeedsKey = false;
  std::string KeyHelp, License, Terms, TermsURL, Homepage, Caution;
  bool Informational = false;
};
ORV_JSON(Preset, F("id", &Preset::ID), F("name", &Preset::Name), F("provider", &Preset::Provider),
         F("description", &Preset::Description), F("url", &Preset::URL), F("format", &Preset::Format),
         F("mapping", &Preset::Mapping, kOmitEmpty), F("types", &Preset::Types), F("every", &Preset::Every),
         F("min_every", &Preset::MinEvery), F("confidence", &Preset::Confidence),
         F("source_confidence", &Preset::SourceConfidence, kOmitEmpty), F("expire_days", &Preset::ExpireDays),
         F("keep", &Preset::Keep, kOmitEmpty), F("needs_key", &Preset::NeedsKey, kOmitEmpty),
         F("key_help", &Preset::KeyHelp, kOmitEmpty), F("license", &Preset::License), F("terms", &Preset::Terms),
         F("terms_url", &Preset::TermsURL), F("homepage", &Preset::Homepage), F("caution", &Preset::Caution, kOmitEmpty),
         F("informational", &Preset::Informational, kOmitEmpty))

// The nine presets, in their fixed order.
const std::vector<Preset>& Presets();
// nullptr for an unknown id.
const Preset* PresetByID(std::string_view id);

}  // namespace orvanel::intel
