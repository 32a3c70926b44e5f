#include "internal/vuln/sbom.h"
#include "internal/vuln/version.h"

#include <map>
#include <set>

#include <sodium.h>

#include <fmt/format.h>

namespace orvanel::vuln {
namespace {

using Obj = json::Value::Object;
using Arr = json::Value::Array;

std::string timeText(base::Time t) { return base::FormatRFC3339(absl::FromUnixSeconds(absl::ToUnixSeconds(t))); }

// Members sorted, two-space indent, HTML characters escaped: the form both
// JSON documents share.
base::Result<std::string> write(json::Value v) {
  // Sorting here frees the builders from caring about order: they append optional members such as
  // the package URL last. The value is taken by copy or move, so the caller's tree is not
  // reordered.
  json::SortKeys(&v);
  json::EncodeOptions o;
  o.indent = "  ";
  o.escape_html = true;
  return json::Encode(v, o);
}

std::string spdxID(const Component& c) {
  std::string raw = c.Part + "-" + c.Name + "-" + c.Version;
  std::string out;
  bool run = false;
  // Unsigned, because isalnum is undefined for negative values, which the bytes of non-ASCII text
  // could be as plain char.
  for (unsigned char ch : raw) {
    if (std::isalnum(ch) || ch == '.' || ch == '-') {
      out += static_cast<char>(ch);
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  size_t a = out.find_first_not_of('-');
  // Nothing but dashes is left when the three fields hold no usable character; three empty fields
  // give "--" and so an empty result.
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of('-');
  return out.substr(a, b - a + 1);
}

}  // namespace

std::string uuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // The high half of this byte is the version, the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B here, and 0xFF becomes 0xBF below. The other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    // Two digits even for small bytes, 0x07 as "07", or the groups would lose their fixed length.
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

json::Value props(const Component& c) {
  Arr out;
  auto add = [&](std::string_view name, std::string value) {
    out.push_back(Obj{{"name", std::string(name)}, {"value", std::move(value)}});
  };
  add("orvanel:part", c.Part);
  add("orvanel:source", c.Source);
  if (!c.Ecosystem.empty()) add("orvanel:osv-ecosystem", c.Ecosystem);
  if (!c.UsedBy.empty()) {
    std::string joined;
    // The separator is also what ParseCycloneDX splits on: "a" and "b" become "a, b". A name that
    // holds ", " itself would come back as two.
    for (const auto& u : c.UsedBy) joined += (joined.empty() ? "" : ", ") + u;
    add("orvanel:used-by", joined);
  }
  if (!c.Package.empty()) add("orvanel:package", c.Package);
  return out;
}

base::Result<std::string> SBOM::CycloneDX() const {
  std::string root = "orvanel@" + Version;
  Arr comps, refs;
  for (const auto& c : Components) {
    // The same text is the component's bom-ref and its entry in dependsOn, which is how the root's
    // dependencies resolve. Nothing here makes it unique, so the list must not hold two components
    // with equal part and Ref().
    std::string ref = c.Part + ":" + c.Ref();
    // CycloneDX has no "os-package" type, so such a component is written, and later read back, as
    // "library".
    Obj o{{"type", c.Kind.empty() || c.Kind == "os-package" ? std::string("library") : c.Kind},
          {"bom-ref", ref},
          {"name", c.Name},
          {"version", c.Version},
          {"properties", props(c)}};
    if (!c.PURL.empty()) o.emplace_back("purl", c.PURL);
    if (!c.SHA256.empty()) o.emplace_back("hashes", Arr{Obj{{"alg", "SHA-256"}, {"content", c.SHA256}}});
    // The schema takes only listed SPDX identifiers as "id"; a licence
    // reference of our own is a named licence.
    if (!c.License.empty()) {
      std::string_view key = c.License.starts_with("LicenseRef-") ? "name" : "id";
      o.emplace_back("licenses", Arr{Obj{{"license", Obj{{std::string(key), c.License}}}}});
    }
    comps.push_back(std::move(o));
    refs.push_back(std::move(ref));
  }
  // An empty inventory still writes lists: the schema refuses null here.
  Obj doc{
      {"bomFormat", "CycloneDX"},
      {"specVersion", "1.6"},
      {"serialNumber", "urn:uuid:" + uuid()},
      {"version", 1},
      {"metadata",
       Obj{{"timestamp", timeText(Created)},
           {"tools", Obj{{"components", Arr{Obj{{"type", "application"}, {"name", "orvanel"}, {"version", Version}}}}}},
           {"component", Obj{{"type", "application"},
                             {"bom-ref", root},
                             {"name", Name},
                             {"version", Version},
                             {"supplier", Obj{{"name", std::string(kOrganisation)},
                                              {"url", Arr{std::string(kProductURL)}}}}}}}},
      {"components", std::move(comps)},
      {"dependencies", Arr{Obj{{"ref", root}, {"dependsOn", std::move(refs)}}}},
  };
  return write(std::move(doc));
}

base::Result<std::string> SBOM::SPDX() const {
  std::string org = "Organization: " + std::string(kOrganisation);
  Arr packages{Obj{{"name", Name},
                   {"SPDXID", "SPDXRef-Package-orvanel"},
                   {"versionInfo", Version},
                   {"supplier", org},
                   {"downloadLocation", std::string(kProductURL)},
                   {"filesAnalyzed", false},
                   {"licenseConcluded", "NOASSERTION"},
                   {"licenseDeclared", "Apache-2.0"},
                   {"copyrightText", std::string(kCopyright)}}};
  Arr rels{Obj{{"spdxElementId", "SPDXRef-DOCUMENT"},
               {"relationshipType", "DESCRIBES"},
               {"relatedSpdxElement", "SPDXRef-Package-orvanel"}}};
  // An id made unique by "-n" may be another component's own id: every id
  // taken is remembered, and the next free n is used.
  std::set<std::string> taken{"SPDXRef-DOCUMENT", "SPDXRef-Package-orvanel"};
  // The next suffix to try for each repeated id, so a long row of duplicates doesn't count up from
  // 2 each time.
  std::map<std::string, int> uses;
  for (const auto& c : Components) {
    std::string id = "SPDXRef-" + spdxID(c);
    if (!taken.insert(id).second) {
      int& n = uses[id];
      // A new map entry starts at 0, and the first holder keeps the bare id, so suffixes begin at
      // 2. With "X" and "X-2" taken, a second "X" becomes "X-3" and a third "X-4".
      if (n < 2) n = 2;
      while (taken.contains(id + "-" + std::to_string(n))) ++n;
      id += "-" + std::to_string(n);
      // The suffixed id is recorded too, so a later component whose own id is "X-3" is seen as a
      // duplicate.
      taken.insert(id);
    }
    std::string declared = c.License.empty() || c.License.starts_with("LicenseRef-") ? "NOASSERTION" : c.License;
    if (c.Part == "engine" && c.Kind == "application") declared = "Apache-2.0";
    Obj p{{"SPDXID", id},
          {"name", c.Name},
          {"versionInfo", c.Version},
          {"downloadLocation", "NOASSERTION"},
          {"licenseConcluded", "NOASSERTION"},
          {"copyrightText", "NOASSERTION"},
          {"filesAnalyzed", false},
          {"licenseDeclared", declared},
          {"comment", "part: " + c.Part + "; read from " + c.Source}};
    if (!c.PURL.empty()) {
      p.emplace_back("externalRefs", Arr{Obj{{"referenceCategory", "PACKAGE-MANAGER"},
                                             {"referenceType", "purl"},
                                             {"referenceLocator", c.PURL}}});
    }
    if (!c.SHA256.empty()) {
      p.emplace_back("checksums", Arr{Obj{{"algorithm", "SHA256"}, {"checksumValue", c.SHA256}}});
    }
    packages.push_back(std::move(p));
    rels.push_back(Obj{{"spdxElementId", "SPDXRef-Package-orvanel"},
                       {"relationshipType", "CONTAINS"},
                       {"relatedSpdxElement", id}});
  }
  std::string full = Name + "-" + Version;
  Obj doc{
      {"spdxVersion", "SPDX-2.3"},
      {"dataLicense", "CC0-1.0"},
      {"SPDXID", "SPDXRef-DOCUMENT"},
      {"name", full},
      {"documentNamespace", std::string(kProductURL) + "/spdx/" + full + "-" + uuid()},
      {"creationInfo", Obj{{"created", timeText(Created)},
                           {"creators", Arr{"Tool: orvanel-" + Version, org}}}},
      {"packages", std::move(packages)},
      {"relationships", std::move(rels)},
  };
  return write(std::move(doc));
}

std::string SBOM::Text() const {
  std::string out = fmt::format("{} {}, {} components, {}\n\n", Name, Version, Components.size(), timeText(Created));
  auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    // The widths are minimums: a longer name is printed whole and pushes its row to the right.
    out += fmt::format("{:<11} {:<48} {:<28} {}\n", a, b, c, d);
  };
  row("PART", "COMPONENT", "VERSION", "CHECKED AS");
  for (const auto& c : Components) row(c.Part, c.Display(), c.Version, c.Ecosystem.empty() ? "-" : c.Ecosystem);
  return out;
}

// Fails only when the bytes are not JSON or not marked as CycloneDX. A missing root component
// leaves name and version empty, and a missing component list gives an empty one. Hashes and
// licences are not read back.
base::Result<ParsedSBOM> ParseCycloneDX(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return base::Fail(Invalid("the SBOM is not JSON: " + v.error().message()));
  const json::Value* fmt_v = v->FindFold("bomFormat");
  if (!v->is_object() || !fmt_v || fmt_v->AsString() != "CycloneDX") {
    return base::Fail("the SBOM is not CycloneDX JSON");
  }
  auto text = [](const json::Value& o, std::string_view key) -> std::string {
    const json::Value* f = o.FindFold(key);
    return f ? f->AsString() : std::string();
  };
  ParsedSBOM out;
  if (const auto* md = v->FindFold("metadata"); md) {
    if (const auto* root = md->FindFold("component"); root && root->is_object()) {
      out.name = text(*root, "name");
      out.version = text(*root, "version");
    }
  }
  const json::Value* comps = v->FindFold("components");
  if (!comps) return out;
  for (const auto& item : comps->items()) {
    // Malformed entries are skipped, not fatal: a release's document is read
    // for what it lists.
    if (!item.is_object()) continue;
    Component c;
    c.Kind = text(item, "type");
    c.Name = text(item, "name");
    c.Version = text(item, "version");
    c.PURL = text(item, "purl");
    // A default for documents without our properties; the source property replaces it below.
    c.Source = "SBOM";
    if (const auto* ps = item.FindFold("properties")) {
      for (const auto& p : ps->items()) {
        if (!p.is_object()) continue;
        std::string name = text(p, "name"), value = text(p, "value");
        if (name == "orvanel:part") c.Part = value;
        else if (name == "orvanel:source") c.Source = value;
        else if (name == "orvanel:package") c.Package = value;
        else if (name == "orvanel:osv-ecosystem") c.Ecosystem = value;
        else if (name == "orvanel:used-by") {
          // A repeated property replaces the earlier list and does not add to it.
          c.UsedBy.clear();
          // The condition tests the whole value, which doesn't change in the loop: it only keeps
          // an empty property from adding an empty name. The break ends the loop. For "a, b" the
          // first pass adds "a" and leaves "b", the second finds no separator, adds "b" and stops.
          for (std::string_view rest = value; !value.empty();) {
            auto at = rest.find(", ");
            c.UsedBy.emplace_back(rest.substr(0, at));
            if (at == std::string_view::npos) break;
            rest = rest.substr(at + 2);
          }
        }
      }
    }
    // Without an ecosystem property it is derived from the package URL. Applications are left
    // without one even if they have such a URL.
    if (c.Ecosystem.empty() && c.Kind != "application") {
      if (c.PURL.starts_with("pkg:golang/")) c.Ecosystem = "Go";
      else if (c.PURL.starts_with("pkg:npm/")) c.Ecosystem = "npm";
      else if (c.PURL.starts_with("pkg:deb/debian/")) {
        auto d = c.PURL.find("distro=debian-");
        if (d != std::string::npos) {
          // 14 is the length of "distro=debian-". The release ends at the next qualifier or
          // subpath: "distro=debian-12&arch=amd64" gives "12" and so "Debian:12". An empty release
          // leaves the ecosystem unset.
          std::string rel = c.PURL.substr(d + 14);
          rel = rel.substr(0, rel.find_first_of("&#"));
          if (!rel.empty()) c.Ecosystem = "Debian:" + rel;
        }
      }
    }
    // Comes after the properties, so it applies only where none of them named a part.
    if (c.Part.empty()) c.Part = "engine";
    out.components.push_back(std::move(c));
  }
  return out;
}

}  // namespace orvanel::vuln
