#include "internal/base/csv.h"

namespace orvanel::base {

bool CSVNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  unsigned char c0 = f[0];
  if (c0 == ' ' || c0 == '\t' || c0 == '\n' || c0 == '\r' || c0 == '\v' || c0 == '\f') return true;
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace orvanel::base
