/*
 * Turns a firing into a Message and supplies the text pieces that chat and paging payloads are
 * built from. FromFiring copies the payload, then has TopValues count field values over all rows
 * and shownColumns choose the columns for the few rows it keeps. The Message methods derive
 * headline, summary and notes from the kind and the filled fields. The remaining functions
 * shorten, escape and lay out text, or translate mentions for a chat service; apart from patterns
 * compiled once, nothing here keeps state.
 */
#include "internal/destinations/message.h"

#include <algorithm>
#include <map>

#include <absl/time/time.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/exec/value.h"

namespace orvanel::destinations {

namespace {

bool full(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

const RE2& memberID() {
  // A U or W and 6 to 20 capitals or digits, so 7 to 21 characters. Lower-case names do not match
  // and stay plain text.
  static const RE2 re("^[UW][A-Z0-9]{6,20}$");
  return re;
}
const RE2& groupID() {
  static const RE2 re("^S[A-Z0-9]{6,20}$");
  return re;
}
const RE2& mailAddress() {
  // Excluding angle brackets lets TeamsMentions put a match between its tags as it stands.
  static const RE2 re(R"(^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$)");
  return re;
}

// Words at runs of commas and blanks; tabs and line feeds stay in words.
std::vector<std::string_view> mentionWords(std::string_view s) {
  // The words are views into s, so s has to outlive the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ',' || s[i] == ' ')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ',' && s[j] != ' ') ++j;
    // Separators at the end of the text leave i equal to j, and no empty word is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view stripAt(std::string_view w) { return w.starts_with('@') ? w.substr(1) : w; }

// Byte offset of the n-th code point (or the end).
size_t runeOffset(std::string_view s, size_t n) {
  size_t off = 0;
  for (size_t i = 0; i < n && off < s.size(); ++i) {
    size_t w = 1;
    base::DecodeRune(s.substr(off), &w);
    // Moves on by at least one byte, so the loop also ends when the decoder reports a width of
    // zero.
    off += w == 0 ? 1 : w;
  }
  return off;
}

}  // namespace

// Shortens to n code points with the ellipsis counted among them: "abcdef" with n = 4 gives
// "abc…". The bound is not in bytes, and the cut never falls inside a code point.
std::string clip(std::string_view s, size_t n) {
  // Fewer bytes than n means fewer code points too.
  if (s.size() <= n) return std::string(s);
  if (base::RuneCount(s) <= n) return std::string(s);
  if (n == 0) return {};
  std::string out(s.substr(0, runeOffset(s, n - 1)));
  out += "…";
  return out;
}

// Changes the first letter and leaves the rest, so "high" becomes "High". An empty severity reads
// as "Medium".
std::string sevWord(std::string_view severity) {
  if (severity.empty()) return "Medium";
  size_t w = 1;
  char32_t r = base::DecodeRune(severity, &w);
  std::string out;
  base::AppendRune(out, base::ToTitleRune(r));
  out += severity.substr(w);
  return out;
}

// Message::detail() compares the message text with this wording, so a change here affects which
// texts it hides.
std::string resultsWord(int64_t count) { return count == 1 ? "1 result" : fmt::format("{} results", count); }

// Matches exact lower-case names. Anything else, such as the "info" of a notice, gets the grey at
// the end.
std::string severityColor(std::string_view severity) {
  if (severity == "low") return "#2563eb";
  if (severity == "medium") return "#d97706";
  if (severity == "high") return "#ea580c";
  if (severity == "critical") return "#e11d48";
  return "#64748b";
}

std::string valueText(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "<nil>";
    case json::Type::kBool:
      return v.AsBool() ? "true" : "false";
    case json::Type::kString:
      return v.AsString();
    case json::Type::kNumber: {
      // Whole numbers are tried first so that they print as integers; a number that fits neither
      // type keeps its source text.
      if (auto i = v.AsInt64()) return fmt::format("{}", *i);
      if (auto d = v.AsDouble()) return exec::FormatNumber(*d);
      return v.number_text();
    }
    // Elements are joined by blanks in brackets, so 1 and 2 give "[1 2]" and an empty array "[]".
    case json::Type::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ' ';
        out += valueText(v.items()[i]);
      }
      return out + "]";
    }
    case json::Type::kObject:
      return exec::Format(exec::FromJSON(v));
  }
  return {};
}

// Makes a value fit one table line. A missing column and a null both give an empty cell, not the
// "<nil>" of valueText.
std::string cell(const json::Value* v) {
  if (v == nullptr || v->is_null()) return {};
  std::string s = valueText(*v);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return clip(s, 80);
}

std::string itemName(const saved::ItemRef& item) {
  std::string out = fmt::format("#{}", item.ID);
  if (!item.Label.empty()) out += " " + item.Label;
  return out;
}

