/*
 * Builds lists of Component records from a build manifest, a Markdown table, release strings and a
 * dpkg status file, and folds such lists into one sorted list. The Debian-style sources share
 * distroOf and debPURL, so an ecosystem string such as Debian:12 shapes both the package URL and,
 * through Ref, the identity that Merge folds on. FromDpkg works out the ecosystem from
 * etc/os-release first and then streams the status file through parseDpkg. The producers return
 * fresh vectors, which the caller joins before calling Merge.
 */
#include "internal/vuln/component.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/regex.h"
#include "internal/base/text.h"

namespace orvanel::vuln {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view firstWord(std::string_view s) { return s.substr(0, s.find(' ')); }

// Names with a blank or slash ("orvanel-agent linux/amd64") would read back
// as namespace and name; everything outside the unreserved set is encoded.
std::string purlEscape(std::string_view s) { return base::EscapeUnreserved(s); }

// "Debian:12" → ("debian", "12"); "Ubuntu:24.04:LTS" → ("ubuntu", "24.04").
std::pair<std::string, std::string> distroOf(std::string_view ecosystem) {
  auto colon = ecosystem.find(':');
  if (colon == std::string_view::npos) return {lower(ecosystem), ""};
  auto rest = ecosystem.substr(colon + 1);
  return {lower(ecosystem.substr(0, colon)), std::string(rest.substr(0, rest.find(':')))};
}

std::string debPURL(std::string_view ecosystem, std::string_view package, std::string_view version) {
  auto [distro, release] = distroOf(ecosystem);
  if (distro.empty()) return "";
  return fmt::format("pkg:deb/{}/{}@{}?distro={}-{}", distro, purlEscape(package), purlEscape(version), distro,
                     release);
}

// The manifest records the build host's ID and VERSION_ID only; Ubuntu's
// long-term releases are the even years' April ones.
std::string ecosystemOfBuild(const calls::OS& os) {
  if (os.id == "debian") return "Debian:" + os.version_id;
  if (os.id == "ubuntu") {
    std::string eco = "Ubuntu:" + os.version_id;
    int year = 0;
    // 24.04 has five characters, the April ending and an even year, as %d stops at the dot and
    // reads 24. 23.04 fails on the year and 24.10 on the ending.
    if (os.version_id.size() == 5 && os.version_id.ends_with(".04") &&
        std::sscanf(os.version_id.c_str(), "%d", &year) == 1 && year % 2 == 0) {
      eco += ":LTS";
    }
    return eco;
  }
  return "";
}

int partRank(std::string_view part) {
  static constexpr std::string_view kOrder[] = {"engine", "ui", "agent", "clickhouse", "vector", "os"};
  for (int i = 0; i < 6; ++i) {
    if (kOrder[i] == part) return i;
  }
  // An unknown part shares rank 0 with engine, so it sorts to the front among the engine's
  // entries.
  return 0;
}

}  // namespace

std::string Component::Ref() const {
  return fmt::format("{}/{}@{}", Ecosystem.empty() ? Part : Ecosystem, Name, Version);
}

std::string Component::Display() const {
  if (Name == "stdlib" && Ecosystem == "Go") return "Go standard library";
  if (Part == "clickhouse") return "ClickHouse";
  if (Part == "vector") return "Vector";
  if (Source == "build info" && Kind == "library" && Name.starts_with("gcc-")) {
    return "C++ toolchain (" + Name + ")";
  }
  return Name;
}

