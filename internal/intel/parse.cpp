/*
 * Turns the bytes of a feed into indicators. Parse drops a byte order mark, takes the named format
 * or asks Sniff for one, and hands the body to a single reader, whose Parsed it returns stamped
 * with that format. The text and CSV readers walk the body through Lines, count each record in
 * Read, fill an indicator in place with Start, and let Finish keep it or count it in Skipped. CSV
 * first settles delimiter, column names and mapping, in that order, since each rests on the one
 * before. The small converters for names, scores and times answer unreadable input with an empty
 * or zero value instead of an error.
 */
#include "internal/intel/parse.h"
#include "internal/intel/stix.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace orvanel::intel {

namespace detail {

namespace {

// Records kept in Parsed::Rows as a preview; they are stored whether or not Finish later keeps the
// indicator.
constexpr size_t kMaxRows = 12;
// Lines or rows sampled when the delimiter and the value column are guessed, so a guess costs the
// same on a large body.
constexpr size_t kGuessRows = 50;
// The order breaks ties: delimiterOf moves to a later entry only on a strictly higher count. The
// counters there and in Sniff are arrays of four, so a new delimiter needs those sizes and loops
// changed too.
constexpr char kDelims[] = {',', '\t', ';', '|'};

// Splits a body into lines at line feeds, dropping a carriage return before
// one; fails when a line is over limit bytes.
class Lines {
 public:
  // Lines handed out are views into body, so the body must outlive them; parseCSV keeps them for
  // its whole run.
  Lines(std::string_view body, size_t limit) : rest_(body), limit_(limit) {}
  // False at the end or on a long line (then failed() is true).
  bool Next(std::string_view* line) {
    if (done_) return false;
    size_t nl = rest_.find('\n');
    std::string_view l = nl == std::string_view::npos ? rest_ : rest_.substr(0, nl);
    // The last line may lack a line feed and is still given out. A body ending in a line feed
    // leaves rest_ empty, so no extra empty line follows: "a\nb\n" and "a\nb" both give two lines.
    if (nl == std::string_view::npos) {
      if (rest_.empty()) {
        done_ = true;
        return false;
      }
      done_ = true;
    } else {
      rest_.remove_prefix(nl + 1);
    }
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // The length is checked without the line feed and carriage return. Setting done_ makes the
    // failure final: later calls return false too, and a caller must ask failed() to tell this
    // from the end.
    if (l.size() > limit_) {
      failed_ = true;
      done_ = true;
      return false;
    }
    *line = l;
    return true;
  }
  bool failed() const { return failed_; }

