// Validate: every rule a stored dashboard keeps, in a fixed order, each
// failure one sentence.
#include <set>

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/base/zone.h"
#include "internal/dashboard/dashboard.h"
#include "internal/saved/cron.h"
#include "internal/spl/parse.h"
#include "internal/spl/timemod.h"

namespace orvanel::dashboard {

namespace {

// The static is built on the first call and kept, so the pattern is compiled once. One leading
// character plus up to 63 more allows 1 to 64 characters, and an empty id never matches.
// Dashboard, report, base search and panel ids share this pattern, as does the target of a
// drilldown.
const RE2& idPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,63}$");
  return re;
}
// Same shape as an id but shorter: 1 + 31 gives the 32 characters that the tag message promises.
// Tags are lower-cased before they get here, so "Prod" passes as "prod".
const RE2& tagPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,31}$");
  return re;
}
// Unlike the other ids this one allows no dash. soleToken accepts just lower-case letters, digits
// and underscores between the dollar signs, so an input named "my-range" could never be followed
// as a time range. Widen both together or neither.
const RE2& inputPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_]{0,63}$");
  return re;
}

const std::vector<std::string>& inputTypes() {
  static const std::vector<std::string> v = {"text", "dropdown", "multiselect", "time"};
  return v;
}
const std::vector<std::string>& panelTypes() {
  static const std::vector<std::string> v = {"pie",    "bar",     "line",    "area", "table", "gauge",
                                             "single", "scatter", "heatmap", "map",  "events"};
  return v;
}
// Of these, "dashboard" is the kind for which checkDrilldown goes on to look at further options.
const std::vector<std::string>& drilldownKinds() {
  static const std::vector<std::string> v = {"search", "token", "dashboard", "none"};
  return v;
}

bool oneOf(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
bool matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }
std::string q(std::string_view s) { return base::Quote(s); }
void trim(std::string& s) { s = std::string(base::TrimSpace(s)); }

// The format string is checked against its arguments at compile time, so a missing argument does
// not build. In the messages "${}$" is a plain dollar sign on each side of a placeholder: id
// "host" prints as $host$.
template <typename... Args>
base::Status fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Invalid(fmt::format(f, std::forward<Args>(args)...)));
}


// Each bound is parsed on its own against the same instant and the parsed time is thrown away;
// what counts is that it parses. An empty bound passes, so a caller that needs a value fills it in
// first, as Validate does with "-24h" and "now".
base::Status checkRange(std::string_view label, std::string_view earliest, std::string_view latest) {
  const absl::Time now = absl::Now();
  if (!earliest.empty()) {
    if (auto t = spl::ParseTimeIn(earliest, now); !t) {
      return fail("{}: earliest {}: {}", label, q(earliest), t.error().message());
    }
  }
  if (!latest.empty()) {
    if (auto t = spl::ParseTimeIn(latest, now); !t) {
      return fail("{}: latest {}: {}", label, q(latest), t.error().message());
    }
  }
  return base::kOk;
}

// Knows which inputs exist while searches and panels are checked. Validate fills both containers
// in its input loop, and tokens and rangeFollow give right answers only once that loop is done. It
// holds a reference to the dashboard, so it must not outlive it.
struct checker {
  const Dashboard& d;
  // Input id to the panel it belongs to ("" for the whole dashboard).
  std::map<std::string, std::string> owner;
  // Every id in here also gets an entry in owner during the same pass of the input loop;
  // rangeFollow relies on that.
  std::set<std::string> time_inputs;

  // Checks each $id$ in a query. The panel pointer says who asks: null for a base search,
  // otherwise the panel's id. With input "host" owned by panel "p2", a query of p2 may mention
  // $host$, while p3 and a base search are refused; an input with an empty owner is open to all of
  // them.
  base::Status tokens(std::string_view text, std::string_view label, const std::string* panel) const {
    for (const auto& id : Tokens(text)) {
      auto it = owner.find(id);
      if (it == owner.end()) return fail("{}: ${}$ is not a dashboard input", label, id);
      if (!it->second.empty() && (!panel || *panel != it->second)) {
        if (panel) return fail("{}: ${}$ belongs to panel {}", label, id, it->second);
        return fail("{}: ${}$ belongs to panel {}; a base search is shared, so only that panel's own commands may "
                    "mention it",
                    label, id, it->second);
      }
      // Ownership is checked first, so another panel's time input is reported as belonging to that
      // panel and not as a time input.
      if (time_inputs.contains(id)) {
        return fail("{}: ${}$ is a time input; a base search or panel follows it as its time range, a search cannot "
                    "mention it",
                    label, id);
      }
    }
    return base::kOk;
  }

