/*
 * Guesses the format of sample events: JSON, XML, key and value pairs, or delimited columns.
 * Detect runs the four detectors, keeps each guess, and suggests the first that passes its
 * thresholds, or highlight when none does. The JSON and XML detectors flatten a sample into path
 * and value pairs, and a shared tally counts the samples in which each path occurs; the pair scan
 * counts by key in the same way. Short and numbered field names are settled at the end, since they
 * depend on the complete list.
 */
#include "internal/extract/detect.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/extract/model.h"

namespace orvanel::extract {

namespace {

// Pairs are limited per sample; keys, paths and examples are limited for the whole result. kRows
// is the number of samples split into preview rows.
constexpr size_t kMaxPairs = 64, kMaxKeys = 100, kMaxPaths = 300, kMaxExamples = 3, kRows = 5;
// The root is step 0, so a value eight steps down is still recorded and anything deeper is
// dropped.
constexpr int kMaxJSONSteps = 8;

struct Patterns {
  // Group 1 is the key and group 2 the value, with its quotes if it has them. The leading group
  // stops a key from starting in the middle of a word. The value may be empty, as in a= at the end
  // of a line.
  RE2 kvEquals{R"((?:^|[^A-Za-z0-9_.@$/-])([A-Za-z_@$][A-Za-z0-9_.@$/-]{0,127})\s*=\s*("[^"]*"|[^"\s,;)\]}]*))"};
  RE2 kvColon{R"((?:^|[\s,;{(\[])([A-Za-z_@$][A-Za-z0-9_.@$-]{0,63})\s*:\s+("[^"]*"|[^"\s,;)\]}]+))"};
  RE2 headerCell{R"(^[A-Za-z_][A-Za-z0-9_ .-]{0,40}$)"};
  RE2 jsonKey{R"(^[A-Za-z0-9_@$-]+$)"};
  RE2 xmlName{R"(^[A-Za-z_][A-Za-z0-9_.:-]*$)"};
  RE2 idValue{R"(^[A-Za-z0-9_.:-]{1,64}$)"};
};
// Compiled once on first use and never freed, so references to the patterns stay valid.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

void AddExample(std::vector<std::string>& examples, std::string_view v) {
  // The first three distinct values are kept in the order seen; later ones are ignored, and an
  // empty value counts as one.
  if (examples.size() >= kMaxExamples) return;
  if (std::find(examples.begin(), examples.end(), v) == examples.end()) examples.emplace_back(v);
}

// A name used m times before becomes name_(m+1); the tally is kept under the
// name without the suffix.
template <typename T>
void Unique(std::vector<T>& list) {
  std::unordered_map<std::string, int> used;
  for (auto& x : list) {
    // The tally is taken before the suffix is added: ip, ip, ip become ip, ip_2, ip_3.
    int m = used[x.Field]++;
    if (m > 0) x.Field += "_" + std::to_string(m + 1);
  }
}

// ---- delimited ----

size_t CountOutsideQuotes(std::string_view s, std::string_view d) {
  size_t n = 0;
  bool inside = false;
  for (size_t i = 0; i < s.size();) {
    // Each quote flips the state, so a,"b,c",d holds two commas that count. After a quote that is
    // never closed, no delimiter counts.
    if (s[i] == '"') {
      inside = !inside;
      ++i;
    } else if (!inside && s.substr(i).starts_with(d)) {
      ++n;
      i += d.size();
    } else {
      ++i;
    }
  }
  return n;
}

// A row of names needs two cells or more, each starting with a letter or underscore; one number or
// empty cell makes the row data.
bool LooksLikeNames(const std::vector<std::string>& row) {
  if (row.size() < 2) return false;
  for (const auto& c : row) {
    if (!RE2::FullMatch(Trim(c), P().headerCell)) return false;
  }
  return true;
}

// ---- key=value ----

struct KVScan {
  std::vector<KeyGuess> keys;
  // Sum of Count over the kept keys, used by detectKV to weigh the two separators against each
  // other.
  int64_t score = 0;
};

KVScan ScanKV(const std::vector<std::string>& samples, const RE2& re) {
  KVScan out;
  // Maps a key to its index in out.keys. The indexes hold only until the sort below.
  std::unordered_map<std::string, size_t> at;
  for (const auto& s : samples) {
    // Keys already counted in this sample. With it Count is a number of samples and not of
    // occurrences: a=1 a=2 adds 1, though both values may become examples.
    std::set<size_t> seen;
    std::string_view text = s;
    re2::StringPiece m[3];
    size_t pos = 0;
    for (size_t pairs = 0; pairs < kMaxPairs && pos <= text.size(); ++pairs) {
      if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 3)) break;
      // The search resumes right behind the value, which leaves the separator in place for the
      // next pair's leading group: in a=1,b=2 the second match starts at the comma.
      pos = static_cast<size_t>(m[0].data() + m[0].size() - text.data());
      if (m[0].empty()) ++pos;
      // The value still has its quotes here; the two loops strip them from both ends, so a value
      // of just two quotes becomes empty.
      std::string_view key(m[1].data(), m[1].size()), value(m[2].data(), m[2].size());
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      auto [it, fresh] = at.emplace(std::string(key), out.keys.size());
      if (fresh) out.keys.push_back(KeyGuess{.Key = std::string(key), .Field = FieldName(key)});
      KeyGuess& k = out.keys[it->second];
      if (seen.insert(it->second).second) ++k.Count;
      AddExample(k.Examples, value);
    }
  }
  // Frequent keys go first and ties stay in the order seen. Unique must follow the sort, so that
  // the most frequent key keeps the plain name, and the cut must follow it too, so that the rarest
  // keys are dropped.
  std::stable_sort(out.keys.begin(), out.keys.end(),
                   [](const KeyGuess& a, const KeyGuess& b) { return a.Count > b.Count; });
  Unique(out.keys);
  if (out.keys.size() > kMaxKeys) out.keys.resize(kMaxKeys);
  for (const auto& k : out.keys) out.score += k.Count;
  return out;
}

// ---- paths, shared by JSON and XML ----

class PathTally {
 public:
  explicit PathTally(char sep) : sep_(sep) {}
  // One sample's values, in the order first seen, the first value of each path.
  void Add(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [path, value] : values) {
      auto it = at_.find(path);
      if (it == at_.end()) {
        // With the table full, new paths are skipped while known ones go on being counted.
        if (paths_.size() >= kMaxPaths) continue;
        std::string f = path;
        // Separators become underscores before the name is made, so user.name is handed over as
        // user_name.
        std::replace(f.begin(), f.end(), sep_, '_');
        it = at_.emplace(path, paths_.size()).first;
        paths_.push_back(PathFound{.Path = path, .Field = FieldName(f)});
      }
      PathFound& p = paths_[it->second];
      // This counts samples as long as a path appears once in values, which SampleValues ensures.
      ++p.Count;
      AddExample(p.Examples, value);
    }
  }
  // Moves the list out, so the tally must not be used afterwards. Names are shortened here because
  // that needs all paths at once.
  std::vector<PathFound> Take() {
    shortFieldNames(paths_, sep_);
    return std::move(paths_);
  }

 private:
  char sep_;
  std::unordered_map<std::string, size_t> at_;
  std::vector<PathFound> paths_;
};

// Keeps the first value of each path.
struct SampleValues {
  std::vector<std::pair<std::string, std::string>> list;
  std::set<std::string> seen;
  void Add(std::string path, std::string value) {
    // The set stores its own copy of the path, so the original can be moved into the list.
    if (seen.insert(path).second) list.emplace_back(std::move(path), std::move(value));
  }
};

// ---- JSON ----

void walkJSON(const json::Value& v, const std::string& path, int steps, SampleValues* out) {
  // Array elements count as steps too: a[0].b lies three steps below the root.
  if (steps > kMaxJSONSteps) return;
  switch (v.type()) {
    case json::Type::kObject: {
      std::vector<const json::Value::Member*> kids;
      for (const auto& m : v.members()) kids.push_back(&m);
      // Sorting by key makes the order of paths independent of how the sample wrote its members.
      // It is stable, so of two equal keys the earlier is walked first, and its value is the one
      // kept.
      std::stable_sort(kids.begin(), kids.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* m : kids) {
        // A key with other characters is skipped with all that lies below it. A key a.b, for
        // example, could not be told from b inside a.
        if (!RE2::FullMatch(m->first, P().jsonKey)) continue;
        walkJSON(m->second, path.empty() ? m->first : path + "." + m->first, steps + 1, out);
      }
      return;
    }
    case json::Type::kArray:
      // The first element stands for the whole array: in {"list":[{"id":1},{"id":2}]} the one path
      // is list[0].id with the value 1.
      if (!v.items().empty()) walkJSON(v.items()[0], path + "[0]", steps + 1, out);
      return;
    case json::Type::kString: out->Add(path, v.AsString()); return;
    case json::Type::kNumber: out->Add(path, v.number_text()); return;
    case json::Type::kBool: out->Add(path, v.AsBool() ? "true" : "false"); return;
    // A null adds nothing, so its path is not counted for this sample.
    case json::Type::kNull: return;
  }
}

// ---- XML ----

struct XMLEvent {
  // A start carries name and attrs, an end its name, a text its text. An error is the last event
  // of its list.
  enum Kind { kStart, kEnd, kText, kError } kind;
  std::string name, text;
  std::vector<std::pair<std::string, std::string>> attrs;
};

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t semi = s.find(';', i);
    // Without a semicolon close by, the ampersand is ordinary text. The limit allows 11 characters
    // between the two.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::string rep;
    if (ent == "lt") rep = "<";
    else if (ent == "gt") rep = ">";
    else if (ent == "amp") rep = "&";
    else if (ent == "apos") rep = "'";
    else if (ent == "quot") rep = "\"";
    else if (ent.size() > 1 && ent[0] == '#') {
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      uint32_t code = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        // Testing the size before multiplying keeps code from overflowing 32 bits on long digit
        // runs. For &#x41; the steps are 4, then 4 * 16 + 1 = 65, the letter A.
        if (d < 0 || code > 0x10FFFF) {
          ok = false;
          break;
        }
        code = code * (hex ? 16 : 10) + d;
      }
      if (ok && base::ValidRune(code)) base::AppendRune(rep, code);
    }
    if (rep.empty()) {
      out.push_back(s[i++]);  // unresolved: stays text
      continue;
    }
    out += rep;
    // Reading goes on behind the semicolon, so decoded text is not decoded again: &amp;lt; gives
    // &lt;.
    i = semi + 1;
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool NameChar(char c) { return !IsSpace(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\''; }

// A lenient reading of one document into events; it ends at the end of the
// input (a truncated document is no failure) or at an error event.
std::vector<XMLEvent> Tokenize(std::string_view d) {
  std::vector<XMLEvent> out;
  size_t i = 0;
  // Reads from i and moves it past the name; an empty result means that no name character stood
  // there. Which names are acceptable is decided later in walkXML.
  auto name = [&]() {
    size_t a = i;
    while (i < d.size() && NameChar(d[i])) ++i;
    return std::string(d.substr(a, i - a));
  };
  auto skipSpace = [&] {
    while (i < d.size() && IsSpace(d[i])) ++i;
  };
  while (i < d.size()) {
    if (d[i] != '<') {
      size_t next = d.find('<', i);
      if (next == std::string_view::npos) next = d.size();
      out.push_back({XMLEvent::kText, "", Unescape(d.substr(i, next - i)), {}});
      i = next;
      continue;
    }
    std::string_view rest = d.substr(i);
    // Comments and CDATA also begin with the two characters of a declaration, so they must be
    // tested before it.
    if (rest.starts_with("<!--")) {
      size_t end = d.find("-->", i + 4);
      if (end == std::string_view::npos) return out;
      i = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      size_t end = d.find("]]>", i + 9);
      if (end == std::string_view::npos) return out;
      // CDATA content is passed on as written, without decoding entities.
      out.push_back({XMLEvent::kText, "", std::string(d.substr(i + 9, end - i - 9)), {}});
      i = end + 3;
    } else if (rest.starts_with("<?")) {
      size_t end = d.find("?>", i + 2);
      if (end == std::string_view::npos) return out;
      i = end + 2;
    } else if (rest.starts_with("<!")) {
      size_t end = d.find('>', i + 2);
      if (end == std::string_view::npos) return out;
      i = end + 1;
    } else if (rest.starts_with("</")) {
      i += 2;
      std::string n = name();
      skipSpace();
      if (i >= d.size()) return out;
      // Anything but a name, optional space and the closing bracket makes the end tag an error.
      // Running out of input just above is treated as truncation instead.
      if (n.empty() || d[i] != '>') {
        out.push_back({XMLEvent::kError, "", "", {}});
        return out;
      }
      ++i;
      out.push_back({XMLEvent::kEnd, std::move(n), "", {}});
    } else {
      ++i;
      XMLEvent e{XMLEvent::kStart, name(), "", {}};
      if (e.name.empty()) {
        // An opening bracket at the very end of the input is truncation; one followed by a
        // character that cannot start a name is an error.
        if (i < d.size()) out.push_back({XMLEvent::kError, "", "", {}});
        return out;
      }
      bool closed = false;
      for (;;) {
        skipSpace();
        // Input that ends inside a tag drops the unfinished element with its attributes, since the
        // event is added after the loop.
        if (i >= d.size()) return out;
        if (d[i] == '>') {
          ++i;
          break;
        }
        if (d.substr(i).starts_with("/>")) {
          i += 2;
          closed = true;
          break;
        }
        std::string a = name();
        if (a.empty()) {
          out.push_back({XMLEvent::kError, "", "", {}});
          return out;
        }
        skipSpace();
        std::string value = a;  // an attribute without a value takes its name
        if (i < d.size() && d[i] == '=') {
          ++i;
          skipSpace();
          if (i >= d.size()) return out;
          if (d[i] == '"' || d[i] == '\'') {
            size_t end = d.find(d[i], i + 1);
            if (end == std::string_view::npos) return out;
            value = Unescape(d.substr(i + 1, end - i - 1));
            i = end + 1;
          } else {
            // An unquoted value runs to white space or the closing bracket, so a slash inside it
            // belongs to the value.
            size_t a0 = i;
            while (i < d.size() && !IsSpace(d[i]) && d[i] != '>') ++i;
            value = Unescape(d.substr(a0, i - a0));
          }
        }
        e.attrs.emplace_back(std::move(a), std::move(value));
      }
      // The name is copied before e is moved away, because a self-closing element also needs it
      // for its end event.
      std::string n = e.name;
      out.push_back(std::move(e));
      if (closed) out.push_back({XMLEvent::kEnd, std::move(n), "", {}});
    }
  }
  return out;
}

// The path of the open elements, kept joined so that deep nesting costs no
// more than the text it spans.
class PathStack {
 public:
  void Push(const std::string& segment) {
    // Records the path length before the segment is added. Pushing a and b gives a/b with lengths
    // 0 and 1, and Pop cuts back to a by resizing to 1.
    ends_.push_back(path_.size());
    if (!path_.empty()) path_ += '/';
    path_ += segment;
  }
  void Pop() {
    // The stack must not be empty here; walkXML returns before popping its last element.
    path_.resize(ends_.back());
    ends_.pop_back();
  }
  bool empty() const { return ends_.empty(); }
  size_t size() const { return ends_.size(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> ends_;
};

bool HasPrefix(std::string_view name) { return name.find(':') != std::string_view::npos; }
bool IsNamespace(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

// The values of one document, or nullopt when it fails.
std::optional<SampleValues> walkXML(std::string_view doc) {
  // Two passes over the events are needed: whether an element repeats must be known when its first
  // occurrence is given a path, before the later ones are reached.
  const std::vector<XMLEvent> events = Tokenize(doc);
  // First pass: every (parent, name) pair of start elements, the parent
  // numbered by its plain path.
  std::map<std::pair<int, std::string>, std::pair<int, int>> kids;  // -> (id, count)
  {
    std::vector<int> ids;
    for (const auto& e : events) {
      if (e.kind == XMLEvent::kStart) {
        const int parent = ids.empty() ? 0 : ids.back();
        // Numbers start at 1, as 0 stands for the parent of the root. For an a holding two b, (0,
        // a) gets number 1 with count 1, and (1, b) gets number 2 with count 2.
        auto [it, fresh] = kids.try_emplace({parent, e.name}, static_cast<int>(kids.size()) + 1, 0);
        ++it->second.second;
        ids.push_back(it->second.first);
      } else if (e.kind == XMLEvent::kEnd) {
        // The end of the root stops the count, at the same point where the second pass returns.
        if (ids.size() <= 1) break;
        ids.pop_back();
      } else if (e.kind == XMLEvent::kError) {
        break;
      }
    }
  }
  // Attributes that may tell repeated elements apart. The element's own attribute order decides
  // which one is taken, not the order of this list.
  static const char* const kIDs[] = {"Name", "name", "key", "Key", "id"};
  SampleValues out;
  PathStack stack;
  std::vector<int> ids;  // the plain path's number; -1 below an element given a predicate
  std::string buffer;
  for (const auto& e : events) {
    switch (e.kind) {
      case XMLEvent::kError: return std::nullopt;
      case XMLEvent::kText: buffer += e.text; break;
      case XMLEvent::kStart: {
        if (!RE2::FullMatch(e.name, P().xmlName)) return std::nullopt;
        std::string segment = e.name;
        const std::pair<std::string, std::string>* predicate = nullptr;
        const int parent = ids.empty() ? 0 : ids.back();
        // Below an element with a predicate the parent is -1 and the lookup is skipped, so a path
        // carries one predicate at most.
        auto it = parent < 0 ? kids.end() : kids.find({parent, e.name});
        if (it != kids.end() && it->second.second > 1) {
          for (const auto& a : e.attrs) {
            if (HasPrefix(a.first) || std::find(std::begin(kIDs), std::end(kIDs), a.first) == std::end(kIDs)) continue;
            // The value is written into the path without quotes, so it is limited to plain
            // characters, none of them a slash or bracket.
            if (!RE2::FullMatch(a.second, P().idValue)) continue;
            predicate = &a;
            // Two Data elements with Name set to ip and user become Data[@Name=ip] and
            // Data[@Name=user], so that each gets its own path.
            segment += "[@" + a.first + "=" + a.second + "]";
            break;
          }
        }
        ids.push_back(predicate || it == kids.end() ? -1 : it->second.first);
        stack.Push(segment);
        const std::string& path = stack.path();
        for (const auto& a : e.attrs) {
          // The attribute used as predicate is already part of the path and is not recorded again;
          // namespace declarations are left out.
          if (&a == predicate || IsNamespace(a.first) || !RE2::FullMatch(a.first, P().xmlName)) continue;
          out.Add(path + "/@" + a.first, a.second);
        }
        // Text before a child element is dropped, so an element keeps what stands after its last
        // child: for x, a child b holding y, then z inside a, the values are a/b = y and a = z.
        buffer.clear();
        break;
      }
      case XMLEvent::kEnd: {
        if (stack.empty()) return out;
        std::string_view t = Trim(buffer);
        if (!t.empty()) out.Add(stack.path(), std::string(t));
        buffer.clear();
        // The end of the root finishes the document, and whatever follows it in the sample is
        // ignored. End names are not compared with start names.
        if (stack.size() == 1) return out;
        stack.Pop();
        ids.pop_back();
        break;
      }
    }
  }
  // A truncated document arrives here and still yields its attributes and the text of the elements
  // that were closed.
  return out;
}

}  // namespace

// d must not be empty, since an empty delimiter is found at once and the position would never
// advance. Without the after text in the line the result is empty; otherwise n delimiters outside
// quotes give n + 1 columns, and empty cells are kept.
std::vector<std::string> SplitColumns(std::string_view line, std::string_view d, bool quoted, std::string_view after) {
  std::vector<std::string> out;
  if (!after.empty()) {
    size_t at = line.find(after);
    if (at == std::string_view::npos) return out;
    line = line.substr(at + after.size());
  }
  if (!quoted) {
    for (size_t at = 0;;) {
      size_t next = line.find(d, at);
      if (next == std::string_view::npos) {
        out.emplace_back(line.substr(at));
        return out;
      }
      out.emplace_back(line.substr(at, next - at));
      at = next + d.size();
    }
  }
  std::string_view rest = line;
  for (;;) {
    if (rest.starts_with("\"")) {
      // Text between the closing quote and the next delimiter is dropped. If no closing quote
      // follows, the cell is split like a plain one and keeps its opening quote.
      size_t close = rest.find('"', 1);
      if (close != std::string_view::npos) {
        out.emplace_back(rest.substr(1, close - 1));
        size_t next = rest.find(d, close + 1);
        if (next == std::string_view::npos) return out;
        rest = rest.substr(next + d.size());
        continue;
      }
    }
    size_t next = rest.find(d);
    if (next == std::string_view::npos) {
      out.emplace_back(rest);
      return out;
    }
    out.emplace_back(rest.substr(0, next));
    rest = rest.substr(next + d.size());
  }
}

std::string_view JSONText(std::string_view line) {
  size_t a = line.find('{'), b = line.rfind('}');
  if (a == std::string_view::npos || b == std::string_view::npos || b < a) return {};
  // Spans from the first opening to the last closing brace, so it may cover several objects and
  // the text between them. The view points into line and lives no longer than it.
  return line.substr(a, b - a + 1);
}

std::optional<json::Value> firstJSONObject(std::string_view line) {
  std::string_view text = JSONText(line);
  if (text.empty()) return std::nullopt;
  // The end of the first value: brackets counted outside strings.
  size_t end = text.size(), depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      // For {"a":1} {"b":2} the depth returns to 0 after the first object and the second is cut
      // off. Braces and brackets share one counter, which leaves mismatched pairs to the parser.
      end = i + 1;
      break;
    }
  }
  auto v = json::Parse(text.substr(0, end));
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<DelimitedGuess> detectDelimited(const std::vector<std::string>& samples) {
  static const char* const kCandidates[] = {"\t", "|", ",", ";", " "};
  const double n = static_cast<double>(samples.size());
  std::optional<DelimitedGuess> best;
  double best_score = 0;
  bool quoted = false;
  for (const auto& s : samples) quoted = quoted || s.find('"') != std::string::npos;
  for (const char* d : kCandidates) {
    std::map<size_t, size_t> histogram;
    for (const auto& s : samples) ++histogram[CountOutsideQuotes(s, d)];
    size_t c = 0, most = 0;
    for (const auto& [count, many] : histogram) {
      if (many >= most) c = count, most = many;  // ascending counts: a tie goes to the larger
    }
    // Here most samples, or the largest group of them, lack this delimiter, so it is no candidate.
    if (c == 0) continue;
    // The share of samples that agree on the count, times the count up to 12: if 9 of 10 samples
    // hold 4 commas, the score is 0.9 * 4 = 3.6.
    double score = most / n * static_cast<double>(std::min<size_t>(c, 12));
    // Ordinary prose is full of spaces, so four of them in all samples score 2 where four commas
    // score 4.
    if (std::string_view(d) == " ") score *= 0.5;
    // A tie keeps the earlier candidate, so the order of the list matters.
    if (best && score <= best_score) continue;
    best_score = score;
    best = DelimitedGuess{.Delimiter = d, .Quoted = quoted, .Columns = static_cast<int64_t>(c) + 1,
                          .Consistency = most / n};
  }
  if (!best) return best;
  for (size_t i = 0; i < samples.size() && i < kRows; ++i) {
    best->Rows.push_back(SplitColumns(samples[i], best->Delimiter, best->Quoted, ""));
  }
  // The first row counts as a header when it looks like names and the second does not; two rows of
  // words give no names.
  if (best->Rows.size() >= 2 && LooksLikeNames(best->Rows[0]) && !LooksLikeNames(best->Rows[1])) {
    for (const auto& cell : best->Rows[0]) best->Names.push_back(FieldName(cell));
  }
  return best;
}

std::optional<KVGuess> detectKV(const std::vector<std::string>& samples) {
  KVScan eq = ScanKV(samples, P().kvEquals), colon = ScanKV(samples, P().kvColon);
  std::optional<KVGuess> out;
  if (!eq.keys.empty()) out = KVGuess{"=", std::move(eq.keys)};
  // Colon pairs must score more than twice as much to replace the equals sign: against 10, a score
  // of 20 loses and 21 wins. The score is a separate number, so it is still readable after the
  // keys were moved.
  if (!colon.keys.empty() && (!out || colon.score > eq.score * 2)) out = KVGuess{":", std::move(colon.keys)};
  return out;
}

std::optional<PathGuess> detectJSON(const std::vector<std::string>& samples) {
  PathGuess g;
  PathTally tally('.');
  for (const auto& s : samples) {
    auto v = firstJSONObject(s);
    if (!v) continue;
    ++g.Count;
    // Text before the first or after the last brace marks the JSON as embedded; white space around
    // it does not.
    if (Trim(s) != JSONText(s)) g.Embedded = true;
    SampleValues values;
    walkJSON(*v, "", 0, &values);
    tally.Add(values.list);
  }
  if (g.Count == 0) return std::nullopt;
  g.Paths = tally.Take();
  return g;
}

std::optional<PathGuess> detectXML(const std::vector<std::string>& samples) {
  PathGuess g;
  PathTally tally('/');
  for (const auto& s : samples) {
    size_t lt = s.find('<');
    if (lt == std::string::npos || lt + 1 >= s.size()) continue;
    const char next = s[lt + 1];
    // What follows the first angle bracket must be a question mark or an ASCII letter, so a line
    // that opens with a number in brackets such as <13> is passed over.
    if (next != '?' && !((next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z'))) continue;
    auto values = walkXML(std::string_view(s).substr(lt));
    // A document that fails or holds no values is not counted, while an object without values
    // still counts in detectJSON.
    if (!values || values->list.empty()) continue;
    ++g.Count;
    if (lt != 0 || !Trim(s).ends_with(">")) g.Embedded = true;
    tally.Add(values->list);
  }
  if (g.Count == 0) return std::nullopt;
  g.Paths = tally.Take();
  return g;
}

void shortFieldNames(std::vector<PathFound>& paths, char separator) {
  std::vector<std::string> shorts;
  std::unordered_map<std::string, int> count;
  for (const auto& p : paths) {
    std::string_view seg = p.Path;
    // Works on the last segment alone: Event/Data[@Name=ip] becomes Data[@Name=ip], then Name=ip
    // and finally ip. An attribute segment such as @id loses its at sign.
    if (size_t at = seg.rfind(separator); at != std::string_view::npos) seg = seg.substr(at + 1);
    if (size_t pred = seg.find("[@"); pred != std::string_view::npos && pred > 0) {
      seg = seg.substr(pred + 2);
      if (seg.ends_with("]")) seg.remove_suffix(1);
      if (size_t eq = seg.find('='); eq != std::string_view::npos) seg = seg.substr(eq + 1);
    }
    if (seg.starts_with("@")) seg.remove_prefix(1);
    shorts.push_back(FieldName(seg));
    ++count[shorts.back()];
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // A short name shared by two paths is used for neither; both keep the long name made from the
    // whole path.
    if (count[shorts[i]] == 1) paths[i].Field = shorts[i];
  }
  // A short name can still equal the long name of another path, so the duplicates are numbered
  // once more.
  Unique(paths);
}

Detection Detect(const std::vector<std::string>& samples) {
  Detection d;
  if (samples.empty()) {
    d.Suggested = "highlight";
    return d;
  }
  const double n = static_cast<double>(samples.size());
  const int64_t count = static_cast<int64_t>(samples.size());
  d.JSON = detectJSON(samples);
  d.XML = detectXML(samples);
  d.KV = detectKV(samples);
  d.Delimited = detectDelimited(samples);
  // The order of these branches is the preference when several formats fit. JSON and XML need 8 of
  // 10 samples and at least one path.
  if (d.JSON && d.JSON->Count >= 0.8 * n && !d.JSON->Paths.empty()) {
    d.Suggested = "json";
  } else if (d.XML && d.XML->Count >= 0.8 * n && !d.XML->Paths.empty()) {
    d.Suggested = "xml";
  } else if (d.KV && d.KV->Keys.size() >= 3 && d.KV->Keys[0].Count * 10 >= count * 8) {
    // Keys are sorted by count, so the first is the most frequent: it must occur in 80 percent of
    // the samples, 4 of 5 for example, beside at least two other keys.
    d.Suggested = "kv";
  } else if (d.Delimited && d.Delimited->Consistency >= 0.8 && d.Delimited->Columns >= 3 &&
             d.Delimited->Delimiter != " ") {
    // Columns split at spaces stay in the result as a guess but are not suggested.
    d.Suggested = "delimited";
  } else {
    d.Suggested = "highlight";
  }
  return d;
}

}  // namespace orvanel::extract
