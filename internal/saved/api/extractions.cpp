/*
 * Gathers the searches of three stores into one list for the field extractions. extractionSearches
 * returns a storedSearches object that shares ownership of the stores. Its List reads them anew on
 * each call, in a fixed order: saved searches, summaries, baselines.
 */
#include "internal/saved/api/extractions.h"

#include <utility>

#include "internal/baseline/manager.h"
#include "internal/saved/store.h"
#include "internal/summary/summary.h"

namespace orvanel::saved::api {

namespace {

// The three stores' searches in one list; a store that cannot be read adds
// nothing.
class storedSearches final : public extract::api::SavedSearches {
 public:
  storedSearches(std::shared_ptr<saved::Store> saved, std::shared_ptr<summary::Manager> summaries,
                 std::shared_ptr<baseline::Manager> baselines)
      : saved_(std::move(saved)), summaries_(std::move(summaries)), baselines_(std::move(baselines)) {}
  // A failed read skips only that store's block, so the result is a list, possibly empty, and not
  // an error.
  base::Result<std::vector<Search>> List() override {
    std::vector<Search> out;
    if (saved_) {
      if (auto list = saved_->List()) {
        for (const auto& s : *list) {
          // Kind is left unset here, while the other two stores fill it in. IDs are not made
          // unique across stores, so an ID alone may not tell two entries apart.
          out.push_back({.ID = s.ID, .Title = s.Title, .Query = s.Query, .Detection = !s.Detection.empty()});
        }
      }
    }
    if (summaries_) {
      if (auto list = summaries_->List()) {
        for (const auto& s : *list) out.push_back({.ID = s.ID, .Title = s.Name, .Query = s.Query, .Kind = "summary"});
      }
    }
    if (baselines_) {
      if (auto list = baselines_->List()) {
        for (const auto& b : *list) {
          out.push_back({.ID = b.ID, .Title = b.Title, .Query = b.Query, .Kind = "baseline"});
        }
      }
    }
    return out;
  }

 private:
  // Each may be null; List tests it before use.
  std::shared_ptr<saved::Store> saved_;
  std::shared_ptr<summary::Manager> summaries_;
  std::shared_ptr<baseline::Manager> baselines_;
};

}  // namespace

std::shared_ptr<extract::api::SavedSearches> extractionSearches(std::shared_ptr<saved::Store> saved,
                                                                std::shared_ptr<summary::Manager> summaries,
                                                                std::shared_ptr<baseline::Manager> baselines) {
  return std::make_shared<storedSearches>(std::move(saved), std::move(summaries), std::move(baselines));
}

}  // namespace orvanel::saved::api
