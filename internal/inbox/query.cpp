#include "internal/inbox/query.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/number.h"
#include "internal/inbox/change.h"

namespace orvanel::inbox {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int64_t caseNumber(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view s = text;
  if (s.starts_with("C-")) s.remove_prefix(2);
  auto n = base::ParseInt(s);
  return n ? *n : 0;
}

std::string searchText(const Item& it) {
  return lower(fmt::format("{} {} {} {} {} {} {} {} {} {}", it.RuleTitle, it.Rule, it.EntityLabel,
                           it.Message, it.Assignee, it.Detection, fmt::join(it.Tags, " "),
                           fmt::join(it.Attack, " "), StatusText(it.Status), it.Severity));
}

bool qMatch(const Item& it, std::string_view q) {
  std::string text = lower(base::TrimSpace(q));
  if (text.empty()) return true;
  std::string_view digits = text;
  if (digits.starts_with("#")) digits.remove_prefix(1);
  if (auto n = base::ParseInt(digits); n && *n == it.ID &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  std::string hay = searchText(it);
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of(" \t\n\r\f\v", i);
    if (j == std::string::npos) j = text.size();
    if (j > i && hay.find(std::string_view(text).substr(i, j - i)) == std::string::npos) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

bool anyOf(const std::vector<std::string>& list, std::string_view value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

bool statusMatch(const std::vector<std::string>& list, std::string_view status) {
  if (list.empty()) return true;
  for (const std::string& v : list) {
    if (v == "all" || v == status || (v == "open" && !Closed(status)) ||
        (v == "closed" && Closed(status))) {
      return true;
    }
  }
  return false;
}

bool Filter::match(const Item& it, base::Time now, std::string_view skip) const {
  if (skip != "status" && !statusMatch(Status, it.Status)) return false;
  if (skip != "severity" && !anyOf(Severity, it.Severity)) return false;
  if (skip != "assignee" && !anyOf(Assignee, it.Assignee)) return false;
  if (skip != "source" && !anyOf(Source, it.Source)) return false;
  if (skip != "rule" && !anyOf(Rule, it.Rule)) return false;
  if (skip != "tag" && !Tag.empty()) {
    bool any = std::any_of(it.Tags.begin(), it.Tags.end(),
                           [&](const std::string& t) { return anyOf(Tag, t); });
    if (!any) return false;
  }
  if (!Case.empty() && Case != "all") {
    if (Case == "any") {
      if (it.Case == 0) return false;
    } else if (Case == "none") {
      if (it.Case != 0) return false;
    } else if (it.Case != caseNumber(Case)) {
      return false;
    }
  }
  if (!Entity.empty()) {
    size_t eq = Entity.find('=');
    std::string field = Entity.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : Entity.substr(eq + 1);
    auto e = it.Entity.find(field);
    if ((e == it.Entity.end() ? std::string() : e->second) != value) return false;
  }
  if (skip != "snoozed") {
    bool snoozed = it.SnoozedAt(now);
    if (Snoozed == "only") {
      if (!snoozed) return false;
    } else if (Snoozed != "show" && Snoozed != "all" && snoozed) {
      return false;
    }
  }
  if (Seen.count() > 0 && it.LastSeen < now - absl::FromChrono(Seen)) return false;
  return qMatch(it, Q);
}

void sortItems(std::vector<Item>& items, std::string_view sort) {
  auto newer = [](const Item& a, const Item& b) { return a.ID > b.ID; };
  std::function<int(const Item&, const Item&)> cmp;
  auto three = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  if (sort.empty() || sort == "priority") {
    cmp = [&](const Item& a, const Item& b) {
      if (int c = three(Closed(a.Status), Closed(b.Status))) return c;
      if (int c = three(SeverityRank(b.Severity), SeverityRank(a.Severity))) return c;
      if (int c = three(a.Status != "new", b.Status != "new")) return c;
      return three(b.LastSeen, a.LastSeen);
    };
  } else if (sort == "first_seen") {
    cmp = [&](const Item& a, const Item& b) { return three(b.FirstSeen, a.FirstSeen); };
  } else if (sort == "oldest") {
    cmp = [&](const Item& a, const Item& b) { return three(a.FirstSeen, b.FirstSeen); };
  } else if (sort == "count") {
    cmp = [&](const Item& a, const Item& b) { return three(b.Count, a.Count); };
  } else if (sort == "severity") {
    cmp = [&](const Item& a, const Item& b) {
      return three(SeverityRank(b.Severity), SeverityRank(a.Severity));
    };
  } else {
    cmp = [&](const Item& a, const Item& b) { return three(b.LastSeen, a.LastSeen); };
  }
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    int c = cmp(a, b);
    return c != 0 ? c < 0 : newer(a, b);
  });
}

Page Query(const std::vector<Item>& items, const Filter& f, std::string_view sort, int64_t offset,
           int64_t limit, base::Time now) {
  Page p;
  std::vector<Item> passing;
  for (const Item& it : items) {
    if (it.Open()) {
      p.Open++;
      if (it.SnoozedAt(now)) p.Snoozed++;
      if (it.Assignee.empty()) p.Unassigned++;
    }
    if (f.match(it, now)) passing.push_back(it.Summary());
  }
  sortItems(passing, sort);
  p.Total = static_cast<int64_t>(passing.size());
  int64_t start = std::min(std::max<int64_t>(offset, 0), p.Total);
  int64_t end = limit > 0 ? std::min(start + limit, p.Total) : p.Total;
  p.Items.assign(std::make_move_iterator(passing.begin() + start),
                 std::make_move_iterator(passing.begin() + end));

  // A fixed head in its order (zero counts kept), then the others met by
  // count, highest first, then by value, cut to limit.
  auto facet = [&](std::string_view name, const std::vector<std::string_view>& head, size_t cap,
                   auto&& valuesOf) {
    std::map<std::string, int64_t> counts;
    for (const Item& it : items) {
      if (!f.match(it, now, name)) continue;
      for (const std::string& v : valuesOf(it)) counts[v]++;
    }
    std::vector<FacetValue> out;
    for (auto h : head) {
      auto c = counts.find(std::string(h));
      out.push_back(FacetValue{.Value = std::string(h), .Count = c == counts.end() ? 0 : c->second});
      if (c != counts.end()) counts.erase(c);
    }
    std::vector<FacetValue> tail;
    for (auto& [v, n] : counts) tail.push_back(FacetValue{.Value = v, .Count = n});
    std::stable_sort(tail.begin(), tail.end(),
                     [](const FacetValue& a, const FacetValue& b) { return a.Count > b.Count; });
    if (tail.size() > cap) tail.resize(cap);
    out.insert(out.end(), tail.begin(), tail.end());
    p.Facets[std::string(name)] = std::move(out);
  };
  constexpr size_t kAll = SIZE_MAX;
  auto one = [](const std::string& s) { return std::vector<std::string>{s}; };
  {
    // Statuses first, then the open and closed sums folded in.
    facet("status", {"new", "in_progress", "resolved", "false_positive", "benign"}, kAll,
          [&](const Item& it) { return one(it.Status); });
    auto& st = p.Facets["status"];
    int64_t open = 0, closed = 0;
    for (const FacetValue& v : st) {
      if (std::find(Statuses.begin(), Statuses.end(), v.Value) == Statuses.end()) continue;
      (Closed(v.Value) ? closed : open) += v.Count;
    }
    st.insert(st.begin(), FacetValue{.Value = "open", .Count = open});
    st.insert(st.begin() + 6, FacetValue{.Value = "closed", .Count = closed});
  }
  facet("severity", {"critical", "high", "medium", "low", "info"}, kAll,
        [&](const Item& it) { return one(it.Severity); });
  facet("assignee", {""}, 30, [&](const Item& it) { return one(it.Assignee); });
  facet("source", {}, kAll, [&](const Item& it) { return one(it.Source); });
  facet("rule", {}, 20, [&](const Item& it) { return one(it.Rule); });
  std::map<std::string, std::string> titles;
  for (const Item& it : items) titles[it.Rule] = it.RuleTitle;
  for (FacetValue& v : p.Facets["rule"]) v.Label = titles[v.Value];
  facet("tag", {}, 20, [&](const Item& it) { return it.Tags; });
  int64_t snoozed = 0;
  for (const Item& it : items) {
    if (f.match(it, now, "snoozed") && it.SnoozedAt(now)) snoozed++;
  }
  p.Facets["snoozed"] = {FacetValue{.Value = "only", .Count = snoozed}};
  return p;
}

base::Result<std::chrono::nanoseconds> ParseSeen(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::chrono::nanoseconds(0);
  auto bad = [&] {
    return base::Fail(
        Invalidf("seen {}: a number of days, hours or minutes such as 7d, 24h, 30m", base::Quote(text)));
  };
  if (t.ends_with("d")) {
    auto n = base::ParseInt(t.substr(0, t.size() - 1));
    if (!n || *n < 1 || *n > 3650) return bad();
    return std::chrono::nanoseconds(std::chrono::hours(24 * *n));
  }
  auto d = base::ParseDuration(t);
  if (!d || *d <= std::chrono::nanoseconds(0)) return bad();
  return *d;
}

}  // namespace orvanel::inbox
