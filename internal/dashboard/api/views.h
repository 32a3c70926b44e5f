// The dashboard store as other areas' narrow views read it: the accounts
// area's favourites, and the dashboards' searches for the macros, the field
// extractions and the summaries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/api/api.h"
#include "internal/dashboard/store.h"
#include "internal/extract/api/api.h"
#include "internal/macro/api/api.h"
#include "internal/summary/api/api.h"

namespace orvanel::dashboard::api {

// The other areas' narrow views of the dashboard store.
class dashboardFavorites final : public auth::api::DashboardStore {
 public:
  // The view shares ownership, so the store lives at least as long as the view. The pointer is
  // used unchecked in the call below and must not be null.
  explicit dashboardFavorites(std::shared_ptr<dashboard::Store> s) : s_(std::move(s)) {}
  base::Status ClearFavorites(std::string_view user) override { return s_->ClearFavorites(user); }

 private:
  std::shared_ptr<dashboard::Store> s_;
};

// Gives the macros area each dashboard's id and search texts. Nothing is cached, so each List call
// reads the store again.
class dashboardMacroUsers final : public macro::api::DashboardStore {
 public:
  explicit dashboardMacroUsers(std::shared_ptr<dashboard::Store> s) : s_(std::move(s)) {}
  base::Result<std::vector<Dashboard>> List() override {
    auto list = s_->List();
    // A store failure is passed on as it came; the caller gets no partial or empty list in its
    // place.
    if (!list) return base::Fail(std::move(list).error());
    std::vector<Dashboard> out;
    for (const auto& d : *list) out.push_back({.ID = d.ID, .Searches = dashboard::SearchTexts(d)});
    return out;
  }

 private:
  std::shared_ptr<dashboard::Store> s_;
};

// Works as the macro view does but also carries the title, in the order the store lists the
// dashboards.
class dashboardExtractionUsers final : public extract::api::Dashboards {
 public:
  explicit dashboardExtractionUsers(std::shared_ptr<dashboard::Store> s) : s_(std::move(s)) {}
  base::Result<std::vector<Dashboard>> List() override {
    auto list = s_->List();
    if (!list) return base::Fail(std::move(list).error());
    std::vector<Dashboard> out;
    for (const auto& d : *list) out.push_back({.ID = d.ID, .Title = d.Title, .Searches = dashboard::SearchTexts(d)});
    return out;
  }

 private:
  std::shared_ptr<dashboard::Store> s_;
};

// Hands over one finished query per panel, where the two views above hand over the dashboard's
// search texts.
class dashboardSummaryUsers final : public summary::api::DashboardStore {
 public:
  explicit dashboardSummaryUsers(std::shared_ptr<dashboard::Store> s) : s_(std::move(s)) {}
  base::Result<std::vector<Dashboard>> List() override {
    auto list = s_->List();
    if (!list) return base::Fail(std::move(list).error());
    std::vector<Dashboard> out;
    for (const auto& d : *list) {
      Dashboard b{.ID = d.ID, .Title = d.Title};
      // PanelQuery joins the base search first, so tokens in the base text are replaced too. Null
      // values put each input at its default: host=$host$ becomes host=* when the input has none.
      // The panel's own time range is not passed on.
      for (const auto& p : d.Panels) b.Panels.push_back({.Title = p.Title, .Query = d.Substitute(d.PanelQuery(p), nullptr)});
      out.push_back(std::move(b));
    }
    return out;
  }

 private:
  std::shared_ptr<dashboard::Store> s_;
};

}  // namespace orvanel::dashboard::api
