/*
 * Turns each stored extraction into search-time rules, then folds them into the list of
 * sourcetypes. SearchTime picks a builder by method: most yield patterns with named groups, while
 * json yields calculated expressions. Quoted values are captured with their quotes, and a
 * calculated expression strips them later. Merge appends the patterns to those a sourcetype
 * already has and layers the expressions over the existing ones, so the order of the extractions
 * decides which value is tried first.
 */
#include "internal/extract/searchtime.h"

#include <map>
#include <unordered_map>

#include <re2/re2.h>

namespace orvanel::extract {

namespace {

// Puts a backslash before each character that has a meaning in a pattern, so the text matches only
// itself: "a.b" becomes "a\.b".
std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A double-quoted string of the query language.
std::string Literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

// The expression strips one quote at each end, if present; quotes inside the value stay.
std::string Unquote(std::string_view name) { return "replace(" + std::string(name) + R"(, "^\"|\"$", ""))"; }

// Any text that does not spell w, written without look-ahead. w begins with
// "<" and holds no other "<", so a "<" always starts a new attempt at w: the
// text is runs of other characters, or "<" followed by a broken prefix of w.
std::string Without(std::string_view w) {
  // again: from a "<" back to a "<" (a longer prefix, then "<"); leave: from
  // a "<" to a character that breaks the prefix. The last character of w is
  // never taken, so w itself cannot be spelt.
  const size_t m = w.size();
  // Any character except the k-th of w and "<". Leaving out "<" sends it to the again branch,
  // where a new attempt starts.
  auto cls = [&](size_t k) { return "[^" + classEscape(w.substr(k, 1)) + "<]"; };
  std::string again = "<", leave = cls(m - 1);
  // Builds from the end of w inwards, k running from m - 2 down to 1; the "<" at index 0 is
  // written by the return line. For "</a>" the first round gives again "(?:<|a<)" and leave
  // "(?:[^a<]|a[^><])", and the second wraps both with "/".
  for (size_t k = m - 1; k-- > 1;) {
    const std::string esc = Escaped(w.substr(k, 1));
    again = "(?:<|" + esc + again + ")";
    leave = "(?:" + cls(k) + "|" + esc + leave + ")";
  }
  return "(?:[^<]|<" + again + "*" + leave + ")*";
}

// Element name, condition attribute and value of one step.
struct Step {
  std::string element, key, value;
};
Step Split(std::string_view s) {
  // Built once and never freed. The condition is optional: "Data[@Name=User]" gives Data, Name and
  // User, and "System" gives an empty key and value.
  static const RE2* step = new RE2(R"(^([^\[]+)(?:\[@([^=]+)=([^\]]+)\])?$)");
  Step out;
  // A step of another form is taken whole as the element name, and a failed match must not leave
  // partial values in out.
  if (!RE2::FullMatch(s, *step, &out.element, &out.key, &out.value)) out = Step{std::string(s), "", ""};
  return out;
}

}  // namespace

std::string classEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      // These are the characters with a meaning inside brackets, a shorter list than the one
      // outside them.
      if (c == '-' || c == '[' || c == '\\' || c == ']' || c == '^') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

// Writes one piece per column up to the highest one a field names, counting from 1. Columns
// without a field are matched but not captured, and columns after the last named one are left out.
// If two fields name the same column, the later one takes it.
std::string DelimitedRegex(const std::optional<Delimited>& d, const std::vector<Field>& fields) {
  if (!d) return "";
  std::map<int64_t, std::string> names;
  int64_t high = 0;
  for (const auto& f : fields) {
    names[f.Column] = f.Name;
    high = std::max(high, f.Column);
  }
  const std::string D = d->Delimiter == "\t" ? "\\t" : Escaped(d->Delimiter);
  size_t points = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes. A two-byte "é" is one
  // point and can still stand in a negated class; " | " has three and needs the lazy form.
  for (unsigned char c : d->Delimiter) points += (c & 0xC0) != 0x80;
  const std::string C = points == 1 ? "[^" + classEscape(d->Delimiter) + "]*" : ".*?";
  std::string out = d->After.empty() ? "^" : Escaped(d->After);
  for (int64_t i = 1; i <= high; ++i) {
    if (i > 1) out += D;
    auto it = names.find(i);
    if (it != names.end()) {
      // The quoted form comes first, or a delimiter inside the quotes would end the value: in
      // "a,b",c the class alone would take just the quote and a.
      out += "(?<" + it->second + ">" + (d->Quoted ? "\"[^\"]*\"|" : "") + C + ")";
    } else {
      // The alternation needs its own group here, or the bar would split the whole pattern in two.
      out += d->Quoted ? "(?:\"[^\"]*\"|" + C + ")" : C;
    }
  }
  // A lazy piece at the very end would match nothing, so it has to run up to the next delimiter or
  // the end of the text.
  if (C == ".*?") out += "(?:" + D + "|$)";
  return out;
}

