// An app as a person hands it over: a signed envelope from the library, or
// a bare document that only the caller's word lets in.
//
//   auto got = apps::ReadDocument(bytes, allow_unsigned, version);
//   if (base::Is(got, apps::kErrUnsigned)) ...   // each caller says how to say so
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "internal/apps/app.h"
#include "internal/apps/envelope.h"
#include "internal/base/error.h"
#include "internal/signing/signing.h"

namespace orvanel::apps {

inline constexpr base::Kind kErrUnsigned{"app_unsigned", "this app is not signed by the library",
                                         base::Category::kValidation};

// A JSON object with a "signature" member is opened as an envelope against
// keys, whatever allow_unsigned says; anything else is parsed as a document
// only when allow_unsigned, with the source {kind "file"}.
base::Result<std::pair<App, Source>> ReadDocument(std::string_view bytes, bool allow_unsigned,
                                                  std::string_view engine_version,
                                                  std::span<const signing::PublicKey> keys = signing::PublicKeys());

}  // namespace orvanel::apps
