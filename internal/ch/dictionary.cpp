#include "internal/ch/dictionary.h"

namespace orvanel::ch {

std::string Literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string DictionarySignIn(const Client* search) {
  if (!search || search->User().empty()) return "";
  auto [user, password] = search->Credentials();
  return " USER " + Literal(user) + " PASSWORD " + Literal(password);
}

}  // namespace orvanel::ch
