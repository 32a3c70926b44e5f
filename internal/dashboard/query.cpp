// The small operations every part of the dashboards uses: a panel's search,
// token substitution, ids from titles, folders and the sharing tests.
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/base/sentence.h"
#include "internal/base/unicode.h"
#include "internal/dashboard/dashboard.h"

namespace orvanel::dashboard {

base::Error Invalid(std::string msg) { return base::Sentence<ValidationError>(kErrInvalid, std::move(msg)); }

// The counterpart of Invalid: it looks for the sentence under the same kind, kErrInvalid, so the
// two must keep naming the same one.
const ValidationError* AsValidationError(const base::Error& err) {
  return base::SentenceOf<ValidationError>(err, kErrInvalid);
}

json::Value ToJSON(const Options& o) { return o.Value; }

base::Status FromJSON(const json::Value& v, Options* o) {
  if (v.is_null()) return base::kOk;  // as a Go map: null leaves it as it was
  if (!v.is_object()) {
    return std::unexpected(base::Error(json::kErrType, fmt::format("json: cannot unmarshal {} into Go value of type "
                                                   "map[string]interface {{}}",
                                                   json::TypeName(v.type()))));
  }
  // The object is kept whole, without a look at its members. On the error path above, o keeps its
  // former value.
  o->Value = v;
  return base::kOk;
}

// Absent options and an empty object count alike as empty; members() is asked for only once a
// value is known to be present.
bool IsEmptyJSON(const Options& o) { return !o.present() || o.Value.members().empty(); }
std::string JSONTypeName(const Options*) { return "map[string]interface {}"; }

namespace {

bool tokenChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Calls fn(start, end, id) for each $id$ in text, left to right, without
// overlap, as the token pattern matches.
template <typename F>
void eachToken(std::string_view text, F&& fn) {
  // After a match the scan goes on behind the closing $, so "$a$b$" gives only a. After a failed
  // start it moves on by one character, so "$5 $host$" still gives host and "$$a$" gives a.
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && tokenChar(text[j])) ++j;
    // The first test refuses an empty name, as in "$$"; the second keeps the read of text[j]
    // inside the text.
    if (j > i + 1 && j < text.size() && text[j] == '$') {
      fn(i, j + 1, text.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      ++i;
    }
  }
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The pieces are views into s and must not outlive it. Empty pieces are kept: "a,,b" gives three,
// and an empty s gives one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Runs one step past the last character, so that the end of the text closes the final piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  eachToken(text, [&](size_t, size_t, std::string_view id) {
    // Repeats are dropped and the order of first appearance is kept: "$b$ $a$ $b$" gives b, a.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  });
  return out;
}

// Splits Default at commas, trims each piece and drops the empty ones: "web, ,db" gives web and
// db. Substitute uses it for chosen values too, so a single value cannot contain a comma.
std::vector<std::string> Input::Defaults() const {
  std::vector<std::string> out;
  for (std::string_view part : split(Default, ',')) {
    std::string v = trimmed(part);
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

// With Prefix "(", ValuePrefix "host=", Suffix ")" and no Delimiter, the values a and b give
// "(host=a OR host=b)". No values give "(host=*)", the wildcard wrapped like any other value.
std::string Input::Join(const std::vector<std::string>& values) const {
  std::vector<std::string> parts;
  if (values.empty()) {
    parts.push_back(ValuePrefix + "*" + ValueSuffix);
  } else {
    for (const auto& v : values) parts.push_back(ValuePrefix + v + ValueSuffix);
  }
  return Prefix + absl::StrJoin(parts, Delimiter.empty() ? " OR " : Delimiter) + Suffix;
}

// The pointer leads into Inputs, so it lasts only while that vector is left unchanged; null means
// no input has the id.
const Input* Dashboard::input(std::string_view id) const {
  for (const auto& in : Inputs) {
    if (in.ID == id) return &in;
  }
  return nullptr;
}

const BaseSearch* Dashboard::search(std::string_view id) const {
  for (const auto& s : Searches) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

std::string Dashboard::PanelQuery(const Panel& p) const {
  std::string own = trimmed(p.Query);
  if (p.Base.empty()) return own;
  const BaseSearch* b = search(p.Base);
  std::string base = b ? trimmed(b->Query) : "";
  if (own.empty()) return base;
  return base + " " + own;
}

// Copies the query piece by piece, with last marking the end of what is already copied. Only the
// query is scanned, never the output, so a value that itself contains "$x$" is not expanded again.
std::string Dashboard::Substitute(std::string_view query, const std::map<std::string, std::string>* values) const {
  std::string out;
  size_t last = 0;
  eachToken(query, [&](size_t start, size_t end, std::string_view id) {
    out.append(query.substr(last, start - last));
    last = end;
    const Input* in = input(id);
    // Tokens that name no input, and those of time inputs, stay in the text as written.
    if (!in || in->Type == "time") {
      out.append(query.substr(start, end - start));
      return;
    }
    std::string value = in->Default;
    if (values) {
      // A given value wins over the default even when it is empty: for a single-value input, ""
      // then becomes "*", not the default.
      if (auto it = values->find(std::string(id)); it != values->end()) value = it->second;
    }
    if (in->Type == "multiselect") {
      // A copy with the chosen text as its Default lets Defaults do the splitting, while Join
      // still sees this input's prefixes and delimiter.
      Input split = *in;
      split.Default = value;
      out += in->Join(split.Defaults());
    } else {
      out += value.empty() ? "*" : value;
    }
  });
  out.append(query.substr(last));
  return out;
}

std::string slug(std::string_view text) {
  std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // Each run of other characters becomes one hyphen, and none is put at the front: "CPU & Load
      // (%)" gives "cpu-load" once the trailing hyphen is removed. Bytes outside ASCII count as
      // separators too.
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return "dashboard";
  if (out.size() > 64) {
    // The cut can leave a hyphen at the end, hence the second trim.
    out.resize(64);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

namespace {
bool reserved(std::string_view id) { return id == "orvanel" || id.starts_with("orvanel-"); }
}  // namespace

// For the owner alice, "Orvanel Status" gives the reserved "orvanel-status" and so becomes
// "alice-orvanel-status". If the owner's name makes that reserved as well, the last form starts
// with "dashboard" and cannot be.
std::string Slug(std::string_view title, std::string_view owner) {
  std::string s = slug(title);
  if (!reserved(s)) return s;
  s = slug(fmt::format("{} {}", owner, title));
  if (!reserved(s)) return s;
  return slug(fmt::format("dashboard {}", title));
}

// Trims each name and drops empty ones, so " a / /b/" becomes "a/b" and an empty folder stays
// empty. The depth limit therefore counts only real names.
base::Result<std::string> CleanFolder(std::string_view folder) {
  std::vector<std::string> names;
  for (std::string_view part : split(folder, '/')) {
    std::string name = trimmed(part);
    if (name.empty()) continue;
    size_t chars = 0;
    for (unsigned char c : name) {
      // Skips UTF-8 continuation bytes, so the limit is in code points: "é" is two bytes but
      // counts once.
      if ((c & 0xC0) != 0x80) ++chars;
    }
    if (chars > 64) return std::unexpected(Invalid(fmt::format("folder name {} is longer than {} characters",
                                                               base::Quote(name), 64)));
    for (unsigned char c : name) {
      if (c < 32 || c == 127) {
        return std::unexpected(Invalid(fmt::format("folder name {} has a control character", base::Quote(name))));
      }
    }
    names.push_back(std::move(name));
  }
  if (names.size() > 3) {
    return std::unexpected(Invalid(fmt::format("folder {} is deeper than {} names", base::Quote(folder), 3)));
  }
  return absl::StrJoin(names, "/");
}

bool Share::Has(std::string_view user, const std::vector<std::string>& roles) const {
  if (std::find(Users.begin(), Users.end(), user) != Users.end()) return true;
  for (const auto& r : roles) {
    if (std::find(Roles.begin(), Roles.end(), r) != Roles.end()) return true;
  }
  return false;
}

// Tells whether this share names a user or role that prev does not. From ann and bob to ann alone
// gives false; adding cid gives true. A null prev shares with nobody, so any name widens it.
bool Share::Widens(const Share* prev) const {
  auto lacks = [](const std::vector<std::string>* list, const std::string& name) {
    return !list || std::find(list->begin(), list->end(), name) == list->end();
  };
  for (const auto& u : Users) {
    if (lacks(prev ? &prev->Users : nullptr, u)) return true;
  }
  for (const auto& r : Roles) {
    if (lacks(prev ? &prev->Roles : nullptr, r)) return true;
  }
  return false;
}

Dashboard Dashboard::clone() const {
  Dashboard out;
  // The copy goes through JSON text, so a field that the encoding leaves out comes back with its
  // default.
  auto text = json::Marshal(*this);
  // Encoding a record that decoded can only fail on a defect.
  if (!text || !json::Unmarshal(*text, &out)) throw std::logic_error("dashboard: the copy did not round-trip");
  return out;
}

}  // namespace orvanel::dashboard
