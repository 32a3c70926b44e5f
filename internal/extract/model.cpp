/*
 * Turns a user's extraction record into its stored form and refuses, in one sentence, what cannot
 * be used. Validate trims and defaults the common settings, lets the chosen method clear the
 * settings of the others and check its own, then checks field and CIM names across the whole
 * record, and last hands the result to SearchTime. For a regex the fields come from the pattern's
 * named groups, through GroupNames and Compile. The name and path patterns sit in one table, built
 * once and shared by the functions here.
 */
#include "internal/extract/model.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/regex.h"
#include "internal/extract/searchtime.h"
#include "internal/ingest/pattern.h"

namespace orvanel::extract {

namespace {

// Built at first use and only read afterwards. Not at start: the patterns of
// this folder were a tenth of each short command's run.
struct Patterns {
  RE2 id{"^[a-z0-9][a-z0-9_-]{0,63}$"};
  // Accepts a leading underscore; Validate refuses that separately, with its own sentence.
  RE2 fieldName{"^[A-Za-z_][A-Za-z0-9_]{0,63}$"};
  RE2 sourcetype{"^[A-Za-z0-9][A-Za-z0-9:_.-]{0,62}$"};
  RE2 role{"^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$"};
  RE2 kvKey{"^[A-Za-z0-9_@$][A-Za-z0-9_.@$/-]{0,127}$"};
  // Steps joined by dots, each with optional indexes: user.tags[0].name fits, a..b does not.
  RE2 jsonPath{R"(^[A-Za-z0-9_@$-]+(?:\[\d+\])*(?:\.[A-Za-z0-9_@$-]+(?:\[\d+\])*)*$)"};
  RE2 xmlPath{XMLPath()};
  // std::less<> lets contains() take a string_view without building a string.
  std::set<std::string, std::less<>> reserved{"host", "source", "sourcetype", "index", "linecount", "punct"};

