// The one CSV writer of the engine: every CSV it writes (job results,
// command-line results, alert attachments, lookup downloads and the stored
// form of lookups) goes through these; csv_test.cpp fails on another.
//
//   std::string out;
//   base::AppendCSVRecord(out, {"host", "=cmd|' /C calc'!A0"});  // host,'=cmd|' /C calc'!A0\r\n
//
// Fields are separated by ",". A field is enclosed in double quotes when it
// holds a ",", a double quote, a carriage return or a line feed, when it
// begins with white space (Unicode's), or when it is exactly "\."; an empty
// field never
// is. Inside quotes a double quote is doubled; with CR LF records a line
// feed is written CR LF and a lone carriage return dropped.
// A field that a spreadsheet would read as a formula (it begins with "=",
// "+", "-", "@", a tab or a carriage return, and is no number such as -5)
// is written with a leading "'", in everything handed to a person; only a
// stored form that must keep its bytes (a lookup's) goes without.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::base {

// A comma, a double quote, CR or LF inside, white space at the start, or
// exactly "\." (the end-of-data marker of COPY-style readers). Empty fields
// never are.
bool CSVNeedsQuotes(std::string_view f);
// The field as a spreadsheet may take it in: a formula start gets a "'".
std::string CSVSafeCell(std::string_view field);
void AppendCSVField(std::string& out, std::string_view field, bool crlf = true, bool guard = true);
// The fields and the record's end: CR LF, or a line feed alone.
void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields, bool crlf = true,
                     bool guard = true);
// The same from views, with room made once for the whole record.
void AppendCSVRecord(std::string& out, std::span<const std::string_view> fields, bool crlf = true,
                     bool guard = true);
// For writers that make room for many records at once: the most bytes a
// record of fields whose texts are bytes long in all can take, and the
// record written at p (as AppendCSVRecord writes it), returning its end.
constexpr size_t CSVRecordBound(size_t fields, size_t bytes) { return 2 * bytes + 4 * fields + 2; }
char* WriteCSVRecord(char* p, std::span<const std::string_view> fields, bool crlf = true, bool guard = true);

}  // namespace orvanel::base
