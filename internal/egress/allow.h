// The allow-list of outbound hosts: which hosts a call may reach. The records
// are kept in the settings document; judging them is still to come, so every
// host is allowed until then.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::egress {

struct AllowEntry {
  std::string Match;
  std::string Note;
};
ORV_JSON(AllowEntry, F("match", &AllowEntry::Match), F("note", &AllowEntry::Note, kOmitEmpty))

struct Allow {
  std::string Mode;  // "off", "monitor" or "enforce"; empty reads as "off"
  std::vector<AllowEntry> Hosts;

  // Checks and normalises the list in place.
  base::Status Validate();
};
ORV_JSON(Allow, F("mode", &Allow::Mode), F("hosts", &Allow::Hosts))
inline bool IsEmptyJSON(const Allow& a) { return a.Mode.empty() && a.Hosts.empty(); }

struct config;

// A call the allow-list refused; found in a refused call's error chain.
struct BlockedError : base::Detail {
  std::string Purpose;
  std::string Host;
};

// The allow-list's judgement of one call: an error refuses it.
base::Status decide(const config& cfg, std::string_view purpose, std::string_view host);

// The list a change leaves: the given mode and entries over the current ones.
Allow ResolveAllow(const Allow& current, const Allow& given);

}  // namespace orvanel::egress