  // A step is a name with at most one [@attribute=value] test, and an attribute may only come
  // last: Event/Data[@Name=Ip]/@id fits, a leading slash does not.
  static std::string XMLPath() {
    const std::string step = R"([A-Za-z_][A-Za-z0-9_.:-]*(?:\[@[A-Za-z_][A-Za-z0-9_.:-]*=[A-Za-z0-9_.:-]{1,64}\])?)";
    return "^" + step + "(?:/" + step + ")*(?:/@[A-Za-z_][A-Za-z0-9_.:-]*)?$";
  }
};
const Patterns& P() {
  // Never deleted, so the table stays usable while other static objects are destroyed at exit. The
  // language makes the first initialisation safe across threads.
  static const Patterns* p = new Patterns();
  return *p;
}

bool Full(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string Q(std::string_view s) { return base::Quote(s); }

// Name, description and regex are measured with size(), so in bytes.
constexpr size_t kMaxName = 120, kMaxDescription = 2000, kMaxRegex = 8192, kMaxFields = 64;
// The refusal of an unknown method lists these in this order. highlight and regex share the last
// branch of Validate.
const char* const kMethods[] = {"highlight", "delimited", "kv", "json", "xml", "regex"};

}  // namespace

base::Error ValidationError(std::string sentence) { return base::Error(kErrValidation, std::move(sentence)); }

bool Reserved(std::string_view field) { return P().reserved.contains(field); }
bool ValidFieldName(std::string_view s) { return Full(P().fieldName, s); }

// Each run of other characters becomes one underscore, and none is written at the start. "  2nd
// IP!" gives 2nd_IP_, then 2nd_IP after the trim, then f_2nd_IP because a name cannot start with a
// digit.
std::string FieldName(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  // Leading underscores go because Validate refuses such names. A text of underscores alone ends
  // up empty and becomes "field".
  auto trim = [](std::string& s) {
    size_t a = s.find_first_not_of('_');
    if (a == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(a, s.find_last_not_of('_') + 1 - a);
  };
  trim(out);
  if (out.empty()) return "field";
  if (out[0] >= '0' && out[0] <= '9') out = "f_" + out;
  // The comparison is case-sensitive: host becomes host_value, Host stays.
  if (Reserved(out)) out += "_value";
  if (out.size() > 64) {
    // The cut can fall right after an underscore, so the end is trimmed again. The first character
    // is a letter by now, so the loop cannot empty the name.
    out.resize(64);
    while (!out.empty() && out.back() == '_') out.pop_back();
  }
  return out;
}

base::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view regex) {
  auto re = ingest::CompilePattern(regex);
  if (!re) return base::Fail(ValidationError("the regular expression does not compile: " + re.error().message()));
  return re;
}

namespace {
// The named openers of a pattern in order, read from its text: RE2 refuses a
// repeated name before it can tell which one.
std::vector<std::string> OpenerNames(std::string_view p) {
  static const RE2* opener = new RE2(R"(\(\?P?<([A-Za-z_][A-Za-z0-9_]*)>)");
  std::vector<std::string> names;
  base::ForEachPatternPart(p, [&](base::PatternPart kind, std::string_view part) {
    if (kind != base::PatternPart::kByte || part[0] != '(') return;
    // The part is a view into p, so the difference of the two pointers is its offset.
    const size_t at = static_cast<size_t>(part.data() - p.data());
    std::string name;
    // The ^ ties the match to this parenthesis; without it a later group within the window would
    // be found. 80 bytes hold the longest valid opener: 4 for (?P<, 64 for the name, 1 for >.
    if (RE2::PartialMatch(p.substr(at, 80), "^" + opener->pattern(), &name)) names.push_back(name);
  });
  return names;
}
}  // namespace

base::Result<std::vector<std::string>> GroupNames(std::string_view regex) {
  auto re = Compile(regex);
  if (!re) {
    // A repeated name, as in (?<a>x)(?<a>y), gets a sentence that names the group; other failures
    // keep the compiler's message.
    std::set<std::string> seen;
    for (const auto& n : OpenerNames(regex)) {
      if (!seen.insert(n).second) {
        return base::Fail(ValidationError(fmt::format("the group {} is named twice; each field needs one group", n)));
      }
    }
    return base::Fail(re.error());
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  // The map is keyed by group number, which follows the opening parentheses, so the names come out
  // in pattern order.
  for (const auto& [index, name] : (*re)->CapturingGroupNames()) {
    if (name.empty()) continue;
    if (!seen.insert(name).second) {
      return base::Fail(ValidationError(fmt::format("the group {} is named twice; each field needs one group", name)));
    }
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> Extraction::FieldNames() const {
  std::vector<std::string> out;
  for (const auto& f : Fields) {
    out.push_back(f.Name);
    if (!f.CIM.empty()) out.push_back(f.CIM);
  }
  return out;
}

// Disabled wins over everything, even a search of the system itself. An empty role list means
// everyone; otherwise one shared role is enough.
bool Extraction::Applies(const std::vector<std::string>& roles, bool all) const {
  if (Disabled) return false;
  if (Roles.empty() || all) return true;
  for (const auto& r : roles) {
    if (std::find(Roles.begin(), Roles.end(), r) != Roles.end()) return true;
  }
  return false;
}

// Changes the record as it goes, so after a refusal it may be partly normalised. The method must
// be settled before the branches, and the name checks at the end rely on the fields those branches
// leave.
base::Status Extraction::Validate() {
  auto fail = [](std::string s) { return base::Fail(ValidationError(std::move(s))); };
  Name = Trim(Name);
  Description = Trim(Description);
  Sourcetype = Trim(Sourcetype);
  Method = Trim(Method);
  if (Method.empty()) Method = "regex";
  if (!Full(P().sourcetype, Sourcetype)) {
    return fail(fmt::format("sourcetype {}: letters, digits, ':', '_', '.' or '-', up to 63", Q(Sourcetype)));
  }
  if (std::find(std::begin(kMethods), std::end(kMethods), Method) == std::end(kMethods)) {
    return fail(fmt::format("method {}: one of {}", Q(Method), fmt::join(kMethods, ", ")));
  }
  if (Name.size() > kMaxName) return fail(fmt::format("the name is longer than {} characters", kMaxName));
  if (Description.size() > kMaxDescription) {
    return fail(fmt::format("the description is longer than {} characters", kMaxDescription));
  }
  if (!ID.empty() && !Full(P().id, ID)) {
    return fail(fmt::format("id {}: lower-case letters, digits, '-' and '_', up to 64", Q(ID)));
  }
  {
    // The set sorts the roles and drops duplicates: "ops", " admin", "ops" is kept as admin, ops.
    std::set<std::string> roles;
    for (const auto& r : Roles) {
      std::string t = Trim(r);
      if (!Full(P().role, t)) return fail(fmt::format("role {} is not a role's name", Q(t)));
      roles.insert(std::move(t));
    }
    Roles.assign(roles.begin(), roles.end());
  }
  if (Method == "kv") {
    // Each branch clears what belongs to the other methods, so a record that changed its method
    // keeps no stale settings.
    Regex.clear();
    Delimited.reset();
    if (!KV) KV.emplace();
    if (KV->Separator.empty()) KV->Separator = "=";
    if (KV->Separator != "=" && KV->Separator != ":") return fail("the key=value separator is = or :");
    for (auto& f : Fields) {
      f.Key = Trim(f.Key);
      if (!Full(P().kvKey, f.Key)) {
        return fail(fmt::format("field {}: key {} is not one a key=value pair has", f.Name, Q(f.Key)));
      }
      f.Column = 0;
      f.Path.clear();
    }
  } else if (Method == "json" || Method == "xml") {
    Regex.clear();
    Delimited.reset();
    KV.reset();
    const bool json = Method == "json";
    for (auto& f : Fields) {
      f.Path = Trim(f.Path);
      // Drops the root of a JSONPath: $.user.id is stored as user.id.
      if (f.Path.starts_with("$.")) f.Path.erase(0, 2);
      if (!Full(json ? P().jsonPath : P().xmlPath, f.Path)) {
        return fail(fmt::format("field {}: {} is not a {} path", f.Name, Q(f.Path), json ? "JSON" : "XML"));
      }
      f.Column = 0;
      f.Key.clear();
    }
  } else if (Method == "delimited") {
    Regex.clear();
    KV.reset();
    // The delimiter is not trimmed, since a space or a tab is a valid one.
    if (!Delimited || Delimited->Delimiter.empty()) return fail("a delimited extraction needs its delimiter");
    if (Delimited->Delimiter.size() > 16 || Delimited->After.size() > 256) {
      return fail("the delimiter (16) or the text before the columns (256) is too long");
    }
    for (auto& f : Fields) {
      if (f.Column < 1 || f.Column > 512) return fail(fmt::format("field {}: a column from 1 to 512", f.Name));
      f.Key.clear();
      f.Path.clear();
    }
    // Puts equal columns next to each other, which the loop below relies on, and stores the fields
    // in column order.
    std::stable_sort(Fields.begin(), Fields.end(), [](const Field& a, const Field& b) { return a.Column < b.Column; });
    for (size_t i = 1; i < Fields.size(); ++i) {
      if (Fields[i].Column == Fields[i - 1].Column) return fail(fmt::format("column {} is named twice", Fields[i].Column));
    }
  } else {
    Delimited.reset();
    KV.reset();
    Regex = Trim(Regex);
    if (Regex.empty()) return fail("a regular expression is required");
    if (Regex.size() > kMaxRegex) return fail(fmt::format("the regular expression is longer than {} characters", kMaxRegex));
    auto names = GroupNames(Regex);
    if (!names) return base::Fail(ValidationError(names.error().message()));
    if (names->empty()) {
      return fail("the regular expression has no named group: put (?<name>...) around each value to keep");
    }
    // The pattern decides which fields exist: one without a group is dropped, a group without a
    // field is added, and only the CIM name is carried over, by exact field name.
    std::map<std::string, std::string> cim;
    for (const auto& f : Fields) cim[f.Name] = f.CIM;
    std::vector<Field> rebuilt;
    for (const auto& n : *names) rebuilt.push_back(Field{.Name = n, .CIM = cim.contains(n) ? cim[n] : ""});
    Fields = std::move(rebuilt);
  }
  if (Fields.empty()) return fail("name at least one field");
  if (Fields.size() > kMaxFields) return fail(fmt::format("at most {} fields in one extraction", kMaxFields));
  std::set<std::string> names;
  for (auto& f : Fields) {
    f.Name = Trim(f.Name);
    f.CIM = Trim(f.CIM);
    if (!ValidFieldName(f.Name)) {
      return fail(fmt::format("field name {}: a letter or underscore, then letters, digits and underscores, up to 64", Q(f.Name)));
    }
    // Reading the first character needs the check above, which refuses an empty name.
    if (f.Name[0] == '_') return fail(fmt::format("field name {}: names starting with _ are the platform's", Q(f.Name)));
    if (Reserved(f.Name)) return fail(fmt::format("field name {} is one every event has; name it otherwise", Q(f.Name)));
    if (!names.insert(f.Name).second) return fail(fmt::format("the field {} is named twice", f.Name));
    // A CIM name equal to the field's own adds nothing, and would be refused below as one of the
    // extraction's fields.
    if (f.CIM == f.Name) f.CIM.clear();
    if (!f.CIM.empty() && (!ValidFieldName(f.CIM) || f.CIM[0] == '_' || Reserved(f.CIM))) {
      return fail(fmt::format("field {}: {} is not a name a CIM field can take", f.Name, Q(f.CIM)));
    }
  }
  // A second pass, because a CIM name may clash with a field that comes later in the list; names
  // is complete only now.
  std::map<std::string, std::string> taken;  // CIM name -> field
  for (const auto& f : Fields) {
    if (f.CIM.empty()) continue;
    if (names.contains(f.CIM)) {
      return fail(fmt::format("field {}: its CIM name {} is also one of the extraction's fields", f.Name, f.CIM));
    }
    if (auto it = taken.find(f.CIM); it != taken.end()) {
      return fail(fmt::format("the fields {} and {} both take the CIM name {}", it->second, f.Name, f.CIM));
    }
    taken[f.CIM] = f.Name;
  }
  // Runs last, on the normalised record. Its message may open with the sourcetype, which is cut
  // off so that the sentence reads like the others.
  if (auto st = SearchTime(*this).Validate(Sourcetype); !st) {
    std::string msg = st.error().message();
    const std::string lead = "sourcetype " + Sourcetype + ": ";
    if (msg.starts_with(lead)) msg.erase(0, lead.size());
    return fail(std::move(msg));
  }
  return base::kOk;
}

}  // namespace orvanel::extract
