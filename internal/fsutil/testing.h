// Test hooks of fsutil.
#pragma once

namespace orvanel::fsutil {

// Resolves names beneath a directory one component at a time, as on kernels
// without openat2, instead of with openat2's RESOLVE_BENEATH.
void UseComponentWalkForTesting(bool on);

}  // namespace orvanel::fsutil
