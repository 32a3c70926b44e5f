/*
 * Reduces an id to Vector's alphabet in one pass, and puts a fixed prefix before it for inputs and
 * firewalls.
 */
#include "internal/ingest/component.h"

namespace orvanel::ingest {

std::string componentName(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  bool in_run = false;
  for (char c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    // A kept "_" also ends a run, so "a-_b" becomes "a__b" while "a--b" becomes "a_b".
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

std::string InputComponent(std::string_view id) { return componentName("in_", id); }
std::string FirewallComponent(std::string_view id) { return componentName("fw_", id); }

}  // namespace orvanel::ingest
