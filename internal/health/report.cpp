/*
 * Collects findings in the order they are added and renders them as aligned text or JSON. The
 * overall state is derived from the rows each time it is asked for, so rows changed directly are
 * counted too.
 */
#include "internal/health/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/json/json.h"

namespace orvanel::health {

void Report::Add(std::string_view name, std::string_view status, std::string_view message, std::string_view fix) {
  rows.push_back({std::string(name), std::string(status), std::string(message), std::string(fix)});
}

bool Report::Failed() const {
  // False for an empty report, so Worst calls it "ok".
  return std::any_of(rows.begin(), rows.end(), [](const Check& c) { return c.Status == kFail; });
}

bool Report::Warned() const {
  return std::any_of(rows.begin(), rows.end(), [](const Check& c) { return c.Status == kWarn; });
}

Counts Report::Count() const {
  Counts n;
  for (const auto& c : rows) {
    if (c.Status == kOK) ++n.ok;
    else if (c.Status == kWarn) ++n.warn;
    else if (c.Status == kFail) ++n.fail;
  }
  return n;
}

void Report::Print(std::ostream& out) const {
  size_t w = 0;
  for (const auto& c : rows) w = std::max(w, c.Name.size());
  std::string text;
  for (const auto& c : rows) {
    std::string status = c.Status;
    // The cast to unsigned char is required: toupper is undefined for negative values other than
    // EOF.
    for (auto& ch : status) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Padded by bytes, as W counts them.
    text += fmt::format("  {:<4}  {}{}  {}\n", status, c.Name, std::string(w - c.Name.size(), ' '), c.Message);
    // Eight spaces, the name width and two more put the arrow under the message column: with a
    // longest name of 10, both start after 20 characters.
    if (!c.Fix.empty() && c.Status != kOK) text += fmt::format("        {}  -> {}\n", std::string(w, ' '), c.Fix);
  }
  Counts n = Count();
  text += fmt::format("  {} ok, {} warnings, {} failures\n", n.ok, n.warn, n.fail);
  out << text;
}

std::string Report::JSONText() const {
  if (rows.empty()) return "[]\n";
  auto text = json::Marshal(rows, {.indent = "  ", .escape_html = true});
  // Rows of text fields always encode.
  return text ? *text + "\n" : "[]\n";
}

base::Status Report::JSON(std::ostream& out) const {
  out << JSONText();
  // Flushed first, so a failure of the buffered write shows in the stream state tested next.
  out.flush();
  if (!out) return base::Fail("write: output error");
  return {};
}

std::string_view Worst(const Report& r) {
  if (r.Failed()) return kFail;
  if (r.Warned()) return kWarn;
  return kOK;
}

}  // namespace orvanel::health
