// The helpers behind Events and Activity, for the package's tests.
#pragma once

#include <cstdint>
#include <string_view>

#include <absl/time/time.h>

#include "internal/devdata/events.h"
#include "internal/devdata/rand.h"

namespace orvanel::devdata {

// weightedStatus of a draw n in [0, 100).
int statusOfDraw(uint64_t n);
// The activity level of an instant's UTC hour: 0.1 to 1.0.
double rhythm(absl::Time t);
// A count around mean, varied by up to noise either way.
int64_t noisy(Rand& r, double mean, double noise);
Event authEvent2(absl::Time t, std::string_view user, int64_t position, std::string_view country,
                 std::string_view action);
Event procEvent(absl::Time t, std::string_view host, std::string_view process);

}  // namespace orvanel::devdata
