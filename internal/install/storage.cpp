#include "internal/install/storage.h"

namespace orvanel::install {

std::string ColdVolume(std::string_view /*root*/) { return ""; }

}  // namespace orvanel::install
