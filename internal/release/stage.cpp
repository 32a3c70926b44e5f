#include "internal/release/stage.h"

#include <re2/re2.h>

namespace orvanel::release {

bool ValidUploadID(std::string_view id) {
  static const RE2 re(R"(^\d{8}T\d{6}Z-[0-9a-f]{6}$)");
  return id.size() == 23 && RE2::FullMatch(id, re);
}

}  // namespace orvanel::release
