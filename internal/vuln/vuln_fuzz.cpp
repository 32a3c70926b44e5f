// libFuzzer target: any bytes as an advisory file's JSON, an EPSS CSV, two
// versions in both orders and a CVSS vector. Errors are fine; a crash, a
// read outside the bytes, a sanitizer report or an order that is not
// antisymmetric is not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/vuln/advisory_file.h"
#include "internal/vuln/internal_version.h"
#include "internal/vuln/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanel::vuln;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parseJSON(bytes, nullptr);
  size_t pos = 0;
  ByteReader in = [&](char* buf, size_t n) -> orvanel::base::Result<size_t> {
    size_t k = std::min(n, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, k);
    pos += k;
    return k;
  };
  (void)parseEPSS(in);
  size_t cut = bytes.find('\n');
  std::string_view a = bytes.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view{} : bytes.substr(cut + 1);
  if (compareDpkg(a, b) != -compareDpkg(b, a)) std::abort();
  if (compareSemver(a, b) != -compareSemver(b, a)) std::abort();
  auto s = CVSS3(bytes);
  if (s.ok && !(s.score >= 0 && s.score <= 10)) std::abort();
  return 0;
}
