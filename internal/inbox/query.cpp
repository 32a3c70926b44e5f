#include "internal/inbox/query.h"

#include <algorithm>
#include <functional>
#include <span>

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

namespace {

// One bit per criterion a facet may leave out; kOther for those always applied.
enum : unsigned {
  kStatusBit = 1u << 0,
  kSeverityBit = 1u << 1,
  kAssigneeBit = 1u << 2,
  kSourceBit = 1u << 3,
  kRuleBit = 1u << 4,
  kTagBit = 1u << 5,
  kSnoozedBit = 1u << 6,
  kOtherBit = 1u << 7,
};

unsigned skipBit(std::string_view skip) {
  if (skip == "status") return kStatusBit;
  if (skip == "severity") return kSeverityBit;
  if (skip == "assignee") return kAssigneeBit;
  if (skip == "source") return kSourceBit;
  if (skip == "rule") return kRuleBit;
  if (skip == "tag") return kTagBit;
  if (skip == "snoozed") return kSnoozedBit;
  return 0;
}

// More than one bit: no facet can take the item in.
bool twoOrMore(unsigned m) { return (m & (m - 1)) != 0; }

// The criteria the item fails. It stops early once the answer can pass no
// facet either (two facet criteria, or one always applied), so the mask is
// exact only while at most one bit is set.
unsigned misses(const Filter& f, const Item& it, base::Time now) {
  unsigned m = 0;
  if (!statusMatch(f.Status, it.Status)) m |= kStatusBit;
  if (!anyOf(f.Severity, it.Severity)) m |= kSeverityBit;
  if (!anyOf(f.Assignee, it.Assignee)) m |= kAssigneeBit;
  if (!anyOf(f.Source, it.Source)) m |= kSourceBit;
  if (twoOrMore(m)) return m;
  if (!anyOf(f.Rule, it.Rule)) m |= kRuleBit;
  if (!f.Tag.empty()) {
    bool any = std::any_of(it.Tags.begin(), it.Tags.end(),
                           [&](const std::string& t) { return anyOf(f.Tag, t); });
    if (!any) m |= kTagBit;
  }
  {
    bool snoozed = it.SnoozedAt(now);
    if (f.Snoozed == "only") {
      if (!snoozed) m |= kSnoozedBit;
    } else if (f.Snoozed != "show" && f.Snoozed != "all" && snoozed) {
      m |= kSnoozedBit;
    }
  }
  if (twoOrMore(m)) return m;
  if (!f.Case.empty() && f.Case != "all") {
    if (f.Case == "any") {
      if (it.Case == 0) return m | kOtherBit;
    } else if (f.Case == "none") {
      if (it.Case != 0) return m | kOtherBit;
    } else if (it.Case != caseNumber(f.Case)) {
      return m | kOtherBit;
    }
  }
  if (!f.Entity.empty()) {
    size_t eq = f.Entity.find('=');
    std::string_view field = std::string_view(f.Entity).substr(0, eq);
    std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(f.Entity).substr(eq + 1);
    auto e = it.Entity.find(std::string(field));
    if ((e == it.Entity.end() ? std::string_view() : std::string_view(e->second)) != value) return m | kOtherBit;
  }
  if (f.Seen.count() > 0 && it.LastSeen < now - absl::FromChrono(f.Seen)) return m | kOtherBit;
  if (!f.Q.empty() && !qMatch(it, f.Q)) return m | kOtherBit;
  return m;
}

using itemOrder = std::function<int(const Item&, const Item&)>;

itemOrder orderOf(std::string_view sort) {
  auto three = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  if (sort.empty() || sort == "priority") {
    return [three](const Item& a, const Item& b) {
      if (int c = three(Closed(a.Status), Closed(b.Status))) return c;
      if (int c = three(SeverityRank(b.Severity), SeverityRank(a.Severity))) return c;
      if (int c = three(a.Status != "new", b.Status != "new")) return c;
      return three(b.LastSeen, a.LastSeen);
    };
  }
  if (sort == "first_seen") return [three](const Item& a, const Item& b) { return three(b.FirstSeen, a.FirstSeen); };
  if (sort == "oldest") return [three](const Item& a, const Item& b) { return three(a.FirstSeen, b.FirstSeen); };
  if (sort == "count") return [three](const Item& a, const Item& b) { return three(b.Count, a.Count); };
  if (sort == "severity") {
    return [three](const Item& a, const Item& b) {
      return three(SeverityRank(b.Severity), SeverityRank(a.Severity));
    };
  }
  return [three](const Item& a, const Item& b) { return three(b.LastSeen, a.LastSeen); };
}

// The page over items: a partial sort of the passing items up to the page's
// end, and the facets from one pass of misses, so a large inbox is neither
// sorted whole nor matched once per facet.
Page query(std::span<const Item* const> items, const Filter& f, std::string_view sort, int64_t offset,
           int64_t limit, base::Time now) {
  Page p;
  std::vector<unsigned> miss(items.size());
  // Passing items with their place, the tie-break that keeps a stable order.
  std::vector<std::pair<const Item*, size_t>> passing;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = *items[i];
    if (it.Open()) {
      p.Open++;
      if (it.SnoozedAt(now)) p.Snoozed++;
      if (it.Assignee.empty()) p.Unassigned++;
    }
    miss[i] = misses(f, it, now);
    if (miss[i] == 0) passing.emplace_back(&it, i);
  }
  p.Total = static_cast<int64_t>(passing.size());
  int64_t start = std::min(std::max<int64_t>(offset, 0), p.Total);
  int64_t end = limit > 0 ? std::min(start + limit, p.Total) : p.Total;
  itemOrder cmp = orderOf(sort);
  auto before = [&](const auto& a, const auto& b) {
    int c = cmp(*a.first, *b.first);
    if (c != 0) return c < 0;
    if (a.first->ID != b.first->ID) return a.first->ID > b.first->ID;
    return a.second < b.second;
  };
  std::partial_sort(passing.begin(), passing.begin() + end, passing.end(), before);
  p.Items.reserve(static_cast<size_t>(end - start));
  for (int64_t i = start; i < end; ++i) p.Items.push_back(passing[static_cast<size_t>(i)].first->Summary());

