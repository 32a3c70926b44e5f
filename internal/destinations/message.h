// The alert message every chat and paging body is drawn from, and the text
// helpers the body builders share. Pure functions: nothing here reads or
// writes stored state.
//
//   auto m = destinations::FromFiring(action, firing);   // kind "firing"
//   m.Summary();  // "[HIGH] Failed logins (user=bob): 3 results"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/saved/action.h"
#include "internal/saved/records.h"

namespace orvanel::destinations {

struct ValueTop {
  std::string Value;
  int64_t Count = 0;
};
ORV_JSON(ValueTop, F("value", &ValueTop::Value), F("count", &ValueTop::Count))

struct FieldTop {
  std::string Field;
  int64_t Distinct = 0;
  std::vector<ValueTop> Top;
};
ORV_JSON(FieldTop, F("field", &FieldTop::Field), F("distinct", &FieldTop::Distinct), F("top", &FieldTop::Top))

struct Message {
  std::string Kind;  // "firing", "repeat", "resolve", "ack", "notice" or "test"
  std::string Alert;
  std::string Title;
  std::string Severity;
  std::string Text;
  std::string Description;
  int64_t Count = 0;
  base::Time At = base::kZeroTime;
  std::string Host;
  std::string Query;
  std::string Health;
  std::string Group;
  std::string Detection;
  std::vector<std::string> Attack;
  std::string Page;
  std::string Search;
  std::vector<saved::ItemRef> Items;
  std::string Mention;
  std::vector<FieldTop> Fields;
  std::vector<std::string> Columns;
  std::vector<saved::Row> Rows;
  std::string By;
  std::string Note;

  // The title with the kind's prefix ("Fired again: ", "Resolved: " ...).
  std::string Headline() const;
  // The message in one line, at most 1000 characters.
  std::string Summary() const;
  // The text line when it says more than the result count.
  std::string detail() const;
  // Who acted and why, for notices, resolutions and acknowledgements.
  std::string people() const;
};
ORV_JSON(Message, F("kind", &Message::Kind), F("alert", &Message::Alert, kOmitEmpty), F("title", &Message::Title),
         F("severity", &Message::Severity), F("text", &Message::Text, kOmitEmpty),
         F("description", &Message::Description, kOmitEmpty), F("count", &Message::Count), F("at", &Message::At),
         F("host", &Message::Host, kOmitEmpty), F("query", &Message::Query, kOmitEmpty),
         F("health", &Message::Health, kOmitEmpty), F("group", &Message::Group, kOmitEmpty),
         F("detection", &Message::Detection, kOmitEmpty), F("attack", &Message::Attack, kOmitEmpty),
         F("page", &Message::Page, kOmitEmpty), F("search", &Message::Search, kOmitEmpty),
         F("items", &Message::Items, kOmitEmpty), F("mention", &Message::Mention, kOmitEmpty),
         F("fields", &Message::Fields, kOmitEmpty), F("columns", &Message::Columns, kOmitEmpty),
         F("rows", &Message::Rows, kOmitEmpty), F("by", &Message::By, kOmitEmpty),
         F("note", &Message::Note, kOmitEmpty))

// The "firing" message of one firing for one action.
Message FromFiring(const saved::Action& a, const saved::Firing& f);
// The most frequent values of each named field over the rows.
std::vector<FieldTop> TopValues(const std::vector<saved::Row>& rows, const std::vector<std::string>& fields);
// The columns to show: ordinary names, _time and _raw; at most 6.
std::vector<std::string> shownColumns(const std::vector<std::string>& columns, const std::vector<saved::Row>& rows);

// A text of at most n characters (code points): the first n-1 and "…".
std::string clip(std::string_view s, size_t n);
// "Medium" for an empty severity.
std::string sevWord(std::string_view severity);
std::string resultsWord(int64_t count);
std::string severityColor(std::string_view severity);
inline constexpr std::string_view kResolvedColor = "#16a34a";
// A value's plain text form: texts as they are, numbers shortest, lists in brackets.
std::string valueText(const json::Value& v);
// One value of a row on one line, at most 80 characters; empty for none.
std::string cell(const json::Value* v);
std::string itemName(const saved::ItemRef& item);
std::string topText(const FieldTop& f);
// A fixed-width table for a code block; the header always, rows up to limit bytes.
std::string rowsTable(const std::vector<std::string>& columns, const std::vector<saved::Row>& rows, size_t limit);
std::string mdLink(std::string_view url, std::string_view text);
std::string slackEscape(std::string_view s);
// An event value as text in a Markdown body (Teams cards, Markdown chat
// attachments): Slack's three entities, then a backslash before every mark
// that would format it or make a link, and before a list mark that
// starts a line.
std::string markdownEscape(std::string_view s);
// The action's mention in Slack's syntax.
std::string SlackMention(std::string_view mention);
// The mention's text for a Teams card and the addresses to mention.
std::pair<std::string, std::vector<std::string>> TeamsMentions(std::string_view mention);
// "2024-03-05 07:08 UTC".
std::string utcMinute(base::Time t);

}  // namespace orvanel::destinations
