// The saved searches as other areas' views read them: the accounts area's
// results tokens and the summaries area's readers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/api/api.h"
#include "internal/saved/store.h"
#include "internal/summary/api/api.h"

namespace orvanel::saved::api {

// A results token names its saved search through the accounts area's view.
class savedSearches final : public auth::api::SavedSearches {
 public:
  explicit savedSearches(std::shared_ptr<saved::Store> s) : s_(std::move(s)) {}
  base::Result<Search> Get(std::string_view id) override {
    auto s = s_->Get(id);
    if (!s) return base::Fail(std::move(s).error());
    return Search{.ID = s->ID, .Title = s->Title, .Owner = s->Owner, .Query = s->Query, .Shared = s->Shared};
  }

 private:
  std::shared_ptr<saved::Store> s_;
};

// The saved searches that may read a summary, through the summaries area's
// view.
class summaryReaders final : public summary::api::SavedSearches {
 public:
  explicit summaryReaders(std::shared_ptr<saved::Store> s) : s_(std::move(s)) {}
  base::Result<std::vector<Search>> List() override {
    auto list = s_->List();
    if (!list) return base::Fail(std::move(list).error());
    std::vector<Search> out;
    out.reserve(list->size());
    for (const auto& s : *list) out.push_back({.ID = s.ID, .Title = s.Title, .Query = s.Query});
    return out;
  }

 private:
  std::shared_ptr<saved::Store> s_;
};

}  // namespace orvanel::saved::api
