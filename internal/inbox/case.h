// Cases: inbox items gathered into one investigation, with an owner, a status
// and a timeline of entries. One compact JSON document per case,
// "inbox/cases/<id>.json"; the case's items point back through their `case`.
//
//   auto c = store->CreateCase("ann", {.Title = "Spray from 10.0.0.9", .Items = {3, 4}});
//   store->AddEntry(c->ID, "ann", {.Kind = "comment", .Text = "@bob have a look"});
//   store->ChangeCase(c->ID, "bob", {.Status = "closed", .CloseItems = true});
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/inbox/item.h"
#include "internal/json/json.h"

namespace orvanel::inbox {

inline constexpr base::Kind kErrNoSuchCase{"no_such_case", "no such case", base::Category::kNotFound};

inline constexpr std::array<std::string_view, 3> CaseStatuses = {"open", "in_progress", "closed"};

struct Entry {
  int64_t ID = 0;
  base::Time At = base::kZeroTime;
  std::string By;
  std::string Kind;
  std::string Title;
  std::string Text;
  std::string From;
  std::string To;
  std::string Query;
  std::string Earliest;
  std::string Latest;
  std::map<std::string, json::Value> Event;
  int64_t Item = 0;
  std::vector<std::string> Mentions;
};
ORV_JSON(Entry, F("id", &Entry::ID), F("at", &Entry::At), F("by", &Entry::By, kOmitEmpty),
         F("kind", &Entry::Kind), F("title", &Entry::Title, kOmitEmpty),
         F("text", &Entry::Text, kOmitEmpty), F("from", &Entry::From, kOmitEmpty),
         F("to", &Entry::To, kOmitEmpty), F("query", &Entry::Query, kOmitEmpty),
         F("earliest", &Entry::Earliest, kOmitEmpty), F("latest", &Entry::Latest, kOmitEmpty),
         F("event", &Entry::Event, kOmitEmpty), F("item", &Entry::Item, kOmitEmpty),
         F("mentions", &Entry::Mentions, kOmitEmpty))

struct Case {
  int64_t ID = 0;
  std::string Title;
  std::string Description;
  std::string Severity;
  std::string Status;
  std::string Owner;
  std::vector<std::string> Tags;
  std::vector<int64_t> Items;
  std::string Resolution;
  std::vector<Entry> Entries;
  base::Time CreatedAt = base::kZeroTime;
  std::string CreatedBy;
  std::optional<base::Time> ClosedAt;
  std::string ClosedBy;
  base::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;

  // The case without its entries, for lists.
  Case Summary() const;
  bool Closed() const { return Status == "closed"; }
};
ORV_JSON(Case, F("id", &Case::ID), F("title", &Case::Title),
         F("description", &Case::Description, kOmitEmpty), F("severity", &Case::Severity),
         F("status", &Case::Status), F("owner", &Case::Owner, kOmitEmpty),
         F("tags", &Case::Tags, kOmitEmpty), F("items", &Case::Items),
         F("resolution", &Case::Resolution, kOmitEmpty),
         F("entries", &Case::Entries, kOmitEmpty), F("created_at", &Case::CreatedAt),
         F("created_by", &Case::CreatedBy), F("closed_at", &Case::ClosedAt, kOmitEmpty),
         F("closed_by", &Case::ClosedBy, kOmitEmpty), F("updated_at", &Case::UpdatedAt),
         F("updated_by", &Case::UpdatedBy, kOmitEmpty))

struct NewCase {
  std::string Title;
  std::string Description;
  std::string Severity;
  std::string Owner;
  std::vector<std::string> Tags;
  std::vector<int64_t> Items;
};
ORV_JSON(NewCase, F("title", &NewCase::Title),
         F("description", &NewCase::Description, kOmitEmpty),
         F("severity", &NewCase::Severity, kOmitEmpty), F("owner", &NewCase::Owner, kOmitEmpty),
         F("tags", &NewCase::Tags, kOmitEmpty), F("items", &NewCase::Items, kOmitEmpty))

// Absent members leave the case alone; an empty owner takes the owner off.
struct CaseChange {
  std::optional<std::string> Title;
  std::optional<std::string> Description;
  std::optional<std::string> Severity;
  std::optional<std::string> Status;
  std::optional<std::string> Owner;
  std::optional<std::string> Resolution;
  std::optional<std::vector<std::string>> Tags;
  bool CloseItems = false;
};
ORV_JSON(CaseChange, F("title", &CaseChange::Title, kOmitEmpty),
         F("description", &CaseChange::Description, kOmitEmpty),
         F("severity", &CaseChange::Severity, kOmitEmpty),
         F("status", &CaseChange::Status, kOmitEmpty), F("owner", &CaseChange::Owner, kOmitEmpty),
         F("resolution", &CaseChange::Resolution, kOmitEmpty),
         F("tags", &CaseChange::Tags, kOmitEmpty),
         F("close_items", &CaseChange::CloseItems, kOmitEmpty))

inline constexpr size_t kMaxCaseItems = 500;
inline constexpr size_t kMaxEntries = 1000;
inline constexpr size_t kMaxCaseTitle = 200;
inline constexpr size_t kMaxDescription = 8000;
inline constexpr size_t kMaxCaseResolution = 4000;
inline constexpr size_t kMaxNote = 32768;
inline constexpr size_t kMaxEvent = 32768;
inline constexpr size_t kMaxQuery = 20000;
inline constexpr std::string_view kCasesPrefix = "inbox/cases/";

// "inbox/cases/<id>.json".
std::string caseDoc(int64_t id);
// "C-<id> <title>".
std::string caseTitle(const Case& c);
// Trimmed, lower-cased, checked, without repeats, at most 20, sorted.
base::Status normTags(std::vector<std::string>& tags);
// One more than the highest entry id present.
int64_t nextEntry(const Case& c);

// The change rules, functions of the document they are handed (a lost write
// runs them again). Each gives kErrUnchanged where it has nothing to write.
// A validated change: entries in the order title, description, severity,
// owner, tags, status.
base::Status applyCaseChange(Case& c, const CaseChange& ch, base::Time now, std::string_view by);
base::Status removeEntryRule(Case& c, int64_t entry, std::string_view by, bool admin,
                             base::Time now);

}  // namespace orvanel::inbox
