// The CSV sheet and the PDF report of the findings.
#include "internal/vuln/export.h"

#include <fmt/format.h>

#include <absl/strings/str_join.h>

#include "internal/base/csv.h"
#include "internal/base/text.h"
#include "internal/render/doc/doc.h"

namespace orvanel::vuln {

namespace {

// The order is tied to the row indexes in CSV: the name at position i heads row[i]. A new or moved
// column has to change in both places.
constexpr std::string_view kHeaders[] = {"advisory", "cve",       "aliases",   "severity",   "cvss",
                                         "vector",   "kev",       "epss",      "part",       "component",
                                         "installed", "fixed",    "reach",     "status",     "decision",
                                         "owner",    "expires",   "recheck",   "reason",     "patch",
                                         "first_seen", "last_seen", "resolved", "summary",   "link"};

std::string format(absl::Time t, const char* layout) {
  // The zero time stands for "not set" and must become an empty cell, not a formatted date.
  if (base::IsZeroTime(t)) return "";
  return absl::FormatTime(layout, t, absl::UTCTimeZone());
}

}  // namespace

std::string exportStamp(absl::Time t) { return format(t, "%Y-%m-%d %H:%M"); }
std::string exportDate(absl::Time t) { return format(t, "%Y-%m-%d"); }

std::string CSV(const Export& e) {
  std::string out;
  // A guess of 256 bytes a line, header included, to save regrowth; longer rows still fit.
  out.reserve(256 * (e.Views.size() + 1));
  base::AppendCSVRecord(out, std::vector<std::string>(std::begin(kHeaders), std::end(kHeaders)), false);
  // One row is reused for all findings. Every cell is assigned on each pass, with "" where there
  // is nothing to show, or a value of the finding before would remain.
  std::vector<std::string> row(std::size(kHeaders));
  for (const View& v : e.Views) {
    const Finding& f = v.Finding;
    const Decision* d = v.Decision ? &*v.Decision : nullptr;
    // Every cell goes through the writer's formula guard: ids, versions
    // and vectors come from advisory files and package lists. Those that
    // begin with a letter or a digit, and numbers, stay as they are.
    row[0] = f.Advisory;
    row[1] = f.CVE;
    row[2] = absl::StrJoin(f.Aliases, " ");
    row[3] = f.Severity;
    // A score of zero gives an empty cell, not "0.0", so an unrated finding does not look like a
    // rated one.
    row[4] = f.Score > 0 ? fmt::format("{:.1f}", f.Score) : "";
    row[5] = f.Vector;
    row[6] = f.KEV ? "true" : "false";
    // Four decimals: a score of 0.97 is written as 0.9700.
    row[7] = f.EPSS > 0 ? fmt::format("{:.4f}", f.EPSS) : "";
    row[8] = f.Component.Part;
    row[9] = f.Component.Display();
    row[10] = f.Component.Version;
    row[11] = f.Fixed;
    row[12] = f.Reach;
    row[13] = v.Status;
    row[14] = d ? d->Kind : "";
    row[15] = d ? d->Owner : "";
    // A date that the decision does not set comes out empty through exportDate.
    row[16] = d ? exportDate(d->Expires) : "";
    row[17] = d ? exportDate(d->Recheck) : "";
    row[18] = d ? d->Reason : "";
    row[19] = v.Patch.Text;
    row[20] = exportStamp(f.FirstSeen);
    row[21] = exportStamp(f.LastSeen);
    row[22] = exportStamp(f.ResolvedAt);
    row[23] = f.Summary;
    row[24] = f.Link;
    base::AppendCSVRecord(out, row, false);
  }
  return out;
}

std::string PDF(const Export& e) {
  render::Doc doc(fmt::format("Platform vulnerabilities, Orvanel {} on {}  \u00b7  exported by {}, {} UTC", e.Version,
                              e.Host, e.By, exportStamp(e.At)));
  doc.Title("Platform vulnerabilities", fmt::format("Orvanel {} on {}, {}", e.Version, e.Host, e.Check.Text));
  // A severity with no entry in the summary counts as 0. The record is const, so the map's
  // operator[] is not available here.
  auto open = [&](const char* severity) {
    auto it = e.Summary.Open.find(severity);
    return it == e.Summary.Open.end() ? int64_t{0} : it->second;
  };
  // The counts come from e.Summary as given and are not recounted from e.Views; the caller must
  // build both from the same findings.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Needing attention", fmt::format("{}: {} critical, {} high, {} medium, {} low, {} unrated", e.Summary.Unaddressed,
                                        open("critical"), open("high"), open("medium"), open("low"), open("unknown"))},
      {"Decided", fmt::format("{} accepted risks, {} mitigated, {} due for a re-check", e.Summary.Accepted,
                              e.Summary.Mitigated, e.Summary.Recheck)},
      {"Fixed", fmt::format("{} no longer found", e.Summary.Fixed)},
      {"Checked", exportStamp(e.Check.At) + " UTC, " + e.Check.Source},
  };
  doc.Fields(fields);

  doc.Heading("Findings");
  if (e.Views.empty()) {
    doc.Para("No finding matches.", "#5f6873", render::Font::Regular, 10);
  } else {
    const std::vector<std::string> headers = {"Advisory", "Severity", "Component", "Installed", "Fixed in", "Status",
                                              "Code"};
    // One weight for each header and each cell of a row, in the same order; the three lists have
    // to change together.
    const std::vector<double> weights = {1.5, 0.9, 2.2, 1.1, 1.1, 0.9, 0.9};
    std::vector<std::vector<std::string>> rows;
    rows.reserve(e.Views.size());
    for (const View& v : e.Views) {
      const Finding& f = v.Finding;
      std::string severity = f.Severity;
      // Gives "high 7.5" for a scored finding and the bare word for one without a score.
      if (f.Score > 0) severity += fmt::format(" {:.1f}", f.Score);
      std::string_view version = f.Component.Version;
      // "v1.2.3" is shown as "1.2.3" here, while the CSV sheet keeps the version as it is.
      if (version.starts_with('v')) version.remove_prefix(1);
      rows.push_back({f.Advisory, severity, f.Component.Display(), std::string(version), f.Fixed, v.Status, f.Reach});
    }
    doc.Table(headers, weights, rows);
  }

  std::vector<std::vector<std::string>> decided;
  for (const View& v : e.Views) {
    // Fixed findings stay in the table above but are left out of this one, even when they still
    // carry a decision.
    if (!v.Decision || v.Status == "fixed") continue;
    const Decision& d = *v.Decision;
    // The two kinds of date share a column: a mitigation shows when to check it again, any other
    // decision when it expires. An unset date leaves the cell empty.
    const std::string until = d.Kind == "mitigate" ? exportDate(d.Recheck) : exportDate(d.Expires);
    decided.push_back({v.Finding.Advisory, d.Kind, d.Owner, until, d.Reason});
  }
  // Without a decision to list, the heading is left out as well.
  if (!decided.empty()) {
    doc.Heading("Accepted risks and mitigations");
    const std::vector<std::string> headers = {"Advisory", "Decision", "Owner", "Until / re-check",
                                              "Why, or what was done"};
    const std::vector<double> weights = {1.4, 0.8, 1.0, 1.1, 4.0};
    doc.Table(headers, weights, decided);
  }

  doc.Heading("What each finding means");
  for (const View& v : e.Views) {
    // Only findings that are still present get an explanation.
    if (v.Status == "fixed") continue;
    doc.Entry(v.Finding.Severity, v.Finding.Advisory + "  \u00b7  " + v.Finding.Component.Display(), v.Plain, false);
  }

  if (!e.Runs.empty()) {
    doc.Heading("Recent checks");
    const std::vector<std::string> headers = {"When (UTC)", "How", "Against", "New", "Fixed", "Outcome"};
    const std::vector<double> weights = {1.2, 0.8, 2.2, 0.5, 0.5, 2.6};
    std::vector<std::vector<std::string>> rows;
    // Runs are ordered newest first, so stopping at 20 drops the oldest: of 25 runs, indexes 0 to
    // 19 are shown.
    for (size_t i = 0; i < e.Runs.size() && i < 20; ++i) {
      const Run& r = e.Runs[i];
      // New and resolved findings appear as counts only. The error text is used only for a run
      // that is not OK.
      rows.push_back({exportStamp(r.At), r.Via, r.Source, std::to_string(r.New.size()), std::to_string(r.Resolved.size()),
                      r.OK ? "ok" : "failed: " + r.Error});
    }
    doc.Table(headers, weights, rows);
  }
  return doc.Bytes();
}

}  // namespace orvanel::vuln
