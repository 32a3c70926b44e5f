#include "internal/agent/messages.h"

#include <algorithm>

namespace orvanel::agent {

std::string ProxyUse::Describe() const {
  if (mode.empty()) return "";
  std::string out = mode;
  if (!source.empty()) out += " (" + source + ")";
  out += via.empty() ? ", direct" : ", through " + via;
  return out;
}

bool Facts::Has(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

const std::map<std::string, std::string, std::less<>>& actionCapabilities() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"restart", "restart"},
      {"stop_collection", "collection"},
      {"start_collection", "collection"},
      {"rotate_key", "rotate-key"},
      {"rollback_upgrade", "rollback"},
      {"decommission", "decommission"},
  };
  return table;
}

}  // namespace orvanel::agent
