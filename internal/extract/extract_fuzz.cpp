// libFuzzer target: patterns explained in words, with their warnings. Every
// input must end without a crash, a hang or a sanitizer report, and the
// tokens of an explanation always spell the pattern back. (Built from the two
// sources alone: the rest of the package reaches libraries the sanitized
// tree does not build.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/extract/cost.h"
#include "internal/extract/explain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanel::extract;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Explanation e = Explain(text);
  std::string joined;
  for (const auto& t : e.Tokens) joined += t.Text;
  if (joined != text) std::abort();
  (void)regexWarnings(text, 0);
  return 0;
}
