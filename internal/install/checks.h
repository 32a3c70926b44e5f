// What the doctor's area files share: one ClickHouse cell read as a number,
// a time or a position of a row, the plural ending of a count, and the
// /proc root the host figures are read under (tests point it at a fixture).
//
//   int64_t parts = toInt(cell(row, 0));
//   base::Time last = toTime(cell(row, 2));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/ch/value.h"
#include "internal/health/report.h"
#include "internal/install/ca.h"

namespace orvanel::install {

// Null, a missing cell and any kind but an integer, a float or a text give 0;
// a float is truncated toward zero; a text is scanned as strtoll does
// (leading blanks, a sign, digits up to the first other character).
int64_t toInt(const ch::Value& v);
// Integers and floats as their value; a text scanned as a decimal number
// (0 when it does not scan); anything else 0.
double toFloat(const ch::Value& v);
// One decimal, a trailing ".0" dropped: 12.04 is "12", 3.46 is "3.5".
std::string trimFloat(double f);
// A time as it is; a text in RFC 3339, or "YYYY-MM-DD HH:MM:SS[.fff]" read
// as UTC; anything else the zero time.
base::Time toTime(const ch::Value& v);
// The value at i, or a null value when the row is shorter.
const ch::Value& cell(const ch::Row& row, size_t i);
// "" for 1, else "s".
std::string_view plural(int64_t n);

// The "certificate" row of a certificate's expiry seen at now: 30 days or
// more left is ok, less a warning, none a failure.
void judgeCert(health::Report& report, const CertSummary& info, absl::Time now, std::string_view tail,
               std::string_view fix);

// The file's status can be read.
bool exists(const std::string& path);

// This host is an ingest-only node of a cluster (cluster.json names it with
// the one role "ingest"); false without a cluster file.
bool ingestNode(std::string_view root);

// The query of the "clickhouse errors" row: the watched error names of the
// last hour, newest first.
std::string clickhouseErrorsSQL();
// The "clickhouse errors" row of that query's rows: three entries, then how
// many more.
void clickhouseErrorsRow(health::Report& report, std::span<const ch::Row> rows);

// The folder the host's /proc files are read under; "/proc" unless a test set
// another. Not synchronised: set it before any check runs.
const std::string& procRoot();
void setProcRoot(std::string root);

}  // namespace orvanel::install
