// Common Information Model names for the fields of an extraction: up to three
// suggestions a field, by its name and by the shape of its values, each with
// the models that use the name and a sentence why.
//
//   auto s = SuggestCIM("Client-IP", {"10.0.0.5"});   // src (the name), dest (the values)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

namespace orvanel::extract {

struct Suggestion {
  std::string Field;
  std::vector<std::string> Models;
  std::string Why;
  bool operator==(const Suggestion&) const = default;
};
ORV_JSON(Suggestion, F("field", &Suggestion::Field), F("models", &Suggestion::Models, kNullIfEmpty),
         F("why", &Suggestion::Why))

// At most three, in the order found; none for a name that is a CIM name.
std::vector<Suggestion> SuggestCIM(std::string_view name, const std::vector<std::string>& values);
// The models whose required or recommended names hold exactly this one, sorted.
std::vector<std::string> cimModelsOf(std::string_view name);

// The value shapes of addresses and hashes, shared with the value classes.
bool IsIPv4(std::string_view v);
bool IsIPv6(std::string_view v);
bool IsMAC(std::string_view v);
bool IsHash(std::string_view v);

}  // namespace orvanel::extract
