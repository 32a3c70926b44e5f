// The engine's mail store as the scheduler's Mailer and CcMailer.
#pragma once

#include <memory>

#include "internal/saved/scheduler_types.h"

namespace orvanel::notify {
class MailStore;
}

namespace orvanel::saved {

// Absent store: null.
std::shared_ptr<Mailer> MailerOf(std::shared_ptr<notify::MailStore> m);

}  // namespace orvanel::saved
