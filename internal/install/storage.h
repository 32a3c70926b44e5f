// What the installation's storage settings say about the cold tier.
#pragma once

#include <string>
#include <string_view>

namespace orvanel::install {

// The name of the first cold tier that is not retired, which is also its
// volume in the product's storage policy; "" when there is none. Storage
// disks and the cold tier are not installed yet, so there is never one.
std::string ColdVolume(std::string_view root);

}  // namespace orvanel::install
