/*
 * Puts a query and the chosen account's sign-in into one clause, with query, user name and
 * password all escaped by the same function.
 */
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

std::string DictionarySignIn(const Client* search, const Client* engine) {
  // A search client with an empty user name counts as none; the engine taken instead may be null,
  // hence the next check.
  const Client* as = search && !search->User().empty() ? search : engine;
  if (!as || as->User().empty()) return "";
  auto [user, password] = as->Credentials();
  return " USER " + Literal(user) + " PASSWORD " + Literal(password);
}

std::string DictionarySource(std::string_view query, const Client* search, const Client* engine) {
  return "SOURCE(CLICKHOUSE(QUERY " + Literal(query) + DictionarySignIn(search, engine) + "))";
}

}  // namespace orvanel::ch