// The key must stand at the start or after a character that cannot belong to a longer name, so
// user is not found in superuser. The value is either a quoted string with its quotes or a run up
// to a space, quote, comma, semicolon or closing bracket.
std::string KVRegex(std::string_view key, std::string_view separator, std::string_view name) {
  return R"((?:^|[^A-Za-z0-9_.@$/-]))" + Escaped(key) + R"(\s*)" + Escaped(separator) + R"(\s*(?<)" +
         std::string(name) + R"(>"[^"]*"|[^"\s,;)\]}]*))";
}

// Uses only the last element, its direct parent and an attribute if the path ends in one. For
// "Event/System/Provider/@Name" that is Provider inside System, with the value of Name captured;
// Event plays no part.
std::string XMLRegex(std::string_view path, std::string_view name) {
  std::vector<std::string> steps;
  for (size_t at = 0;;) {
    size_t slash = path.find('/', at);
    steps.emplace_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string attr;
  if (steps.back().starts_with("@")) {
    attr = steps.back().substr(1);
    steps.pop_back();
  }
  // Needs an element step to be left once the attribute has been popped.
  const Step last = Split(steps.back());
  const std::string E = Escaped(last.element), N(name);
  std::string out;
  if (steps.size() > 1) {
    // The child must lie inside the parent: after the parent's opener (not a
    // self-closing one) and before its end tag.
    const std::string parent = Split(steps[steps.size() - 2]).element;
    out = "<" + Escaped(parent) + R"((?:\s[^>]*[^/>]|\s)?>)" + Without("</" + parent + ">");
  }
  if (!attr.empty()) {
    out += "<" + E + R"(\s[^>]*?\b)" + Escaped(attr) + R"(\s*=\s*["'](?<)" + N + R"(>[^"'<]*))";
  } else if (!last.key.empty()) {
    out += "<" + E + R"(\s[^>]*?\b)" + Escaped(last.key) + R"(\s*=\s*["'])" + Escaped(last.value) +
           R"(["'][^>]*>(?<)" + N + ">[^<]*)</" + E + ">";
  } else {
    out += "<" + E + R"((?:\s[^>]*)?>(?<)" + N + ">[^<]*)</" + E + ">";
  }
  return out;
}

std::string JSONExpr(std::string_view path) {
  // The pattern matches what comes before the first opening brace and after the last closing one,
  // such as a timestamp ahead of the object.
  return R"(spath(replace(_raw, "^[^{]*|[^}]*$", ""), )" + Literal(path) + ")";
}

// A method not listed here adds no pattern, though its fields can still get CIM rules.
ingest::SearchTime SearchTime(const Extraction& x) {
  ingest::SearchTime st;
  std::map<std::string, std::string> own;  // field -> its calculated expression
  const std::string& m = x.Method;
  if (m == "regex" || m == "highlight") {
    st.Extract.push_back(x.Regex);
  } else if (m == "delimited") {
    st.Extract.push_back(DelimitedRegex(x.Delimited, x.Fields));
    if (x.Delimited && x.Delimited->Quoted) {
      for (const auto& f : x.Fields) own[f.Name] = Unquote(f.Name);
    }
  } else if (m == "kv") {
    const std::string sep = x.KV && !x.KV->Separator.empty() ? x.KV->Separator : "=";
    for (const auto& f : x.Fields) {
      st.Extract.push_back(KVRegex(f.Key, sep, f.Name));
      own[f.Name] = Unquote(f.Name);
    }
  } else if (m == "json") {
    for (const auto& f : x.Fields) own[f.Name] = JSONExpr(f.Path);
  } else if (m == "xml") {
    for (const auto& f : x.Fields) st.Extract.push_back(XMLRegex(f.Path, f.Name));
  }
  st.Calculated = own;
  for (const auto& f : x.Fields) {
    if (f.CIM.empty()) continue;
    // Looked up in own, not in st.Calculated, where an earlier CIM entry may already stand under
    // the same name. The full expression is used, so the CIM rule does not depend on the field
    // being calculated first.
    auto it = own.find(f.Name);
    const std::string E = it != own.end() ? it->second : f.Name;
    st.Calculated[f.CIM] = "coalesce(" + E + ", " + f.CIM + ")";
  }
  return st;
}

// Only an expression that falls back to its own field is layered; others replace the old one. With
// field user, "coalesce(b, user)" over "Z" loses its tail ", user)" and becomes "coalesce(b,
// (Z))".
std::string layerCIM(std::string_view field, std::string_view expr, std::string_view old) {
  const std::string end = ", " + std::string(field) + ")";
  // The 9 is the length of "coalesce(", and the size test keeps that start and the tail from
  // overlapping.
  if (expr.starts_with("coalesce(") && expr.ends_with(end) && expr.size() >= 9 + end.size()) {
    return std::string(expr.substr(0, expr.size() - end.size())) + ", (" + std::string(old) + "))";
  }
  return std::string(expr);
}

ingest::SearchTime cloneSearchTime(const std::optional<ingest::SearchTime>& rules) {
  return rules ? *rules : ingest::SearchTime{};
}

std::vector<ingest::Sourcetype> Merge(const std::vector<ingest::Sourcetype>& sourcetypes,
                                      const std::vector<Extraction>& extractions, const KeepFunc& keep) {
  std::vector<ingest::Sourcetype> out = sourcetypes;
  std::unordered_map<std::string, size_t> at;
  // emplace keeps the first index when a name occurs twice, so extractions go to the first such
  // sourcetype.
  for (size_t i = 0; i < out.size(); ++i) at.emplace(out[i].Name, i);
  for (const auto& x : extractions) {
    if (keep && !keep(x)) continue;
    ingest::SearchTime r = SearchTime(x);
    auto it = at.find(x.Sourcetype);
    if (it == at.end()) {
      ingest::Sourcetype st;
      st.Name = x.Sourcetype;
      out.push_back(std::move(st));
      it = at.emplace(x.Sourcetype, out.size() - 1).first;
    }
    // Taken after the push above, which may move the elements; for the same reason the map holds
    // indexes, not pointers.
    ingest::Sourcetype& st = out[it->second];
    ingest::SearchTime s = cloneSearchTime(st.SearchTime);
    for (auto& e : r.Extract) s.Extract.push_back(std::move(e));
    for (auto& [f, y] : r.Calculated) {
      auto old = s.Calculated.find(f);
      std::string v = old != s.Calculated.end() ? layerCIM(f, y, old->second) : std::move(y);
      s.Calculated[f] = std::move(v);
    }
    st.SearchTime = std::move(s);
  }
  return out;
}

}  // namespace orvanel::extract
