/*
 * Checks, compares, hashes and words retention policies, working only on the values handed in.
 * Validate stops at the first fault, while Normalized sorts the export list so that Hash, Describe
 * and Bounded give the same answer for policies that differ only in that order. Zero days means no
 * limit, so the code that adds or compares days handles it apart from positive numbers. Moves,
 * EffectiveHot and hashFor read HotDays together with the per-index Hot map.
 */
#include "internal/retention/policy.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace orvanel::retention {

namespace {

bool outside(int64_t days) { return days < 0 || days > kMaxDays; }

// A rule's sourcetype or host: up to 200 bytes, no NUL or line break, no
// white space at either end.
bool validMatchName(std::string_view s) {
  if (s.size() > 200) return false;
  // The length 3 is given because the view would otherwise end at the leading NUL and the search
  // would look for nothing.
  if (s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
  // An empty name passes here; Validate asks only about non-empty ones, since an empty sourcetype
  // or host matches any.
  return base::TrimSpace(s) == s;
}

std::string hex16(const unsigned char* digest) {
  // The first 8 of the digest's 32 bytes make the 16 hex digits.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string sha16(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex16(digest);
}

}  // namespace

bool validIndexName(std::string_view name) {
  // The empty test has to come before name[0] is read. A leading underscore is allowed, a leading
  // dash is not.
  if (name.empty() || name.size() > 63 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string Rule::Describe() const {
  std::string out = Index;
  if (!Sourcetype.empty()) out += " sourcetype " + Sourcetype;
  if (!Host.empty()) out += " host " + Host;
  return out;
}

bool Rule::same(const Rule& other) const {
  return Index == other.Index && Sourcetype == other.Sourcetype && Host == other.Host;
}

void Policy::SetDays(std::string_view name, int64_t days) {
  // "default" goes to DefaultDays and never into the map, so this method cannot give days to an
  // index of that name.
  if (name.empty() || name == "default") {
    DefaultDays = days;
  } else {
    Indexes[std::string(name)] = days;
  }
}

// The order of the checks decides which message a policy with several faults gets: default,
// indexes, hot windows, exports, then rules.
base::Status Policy::Validate() const {
  if (outside(DefaultDays)) return base::Failf("default_days must be 0 (forever) to {}", kMaxDays);
  for (const auto& [name, days] : Indexes) {
    if (!validIndexName(name)) {
      return base::Failf("bad index name {}: lowercase letters, digits, _ and -, up to 63 characters",
                         base::Quote(name));
    }
    if (outside(days)) return base::Failf("index {}: days must be 0 (forever) to {}", name, kMaxDays);
  }
  if (outside(HotDays)) return base::Failf("hot_days must be 0 (never moves) to {}", kMaxDays);
  for (const auto& [name, days] : Hot) {
    if (!validIndexName(name)) {
      return base::Failf("bad index name {}: lowercase letters, digits, _ and -, up to 63 characters",
                         base::Quote(name));
    }
    if (outside(days)) return base::Failf("index {}: hot days must be 0 (never moves) to {}", name, kMaxDays);
  }
  // The views point into Export's own strings, which stay put while this const method runs.
  std::set<std::string_view> exported;
  for (const std::string& name : Export) {
    if (!validIndexName(name)) return base::Failf("export: bad index name {}", base::Quote(name));
    if (!exported.insert(name).second) return base::Failf("export: {} is there twice", name);
    // This runs before the rules' own checks, so the rule described in the message may itself
    // still be invalid.
    for (const Rule& r : Rules) {
      if (r.Index == name) {
        return base::Failf(
            "export: {} has rules ({}); an exported index takes no rules yet, since a day is exported at the "
            "index's retention",
            name, r.Describe());
      }
    }
  }
  // Checked before the loop below, which compares each rule with all earlier ones: at 100 rules
  // that is at most 4950 comparisons.
  if (Rules.size() > kMaxRules) return base::Failf("more than {} rules", kMaxRules);
  for (size_t i = 0; i < Rules.size(); ++i) {
    const Rule& r = Rules[i];
    size_t n = i + 1;
    if (!validIndexName(r.Index)) return base::Failf("rule {}: bad index name {}", n, base::Quote(r.Index));
    if (r.Sourcetype.empty() && r.Host.empty()) {
      return base::Failf("rule {} ({}): name a sourcetype, a host or both", n, r.Index);
    }
    for (const std::string* v : {&r.Sourcetype, &r.Host}) {
      if (!v->empty() && !validMatchName(*v)) {
        return base::Failf("rule {} ({}): {} is not a sourcetype or host name", n, r.Index, base::Quote(*v));
      }
    }
    if (outside(r.Days)) return base::Failf("rule {} ({}): days must be 0 (forever) to {}", n, r.Describe(), kMaxDays);
    for (size_t j = 0; j < i; ++j) {
      // Days play no part in the comparison: app host fw at 1 day and again at 2 days is a
      // duplicate, because the first match decides and the second could never apply.
      if (Rules[j].same(r)) return base::Failf("rule {} ({}) is there twice", n, r.Describe());
    }
  }
  return base::kOk;
}

Policy Policy::Normalized() const {
  Policy out = *this;
  // Only Export is sorted. The maps are ordered by key already, and the order of Rules carries
  // meaning, so sorting them would change the policy.
  std::sort(out.Export.begin(), out.Export.end());
  return out;
}

std::string Policy::Hash() const {
  json::EncodeOptions opts;
  opts.escape_html = true;
  opts.sort_keys = true;
  auto text = json::Marshal(Normalized(), opts);
  // A record of integers, strings and maps always encodes.
  return sha16(text ? *text : std::string());
}

std::string Policy::hashFor(std::string_view cold_volume) const {
  // With no cold volume or nothing that moves, the volume's name stays out, so renaming it leaves
  // the hash as it was.
  if (cold_volume.empty() || !Moves()) return Hash();
  return sha16(Hash() + " to " + std::string(cold_volume));
}

std::string DaysText(int64_t days) {
  if (days <= 0) return "forever";
  if (days == 1) return "1 day";
  return fmt::format("{} days", days);
}

std::string HotText(int64_t days) { return days <= 0 ? "never moves" : DaysText(days); }

std::string Policy::Describe() const {
  Policy n = Normalized();
  std::string out = "default " + DaysText(n.DefaultDays);
  if (!n.Indexes.empty()) {
    std::vector<std::string> parts;
    for (const auto& [name, days] : n.Indexes) parts.push_back(name + " " + DaysText(days));
    out += fmt::format("; {}", fmt::join(parts, ", "));
  }
  if (!n.Rules.empty()) {
    std::vector<std::string> parts;
    for (const Rule& r : n.Rules) parts.push_back(r.Describe() + " " + DaysText(r.Days));
    out += fmt::format("; rules: {}", fmt::join(parts, ", "));
  }
  if (!n.Export.empty()) out += fmt::format("; exported: {}", fmt::join(n.Export, ", "));
  return out;
}

std::string Policy::DescribeHot() const {
  // Only an unset window and an empty map give no text; a map holding nothing but zeros is still
  // described.
  if (HotDays == 0 && Hot.empty()) return "";
  std::string out = "hot window " + HotText(HotDays);
  if (!Hot.empty()) {
    std::vector<std::string> parts;
    for (const auto& [name, days] : Hot) parts.push_back(name + " " + HotText(days));
    out += fmt::format(" ({})", fmt::join(parts, ", "));
  }
  return out;
}

std::pair<Policy, std::vector<std::string>> Policy::Bounded() const {
  Policy n = Normalized();
  std::vector<std::string> over;
  if (n.DefaultDays > kMaxDays) {
    // Too large a number becomes 0, forever, rather than the maximum, so reading such a policy
    // never shortens how long events are kept.
    n.DefaultDays = 0;
    over.push_back("default");
  }
  for (auto& [name, days] : n.Indexes) {
    if (days > kMaxDays) {
      days = 0;
      over.push_back(name);
    }
  }
  std::sort(over.begin(), over.end());
  return {std::move(n), std::move(over)};
}

int64_t Policy::Days(std::string_view index) const {
  // A stored 0 is an answer of its own, forever, and must not fall back to the default.
  auto it = Indexes.find(std::string(index));
  return it != Indexes.end() ? it->second : DefaultDays;
}

bool Policy::Exports(std::string_view index) const {
  return std::find(Export.begin(), Export.end(), index) != Export.end();
}

base::Status CheckNewExports(const Policy& before, const Policy& next, const std::function<std::string()>& why) {
  std::vector<std::string> added;
  for (const auto& index : next.Normalized().Export) {
    if (!before.Exports(index)) added.push_back(index);
  }
  // With nothing newly exported, why is not called; an empty function means there is no reason to
  // ask for.
  if (added.empty() || !why) return base::kOk;
  std::string reason = why();
  if (reason.empty()) return base::kOk;
  return base::Failf(kErrNoExport, "{} cannot be exported: {}", fmt::join(added, ", "), reason);
}

int64_t Policy::keptDays(std::string_view index, int64_t days) const {
  // Forever must stay 0: adding the export days to it would turn it into a 3 day limit. An
  // exported index at 10 days is kept 13.
  return days > 0 && Exports(index) ? days + kExportDays : days;
}

bool Policy::Moves() const {
  if (HotDays > 0) return true;
  return std::any_of(Hot.begin(), Hot.end(), [](const auto& e) { return e.second > 0; });
}

int64_t Policy::EffectiveHot() const {
  // A day moves whole, so it waits for the longest window in it, and a single 0 holds it for good.
  // HotDays 7 with web at 10 gives 10; with main at 0 it gives 0. Moves may still be true then, as
  // one index with a window is enough for it.
  if (HotDays == 0) return 0;
  int64_t most = HotDays;
  for (const auto& [name, days] : Hot) {
    if (days == 0) return 0;
    most = std::max(most, days);
  }
  return most;
}

bool Policy::DropsWholeParts() const {
  // An exported index is kept longer than its own days, so one export is enough to end the single
  // retention.
  if (DefaultDays <= 0 || !Export.empty()) return false;
  for (const auto& [name, days] : Indexes) {
    // An entry that merely repeats the default does no harm; any other number, 0 included, does.
    if (days != DefaultDays) return false;
  }
  for (const Rule& r : Rules) {
    if (r.Days != DefaultDays) return false;
  }
  return true;
}

base::Result<int64_t> ParseDays(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "forever" || t == "never" || t == "0") return 0;
  // Only one "d" is taken off, so "30dd" leaves "30d" and fails the digit test below, whose
  // message shows the shortened text.
  if (t.ends_with('d')) t.pop_back();
  bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The digit test keeps signs and inner blanks away from from_chars, which would accept a minus.
  // "030" is refused for its leading zero, while "0d" has become a lone "0" and passes.
  if (!digits || (t.size() > 1 && t[0] == '0')) {
    return base::Failf("{} is not a number of days (30, 30d, or forever)", base::Quote(t));
  }
  int64_t days = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), days);
  // Digits too many for a number are over the most all the same.
  if (ec != std::errc() || days > kMaxDays) return base::Failf("{} days is over the most, {}", t, kMaxDays);
  return days;
}

}  // namespace orvanel::retention
