// Linked into every test binary except auth's (cmake/orvanel.cmake): new
// password hashes there are cheap. The reference is weak so a binary without
// the auth library links as before and the call is skipped.
#include "internal/auth/password_testing.h"

namespace orvanel::auth::testing {
[[gnu::weak]] void UseCheapHashes(bool cheap);
}  // namespace orvanel::auth::testing

namespace {
const bool cheap_hashes = [] {
  if (&orvanel::auth::testing::UseCheapHashes != nullptr) orvanel::auth::testing::UseCheapHashes(true);
  return true;
}();
}  // namespace
