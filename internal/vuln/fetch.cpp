/*
 * Turns a component list into an importable result file in one pass: query OSV in a batch, fetch
 * each advisory named, fetch the records that can rate the unrated ones, then write. The set of
 * ids already asked for spans both fetches, so no record is requested twice. The file is written
 * last, after the steps that can fail the call.
 */
#include "internal/vuln/fetch.h"

#include <set>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "internal/json/json.h"
#include "internal/vuln/advisory_file.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {

base::Result<std::string> fetchAdvisories(const base::Context& ctx, const std::vector<PackageVersion>& components,
                                          const Client& client, const std::string& out, absl::Time now) {
  std::vector<PackageVersion> kept;
  for (const auto& c : components) {
    if (!c.Ecosystem.empty() && !c.Version.empty()) kept.push_back(c);
  }
  if (kept.empty()) return base::Fail(invalid("the SBOM lists no component OSV knows how to check"));
  auto hits = client.QueryBatch(ctx, kept);
  if (!hits) return base::Fail(std::move(hits).error());
  std::vector<std::string> ids;
  std::set<std::string> asked;
  for (const auto& list : *hits) {
    for (const auto& h : list) {
      // ids keeps the order of first mention; an advisory that hits several components is added
      // once.
      if (asked.insert(h.ID).second) ids.push_back(h.ID);
    }
  }
  Fetched first = client.GetAll(ctx, ids);
  if (first.err) return base::Fail(std::move(*first.err));
  // Records without a severity (Debian's, often) are rated from the GHSA or
  // CVE record they name; that second fetch may fail without failing this.
  std::vector<std::string> more;
  for (const auto& [id, rec] : first.records) {
    if (!rec.Severity.empty()) continue;
    auto consider = [&](const std::string& other) {
      // Because asked already holds the first round's ids, an alias that was itself a hit is not
      // fetched again.
      if ((other.starts_with("GHSA-") || other.starts_with("CVE-")) && asked.insert(other).second) {
        more.push_back(other);
      }
    };
    for (const auto& a : rec.Aliases) consider(a);
    for (const auto& u : rec.Upstream) consider(u);
  }
  if (!more.empty()) {
    Fetched second = client.GetAll(ctx, more);
    // merge leaves an existing record in place when both fetches hold the same id.
    if (!second.err) first.records.merge(second.records);
  }
  Result res;
  res.FetchedAt = absl::FromUnixNanos(absl::ToUnixNanos(now));
  res.Source = client.Base.empty() ? std::string(kOSVDefault) : client.Base;
  res.Components = static_cast<int64_t>(kept.size());
  for (auto& [id, rec] : first.records) res.Advisories.push_back(std::move(rec));
  json::EncodeOptions indent;
  indent.indent = "  ";
  auto text = json::Marshal(res, indent);
  if (!text) return base::Fail(std::move(text).error());
  // A failed write leaves no half file behind to import as "not JSON".
  if (auto st = fsutil::WriteAtomic(out, *text, 0644); !st) return base::Fail(std::move(st).error());
  // The count includes rating records: two hits plus one CVE fetched for its severity are reported
  // as 3 advisories.
  return fmt::format(
      "Asked about {} components: {} advisories in {}. Import it on the host with orvanel vulns import, or upload "
      "it on its Vulnerabilities page.\n",
      res.Components, res.Advisories.size(), out);
}

}  // namespace orvanel::vuln
