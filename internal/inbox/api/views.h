// The inbox settings' notice destination, as the destinations area's view
// reads and clears it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/destinations/api/api.h"
#include "internal/inbox/settings.h"
#include "internal/inbox/store.h"

namespace orvanel::inbox::api {

// The inbox settings' notice destination as the destination routes read and
// clear it.
class inboxNotices final : public destinations::api::InboxNotices {
 public:
  explicit inboxNotices(std::shared_ptr<inbox::Store> s) : s_(std::move(s)) {}
  base::Result<destinations::api::NoticeRoute> Route() override {
    auto [settings, err] = s_->Settings();
    if (!err) return base::Fail(std::move(err).error());
    return destinations::api::NoticeRoute{.Destination = settings.Destination, .Kinds = settings.DestinationKinds};
  }
  base::Status ClearRoute(std::string_view who) override { return s_->ClearDestination(who); }

 private:
  std::shared_ptr<inbox::Store> s_;
};

}  // namespace orvanel::inbox::api