std::vector<Component> FromBuildInfo(const std::optional<calls::BuildInfo>& info, std::string_view name,
                                     std::string_view version, std::string_view label) {
  std::vector<Component> out;
  if (!info) return out;
  std::string part = label.starts_with("agent") ? "agent" : "engine";
  std::vector<std::string> used{std::string(label)};
  Component app;
  app.Part = part;
  app.Kind = "application";
  app.Name = name;
  app.Version = version;
  app.Source = "build info";
  app.PURL = fmt::format("pkg:generic/{}@{}", purlEscape(name), purlEscape(version));
  app.License = "Apache-2.0";
  app.UsedBy = used;
  out.push_back(std::move(app));

  std::string eco = ecosystemOfBuild(info->os);
  // Name is the source package, while the URL carries the binary one. Package is filled only when
  // the two differ, so an empty Package means that Name serves for both.
  auto deb = [&](std::string_view source, std::string_view package, std::string_view ver) {
    Component c;
    c.Part = part;
    c.Kind = "library";
    c.Name = source;
    c.Version = ver;
    c.Ecosystem = eco;
    c.PURL = debPURL(eco, package, ver);
    c.Source = "build info";
    if (package != source) c.Package = package;
    c.UsedBy = used;
    out.push_back(std::move(c));
  };
  // The toolchain's own package stands where a standard library would: its
  // headers and runtime support are compiled into every object.
  if (!info->toolchain.source.empty() && !info->toolchain.version.empty()) {
    deb(info->toolchain.source, info->toolchain.source, info->toolchain.version);
  }
  // A compiled entry may repeat the toolchain's source and version. Both are kept here, and Merge
  // folds them because Ref ignores the package.
  for (const auto& p : info->compiled) {
    if (p.version.empty() || p.source.empty()) continue;
    deb(p.source, p.package.empty() ? p.source : p.package, p.version);
  }
  return out;
}

std::string npmName(std::string_view file, std::string_view project) {
  std::string p = lower(project);
  // A known word in the project column wins over the file name, so gridstack-all.js and
  // gridstack.min.css both become gridstack and count as one library. Otherwise dir/foo.min.js is
  // cut to foo.min.js, foo.min and at last foo.
  for (std::string_view known : {"echarts", "gridstack", "world-atlas"}) {
    if (p.find(known) != std::string::npos) return std::string(known);
  }
  std::string_view base = file.substr(file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/') + 1);
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  if (base.ends_with(".min")) base.remove_suffix(4);
  return std::string(base);
}

std::vector<Component> FromVendorTable(std::string_view text) {
  // Compiled once, on first use. The header and dash rows fail because their first cell has no
  // backquotes; the version must begin with a digit and the sum must be 64 lower-case hex digits.
  static const re2::RE2 row(base::RewriteNamedGroups(
      "^\\| `([^`]+)` \\| (.+?) \\| ([0-9][A-Za-z0-9.+\\-]*) \\| (.+?) \\| `([0-9a-f]{64})` \\|"));
  static const re2::RE2 link("\\[([^\\]]+)\\]\\([^)]*\\)");
  std::vector<Component> out;
  std::vector<std::string> seen;
  constexpr size_t kMaxLine = 64 * 1024;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Reading stops at an over-long line instead of skipping it, so later rows are lost as well.
    if (line.size() > kMaxLine) break;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string file, project, version, licence, sha;
    if (!re2::RE2::PartialMatch(line, row, &file, &project, &version, &licence, &sha)) continue;
    // A Markdown link is reduced to its text, so a word in the address cannot decide the name in
    // npmName.
    re2::RE2::GlobalReplace(&project, link, "\\1");
    std::string name = npmName(file, base::TrimSpace(project));
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      // A further file of a library already listed (its style sheet): a
      // file of its own with its own sum, checked as part of that library.
      out.push_back(Component{.Part = "ui",
                              .Kind = "file",
                              .Name = file,
                              .Version = version,
                              .Source = "vendored " + file,
                              .SHA256 = sha,
                              .License = std::string(firstWord(base::TrimSpace(licence))),
                              .UsedBy = {"engine"}});
      continue;
    }
    seen.push_back(name);
    Component c;
    c.Part = "ui";
    c.Kind = file.ends_with(".json") ? "data" : "library";
    c.Name = name;
    c.Version = version;
    c.Ecosystem = "npm";
    c.Source = "vendored " + file;
    c.SHA256 = sha;
    c.PURL = fmt::format("pkg:npm/{}@{}", name, version);
    c.License = firstWord(base::TrimSpace(licence));
    c.UsedBy = {"engine"};
    out.push_back(std::move(c));
  }
  return out;
}