 private:
  std::string_view rest_;
  size_t limit_;
  bool done_ = false;
  bool failed_ = false;
};

base::Error LineTooLong() { return base::Error(kErrBody, "line too long"); }

struct Zone {
  std::string_view abbr;
  int hours;
};
// Hours ahead of UTC, so parseTime subtracts them from the local time to reach UTC.
constexpr Zone kZones[] = {
    {"UTC", 0}, {"GMT", 0}, {"Z", 0},     {"EST", -5}, {"EDT", -4}, {"CST", -6},  {"CDT", -5},
    {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}, {"CET", 1},  {"CEST", 2}, {"EET", 2},
    {"EEST", 3}, {"JST", 9},
};

// Years of four digits and the other numbers of two, as the forms say.
bool Shape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == '9') {
      if (s[i] < '0' || s[i] > '9') return false;
    } else if (s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// One time form: its shape and, at their offsets, the fields it holds (-1
// for none).
struct Form {
  // The offsets must agree with shape, because Direct reads digits there without checking them;
  // format describes the same layout to absl::ParseTime.
  std::string_view shape;
  const char* format;
  int year, month, day, hour, minute, second;
};
constexpr Form kSpaceSeconds{"9999-99-99 99:99:99", "%Y-%m-%d %H:%M:%S", 0, 5, 8, 11, 14, 17};
constexpr Form kTSeconds{"9999-99-99T99:99:99", "%Y-%m-%dT%H:%M:%S", 0, 5, 8, 11, 14, 17};
constexpr Form kMinutes{"9999-99-99 99:99", "%Y-%m-%d %H:%M", 0, 5, 8, 11, 14, -1};
constexpr Form kDate{"9999-99-99", "%Y-%m-%d", 0, 5, 8, -1, -1, -1};
constexpr Form kSlashSeconds{"9999/99/99 99:99:99", "%Y/%m/%d %H:%M:%S", 0, 5, 8, 11, 14, 17};
constexpr Form kDayFirst{"99/99/9999 99:99", "%d/%m/%Y %H:%M", 6, 3, 0, 11, 14, -1};

// The civil time of a text of the form's shape read directly; none for the
// cases left to absl (leap seconds, days past the month's end), which then
// decides exactly as before.
std::optional<base::Time> Direct(std::string_view s, const Form& f) {
  auto num = [&](int at, int digits) {
    // A form without this field counts it as zero, so a bare date means midnight UTC.
    if (at < 0) return 0;
    int v = 0;
    for (int i = 0; i < digits; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  int year = num(f.year, 4), month = num(f.month, 2), day = num(f.day, 2);
  int hour = num(f.hour, 2), minute = num(f.minute, 2), second = num(f.second, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  // CivilDay normalizes a day past the month's end, so 30 February 2023 becomes 2 March; the
  // changed day number shows that the date does not exist. Days up to 28 exist in every month and
  // skip the test.
  if (day > 28 && absl::CivilDay(year, month, day).day() != day) return std::nullopt;
  absl::CivilSecond cs(year, month, day, hour, minute, second);
  return absl::FromUnixSeconds(cs - absl::CivilSecond(1970, 1, 1, 0, 0, 0));
}

std::optional<base::Time> ParseForm(std::string_view s, const Form& f) {
  if (!Shape(s, f.shape)) return std::nullopt;
  // No value from Direct means undecided, not refused: a second of 60, for instance, goes on to
  // absl::ParseTime.
  if (auto t = Direct(s, f)) return t;
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(f.format, std::string(s), absl::UTCTimeZone(), &t, &err)) return std::nullopt;
  return t;
}

}  // namespace

// Expects a trimmed line, since the markers are looked for only at its very start.
bool isComment(std::string_view t) {
  return t.starts_with("#") || t.starts_with(";") || t.starts_with("//") || t.starts_with("!");
}

// Keeps ASCII letters, lowered, and digits, so "First Seen", "first_seen" and "FirstSeen" all
// become "firstseen". A name with none of these becomes empty.
std::string normName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// Finds known words anywhere in the text, and the first match wins, so the order matters.
// "ip_network" must meet "network" before "ip", and "ip" comes last because it hides in words such
// as "recipient": "recipient email" is an email. Text with no known word gives "".
std::string typeName(std::string_view s) {
  std::string t = Lower(s);
  if (t.empty()) return "";
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.find(w) != std::string::npos; });
  };
  if (has({"sha256", "sha-256"})) return "sha256";
  if (has({"sha1", "sha-1"})) return "sha1";
  if (has({"md5"})) return "md5";
  if (has({"cidr", "netblock", "network"})) return "cidr";
  if (has({"url", "uri"})) return "url";
  if (has({"email", "mail"})) return "email";
  if (has({"domain", "host", "fqdn"})) return "domain";
  if (has({"ip"})) return "ip";
  return "";
}

