/*
 * Saved filters live in one document as a list, with the name as the key for replacing and
 * removing. Saving checks the name and parameters before it takes the lock, then changes the list
 * through mutate; listing sorts a copy of the cached list.
 */
#include "internal/deploy/filters.h"

#include <algorithm>
#include <array>

#include "internal/base/unicode.h"
#include "internal/deploy/registry.h"

namespace orvanel::deploy {
namespace {

// The refusal in SaveFilter spells these keys out again, so a new key belongs in both places.
constexpr std::array<std::string_view, 9> kFilterKeys{"q", "status", "os", "version", "group",
                                                      "tag", "proxy", "sort", "dir"};

}  // namespace

base::Result<std::vector<Filter>> Registry::Filters() {
  auto list = cached<std::vector<Filter>>(kFiltersDoc);
  if (!list) return base::Fail(std::move(list).error());
  std::vector<Filter> out = **list;
  // Only the copy is sorted, so the cached list keeps its stored order. The sort is stable: names
  // that differ only in case stay in that order.
  std::stable_sort(out.begin(), out.end(), [](const Filter& a, const Filter& b) {
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  return out;
}

base::Result<Filter> Registry::SaveFilter(std::string_view name, const std::map<std::string, std::string>& params,
                                          std::string_view by) {
  std::string trimmed(base::TrimSpace(name));
  // The explicit length of 4 keeps the zero byte in the set; without it the set would end there
  // and lose '/'.
  if (trimmed.empty() || trimmed.size() > 80 || trimmed.find_first_of(std::string_view("\n\r\0/", 4)) != std::string::npos) {
    return invalid("a filter's name is 1 to 80 characters, without '/'");
  }
  Filter f{.Name = trimmed, .By = std::string(by)};
  for (const auto& [key, value] : params) {
    if (std::find(kFilterKeys.begin(), kFilterKeys.end(), key) == kFilterKeys.end()) {
      return invalid("a filter keeps q, status, os, version, group, tag, proxy, sort, dir, not {}", key);
    }
    if (value.size() > 1000) return invalid("{} is at most 1000 characters", key);
    if (!value.empty()) f.Params[key] = value;
  }
  std::lock_guard lock(mu_);
  ORV_CHECK(mutate<std::vector<Filter>>(kFiltersDoc, [&](std::vector<Filter>& list) -> base::Status {
    // A replaced filter keeps its place but gets a new time, and the limit below applies only to
    // new names.
    f.Created = wholeSeconds(Now());
    auto it = std::find_if(list.begin(), list.end(), [&](const Filter& x) { return x.Name == f.Name; });
    if (it != list.end()) {
      *it = f;
    } else {
      if (list.size() >= kMaxFilters) return invalid("there are {} saved filters, the most", kMaxFilters);
      list.push_back(f);
    }
    return base::kOk;
  }));
  return f;
}

base::Status Registry::DeleteFilter(std::string_view name) {
  std::lock_guard lock(mu_);
  return mutate<std::vector<Filter>>(kFiltersDoc, [&](std::vector<Filter>& list) -> base::Status {
    // The name is compared as given, untrimmed, so " db" does not match "db".
    if (std::erase_if(list, [&](const Filter& f) { return f.Name == name; }) == 0) return base::Fail(ErrNotFound);
    return base::kOk;
  });
}

}  // namespace orvanel::deploy