Component ClickHouse(std::string_view version, std::string_view source, std::vector<std::string> used_by) {
  if (version.starts_with('v')) version.remove_prefix(1);
  std::string v = "v" + std::string(version);
  if (!v.ends_with("-lts") && !v.ends_with("-stable")) v += "-lts";
  Component c;
  c.Part = "clickhouse";
  c.Kind = "application";
  c.Name = kClickHouseRepo;
  c.Version = v;
  c.Ecosystem = "GIT";
  c.License = "Apache-2.0";
  c.Source = source;
  c.UsedBy = std::move(used_by);
  c.PURL = "pkg:github/clickhouse/clickhouse@" + v;
  return c;
}

Component Vector(std::string_view version, std::string_view source) {
  if (version.starts_with('v')) version.remove_prefix(1);
  Component c;
  c.Part = "vector";
  c.Kind = "application";
  c.Name = kVectorRepo;
  c.Version = "v" + std::string(version);
  c.Ecosystem = "GIT";
  c.License = "MPL-2.0";
  c.Source = source;
  c.UsedBy = {"vector"};
  c.PURL = "pkg:github/vectordotdev/vector@" + c.Version;
  return c;
}

std::vector<Component> Pinned(std::string_view clickhouse, std::string_view vector) {
  return {ClickHouse(clickhouse, "pinned by this release", {}), Vector(vector, "pinned by this release")};
}

std::string ecosystemOf(std::string_view os_release) {
  std::map<std::string, std::string, std::less<>> kv;
  while (!os_release.empty()) {
    auto nl = os_release.find('\n');
    std::string_view line = base::TrimSpace(os_release.substr(0, nl));
    os_release = nl == std::string_view::npos ? std::string_view() : os_release.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = line.substr(eq + 1);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    kv[std::string(line.substr(0, eq))] = v;
  }
  // The reference stays valid though the lookups below may insert keys, since std::map does not
  // move its elements. A missing key reads as empty.
  const std::string& id = kv["ID"];
  if (id == "debian") return "Debian:" + kv["VERSION_ID"];
  if (id == "ubuntu") {
    std::string eco = "Ubuntu:" + kv["VERSION_ID"];
    if (kv["VERSION"].find("LTS") != std::string::npos) eco += ":LTS";
    return eco;
  }
  return "";
}

