// What an alert would do over given rows, with nothing sent or recorded: per
// action the sends that would go and those held back, and why.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/json/json.h"
#include "internal/saved/records.h"

namespace orvanel::saved {

struct SendPreview {
  int64_t Row = 0;
  std::string Group;
  std::vector<std::string> To, Cc;
  std::string Subject, Body, URL;
  std::map<std::string, json::Value> Fields;
  std::string Text;
};
ORV_JSON(SendPreview, F("row", &SendPreview::Row, kOmitEmpty), F("group", &SendPreview::Group, kOmitEmpty),
         F("to", &SendPreview::To, kOmitEmpty), F("cc", &SendPreview::Cc, kOmitEmpty),
         F("subject", &SendPreview::Subject, kOmitEmpty), F("body", &SendPreview::Body, kOmitEmpty),
         F("url", &SendPreview::URL, kOmitEmpty), F("fields", &SendPreview::Fields, kOmitEmpty),
         F("text", &SendPreview::Text, kOmitEmpty))

struct ActionPreview {
  int64_t Action = 0;
  std::string Type;
  std::string Mode;
  int64_t RunLimit = 0;
  int64_t SentHour = 0;
  int64_t SentDay = 0;
  int64_t WouldSend = 0;
  int64_t Duplicates = 0;
  int64_t Empty = 0;
  int64_t Refused = 0;
  int64_t Limited = 0;
  std::string Limit;
  std::vector<std::string> Notes;
  std::vector<SendPreview> Sends;
};
ORV_JSON(ActionPreview, F("action", &ActionPreview::Action), F("type", &ActionPreview::Type),
         F("mode", &ActionPreview::Mode), F("run_limit", &ActionPreview::RunLimit),
         F("sent_last_hour", &ActionPreview::SentHour), F("sent_last_day", &ActionPreview::SentDay),
         F("would_send", &ActionPreview::WouldSend), F("duplicates", &ActionPreview::Duplicates),
         F("empty", &ActionPreview::Empty), F("refused", &ActionPreview::Refused),
         F("limited", &ActionPreview::Limited), F("limit", &ActionPreview::Limit, kOmitEmpty),
         F("notes", &ActionPreview::Notes), F("sends", &ActionPreview::Sends))

inline constexpr size_t kPreviewGroups = 20;
inline constexpr size_t kPreviewSends = 20;
inline constexpr size_t kPreviewNotes = 5;
inline constexpr size_t kPreviewBodyMax = 4000;

// Every field name once, in order of first appearance, sorted within a row.
std::vector<std::string> columnsOf(const std::vector<Row>& rows);

}  // namespace orvanel::saved