// Distinct counts values beyond the listed ones: with 3 listed and 5 distinct the text ends in ",
// 2 more".
std::string topText(const FieldTop& f) {
  if (f.Top.empty()) return "(none)";
  std::string out;
  for (size_t i = 0; i < f.Top.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{} ({})", f.Top[i].Value, f.Top[i].Count);
  }
  if (f.Distinct > static_cast<int64_t>(f.Top.size())) {
    out += fmt::format(", {} more", f.Distinct - static_cast<int64_t>(f.Top.size()));
  }
  return out;
}

// Lays rows out in columns aligned by code points, and stops with an ellipsis line at the first
// row that would pass the limit. Widths are measured over all rows, including those left out.
std::string rowsTable(const std::vector<std::string>& columns, const std::vector<saved::Row>& rows, size_t limit) {
  if (columns.empty() || rows.empty()) return {};
  std::vector<size_t> width(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) width[c] = base::RuneCount(columns[c]);
  std::vector<std::vector<std::string>> cells(rows.size(), std::vector<std::string>(columns.size()));
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < columns.size(); ++c) {
      auto it = rows[r].find(columns[c]);
      cells[r][c] = clip(cell(it == rows[r].end() ? nullptr : &it->second), 40);
      width[c] = std::max(width[c], base::RuneCount(cells[r][c]));
    }
  }
  auto line = [&](const std::vector<std::string>& texts) {
    std::string out;
    for (size_t c = 0; c < texts.size(); ++c) {
      if (c) out += "  ";
      out += texts[c];
      // The width is at least the length of each text in its column, so the unsigned subtraction
      // cannot wrap. The last column needs no padding.
      if (c + 1 < texts.size()) out.append(width[c] - base::RuneCount(texts[c]), ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  std::string out = line(columns);
  for (const auto& row : cells) {
    std::string piece = "\n" + line(row);
    // The limit counts bytes, header included. The header itself is not tested against it, and the
    // ellipsis line is added after the test.
    if (out.size() + piece.size() > limit) {
      out += "\n…";
      break;
    }
    out += piece;
  }
  return out;
}

// Brackets in the text would end the link early, so they become parentheses. Without a URL the
// text is returned alone, with the same replacement.
std::string mdLink(std::string_view url, std::string_view text) {
  std::string t(text);
  std::replace(t.begin(), t.end(), '[', '(');
  std::replace(t.begin(), t.end(), ']', ')');
  if (url.empty()) return t;
  return fmt::format("[{}]({})", t, url);
}

// Works one character at a time on the input, so the ampersands it writes are not escaped again.
std::string slackEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string markdownEscape(std::string_view s) {
  // Entities come first. They contain none of the characters marked below, so the second pass
  // leaves them whole.
  std::string text = slackEscape(s);
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  for (char c : text) {
    bool mark = c == '\\' || c == '*' || c == '_' || c == '~' || c == '`' || c == '[' || c == ']';
    // A dash or plus would start a list only at the beginning of a line, after blanks at most, so
    // "a-b" stays as it is while "- a" gets a backslash.
    if (mark || (line_start && (c == '-' || c == '+'))) out += '\\';
    out += c;
    line_start = c == '\n' || c == '\r' || (line_start && c == ' ');
  }
  return out;
}

// Translates each word on its own. Reserved names are tried first, then words already in angle
// brackets, which pass unchanged, then member and group IDs; the rest is escaped and keeps its at
// sign.
std::string SlackMention(std::string_view mention) {
  std::string out;
  for (std::string_view w : mentionWords(mention)) {
    std::string_view name = stripAt(w);
    std::string part;
    if (name == "here" || name == "channel" || name == "everyone") {
      part = fmt::format("<!{}>", name);
    } else if (w.size() >= 2 && w.front() == '<' && w.back() == '>') {
      part = std::string(w);
    } else if (full(memberID(), name)) {
      part = fmt::format("<@{}>", name);
    } else if (full(groupID(), name)) {
      part = fmt::format("<!subteam^{}>", name);
    } else {
      part = slackEscape(w);
    }
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// Returns the text and, beside it, the mail addresses tagged in it, in the order they appear and
// with duplicates kept. Other words go into the text as given.
std::pair<std::string, std::vector<std::string>> TeamsMentions(std::string_view mention) {
  std::pair<std::string, std::vector<std::string>> out;
  for (std::string_view w : mentionWords(mention)) {
    std::string_view name = stripAt(w);
    if (!out.first.empty()) out.first += ' ';
    if (full(mailAddress(), name)) {
      out.first += fmt::format("<at>{}</at>", name);
      out.second.emplace_back(name);
    } else {
      out.first += w;
    }
  }
  return out;
}

std::string utcMinute(base::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M UTC", t, absl::UTCTimeZone()); }

// Kinds not listed, such as "firing" and "notice", show the title alone.
std::string Message::Headline() const {
  if (Kind == "repeat") return "Fired again: " + Title;
  if (Kind == "resolve") return "Resolved: " + Title;
  if (Kind == "ack") return "Acknowledged: " + Title;
  if (Kind == "test") return "Test: " + Title;
  return Title;
}

// Gives one line such as "[HIGH] Failed logins (user=u1): 3 results". A group takes precedence
// over an item label, and a label is used only when there is a single item.
std::string Message::Summary() const {
  std::string out = Kind == "notice" ? Title : fmt::format("[{}] {}", base::ToUpper(Severity), Headline());
  if (!Group.empty()) {
    out += " (" + Group + ")";
  } else if (Items.size() == 1 && !Items[0].Label.empty()) {
    out += " (" + Items[0].Label + ")";
  }
  if (!Text.empty()) out += ": " + Text;
  return clip(out, 1000);
}

std::string Message::detail() const {
  // A text that merely repeats the count, such as "3 results" with Count 3, adds nothing and is
  // left out.
  if (Text.empty() || Text == resultsWord(Count)) return {};
  return Text;
}

std::string Message::people() const {
  // Sender::Test() fills By as well, but a message of kind "test" gets no text from here.
  if (Kind != "notice" && Kind != "resolve" && Kind != "ack") return {};
  std::string out;
  if (!By.empty()) out = "By " + By;
  if (!Note.empty()) {
    if (!out.empty()) out += ' ';
    out += Note;
  }
  return std::string(base::TrimSpace(out));
}

std::vector<FieldTop> TopValues(const std::vector<saved::Row>& rows, const std::vector<std::string>& fields) {
  std::vector<FieldTop> out;
  out.reserve(fields.size());
  for (const auto& field : fields) {
    std::map<std::string, int64_t> counts;
    for (const auto& row : rows) {
      auto it = row.find(field);
      if (it == row.end() || it->second.is_null()) continue;
      std::string text = valueText(it->second);
      // Nulls and values without text count neither as entries nor as distinct.
      if (text.empty()) continue;
      ++counts[text];
    }
    // Taken before the list is cut to three, so topText can tell how many values are not shown.
    FieldTop top{.Field = field, .Distinct = static_cast<int64_t>(counts.size())};
    std::vector<ValueTop> values;
    values.reserve(counts.size());
    // Clipped after counting, so long values that differ only past the cut stay separate entries.
    for (const auto& [text, n] : counts) values.push_back({clip(text, 120), n});
    std::stable_sort(values.begin(), values.end(), [](const ValueTop& a, const ValueTop& b) {
      // Highest count first, then by text, which keeps the three chosen the same from run to run.
      if (a.Count != b.Count) return a.Count > b.Count;
      return a.Value < b.Value;
    });
    if (values.size() > 3) values.resize(3);
    top.Top = std::move(values);
    out.push_back(std::move(top));
  }
  return out;
}

std::vector<std::string> shownColumns(const std::vector<std::string>& columns, const std::vector<saved::Row>& rows) {
  std::vector<std::string> names = columns;
  // Without given columns the first row decides; names that occur only in later rows are not
  // shown.
  if (names.empty() && !rows.empty()) {
    for (const auto& [name, value] : rows[0]) names.push_back(name);  // a map: already in byte order
  }
  std::vector<std::string> out;
  for (const auto& n : names) {
    // Tested before a name is added, and hidden names are skipped without counting towards the
    // six.
    if (out.size() == 6) break;
    if (n.starts_with('_') && n != "_time" && n != "_raw") continue;
    out.push_back(n);
  }
  return out;
}

Message FromFiring(const saved::Action& a, const saved::Firing& f) {
  const saved::Payload& p = f.Payload;
  Message m{.Kind = "firing",
            .Alert = p.Alert,
            .Title = p.Title,
            .Severity = p.Severity,
            .Text = p.Message,
            .Description = p.Description,
            .Count = p.Count,
            .At = p.FiredAt,
            .Host = p.Host,
            .Query = p.Query,
            .Health = p.Health,
            .Detection = p.Detection,
            .Attack = p.Attack,
            .Page = p.Page,
            .Search = p.Link,
            .Items = f.Items,
            .Mention = a.Mention};
  for (const auto& [name, value] : p.Group) {  // a map: names in byte order
    if (!m.Group.empty()) m.Group += ' ';
    m.Group += name + "=" + value;
  }
  const std::vector<saved::Row>& rows = f.Rows.empty() ? p.Results : f.Rows;
  // Counts over all rows, while the table below takes at most a.Rows of them.
  if (!a.Fields.empty()) m.Fields = TopValues(rows, a.Fields);
  if (a.Rows > 0 && !rows.empty()) {
    // a.Rows is known to be positive here, so the cast cannot turn a negative number into a huge
    // one. Asking for 5 of 3 rows gives 3.
    size_t n = std::min(rows.size(), static_cast<size_t>(a.Rows));
    m.Rows.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
    m.Columns = shownColumns(p.Columns, m.Rows);
  }
  return m;
}

}  // namespace orvanel::destinations
