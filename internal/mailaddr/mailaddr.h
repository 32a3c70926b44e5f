// One RFC 5322 mail address: bare ("ann@example.com") or with a display name
// ("Ann Lee <ann@example.com>", "\"Lee, Ann\" <ann@example.com>"). Quoted
// local parts and domain literals are read; groups and lists are not.
//
//   auto a = mailaddr::Parse("Ann <ann@example.com>");  // a->address == "ann@example.com"
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvanel::mailaddr {

struct Address {
  std::string name;     // the display name, unquoted; empty when none
  std::string address;  // local@domain as written
};

// The reason names what is wrong in a short lower-case phrase.
base::Result<Address> Parse(std::string_view text);

}  // namespace orvanel::mailaddr
