// What a sign-in through an outside provider yields about the person.
#pragma once

#include <string>
#include <vector>

#include "internal/json/json.h"

namespace orvanel::sso {

struct Identity {
  std::string Provider;  // the provider's id
  std::string Subject;   // the provider's stable identifier of the person
  std::string Username;
  std::string DisplayName;
  std::string Email;
  std::vector<std::string> Groups;  // in the order found
};
ORV_JSON(Identity, F("provider", &Identity::Provider), F("subject", &Identity::Subject),
         F("username", &Identity::Username), F("display_name", &Identity::DisplayName), F("email", &Identity::Email),
         F("groups", &Identity::Groups))

}  // namespace orvanel::sso
