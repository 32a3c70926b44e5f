// Where the installer puts things on a host, under an installation root
// ("/" on a real host, a folder in tests).
#pragma once

#include <string>

namespace orvanel::install {

struct Paths {
  std::string Root = "/";

  // The versions the installer put on the host: a JSON object of texts
  // ("vector": "0.61.0", ...).
  std::string Versions() const {
    std::string r = Root.empty() ? "/" : Root;
    if (!r.ends_with('/')) r += '/';
    return r + "opt/orvanel/bin/versions.json";
  }
};

}  // namespace orvanel::install
