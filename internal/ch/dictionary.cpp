#include "internal/ch/dictionary.h"

namespace orvanel::ch {

std::string Literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";  // as the SQL builder writes it: one statement, one line
    } else if (c == '\\') {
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

std::string DictionarySource(std::string_view query, const Client* search) {
  return "SOURCE(CLICKHOUSE(QUERY " + Literal(query) + DictionarySignIn(search) + "))";
}

}  // namespace orvanel::ch