// Gives a score from 0 to 100, where 0 also stands for empty, unreadable, negative or too large
// input. "85%" and "85" give 85, "high" gives 85, and "150" gives 0 and is not cut down to 100.
int64_t confidenceOf(std::string_view in) {
  // The usual score, a whole number without leading zeros, read directly.
  if (!in.empty() && in.size() <= 3 && (in[0] != '0' || in.size() == 1) &&
      std::all_of(in.begin(), in.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int v = 0;
    for (char c : in) v = v * 10 + (c - '0');
    return v > 100 ? 0 : v;
  }
  std::string_view s = base::TrimSpace(in);
  if (!s.empty() && s.back() == '%') s = base::TrimSpace(s.substr(0, s.size() - 1));
  if (s.empty()) return 0;
  if (s.size() <= 16) {  // room for words spelt with non-ASCII capitals
    std::string lower = Lower(s);
    if (lower == "low") return 30;
    if (lower == "medium") return 60;
    if (lower == "high") return 85;
  }
  auto f = base::ParseFloat(s);
  // Written as !(*f > 0) so that NaN, for which every comparison is false, is turned away together
  // with zero and negatives.
  if (!f || !(*f > 0) || std::isinf(*f)) return 0;
  double v = *f;
  // A value up to 1 is a fraction only when it has a decimal point: "0.85" becomes 85 and "1.0"
  // becomes 100, while a plain "1" stays 1.
  if (v <= 1 && s.find('.') != std::string_view::npos) v *= 100;
  if (v > 100) return 0;
  return static_cast<int64_t>(v + 0.5);
}

// Tries the forms from the most exact to the loosest and returns kZeroTime when none fits. A time
// without a zone is taken as UTC. unknown_zone may be null.
base::Time parseTime(std::string_view in, std::string* unknown_zone) {
  std::string_view s = base::TrimSpace(in);
  if (s.empty() || s == "None" || s == "null") return base::kZeroTime;
  absl::Time t;
  std::string err;
  // The first 19 characters are date and time, so 20 or more means that a fraction or zone
  // follows. "2024-05-01T10:00:00+02:00" becomes 08:00 UTC; the same text without a zone is left
  // to ParseForm below.
  if (s.size() >= 20 && Shape(s.substr(0, 19), kTSeconds.shape)) {
    if (s.size() == 20 && s[19] == 'Z')
      if (auto r = Direct(s, kTSeconds)) return *r;
    if (absl::ParseTime(absl::RFC3339_full, std::string(s), &t, &err)) return t;
  }
  if (auto r = ParseForm(s, kSpaceSeconds)) return *r;
  if (auto r = ParseForm(s, kTSeconds)) return *r;
  // Position 19 is the space after the seconds, so the abbreviation starts at 20 and has at least
  // one character.
  if (s.size() > 20 && s[19] == ' ') {
    std::string_view abbr = s.substr(20);
    bool letters = std::all_of(abbr.begin(), abbr.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (letters) {
      if (auto r = ParseForm(s.substr(0, 19), kSpaceSeconds)) {
        // "2024-01-02 10:00:00 EST" has hours -5, so subtracting them gives 15:00 UTC.
        for (const auto& z : kZones)
          if (z.abbr == abbr) return *r - absl::Hours(z.hours);
        // Only the first unknown abbreviation is kept, so one string shared over a whole feed
        // yields one note.
        if (unknown_zone && unknown_zone->empty()) *unknown_zone = std::string(abbr);
        return *r;
      }
    }
  }
  if (auto r = ParseForm(s, kMinutes)) return *r;
  if (auto r = ParseForm(s, kDate)) return *r;
  if (auto r = ParseForm(s, kSlashSeconds)) return *r;
  // The day comes first: "03/04/2024 10:00" is 3 April.
  if (auto r = ParseForm(s, kDayFirst)) return *r;
  auto f = base::ParseFloat(s);
  // The lower bound keeps short numbers such as 2024 or 20240102 from being read as Unix seconds.
  if (f && std::isfinite(*f) && *f > 100000000) {
    double v = *f;
    // Numbers above 1e11 are taken as milliseconds: 1700000000000 becomes 1700000000 seconds. The
    // bound below then keeps the cast to int64_t in range.
    if (v > 100000000000) v /= 1000;
    if (v < 1e15) return absl::FromUnixSeconds(static_cast<int64_t>(std::floor(v)));
  }
  return base::kZeroTime;
}

// One cell that is a number or an indicator makes the row data. Cells with an underscore skip the
// Classify test, so a name like "first_seen" cannot be mistaken for a value. A row of empty cells
// is no header.
bool looksLikeHeader(const std::vector<std::string>& cells) {
  bool any = false;
  for (const auto& c : cells) {
    std::string_view t = base::TrimSpace(c);
    if (t.empty()) continue;
    any = true;
    if (base::ParseFloat(t)) return false;
    if (t.find('_') == std::string_view::npos && Classify(t)) return false;
  }
  return any;
}

std::optional<Mapping> guessMapping(const std::vector<std::string>& columns,
                                    const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> norm;
  norm.reserve(columns.size());
  for (const auto& c : columns) norm.push_back(normName(c));
  std::vector<bool> taken(columns.size(), false);
  // Earlier names in the list win over earlier columns, and a column is claimed once, so two
  // fields never share one. It returns the column's name as given, not the normalized one.
  auto byName = [&](const std::vector<std::string_view>& names) -> std::string {
    for (auto n : names) {
      for (size_t i = 0; i < norm.size(); ++i) {
        if (!taken[i] && norm[i] == n) {
          taken[i] = true;
          return columns[i];
        }
      }
    }
    return "";
  };
  const auto& names = tables().columnNames;
  Mapping m;
  // The value column is settled first, by name or by content, so that no other field can claim it.
  m.Value = byName(names[0].second);
  if (m.Value.empty()) {
    std::vector<int> counts(columns.size(), 0);
    size_t n = std::min(rows.size(), kGuessRows);
    for (size_t r = 0; r < n; ++r)
      for (size_t i = 0; i < columns.size() && i < rows[r].size(); ++i)
        if (Classify(rows[r][i])) ++counts[i];
    int best = -1, best_count = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      // The strict comparison keeps the leftmost column on a tie, and best stays -1 when no cell
      // in the sample is an indicator.
      if (counts[i] > best_count) {
        best = static_cast<int>(i);
        best_count = counts[i];
      }
    }
    if (best < 0) return std::nullopt;
    taken[best] = true;
    m.Value = columns[best];
  }
  std::string* fields[] = {&m.Type, &m.Confidence, &m.Threat, &m.Tags, &m.Ref,
                           &m.FirstSeen, &m.LastSeen, &m.ValidUntil};
  // Relies on columnNames listing its fields in this same order, with the value's names at index 0
  // and these eight after it.
  for (size_t f = 0; f < 8; ++f) *fields[f] = byName(names[f + 1].second);
  return m;
}

// Always gives at least one field, and a delimiter at the end adds an empty one: "a," gives "a"
// and "". Spaces after an unquoted field stay, for the caller to trim. Leading blanks are skipped,
// but not a tab that is itself the delimiter, as that would swallow empty cells.
std::vector<std::string> splitCSV(std::string_view line, char delim) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && line[i] != delim && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      // Lenient: a stray quote is text, and an unterminated quote runs to the
      // end of the line.
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          // A quote closes the field only right before a delimiter or the line's end. In "a"b",c
          // the second quote is followed by b and stays as text, so the fields are a"b and c.
          if (i + 1 >= line.size() || line[i + 1] == delim) {
            ++i;
            break;
          }
          field += '"';
          ++i;
          continue;
        }
        // The text up to the next quote at once.
        size_t q = line.find('"', i);
        if (q == std::string_view::npos) q = line.size();
        field.append(line.substr(i, q - i));
        i = q;
      }
    } else {
      size_t e = line.find(delim, i);
      if (e == std::string_view::npos) e = line.size();
      field.assign(line.substr(i, e - i));
      i = e;
    }
    out.push_back(std::move(field));
    if (i >= line.size()) break;
    ++i;  // the delimiter
    if (i == line.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

// Counts the lines that hold a delimiter, not how often it occurs, so one line full of semicolons
// cannot outvote many lines with a comma. Without any delimiter the answer is a comma, and each
// line is then one column.
char delimiterOf(const std::vector<std::string_view>& lines) {
  int counts[4] = {0, 0, 0, 0};
  size_t n = std::min(lines.size(), kGuessRows);
  for (size_t l = 0; l < n; ++l)
    for (int d = 0; d < 4; ++d)
      if (lines[l].find(kDelims[d]) != std::string_view::npos) ++counts[d];
  int best = 0;
  for (int d = 1; d < 4; ++d)
    if (counts[d] > counts[best]) best = d;
  return counts[best] == 0 ? ',' : kDelims[best];
}

namespace {

// Room for this many indicators is made up front; a feed holds at most 2 M.
constexpr size_t kReserveMax = 2000000;

// An upper bound on the records, as blank and comment lines count too; it only sizes a
// reservation.
size_t CountLines(std::string_view body) {
  size_t n = 1;
  for (size_t nl = body.find('\n'); nl != std::string_view::npos; nl = body.find('\n', nl + 1)) ++n;
  return n;
}

// Fields of a text line part at runs of these.
bool IsTextSep(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ',' || c == ';';
}

// The next indicator, filled where it is kept.
Indicator& Start(Parsed* out) { return out->Indicators.emplace_back(); }

// Keeps the last indicator when Clean accepts it.
void Finish(Parsed* out) {
  if (out->Indicators.back().Clean()) return;
  out->Indicators.pop_back();
  ++out->Skipped;
}

std::string TrimAll(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::Status parseText(std::string_view body, Parsed* out) {
  out->Indicators.reserve(std::min(CountLines(body), kReserveMax));
  Lines lines(body, kTextLineLimit);
  std::string_view raw;
  while (lines.Next(&raw)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || isComment(line)) continue;
    ++out->Read;
    // Stores the line before leading separators are cut, so the preview shows it as it stood in
    // the feed.
    if (out->Rows.size() < kMaxRows) out->Rows.push_back({std::string(line)});
    // Empty fields do not count, so separators before the value are skipped.
    size_t first = 0;
    while (first < line.size() && IsTextSep(line[first])) ++first;
    line = line.substr(first);
    size_t end = 0;
    while (end < line.size() && !IsTextSep(line[end])) ++end;
    // npos marks that nothing follows the value, which skips the search for a threat below.
    if (end == line.size()) end = std::string_view::npos;
    Indicator& ind = Start(out);
    ind.Value = line.substr(0, end);
    if (end != std::string_view::npos) {
      std::string_view rest = base::TrimSpace(line.substr(end));
      bool two_fields = std::any_of(rest.begin(), rest.end(), [](char c) { return !IsTextSep(c); });
      if (two_fields && rest.starts_with("#")) ind.Threat = base::TrimSpace(rest.substr(1));
    }
    Finish(out);
  }
  if (lines.failed()) return std::unexpected(LineTooLong());
  return base::kOk;
}

// given may be absent, or may name no value column; both lead to a guessed mapping. A body without
// data rows succeeds with no columns and no mapping set.
base::Status parseCSV(std::string_view body, const std::optional<Mapping>& given, Parsed* out) {
  Lines lines(body, kCSVLineLimit);
  std::vector<std::string_view> data;
  std::string comment;
  std::string_view raw;
  while (lines.Next(&raw)) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty()) continue;
    if (t.starts_with("#")) {
      // Only '#' lines above the first row can name the columns, and the last of them wins.
      if (data.empty()) {
        while (t.starts_with("#")) t.remove_prefix(1);
        comment = std::string(base::TrimSpace(t));
      }
      continue;
    }
    // The untrimmed line is kept: trimming would cut leading tabs and shift the columns of a
    // tab-separated row with empty first cells.
    data.push_back(raw);
  }
  if (lines.failed()) return std::unexpected(LineTooLong());
  if (data.empty()) return base::kOk;

  char delim = delimiterOf(data);
  std::vector<std::string> first = splitCSV(data[0], delim);
  size_t start = 0;
  std::optional<bool> header_set = given ? given->Header : std::nullopt;
  std::vector<std::string> names;
  // An explicit header setting is obeyed without looking at the row. False leaves names empty, so
  // the columns are numbered below. When unset, the comment is tried first and must have as many
  // cells as the first row; the row is then still data, so start stays 0.
  if (header_set == true) {
    names = first;
    start = 1;
  } else if (header_set == false) {
  } else if (std::vector<std::string> cc = comment.empty() ? std::vector<std::string>{} : splitCSV(comment, delim);
             !cc.empty() && cc.size() == first.size() && looksLikeHeader(cc)) {
    names = cc;
    out->Notes.push_back("the column names come from the comment above the first row");
  } else if (looksLikeHeader(first)) {
    names = first;
    start = 1;
  }
  if (header_set == true || !names.empty()) {
    out->Header = true;
    for (auto& n : names) n = TrimAll(n);
  } else {
    // Without a header the columns are named by position from 1, and a mapping can refer to them
    // as "1", "2" and so on.
    for (size_t i = 0; i < first.size(); ++i) names.push_back(std::to_string(i + 1));
  }
  out->Columns = names;

  Mapping m;
  if (!given || given->Value.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = start; i < data.size() && rows.size() < kGuessRows; ++i) rows.push_back(splitCSV(data[i], delim));
    auto g = guessMapping(names, rows);
    if (!g) return base::Fail(kErrBody, "no column holds indicators: choose the column of values in the mapping");
    m = *g;
    out->Notes.push_back("the columns were mapped by their names and contents; check them");
  } else {
    m = *given;
  }
  out->Mapping = m;

  std::map<std::string, size_t> index;
  // Keys are normalized on both sides, so a mapping that says "first_seen" finds the column "First
  // Seen".
  for (size_t i = 0; i < names.size(); ++i) index[normName(names[i])] = i;  // the later one wins
  auto col = [&](const std::string& name) -> std::optional<size_t> {
    if (name.empty()) return std::nullopt;
    auto it = index.find(normName(name));
    if (it == index.end()) return std::nullopt;
    return it->second;
  };
  auto value_col = col(m.Value);
  // Only the value column is required. Another mapped name that matches no column reads as an
  // empty cell in each row.
  if (!value_col) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return base::Failf(kErrBody, "the mapping's value column {} is not a column of this file ({})",
                       base::Quote(m.Value), list);
  }
  auto type_col = col(m.Type), conf_col = col(m.Confidence), threat_col = col(m.Threat), tags_col = col(m.Tags),
       ref_col = col(m.Ref), first_col = col(m.FirstSeen), last_col = col(m.LastSeen), until_col = col(m.ValidUntil);
  std::string unknown_zone;
  out->Indicators.reserve(std::min(data.size() - start, kReserveMax));
  for (size_t i = start; i < data.size(); ++i) {
    std::vector<std::string> cells = splitCSV(data[i], delim);
    ++out->Read;
    auto cell = [&](const std::optional<size_t>& c) -> std::string {
      // Rows may be shorter than the header; a missing cell reads as empty.
      if (!c || *c >= cells.size()) return "";
      return std::string(base::TrimSpace(cells[*c]));
    };
    Indicator& ind = Start(out);
    ind.Value = cell(value_col);
    ind.Threat = cell(threat_col);
    ind.Ref = cell(ref_col);
    // A fixed type overrides the type column for the whole feed.
    ind.Type = m.FixedType.empty() ? typeName(cell(type_col)) : m.FixedType;
    ind.Confidence = confidenceOf(cell(conf_col));
    if (std::string tags = cell(tags_col); !tags.empty()) ind.Tags.push_back(std::move(tags));
    ind.FirstSeen = parseTime(cell(first_col), &unknown_zone);
    ind.LastSeen = parseTime(cell(last_col), &unknown_zone);
    ind.ValidUntil = parseTime(cell(until_col), &unknown_zone);
    // cells is moved from here, so every cell() call must come before this line.
    if (out->Rows.size() < kMaxRows) out->Rows.push_back(std::move(cells));
    Finish(out);
  }
  if (!unknown_zone.empty())
    out->Notes.push_back(fmt::format("times in zone {} were read as UTC", base::Quote(unknown_zone)));
  return base::kOk;
}

}  // namespace detail