DpkgResult parseDpkg(std::istream& in, std::string_view ecosystem, const WantedPackages& wanted) {
  constexpr size_t kMaxLine = 4 << 20;
  DpkgResult res;
  std::map<std::string, std::string, std::less<>> fields;
  // Runs at the end of each stanza and turns the collected fields into a component if the package
  // is wanted, on disk and has a version. It does not reset fields; the line handler clears them.
  auto finish = [&] {
    auto pkg = fields.find("Package");
    if (pkg == fields.end()) return;
    auto want = wanted.find(pkg->second);
    if (want == wanted.end()) return;
    // Every state but these has the package's files on disk (unpacked,
    // half-configured, triggers-pending, ...).
    std::istringstream status(fields["Status"]);
    // The third word decides: install ok unpacked counts, deinstall ok config-files does not. A
    // stanza without a Status leaves state empty and is passed over.
    std::string want_word, flag, state;
    status >> want_word >> flag >> state;
    if (state.empty() || state == "not-installed" || state == "config-files") return;
    const std::string& version = fields["Version"];
    if (version.empty()) return;
    Component c;
    c.Part = "os";
    c.Kind = "os-package";
    c.Source = "dpkg";
    auto src = fields.find("Source");
    // Source may carry a version of its own, as in openssh (1:9.2p1-2), so only the first word is
    // the name. Without that field the binary package is its own source.
    c.Name = src != fields.end() && !src->second.empty() ? std::string(firstWord(src->second)) : pkg->second;
    if (c.Name != pkg->second) c.Package = pkg->second;
    c.Version = version;
    c.Ecosystem = ecosystem;
    c.UsedBy = want->second;
    c.PURL = debPURL(ecosystem, pkg->second, version);
    res.components.push_back(std::move(c));
  };
  auto line = [&](std::string_view l) {
    if (l.empty()) {
      finish();
      fields.clear();
      return;
    }
    // Continuation lines are dropped before the colon search, or text in a long description could
    // be stored as a field.
    if (l[0] == ' ' || l[0] == '\t') return;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) return;
    fields[std::string(l.substr(0, colon))] = base::TrimSpace(l.substr(colon + 1));
  };
  // Read in chunks, as a file of several megabytes streams through; a line
  // past 4 MiB is a broken file.
  std::string buf;
  std::vector<char> chunk(64 * 1024);
  size_t from = 0;
  while (!res.error) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    // Bytes already handed to the line handler are dropped before new ones are added, so buf holds
    // no more than an unfinished line plus one chunk. from must go back to 0 with the erase, as it
    // is an offset into buf.
    buf.erase(0, from);
    from = 0;
    buf.append(chunk.data(), n);
    for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = nl + 1) {
      line(std::string_view(buf).substr(from, nl - from));
    }
    if (buf.size() - from > kMaxLine) res.error = base::Error("bufio.Scanner: token too long");
  }
  if (!res.error && from < buf.size()) line(std::string_view(buf).substr(from));
  if (in.bad() && !res.error) res.error = base::Error("read error");
  // The last stanza may lack a closing blank line. If it had one, fields is empty and this does
  // nothing; after an error the half-read stanza is left out.
  if (!res.error) finish();
  std::stable_sort(res.components.begin(), res.components.end(),
                   [](const Component& a, const Component& b) { return a.Name < b.Name; });
  return res;
}

DpkgResult FromDpkg(std::string_view root, const WantedPackages& wanted) {
  std::string base(root.empty() ? "/" : root);
  if (!base.ends_with('/')) base += '/';
  std::ifstream osr(base + "etc/os-release", std::ios::binary);
  if (!osr) return {};
  std::stringstream text;
  text << osr.rdbuf();
  std::string eco = ecosystemOf(text.str());
  if (eco.empty()) return {};
  std::ifstream status(base + "var/lib/dpkg/status", std::ios::binary);
  if (!status) return {};
  return parseDpkg(status, eco, wanted);
}

std::vector<Component> Merge(const std::vector<Component>& comps) {
  std::vector<Component> out;
  std::unordered_map<std::string, size_t> at;
  for (const auto& c : comps) {
    // Adding the part keeps equal applications of different parts separate even where Ref holds an
    // ecosystem in place of the part.
    std::string key = c.Kind == "application" ? c.Part + "|" + c.Ref() : c.Ref();
    // The map stores positions and not pointers, because out may reallocate as it grows; the
    // positions hold until the sort below. On a repeat the first component keeps its fields and
    // gains only used-by entries.
    auto [it, fresh] = at.emplace(key, out.size());
    if (fresh) {
      out.push_back(c);
      continue;
    }
    auto& used = out[it->second].UsedBy;
    for (const auto& u : c.UsedBy) {
      if (std::find(used.begin(), used.end(), u) == used.end()) used.push_back(u);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Component& a, const Component& b) {
    int pa = partRank(a.Part), pb = partRank(b.Part);
    if (pa != pb) return pa < pb;
    bool aa = a.Kind == "application", ba = b.Kind == "application";
    if (aa != ba) return aa;
    return a.Name < b.Name;
  });
  return out;
}

}  // namespace orvanel::vuln
