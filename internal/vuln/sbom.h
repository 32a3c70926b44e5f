// Software bills of materials of the platform: CycloneDX 1.6 JSON, SPDX 2.3
// JSON and a plain-text table, written from one merged component list, and
// the reader of a CycloneDX document a release publishes.
//
//   vuln::SBOM doc{"orvanel", version, absl::Now(), vuln::Merge(comps)};
//   auto bytes = doc.CycloneDX();              // no final line break
//   auto back = vuln::ParseCycloneDX(*bytes);  // name, version, components
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <absl/time/clock.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/vuln/component.h"

namespace orvanel::vuln {

// The maker and the product's public address, as the documents name them.
inline constexpr std::string_view kOrganisation = "The orvanel project";
inline constexpr std::string_view kProductURL = "https://orvanel.dev";
inline constexpr std::string_view kCopyright = "Copyright The orvanel project";


struct SBOM {
  std::string Name;
  std::string Version;
  base::Time Created = base::kZeroTime;
  std::vector<Component> Components;

  base::Result<std::string> CycloneDX() const;
  base::Result<std::string> SPDX() const;
  std::string Text() const;
};

struct ParsedSBOM {
  std::string name;
  std::string version;
  std::vector<Component> components;
};
base::Result<ParsedSBOM> ParseCycloneDX(std::string_view bytes);

// A random (version 4) UUID in its 8-4-4-4-12 text.
std::string uuid();
// The CycloneDX properties of one component: part, source, ecosystem,
// used-by and package, the last three when set.
json::Value props(const Component& c);

}  // namespace orvanel::vuln
