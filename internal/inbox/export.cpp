/*
 * Turns a case and its items into Markdown text or PDF bytes. Both writers take item order from
 * sortedItems, row cells from itemLine and timeline wording from EntryText, so a change there
 * shows in both. These helpers return unescaped text. The Markdown writer escapes it as it places
 * it: mdText for prose, cell on top of that inside tables, and a code fence or inline code for
 * queries, events and entity labels. The PDF writer hands the text to the document as it is.
 */
#include "internal/inbox/export.h"

#include <unistd.h>

#include <climits>

#include <absl/time/time.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/inbox/change.h"
#include "internal/json/json.h"
#include "internal/render/doc/doc.h"

namespace orvanel::inbox {

namespace {

std::string utc(base::Time t, const char* layout) {
  return absl::FormatTime(layout, t, absl::UTCTimeZone());
}

// Turns a stored status into words: "in_progress" becomes "in progress".
std::string blanks(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// Keeps a value within one table cell: a bare pipe would start another column and a line break
// would end the row.
std::string cell(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Attacker-controlled bodies (event fields, queries) must not close their
// code block: the fence is one backquote longer than the longest run inside.
std::string fence(std::string_view body) {
  size_t longest = 0, run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // Markdown needs at least three backquotes for a fence. A body with a run of three gets four; a
  // body with none gets three.
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

bool linkTarget(std::string_view t) {
  std::string lower;
  for (char c : t.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
}

// The start of a link target: blanks and an opening angle (already written
// as an entity) skipped.
std::string_view targetAt(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (s.starts_with("&lt;")) s.remove_prefix(4);
  return s;
}

// Text a person or an event wrote, as Markdown that shows it as written:
// HTML-significant characters as entities, and an inline link, image or
// link definition whose target is not http(s) or mailto left as plain text.
std::string mdText(std::string_view v) {
  // One pass over the original text, so the "&" of an entity written here is not escaped again. A
  // typed "&lt;" becomes "&amp;lt;" and is displayed as typed.
  std::string esc;
  esc.reserve(v.size());
  for (char c : v) {
    if (c == '&') {
      esc += "&amp;";
    } else if (c == '<') {
      esc += "&lt;";
    } else if (c == '>') {
      esc += "&gt;";
    } else {
      esc += c;
    }
  }
  std::string out;
  out.reserve(esc.size());
  // Index in the escaped text where the current line starts; the definition check runs when i
  // reaches it.
  size_t line = 0;
  for (size_t i = 0; i < esc.size(); ++i) {
    char c = esc[i];
    if (i == line) {
      // "[name]: target" opening a line (up to three blanks in) defines a link.
      size_t j = i;
      while (j < esc.size() && j - i < 3 && esc[j] == ' ') ++j;
      size_t close = j < esc.size() && esc[j] == '[' ? esc.find("]:", j) : std::string::npos;
      // On the last line this is npos, which is greater than any position found, so the test below
      // still holds there.
      size_t end = esc.find('\n', i);
      if (close != std::string::npos && close < end && !linkTarget(targetAt(std::string_view(esc).substr(close + 2)))) {
        // Copies the leading blanks, adds the backslash and moves i to the bracket, which the
        // shared code below then writes. "  [ref]: x" becomes "  \[ref]: x".
        out.append(esc, i, j - i);
        out += "\\";
        i = j;
        c = esc[i];
      }
    }
    out += c;
    if (c == '\n') line = i + 1;
    // The backslash lands between the two brackets, as the "(" is written on the next turn:
    // "[a](javascript:b)" becomes "[a]\(javascript:b)".
    if (c == ']' && i + 1 < esc.size() && esc[i + 1] == '(' &&
        !linkTarget(targetAt(std::string_view(esc).substr(i + 2)))) {
      out += '\\';
    }
  }
  return out;
}

// A value as inline code: the fence one backquote longer than any run in it.
std::string inlineCode(std::string_view v) {
  size_t longest = 0, run = 0;
  for (char c : v) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string f(longest + 1, '`');
  // The blank keeps a backquote at either end of the value from joining the fence; Markdown drops
  // one blank on each side when it shows the code.
  std::string pad = longest > 0 ? " " : "";
  return f + pad + std::string(v) + pad + f;
}

// Keeps later lines inside the timeline's list item. The first line's two blanks come from the
// caller's format.
std::string indented(std::string_view body) {
  std::string out;
  for (char c : body) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string ownerText(const Case& c) { return c.Owner.empty() ? "nobody" : assigneeText(c.Owner); }

// The PDF's field list. Status and severity are left out because PDF puts them in the line under
// the title.
std::vector<std::pair<std::string, std::string>> fields(const Case& c) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"Owner", ownerText(c)},
      {"Opened", ts(c.CreatedAt) + " by " + c.CreatedBy},
      {"Updated", ts(c.UpdatedAt)},
  };
  if (c.Closed()) f.emplace_back("Closed", ts(c.ClosedAt.value_or(base::kZeroTime)) + " by " + c.ClosedBy);
  if (!c.Tags.empty()) f.emplace_back("Tags", fmt::format("{}", fmt::join(c.Tags, ", ")));
  return f;
}

}  // namespace

std::string HostName() {
  // The extra byte stays zero because the call is given one less than the size, so the name is
  // terminated even if it was cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string ts(base::Time t) {
  if (t == base::kZeroTime) return {};
  return utc(t, "%Y-%m-%d %H:%M UTC");
}

std::vector<Item> sortedItems(const CaseExport& e) {
  // Sorts a copy, leaving the export's own order alone.
  std::vector<Item> out = e.Items;
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) {
    int ra = SeverityRank(a.Severity), rb = SeverityRank(b.Severity);
    if (ra != rb) return ra > rb;
    return a.ID < b.ID;
  });
  return out;
}

// The order must match the header row in Markdown and both kHeaders and kWeights in PDF.
std::array<std::string, 8> itemLine(const Item& it) {
  return {fmt::format("#{}", it.ID),
          it.Severity,
          StatusText(it.Status),
          it.RuleTitle,
          it.EntityLabel.empty() ? "(the rule as a whole)" : it.EntityLabel,
          fmt::format("{}", it.Count),
          utc(it.LastSeen, "%m-%d %H:%M"),
          it.Assignee.empty() ? "unassigned" : it.Assignee};
}

EntryWords EntryText(const Entry& e) {
  // An entry without an author is credited to the program.
  std::string actor = e.By.empty() ? "Orvanel" : e.By;
  const std::string& k = e.Kind;
  if (k == "item") {
    std::string to = e.To;
    // A stored To such as "moved to C-5 " ends in a blank, which would double the one before
    // "item".
    if (to.ends_with(' ')) to.pop_back();
    return {fmt::format("{} {} item #{}", actor, to, e.Item)};
  }
  if (k == "note") return {actor + " attached " + (e.Title.empty() ? "a note" : e.Title), e.Text};
  if (k == "tags") return {actor + " set the tags", e.To};
  if (k == "event") {
    std::string head = actor + " linked an event";
    if (e.Item >= 1) head += fmt::format(" from #{}", e.Item);
    json::Value v = json::ToValue(e.Event);
    // Sorted keys make the same event encode to the same text on each export.
    json::SortKeys(&v);
    return {std::move(head), json::Encode(v), true};
  }
  if (k == "owner") {
    if (e.To.empty()) return {actor + " took the owner off"};
    return {fmt::format("{} gave the case to {}", actor, assigneeText(e.To))};
  }
  if (k == "title") return {actor + " renamed the case", e.From + " → " + e.To};
  if (k == "search") {
    std::string body = e.Query;
    std::string range(base::TrimSpace(e.Earliest + " to " + e.Latest));
    // With both ends empty the trimmed range is just "to", and no range line is added. With "-24h"
    // and "now" the body ends in "(-24h to now)".
    if (!range.empty() && range != "to") body += "\n(" + range + ")";
    return {actor + " linked " + (e.Title.empty() ? "a search" : e.Title), std::move(body), true};
  }
  if (k == "status") return {fmt::format("{} set the status to {}", actor, blanks(e.To)), e.Text};
  if (k == "comment") return {actor + " commented", e.Text};
  if (k == "created") return {actor + " opened the case", e.Text};
  if (k == "severity") return {fmt::format("{} set the severity to {}", actor, e.To)};
  if (k == "description") return {actor + " changed the description", e.Text};
  // Other kinds are used as the verb: "reopened" by lead reads "lead reopened".
  return {actor + " " + k, e.Text};
}

std::string Markdown(const CaseExport& e) {
  const Case& c = e.Case;
  std::string out = fmt::format("# C-{}: {}\n\n", c.ID, mdText(c.Title));
  // Markdown tables need a header row, so this one is blank.
  out += "| | |\n|---|---|\n";
  auto row = [&](std::string_view label, std::string_view value) {
    out += fmt::format("| {} | {} |\n", label, cell(mdText(value)));
  };
  row("Status", blanks(c.Status));
  row("Severity", c.Severity);
  row("Owner", ownerText(c));
  row("Opened", ts(c.CreatedAt) + " by " + c.CreatedBy);
  row("Updated", ts(c.UpdatedAt));
  if (c.Closed()) row("Closed", ts(c.ClosedAt.value_or(base::kZeroTime)) + " by " + c.ClosedBy);
  if (!c.Tags.empty()) row("Tags", fmt::format("{}", fmt::join(c.Tags, ", ")));
  // Counts the ids the case lists, which can exceed the rows below when some items could not be
  // read.
  row("Items", fmt::format("{}", c.Items.size()));
  if (!c.Description.empty()) out += fmt::format("\n## Description\n\n{}\n", mdText(c.Description));
  if (!c.Resolution.empty()) out += fmt::format("\n## Resolution\n\n{}\n", mdText(c.Resolution));
  out += "\n## Items\n\n";
  std::vector<Item> items = sortedItems(e);
  if (items.empty()) {
    out += "No items.\n";
  } else {
    out += "| Item | Severity | Status | Rule | Entity | Firings | Last seen (UTC) | Assignee |\n";
    out += "|---|---|---|---|---|---|---|---|\n";
    for (const Item& it : items) {
      std::vector<std::string> cells;
      for (const std::string& v : itemLine(it)) cells.push_back(cell(mdText(v)));
      out += fmt::format("| {} |\n", fmt::join(cells, " | "));
    }
    for (const Item& it : items) {
      // An entity label alone earns no detail section, since the table already shows it.
      if (it.Attack.empty() && it.Resolution.empty() && it.Query.empty()) continue;
      out += fmt::format("\n### #{} {}\n\n", it.ID, mdText(it.RuleTitle));
      // Two blanks before the line break make Markdown break the line here instead of joining it
      // to the next.
      if (!it.EntityLabel.empty()) out += fmt::format("Entity: {}  \n", inlineCode(it.EntityLabel));
      out += fmt::format("First seen {}, last seen {}, {} firings, {} events.  \n",
                         ts(it.FirstSeen), ts(it.LastSeen), it.Count, it.Events);
      if (!it.Attack.empty()) {
        out += fmt::format("ATT&CK: {}  \n", mdText(fmt::format("{}", fmt::join(it.Attack, ", "))));
      }
      if (!it.Resolution.empty()) out += fmt::format("Resolution: {}  \n", mdText(it.Resolution));
      if (!it.Query.empty()) {
        // The query goes in unescaped, because entities inside a code block would be shown
        // literally.
        std::string f = fence(it.Query);
        out += fmt::format("\n{}\n{}\n{}\n", f, it.Query, f);
      }
    }
  }
  out += "\n## Timeline\n\n";
  for (const Entry& en : c.Entries) {
    EntryWords w = EntryText(en);
    out += fmt::format("- **{}**, {}", ts(en.At), mdText(w.Headline));
    if (w.Body.empty()) {
      out += "\n";
    } else if (w.Code) {
      // Fence and body are both indented by two blanks so the block belongs to its bullet.
      std::string f = fence(w.Body);
      out += fmt::format("\n\n  {}\n  {}\n  {}\n", f, indented(w.Body), f);
    } else {
      out += fmt::format(":\n\n  {}\n", indented(mdText(w.Body)));
    }
  }
  out += fmt::format("\n---\nExported from Orvanel on {} by {}, {}.\n", mdText(e.Host), mdText(e.By), ts(e.At));
  return out;
}

std::string PDF(const CaseExport& e) {
  const Case& c = e.Case;
  render::Doc doc(fmt::format("C-{} {}  \u00b7  exported from Orvanel on {} by {}, {}", c.ID,
                              c.Title, e.Host, e.By, ts(e.At)));
  doc.Title(fmt::format("C-{}: {}", c.ID, c.Title),
            fmt::format("{} severity, {}, {} items", c.Severity, blanks(c.Status), c.Items.size()));
  auto f = fields(c);
  doc.Fields(f);
  if (!c.Description.empty()) {
    doc.Heading("Description");
    doc.Para(c.Description, "", render::Font::Regular, 10);
  }
  if (!c.Resolution.empty()) {
    doc.Heading("Resolution");
    doc.Para(c.Resolution, "", render::Font::Regular, 10);
  }
  doc.Heading("Items");
  std::vector<Item> items = sortedItems(e);
  if (items.empty()) {
    doc.Para("No items.", "#5f6873", render::Font::Regular, 10);
  } else {
    static const std::vector<std::string> kHeaders = {"Item",   "Severity", "Status",     "Rule",
                                                      "Entity", "Fired",    "Last (UTC)", "Assignee"};
    // Wide enough for a whole "12-18 05:12" and "false positive" at the
    // table's size; the rule and the entity give up the room.
    static const std::vector<double> kWeights = {0.55, 0.85, 1.3, 2.15, 2.15, 0.6, 1.3, 1.2};
    std::vector<std::vector<std::string>> rows;
    rows.reserve(items.size());
    for (const Item& it : items) {
      // Kept in a variable because begin and end must come from the same living array.
      auto line = itemLine(it);
      rows.emplace_back(line.begin(), line.end());
    }
    doc.Table(kHeaders, kWeights, rows);
  }
  doc.Heading("Timeline");
  for (const Entry& en : c.Entries) {
    EntryWords w = EntryText(en);
    doc.Entry(ts(en.At), w.Headline, w.Body, w.Code);
  }
  return doc.Bytes();
}

}  // namespace orvanel::inbox
