// The forms in which an alert reaches people and the event store: the default
// mail subject, the plain-text alert, the CSV attachment and its name, the
// "_alerts" event and the summary of scheduled searches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/saved/model.h"
#include "internal/saved/records.h"
#include "internal/saved/scheduler_types.h"

namespace orvanel::saved {

std::string subject(const Payload& p);
// The plain-text alert: the default mail body and the "details" token.
std::string Text(const Payload& p);
// Names sorted, "name=value" joined by one space.
std::string groupText(const std::map<std::string, std::string>& group);

inline constexpr size_t kCSVMaxRows = 10000;
inline constexpr size_t kCSVMaxBytes = 5 * 1024 * 1024;
struct csvResult {
  std::string text;
  size_t rows = 0;
};
csvResult CSV(const std::vector<std::string>& columns, const std::vector<Row>& rows);
// The same from rows as a search answered them (a JSON array of one object
// a row): the same bytes as from the maps made of them.
csvResult CSV(const std::vector<std::string>& columns, const json::Value& answer);
// A result's attachment: from the answer's cells while it keeps them
// (answerRows), else from its rows.
csvResult CSV(const Result& r);
// A Result of the search answer's columns and rows (a JSON array of one
// object a row); keep keeps the cells the CSV attachment writes.
Result answerResult(std::vector<std::string> columns, std::shared_ptr<const json::Value> rows, bool keep);
std::string csvName(const Search& s, base::Time runStart);

// One row of the events table; fields keep the order they were filled in.
struct alertEvent {
  std::string Time;
  std::string IndexTime;
  std::string Index;
  std::string Host;
  std::string Source;
  std::string Sourcetype;
  std::string Raw;
  json::Value Fields;  // an object
};
alertEvent event(const Payload& p);
json::Value eventJSON(const alertEvent& e);
std::string quoteRaw(std::string_view s);

struct ScheduleSummary {
  int64_t ScheduledCount = 0;
  std::vector<std::string> Failing;
  std::vector<std::string> ActionFailed;
  base::Time LastRun = base::kZeroTime;
};
ScheduleSummary Summarize(const std::vector<Search>& searches, const std::map<std::string, State>& states);

}  // namespace orvanel::saved
