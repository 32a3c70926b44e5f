// libFuzzer target: any bytes as an executable (its functions, its build
// manifest) and as a call-graph file. Errors are fine; a crash, a read
// outside the bytes or a sanitizer report is not.
#include <cstdint>
#include <string_view>

#include "internal/vuln/calls/elf.h"
#include "internal/vuln/calls/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanel::vuln::calls;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // No host libraries: an unversioned import is left out rather than looked up.
  ReadOptions opts;
  opts.library_dirs = {"/nonexistent"};
  (void)ReadFuncs(bytes, opts);
  (void)ReadBuildInfo(bytes);
  (void)parse(bytes, "engine", "1.9.0");
  return 0;
}