// A first brace or bracket settles on JSON or STIX; otherwise delimiters decide between CSV and
// text. An empty body, or one with only comments, is text.
std::string Sniff(std::string_view body) {
  if (body.size() > 2 && body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body = base::TrimSpace(body);
  if (body.empty()) return "text";
  if (body[0] == '{' || body[0] == '[') {
    // Only the first 4096 bytes are searched, which bounds the work on a large body; STIX markers
    // further in leave it as plain JSON.
    std::string_view head = body.substr(0, 4096);
    if (head.find("\"type\"") != std::string_view::npos &&
        (head.find("\"bundle\"") != std::string_view::npos || head.find("\"spec_version\"") != std::string_view::npos))
      return "stix";
    return "json";
  }
  detail::Lines lines(body, kTextLineLimit);
  int counted = 0;
  int counts[4] = {0, 0, 0, 0};
  std::string_view raw;
  // A line over the limit just ends the sampling here; the reader chosen afterwards reports the
  // error.
  while (counted < 50 && lines.Next(&raw)) {
    std::string_view l = base::TrimSpace(raw);
    if (l.empty() || detail::isComment(l)) continue;
    ++counted;
    for (int d = 0; d < 4; ++d)
      if (l.find(detail::kDelims[d]) != std::string_view::npos) ++counts[d];
  }
  // One and the same delimiter must be in at least 80% of the sampled lines: with 10 lines, 8 are
  // enough and 7 are not.
  for (int d = 0; d < 4; ++d)
    if (counted > 0 && counts[d] * 10 >= counted * 8) return "csv";
  return "text";
}

base::Result<Parsed> Parse(std::string_view body, std::string_view format, const std::optional<Mapping>& mapping,
                           detail::jsonScan* early) {
  // Done here as well as in Sniff, because a named format skips Sniff.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::string f = format.empty() ? Sniff(body) : std::string(format);
  Parsed out;
  base::Status st;
  if (f == "text") {
    st = detail::parseText(body, &out);
  } else if (f == "csv") {
    st = detail::parseCSV(body, mapping, &out);
  } else if (f == "json") {
    st = detail::parseJSON(body, mapping, &out, detail::kJSONThreads, early);
  } else if (f == "stix") {
    auto p = parseSTIX(body);
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
  } else {
    return base::Failf(kErrBody, "unknown format {}", base::Quote(f));
  }
  if (!st) return std::unexpected(st.error());
  // Set after the readers, since the STIX branch replaces the whole of out.
  out.Format = f;
  return out;
}

base::Result<std::string> readAll(const ReadFn& read, size_t limit) {
  // Grows by doubling up to limit + 1 bytes and never past it, so a small
  // body costs little and a large one one buffer.
  const size_t cap = limit + 1;
  std::string buf;
  // With a limit of 100000 the buffer starts at 65536 bytes and grows once, to 100001 and not to
  // 131072.
  buf.resize(std::min<size_t>(cap, 64 * 1024));
  size_t n = 0;
  while (true) {
    if (n == buf.size()) {
      // A full buffer at the cap already holds one byte over the limit, which proves the body too
      // large without reading the rest.
      if (buf.size() == cap) break;
      buf.resize(std::min(cap, buf.size() * 2));
    }
    // The space offered is never zero here, so a result of 0 can only mean the end. Short reads
    // are fine; the loop goes on from n.
    auto got = read(buf.data() + n, buf.size() - n);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    n += *got;
  }
  if (n > limit) return std::unexpected(ValidationError(fmt::format("the body is larger than {} MiB", limit >> 20)));
  buf.resize(n);
  return buf;
}

}  // namespace orvanel::intel
