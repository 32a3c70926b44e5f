// Turning advisory records into findings: records trimmed to what concerns
// the platform before they are stored, the match of records to components
// (with the reach of the vulnerable code into the platform's executables),
// one finding kept of several advisories that name one flaw, and the report
// that results (manager.h: exploitability, match, record).
//
//   auto kept = vuln::trim(components, record);      // entries of our packages only
//   auto [reach, symbols] = vuln::reach(&entry, funcs, calls, component);
//   auto findings = vuln::dedupe(std::move(found));  // GHSA folded into its CVE
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/vuln/component.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/osv.h"
#include "internal/vuln/records.h"

namespace orvanel::vuln {

inline constexpr size_t kDetailsBytes = 3000;
inline constexpr size_t kStoredReferences = 12;
inline constexpr size_t kFindingReferences = 8;
inline constexpr size_t kReachSymbols = 10;
inline constexpr int kResolvedDays = 180;

// Whether an advisory's package name names the component: equal, or for
// repository addresses equal without case, one trailing "/" and ".git".
bool samePackage(std::string_view advisory, std::string_view component);
// The listed versions some component has (Go and npm also without "v").
std::vector<std::string> keepVersions(const std::vector<std::string>& versions, const std::vector<Component>& comps);
// The record cut to the components' packages and versions, its details to
// 3000 bytes and its references to 12.
OSV trim(const std::vector<Component>& comps, OSV rec);
// Lower wins: GO- 0; UBUNTU-, DEBIAN-, DSA-, USN- 1; CVE- 2; GHSA- 4; else 3.
int advisoryRank(std::string_view id);
// One finding of duplicates of one component version, the best-ranked kept.
std::vector<Finding> dedupe(std::vector<Finding> findings);

struct Reach {
  std::string value = "unknown";
  std::vector<std::string> symbols;
};
// How far the component's users use the vulnerable code of entry (none:
// "unknown").
Reach reach(const Affected* entry, const FuncTables* funcs, const FuncTables* calls, const Component& c);

// advisory id, "|", ecosystem, "/", name.
std::string findingKey(std::string_view advisory, const Component& c);

}  // namespace orvanel::vuln
