// The addresses of one mail send, rendered from the action's "to" and "cc"
// entries so that no value becomes several addresses or leaves the allowed
// domains; and the fields a query's rows carry, for warnings about result
// tokens that will read as empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/saved/model.h"
#include "internal/saved/render.h"

namespace orvanel::saved {

struct entryAddresses {
  std::vector<std::string> addrs;
  bool empty = false;
  std::string problem;
};
entryAddresses recipients(const Template& t, const tokenEnv& env);

struct oneAddressResult {
  std::string address;
  std::string problem;
};
oneAddressResult oneAddress(std::string_view text);
oneAddressResult oneAddress(std::string&& text);
// oneAddress without its shortcut for plain addresses: every text through
// the full parse and checks.
oneAddressResult parsedAddress(std::string_view text);
bool domainAllowed(std::string_view address, const std::vector<std::string>& allowed);

struct sendAddresses {
  std::vector<std::string> addrs;
  std::vector<std::string> missing;
  std::string note;  // the first refusal, "refused: ..."
};
sendAddresses addresses(const Action& a, const std::vector<std::string>& entries, const tokenEnv& env);
// The same over entries parsed once for many sends.
sendAddresses addresses(const Action& a, const std::vector<Template>& entries, const tokenEnv& env);

struct outputFields {
  std::vector<std::string> fields;  // sorted
  bool determined = false;
};
outputFields OutputFields(std::string_view query);
std::vector<std::string> TokenWarnings(const Search& s);

// Longer than 80 bytes: the first 80, backed off to a character, and "…".
std::string cutForMessage(std::string_view s);

}  // namespace orvanel::saved