  // A fixed head in its order (zero counts kept), then the others met by
  // count, highest first, then by value, cut to limit.
  auto facet = [&](std::string_view name, unsigned bit, const std::vector<std::string_view>& head, size_t cap,
                   auto&& eachValue) {
    std::map<std::string, int64_t, std::less<>> counts;
    auto count = [&](std::string_view v) {
      auto c = counts.find(v);
      if (c == counts.end()) {
        counts.emplace(std::string(v), 1);
      } else {
        c->second++;
      }
    };
    for (size_t i = 0; i < items.size(); ++i) {
      if ((miss[i] & ~bit) != 0) continue;
      eachValue(*items[i], count);
    }
    std::vector<FacetValue> out;
    for (auto h : head) {
      auto c = counts.find(h);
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
  auto field = [](std::string Item::* member) {
    return [member](const Item& it, auto&& count) { count(it.*member); };
  };
  {
    // Statuses first, then the open and closed sums folded in.
    facet("status", kStatusBit, {"new", "in_progress", "resolved", "false_positive", "benign"}, kAll,
          field(&Item::Status));
    auto& st = p.Facets["status"];
    int64_t open = 0, closed = 0;
    for (const FacetValue& v : st) {
      if (std::find(Statuses.begin(), Statuses.end(), v.Value) == Statuses.end()) continue;
      (Closed(v.Value) ? closed : open) += v.Count;
    }
    st.insert(st.begin(), FacetValue{.Value = "open", .Count = open});
    st.insert(st.begin() + 6, FacetValue{.Value = "closed", .Count = closed});
  }
  facet("severity", kSeverityBit, {"critical", "high", "medium", "low", "info"}, kAll, field(&Item::Severity));
  facet("assignee", kAssigneeBit, {""}, 30, field(&Item::Assignee));
  facet("source", kSourceBit, {}, kAll, field(&Item::Source));
  facet("rule", kRuleBit, {}, 20, field(&Item::Rule));
  // Each rule's title as the last item of the rule gives it: looked for
  // from the end, until every rule shown has one.
  {
    std::vector<FacetValue>& rules = p.Facets["rule"];
    std::map<std::string_view, FacetValue*> wanted;
    for (FacetValue& v : rules) wanted.emplace(v.Value, &v);
    for (size_t i = items.size(); i > 0 && !wanted.empty(); --i) {
      auto w = wanted.find(items[i - 1]->Rule);
      if (w == wanted.end()) continue;
      w->second->Label = items[i - 1]->RuleTitle;
      wanted.erase(w);
    }
  }
  facet("tag", kTagBit, {}, 20, [](const Item& it, auto&& count) {
    for (const std::string& t : it.Tags) count(t);
  });
  int64_t snoozed = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if ((miss[i] & ~kSnoozedBit) == 0 && items[i]->SnoozedAt(now)) snoozed++;
  }
  p.Facets["snoozed"] = {FacetValue{.Value = "only", .Count = snoozed}};
  return p;
}

}  // namespace

bool Filter::match(const Item& it, base::Time now, std::string_view skip) const {
  return (misses(*this, it, now) & ~skipBit(skip)) == 0;
}

void sortItems(std::vector<Item>& items, std::string_view sort) {
  itemOrder cmp = orderOf(sort);
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    int c = cmp(a, b);
    return c != 0 ? c < 0 : a.ID > b.ID;
  });
}

Page Query(const std::vector<Item>& items, const Filter& f, std::string_view sort, int64_t offset,
           int64_t limit, base::Time now) {
  std::vector<const Item*> view;
  view.reserve(items.size());
  for (const Item& it : items) view.push_back(&it);
  return query(view, f, sort, offset, limit, now);
}

Page QueryShared(const std::vector<std::shared_ptr<const Item>>& items, const Filter& f, std::string_view sort,
           int64_t offset, int64_t limit, base::Time now) {
  std::vector<const Item*> view;
  view.reserve(items.size());
  for (const auto& it : items) view.push_back(it.get());
  return query(view, f, sort, offset, limit, now);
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
