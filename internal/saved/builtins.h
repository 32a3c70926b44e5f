// The health searches the engine ships: they watch the engine itself and
// write their alerts into "_alerts" until someone adds an action that reaches
// a person.
#pragma once

#include <string_view>
#include <vector>

#include "internal/saved/model.h"

namespace orvanel::saved {

// A fresh list of the fourteen, in their fixed order, without times.
std::vector<Search> Builtins();
// Whether id names one of them.
bool IsBuiltinID(std::string_view id);
// The seeding version in which a built-in first shipped (1 for an unknown id).
int SeedVersion(std::string_view id);

inline constexpr int kSeedVersion = 5;

}  // namespace orvanel::saved
