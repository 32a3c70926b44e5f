// libFuzzer target: any bytes through the XML reader, and every tree it
// gives through both canonicalizations, also with an inner element left out.
// Errors are fine; a crash, a hang or a sanitizer report is not.
#include <cstdint>
#include <string_view>

#include "internal/sso/c14n.h"
#include "internal/sso/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanel::sso;
  auto root = parseXML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root) return 0;
  const xmlNode* inner = nullptr;
  (*root)->walk([&](const xmlNode& n) {
    if (&n != root->get() && !inner) inner = &n;
  });
  (void)(*root)->content();
  for (const c14n& m : {c14n{true, {"#default", "xs", "nowhere"}}, c14n{false, {}}}) {
    (void)m.canonicalize(**root, nullptr);
    (void)m.canonicalize(**root, inner);
    if (inner) (void)m.canonicalize(*inner, nullptr);
  }
  return 0;
}
