// Linked into every test binary except auth's (cmake/orvanel.cmake): new
// password hashes there are cheap, and new SAML engine keys reuse a few RSA
// keys (internal/sso/spkey_testing.h). The references are weak so a binary
// without the auth or sso library links as before and the call is skipped.
#include "internal/auth/password_testing.h"
#include "internal/sso/spkey_testing.h"

namespace orvanel::auth::testing {
[[gnu::weak]] void UseCheapHashes(bool cheap);
}  // namespace orvanel::auth::testing
namespace orvanel::sso::testing {
[[gnu::weak]] void ReuseSPKeys(bool reuse);
}  // namespace orvanel::sso::testing

namespace {
const bool cheap_hashes = [] {
  if (&orvanel::auth::testing::UseCheapHashes != nullptr) orvanel::auth::testing::UseCheapHashes(true);
  if (&orvanel::sso::testing::ReuseSPKeys != nullptr) orvanel::sso::testing::ReuseSPKeys(true);
  return true;
}();
}  // namespace