  // Accepts either a range that follows one time input or a plain range. It can write to latest:
  // earliest "$when$" with an empty latest leaves both as "$when$", while "$when$" with "now" is
  // refused. Later readers can therefore rely on both ends naming the same input.
  base::Status rangeFollow(const std::string& earliest, std::string& latest, std::string_view label,
                           const std::string* panel) const {
    if (auto id = soleToken(earliest)) {
      if (!time_inputs.contains(*id)) return fail("{}: range ${}$ is not a time input", label, *id);
      // at() cannot throw here, because an id found in time_inputs has an owner entry too.
      const std::string& own = owner.at(*id);
      if (!own.empty() && (!panel || *panel != own)) return fail("{}: range ${}$ belongs to panel {}", label, *id, own);
      if (!latest.empty() && latest != earliest) {
        return fail("{}: a range that follows the time input ${}$ names it as both earliest and latest", label, *id);
      }
      latest = earliest;
      return base::kOk;
    }
    // Reached only when earliest is not a lone token, so a token here would be half a pair.
    if (soleToken(latest)) {
      return fail("{}: a range that follows a time input names it as earliest and latest both", label);
    }
    return checkRange(label, earliest, latest);
  }
};

// Trims, drops blanks and exact duplicates, then sorts, so the same set of names is stored the
// same way whatever order it came in. The caller's list is replaced only at the end; a refused one
// stays as it was.
base::Status cleanNames(std::vector<std::string>& names, std::string_view what) {
  std::vector<std::string> out;
  for (auto& n : names) {
    std::string name(base::TrimSpace(n));
    if (name.empty() || oneOf(out, name)) continue;
    // The explicit length 4 keeps the leading NUL in the set. Without it the view would end at
    // that NUL and be empty, and no control character would be found. The 128 limit counts bytes.
    if (name.size() > 128 || name.find_first_of(std::string_view("\0\n\r\t", 4)) != std::string::npos) {
      return fail("shared_with: {} {} is not a name", what, q(name));
    }
    out.push_back(std::move(name));
  }
  // Counted after blanks and duplicates are gone, so 120 entries with 30 repeats pass.
  if (out.size() > 100) return fail("shared_with: more than {} {}s", 100, what);
  std::sort(out.begin(), out.end());
  names = std::move(out);
  return base::kOk;
}

// A check of shape, not of whether the address exists. "@example" and "ops@" fail because the last
// @ stands at an end. Refusing blanks, commas and semicolons keeps one entry from holding a list
// of addresses, and refusing line breaks keeps it on one line.
bool emailAddress(std::string_view a) {
  size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == a.size() - 1) return false;
  if (a.find_first_of(" \t\r\n,;<>") != std::string_view::npos) return false;
  return a.size() <= 254;
}

// A kind that is absent, not a string or empty means no drilldown and passes. The target and input
// are looked at only for the kind "dashboard".
base::Status checkDrilldown(const std::string& id, const Options& o) {
  const json::Value* kind = o.Find("drilldown");
  if (!kind || !kind->is_string() || kind->AsString().empty()) return base::kOk;
  const std::string& k = kind->AsString();
  if (!oneOf(drilldownKinds(), k)) {
    return fail("panel {}: drilldown {} is not one of {}", q(id), q(k), absl::StrJoin(drilldownKinds(), ", "));
  }
  if (k != "dashboard") return base::kOk;
  // An absent or non-string option reads as "". That makes drilldown_dashboard required, since ""
  // does not match an id, and drilldown_input optional, since "" skips its check.
  auto text = [&](std::string_view key) -> std::string {
    const json::Value* v = o.Find(key);
    return v && v->is_string() ? v->AsString() : "";
  };
  std::string target = text("drilldown_dashboard");
  // Only the form of the id is checked; no lookup is made, so the target need not exist when this
  // dashboard is stored.
  if (!matches(idPattern(), target)) {
    return fail("panel {}: drilldown_dashboard {} is not a dashboard id", q(id), q(target));
  }
  std::string in = text("drilldown_input");
  if (!in.empty() && !matches(inputPattern(), in)) {
    return fail("panel {}: drilldown_input {} is not an input id", q(id), q(in));
  }
  return base::kOk;
}

