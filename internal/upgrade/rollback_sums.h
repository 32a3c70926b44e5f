// What a rollback puts back besides the engine: the ClickHouse and Vector
// archives of the versions from before the upgrade, and the checksums that
// the kept older executable pins for them, asked of that executable itself
// through "install --artifacts".
//
//   auto [ch, vec, ok] = ArtifactsFor("arm64", "26.3.9.8", "0.58.1");  // no sums
//   auto sums = keptSums(ctx, p.PreviousEngine());
//   if (auto it = sums.find(ch.Name); it != sums.end()) ch.SHA512 = it->second.SHA512;
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/install/artifacts.h"

namespace orvanel::upgrade {

// By archive name; only SHA256 and SHA512 are filled.
using KeptSums = std::map<std::string, install::Artifact>;

// The archives of the given versions, without sums; false for an
// architecture the installer pins nothing for.
std::tuple<install::Artifact, install::Artifact, bool> ArtifactsFor(std::string_view arch,
                                                                   std::string_view clickhouse,
                                                                   std::string_view vector);
// The sums the executable at path pins; none when it cannot tell.
KeptSums keptSums(const base::Context& ctx, const std::string& path);
// The list "install --artifacts" prints; never fails.
KeptSums parseArtifactList(std::string_view text);

}  // namespace orvanel::upgrade
