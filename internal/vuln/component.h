// The platform's inventory: one `Component` per piece that can carry
// vulnerabilities, the sources that make them (an executable's build
// manifest, the web interface's table of carried files, the pinned
// ClickHouse and Vector releases, the host's dpkg database) and `Merge`,
// which folds every source's list into one sorted inventory.
//
//   auto comps = vuln::FromBuildInfo(info, "orvanel", version, "engine");
//   auto host = vuln::FromDpkg("/", {"systemd", "git", "openssh-client"});
//   auto all = vuln::Merge(comps);  // duplicates folded, used-by lists joined
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/vuln/calls/elf.h"

namespace orvanel::vuln {

struct Component {
  std::string Part;
  std::string Kind;  // "application", "library", "data", "file" or "os-package"
  std::string Name;
  std::string Version;
  std::string Ecosystem;
  std::string PURL;
  std::string Source;
  std::string SHA256;
  std::string License;
  std::string Package;
  std::vector<std::string> UsedBy;
  std::string Note;

  // The identity: ecosystem (else part) + "/" + name + "@" + version.
  std::string Ref() const;
  // The one name a component is shown under.
  std::string Display() const;
};
ORV_JSON(Component, F("part", &Component::Part), F("kind", &Component::Kind), F("name", &Component::Name),
         F("version", &Component::Version), F("ecosystem", &Component::Ecosystem, kOmitEmpty),
         F("purl", &Component::PURL, kOmitEmpty), F("source", &Component::Source),
         F("sha256", &Component::SHA256, kOmitEmpty), F("license", &Component::License, kOmitEmpty),
         F("package", &Component::Package, kOmitEmpty), F("used_by", &Component::UsedBy, kOmitEmpty),
         F("note", &Component::Note, kOmitEmpty))

// The releases of ClickHouse and Vector this release pins (the installer puts
// the same ones on a host).
inline constexpr std::string_view kPinnedClickHouse = "26.8.34.13";
inline constexpr std::string_view kPinnedVector = "0.61.0";
// The names the OSV "GIT" ecosystem files them under.
inline constexpr std::string_view kClickHouseRepo = "https://github.com/ClickHouse/ClickHouse.git";
inline constexpr std::string_view kVectorRepo = "https://github.com/vectordotdev/vector.git";

// The components of one executable from its build manifest, the executable
// first; nothing when info is absent. label ("engine", "agent linux/amd64")
// becomes the used-by of each.
std::vector<Component> FromBuildInfo(const std::optional<calls::BuildInfo>& info, std::string_view name,
                                     std::string_view version, std::string_view label);

// The web interface's carried files, from the Markdown table of
// vendor/README.md; rows that do not match are skipped. A library's first
// row names it; each further row of it (a style sheet) is a component of
// kind "file" with that file's own SHA-256 and no ecosystem of its own.
std::vector<Component> FromVendorTable(std::string_view text);
std::string npmName(std::string_view file, std::string_view project);

// ClickHouse first, then Vector.
std::vector<Component> Pinned(std::string_view clickhouse, std::string_view vector);
Component ClickHouse(std::string_view version, std::string_view source, std::vector<std::string> used_by);
Component Vector(std::string_view version, std::string_view source);

// Wanted package name to the used-by list its component gets.
using WantedPackages = std::map<std::string, std::vector<std::string>, std::less<>>;

// The host's packages of those names under root (etc/os-release and
// var/lib/dpkg/status); empty with no error when the host is not Debian or
// Ubuntu or either file is missing. Error only when the status file breaks
// off, beside what was gathered.
struct DpkgResult {
  std::vector<Component> components;
  std::optional<base::Error> error;
};
DpkgResult FromDpkg(std::string_view root, const WantedPackages& wanted);
// "Debian:12", "Ubuntu:24.04:LTS", or empty for any other distribution.
std::string ecosystemOf(std::string_view os_release);
DpkgResult parseDpkg(std::istream& in, std::string_view ecosystem, const WantedPackages& wanted);

// Duplicates folded (applications keyed by part too), used-by lists joined in
// order of appearance, sorted by part, applications first, then by name.
std::vector<Component> Merge(const std::vector<Component>& comps);

}  // namespace orvanel::vuln