// "p3", then "p3x" while an earlier one holds it.
template <typename T>
void defaultID(std::string& id, char prefix, size_t pos, const std::vector<T>& all) {
  if (!id.empty()) return;
  id = fmt::format("{}{}", prefix, pos + 1);
  auto taken = [&] {
    // Callers walk the list in order, so the entries before pos already have their final ids. The
    // third entry, pos 2, gets "p3", or "p3x" when one of the first two is named "p3".
    for (size_t j = 0; j < pos; ++j) {
      if (all[j].ID == id) return true;
    }
    return false;
  };
  while (taken()) id += 'x';
}

}  // namespace

// Returns the id when the whole text is one token. "$when$" gives "when"; "$$" is too short,
// "-$n$" does not start with a dollar sign, and "$a$b$" fails on the inner one. The result is a
// copy, so it does not depend on the caller's text.
std::optional<std::string> soleToken(std::string_view text) {
  if (text.size() < 3 || text.front() != '$' || text.back() != '$') return std::nullopt;
  std::string_view id = text.substr(1, text.size() - 2);
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return std::string(id);
}

// Checks and tidies in place: ids, recipients and format are filled in or cleaned as the loop
// goes. On a failure the reports before the bad one keep their changes, so a list that was refused
// is not one to store.
base::Status validateReports(std::vector<Report>& reports) {
  if (reports.size() > 5) return fail("more than {} reports", 5);
  std::set<std::string> seen;
  for (size_t i = 0; i < reports.size(); ++i) {
    Report& r = reports[i];
    trim(r.ID);
    trim(r.Cron);
    trim(r.Subject);
    // Runs after the trim, so an id of blanks alone counts as missing and gets a default.
    defaultID(r.ID, 'r', i, reports);
    if (!matches(idPattern(), r.ID)) {
      return fail("report {}: id {} must be lower-case letters, digits, dashes or underscores", i + 1, q(r.ID));
    }
    if (!seen.insert(r.ID).second) return fail("report {} is defined twice", q(r.ID));
    if (auto c = saved::ParseCron(r.Cron); !c) return fail("report {}: schedule: {}", q(r.ID), c.error().message());
    std::vector<std::string> to;
    for (const auto& a : r.To) {
      std::string addr(base::TrimSpace(a));
      // Blanks and repeats are dropped before the counts below. A list of blanks is therefore "no
      // recipient", and the limit of 20 applies to distinct addresses. The comparison is
      // case-sensitive.
      if (addr.empty() || oneOf(to, addr)) continue;
      if (!emailAddress(addr)) return fail("report {}: {} is not an email address", q(r.ID), q(addr));
      to.push_back(std::move(addr));
    }
    if (to.empty()) return fail("report {}: no recipient", q(r.ID));
    if (to.size() > 20) return fail("report {}: more than {} recipients", q(r.ID), 20);
    r.To = std::move(to);
    if (r.Format.empty()) r.Format = "pdf";
    if (r.Format != "pdf" && r.Format != "svg") return fail("report {}: format {} is not pdf or svg", q(r.ID), q(r.Format));
    if (r.Subject.size() > 200) return fail("report {}: subject is longer than 200 characters", q(r.ID));
    // Comes before checkRange so that the reader is told the rule about inputs, not that "$when$"
    // failed to parse as a time.
    if (soleToken(r.Earliest) || soleToken(r.Latest)) {
      return fail("report {}: a report's range is time modifiers, not an input", q(r.ID));
    }
    ORV_CHECK(checkRange("report " + r.ID, r.Earliest, r.Latest));
  }
  return base::kOk;
}

