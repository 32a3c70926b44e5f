// For test binaries only; nothing the engine runs or reads calls this.
//
// Most test binaries make accounts as a fixture, and at the production cost
// (64 MiB, three passes) those hashes were a tenth of the suite's processor
// time. internal/testutil/hooks/cheap_hashes.cpp calls UseCheapHashes before
// main in every test binary but auth's own; there the password tests keep the
// production cost and the others make cheap hashes (hash_cost_test.cpp).
// Hashes stay argon2id v19 with their parameters in the text, so they verify
// as any stored hash does.
#pragma once

#include <cstdint>

namespace orvanel::auth::testing {

// The least memory argon2 allows for one lane.
inline constexpr uint32_t kCheapMemoryKiB = 8;

// New hashes of this process use m=8,t=1,p=1 from here on (false: the
// production cost again). Hashes made before keep theirs.
void UseCheapHashes(bool cheap = true);

}  // namespace orvanel::auth::testing
