// A case as one document to hand on: Markdown text or a PDF file, with the
// same content in the same order (fields, description, resolution, items,
// timeline, and who exported it where and when).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/inbox/case.h"
#include "internal/inbox/item.h"

namespace orvanel::inbox {

struct CaseExport {
  inbox::Case Case;
  std::vector<Item> Items;  // those that could be read; rows, columns and activity unused
  std::string Host;
  std::string By;
  base::Time At = base::kZeroTime;
};

// This machine's name; empty when it cannot be read.
std::string HostName();
// "2025-03-07 09:05 UTC"; empty for the zero time.
std::string ts(base::Time t);
// Highest severity first, then lowest id.
std::vector<Item> sortedItems(const CaseExport& e);
// The eight cells of an item's table row.
std::array<std::string, 8> itemLine(const Item& it);

struct EntryWords {
  std::string Headline;
  std::string Body;
  bool Code = false;  // a query or an event's JSON
};
EntryWords EntryText(const Entry& e);

std::string Markdown(const CaseExport& e);
std::string PDF(const CaseExport& e);

}  // namespace orvanel::inbox