// Normalises while it checks, which is why it is not const: trimmed text, defaults, sorted lists
// and ranges are written back. After a failure the dashboard may be partly rewritten. The order
// matters: inputs come before the searches and panels that mention them, and base searches before
// the panels that extend them.
base::Status Dashboard::Validate() {
  trim(ID);
  trim(Title);
  trim(Description);
  if (!matches(idPattern(), ID)) {
    return fail("id {} must be lower-case letters, digits, dashes or underscores, starting with a letter or digit",
                q(ID));
  }
  if (Title.empty()) return fail("title is empty");
  if (Title.size() > 200) return fail("title is longer than 200 characters");
  if (Description.size() > 2000) return fail("description is longer than 2000 characters");

  // Collected in a separate list after trimming and lower-casing, so "Prod" and "prod " become one
  // tag, and the limit counts distinct tags. Tags is replaced only when every one has passed.
  std::vector<std::string> tags;
  for (const auto& t : Tags) {
    std::string tag = base::ToLower(base::TrimSpace(t));
    if (tag.empty() || oneOf(tags, tag)) continue;
    if (!matches(tagPattern(), tag)) {
      return fail("tag {} must be 1-32 lower-case letters, digits, dashes or underscores", q(tag));
    }
    tags.push_back(std::move(tag));
  }
  if (tags.size() > static_cast<size_t>(kMaxTags)) return fail("more than {} tags", kMaxTags);
  std::sort(tags.begin(), tags.end());
  Tags = std::move(tags);

  auto folder = CleanFolder(Folder);
  if (!folder) return std::unexpected(folder.error());
  Folder = *folder;

  if (SharedWith) {
    ORV_CHECK(cleanNames(SharedWith->Users, "account"));
    ORV_CHECK(cleanNames(SharedWith->Roles, "role"));
    // When cleaning leaves no names, the sharing is removed altogether, so lists of blanks are
    // stored as no sharing at all.
    if (SharedWith->Users.empty() && SharedWith->Roles.empty()) SharedWith.reset();
  }

  // The defaults go in before the check, which would let an empty bound through.
  if (Earliest.empty()) Earliest = "-24h";
  if (Latest.empty()) Latest = "now";
  ORV_CHECK(checkRange("dashboard", Earliest, Latest));

  trim(TZ);
  // UTC in any letter case is stored as an empty zone, so there is one spelling of it and no
  // lookup is needed.
  if (base::ToLower(TZ) == "utc") TZ.clear();
  if (!TZ.empty()) {
    absl::TimeZone z;
    if (!base::LoadNamedZone(TZ, &z)) return fail("time zone {} is not an IANA zone name such as Europe/Berlin", q(TZ));
  }
  if (RefreshS != 0 && (RefreshS < 10 || RefreshS > 86400)) {
    return fail("refresh_s must be 0 or between {} and {}", 10, 86400);
  }

  // Inputs.
  if (Inputs.size() > 12) return fail("more than {} inputs", 12);
  // Inputs may name a panel, and they are checked before the panel loop has trimmed the ids, so
  // the ids are gathered and trimmed here. This set cannot show a repeated id; seen_panels does
  // that later.
  std::set<std::string> panel_ids;
  for (const auto& p : Panels) panel_ids.insert(std::string(base::TrimSpace(p.ID)));
  checker c{*this, {}, {}};
  for (size_t i = 0; i < Inputs.size(); ++i) {
    Input& in = Inputs[i];
    trim(in.ID);
    trim(in.Label);
    trim(in.Default);
    trim(in.Search);
    if (!matches(inputPattern(), in.ID)) {
      return fail("input {}: id {} must be lower-case letters, digits or underscores", i + 1, q(in.ID));
    }
    if (c.owner.contains(in.ID)) return fail("input {} is defined twice", q(in.ID));
    if (in.Type.empty()) in.Type = "text";
    if (!oneOf(inputTypes(), in.Type)) {
      return fail("input {}: type {} is not one of {}", q(in.ID), q(in.Type), absl::StrJoin(inputTypes(), ", "));
    }
    if (in.Type == "time") c.time_inputs.insert(in.ID);
    trim(in.Panel);
    if (!in.Panel.empty() && !panel_ids.contains(in.Panel)) {
      return fail("input {}: panel {} does not exist", q(in.ID), q(in.Panel));
    }
    c.owner[in.ID] = in.Panel;
    // Pairing each key with a pointer to its value lets one loop check the length and name the
    // right key. Unlike the id and label, these are not trimmed, so blanks at their ends survive.
    const std::pair<const char*, const std::string*> fixes[] = {{"prefix", &in.Prefix},
                                                                 {"suffix", &in.Suffix},
                                                                 {"value_prefix", &in.ValuePrefix},
                                                                 {"value_suffix", &in.ValueSuffix},
                                                                 {"delimiter", &in.Delimiter}};
    for (const auto& [key, value] : fixes) {
      if (value->size() > 200) return fail("input {}: {} is longer than {} characters", q(in.ID), key, 200);
    }
    if (in.Choices.size() > 200) return fail("input {}: more than {} choices", q(in.ID), 200);
    // An input's own search is parsed as written, without the Substitute step that base searches
    // and panels go through.
    if (!in.Search.empty()) {
      if (in.Search.size() > 10000) return fail("input {}: search is longer than {} characters", q(in.ID), 10000);
      if (auto p = spl::Parse(in.Search); !p) return fail("input {}: {}", q(in.ID), p.error().message());
    }
    ORV_CHECK(checkRange("input " + in.ID, in.Earliest, in.Latest));
  }

  // Base searches.
  if (Searches.size() > 20) return fail("more than {} base searches", 20);
  std::set<std::string> search_ids;
  for (size_t i = 0; i < Searches.size(); ++i) {
    BaseSearch& s = Searches[i];
    trim(s.ID);
    trim(s.Query);
    if (!matches(idPattern(), s.ID)) {
      return fail("base search {}: id {} must be lower-case letters, digits, dashes or underscores", i + 1, q(s.ID));
    }
    if (!search_ids.insert(s.ID).second) return fail("base search {} is defined twice", q(s.ID));
    if (s.Query.empty()) return fail("base search {}: query is empty", q(s.ID));
    if (s.Query.size() > 10000) return fail("base search {}: query is longer than {} characters", q(s.ID), 10000);
    const std::string label = "base search " + s.ID;
    // The null panel marks a shared search, which may mention only inputs of the whole dashboard.
    // This runs ahead of the parse, so an unknown token is named as such.
    ORV_CHECK(c.tokens(s.Query, label, nullptr));
    if (auto p = spl::Parse(Substitute(s.Query, nullptr)); !p) {
      return fail("base search {}: {}", q(s.ID), p.error().message());
    }
    ORV_CHECK(c.rangeFollow(s.Earliest, s.Latest, label, nullptr));
    if (s.ReuseS < 0 || s.ReuseS > 3600) return fail("base search {}: reuse_s must be 0 to {}", q(s.ID), 3600);
  }

  ORV_CHECK(validateReports(Reports));

  // Panels.
  if (Panels.size() > 60) return fail("more than {} panels", 60);
  std::set<std::string> seen_panels;
  for (size_t i = 0; i < Panels.size(); ++i) {
    Panel& p = Panels[i];
    trim(p.ID);
    trim(p.Title);
    trim(p.Query);
    trim(p.Base);
    defaultID(p.ID, 'p', i, Panels);
    if (!matches(idPattern(), p.ID)) {
      return fail("panel {}: id {} must be lower-case letters, digits, dashes or underscores", i + 1, q(p.ID));
    }
    if (!seen_panels.insert(p.ID).second) return fail("panel id {} is used twice", q(p.ID));
    if (p.Title.size() > 200) return fail("panel {}: title is longer than 200 characters", q(p.ID));
    if (!oneOf(panelTypes(), p.Type)) {
      return fail("panel {}: type {} is not one of {}", q(p.ID), q(p.Type), absl::StrJoin(panelTypes(), ", "));
    }
    if (p.Query.size() > 10000) return fail("panel {}: query is longer than {} characters", q(p.ID), 10000);
    // With a base search the panel's query may be empty or must go on from it with a pipe: "|
    // stats count" passes and "stats count" does not. Without one, an empty query is refused.
    if (!p.Base.empty()) {
      if (!search_ids.contains(p.Base)) return fail("panel {}: base search {} does not exist", q(p.ID), q(p.Base));
      if (!p.Query.empty() && p.Query.front() != '|') {
        return fail("panel {}: a search that extends a base search starts with a pipe", q(p.ID));
      }
    } else if (p.Query.empty()) {
      return fail("panel {}: query is empty", q(p.ID));
    }
    const std::string label = "panel " + p.ID;
    // Passing the panel's id opens its own inputs to it. Only its own commands are looked at here;
    // the tokens of the base search were checked in the loop above.
    ORV_CHECK(c.tokens(p.Query, label, &p.ID));
    if (auto parsed = spl::Parse(Substitute(PanelQuery(p), nullptr)); !parsed) {
      return fail("panel {}: {}", q(p.ID), parsed.error().message());
    }
    ORV_CHECK(c.rangeFollow(p.Earliest, p.Latest, label, &p.ID));
    const Layout& l = p.Layout;
    // X counts from 0, so the right edge X + W may equal kColumns but not pass it. The rows follow
    // the same rule with Y + H and kRows.
    if (l.W < 1 || l.W > kColumns || l.X < 0 || l.X + l.W > kColumns) {
      return fail("panel {}: x {} and width {} do not fit {} columns", q(p.ID), l.X, l.W, kColumns);
    }
    if (l.H < 1 || l.Y < 0 || l.Y + l.H > kRows) {
      return fail("panel {}: y {} and height {} do not fit {} rows", q(p.ID), l.Y, l.H, kRows);
    }
    if (p.Options.present()) {
      // The limit applies to the encoded text with HTML escaping on, so a character that is
      // escaped counts at its longer, escaped length.
      std::string encoded = json::Encode(p.Options.Value, {.escape_html = true});
      if (encoded.size() > 8192) return fail("panel {}: options are larger than {} bytes", q(p.ID), 8192);
      ORV_CHECK(checkDrilldown(p.ID, p.Options));
    }
  }
  return base::kOk;
}

}  // namespace orvanel::dashboard
