// The history area's view for the accounts area: an account's deletion
// clears its search history.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/api/api.h"
#include "internal/history/history.h"

namespace orvanel::history::api {

// The account deletion clears the history through the accounts area's view.
class clearHistory final : public auth::api::SearchHistory {
 public:
  explicit clearHistory(std::shared_ptr<history::Store> h) : h_(std::move(h)) {}
  base::Status Clear(std::string_view user) override { return h_->Clear(user); }

 private:
  std::shared_ptr<history::Store> h_;
};

}  // namespace orvanel::history::api
