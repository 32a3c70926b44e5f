// The record of assertions already used by sign-ins started at the provider:
// one state document shared by every engine of the state store, so that an
// assertion used on one engine is refused on all of them.
//
//   saml.Seen = sso::AssertionRecord(store, [] { return absl::Now(); });
//   auto first = saml.Seen("okta-saml _a1", notOnOrAfter + sso::kSAMLSkew);
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <absl/time/clock.h>

#include "internal/logx/logx.h"
#include "internal/sso/saml_state.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::sso {

inline constexpr std::string_view kAssertionsDocument = "saml-assertions.json";
inline constexpr size_t kMaxAssertions = 100000;
inline constexpr std::string_view kAssertionsFull =
    "the record of assertions is full; sign in from this engine's start page, or try again when older sign-ins expire";

// The recording function: true when the key was new and is now written with
// its expiry, false when it is recorded and not yet expired.
SeenFunc AssertionRecord(std::shared_ptr<state::Store> store, std::function<base::Time()> now,
                         std::shared_ptr<logx::Logger> log = nullptr);

}  // namespace orvanel::sso
