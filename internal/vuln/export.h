// The findings taken away as a file: a CSV sheet, one row per finding, for
// a spreadsheet or a ticket system, and a PDF report for auditors. Both are
// made whole in memory from one Export record.
//
//   vuln::Export e{.Host = host, .Version = v, .By = "alice", .At = now,
//                  .Check = check, .Summary = vuln::Summarize(views), .Views = views};
//   std::string sheet = vuln::CSV(e);
#pragma once

#include <string>
#include <vector>

#include <absl/time/time.h>

#include "internal/vuln/records.h"
#include "internal/vuln/view.h"

namespace orvanel::vuln {

struct Export {
  std::string Host;
  std::string Version;
  std::string By;
  absl::Time At;
  vuln::Check Check;
  vuln::Summary Summary;
  std::vector<View> Views;
  std::vector<Run> Runs;  // newest first
};

// "YYYY-MM-DD HH:MM" and "YYYY-MM-DD" in UTC; "" for a zero time.
std::string exportStamp(absl::Time t);
std::string exportDate(absl::Time t);

// The 25 columns of the sheet, lines ending in a line feed.
std::string CSV(const Export& e);
std::string PDF(const Export& e);

}  // namespace orvanel::vuln
