// Test hooks of fsutil.
#pragma once

#include <functional>
#include <string>

namespace orvanel::fsutil {

// Resolves names beneath a directory one component at a time, as on kernels
// without openat2, instead of with openat2's RESOLVE_BENEATH.
void UseComponentWalkForTesting(bool on);

// Called by OpenRegularIn with the path of the last component between its
// inspection and its opening (a swap in that moment); none clears it.
void BetweenInspectAndOpenForTesting(std::function<void(const std::string& path)> fn);

}  // namespace orvanel::fsutil
