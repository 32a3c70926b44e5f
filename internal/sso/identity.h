// What a sign-in through an outside provider yields about the person.
#pragma once

#include <string>
#include <vector>

namespace orvanel::sso {

struct Identity {
  std::string Provider;  // the provider's id
  std::string Subject;   // the provider's stable identifier of the person
  std::string Username;
  std::string DisplayName;
  std::string Email;
  std::vector<std::string> Groups;  // in the order found
};

}  // namespace orvanel::sso
