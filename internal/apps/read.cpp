/*
 * Reads an app handed over as bytes, either opening it as a signed envelope or, if the caller
 * allows, parsing it as a bare document.
 */
#include "internal/apps/read.h"

#include "internal/json/json.h"

namespace orvanel::apps {

base::Result<std::pair<App, Source>> ReadDocument(std::string_view bytes, bool allow_unsigned,
                                                  std::string_view engine_version,
                                                  std::span<const signing::PublicKey> keys) {
  auto v = json::Parse(bytes);
  if (!v) return base::Failf("the file is not JSON: {}", v.error().message());
  if (!v->is_object()) return base::Fail("the file is not JSON: not an object");
  // Decided before allow_unsigned is looked at, so an envelope that fails to open is an error and
  // never falls back to the unsigned road.
  if (v->Find("signature")) {
    auto env = ORV_TRY(ReadEnvelope(bytes));
    auto opened = ORV_TRY(env.Open(keys));
    auto app = ORV_TRY(Parse(opened, engine_version));
    return std::pair{std::move(app), env.Source()};
  }
  if (!allow_unsigned) return base::Fail(kErrUnsigned);
  auto app = ORV_TRY(Parse(bytes, engine_version));
  // Built before the return, which moves app and its Publisher away.
  Source src{.Kind = "file", .Publisher = app.Publisher};
  return std::pair{std::move(app), std::move(src)};
}

}  // namespace orvanel::apps
