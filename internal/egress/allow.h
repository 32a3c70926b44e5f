// The allow-list of outbound hosts: which hosts a call may reach. One mode
// for the whole list: off, monitor (count and log would-be blocks) or enforce.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/urls/urls.h"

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
base::Error blockedError(std::string purpose, std::string host);

// One entry's normal form, or the reason it is not an entry.
base::Result<std::string> normalizeAllowMatch(std::string_view text);

struct IPLess {
  bool operator()(const IP& a, const IP& b) const { return a.v4 != b.v4 ? a.v4 : a.b < b.b; }
};

// The compiled list; never changed once built.
struct allowList {
  std::string mode;
  std::set<std::string, std::less<>> names;
  std::vector<std::string> suffixes;  // each with its leading dot
  std::set<IP, IPLess> addrs;
  std::vector<Prefix> prefixes;
  // The prefixes by length: one lookup per length, not one test per prefix.
  std::vector<std::pair<int, std::set<IP, IPLess>>> v4_by_bits, v6_by_bits;

  bool allows(std::string_view host) const;
  bool allowsAddr(const IP& unmapped) const;
};
allowList compileAllow(const Allow& a);

struct NormalHost {
  std::string host;
  bool is_addr = false;
};
// The host in its judged form: brackets and one trailing dot dropped, an
// address in canonical text (unmapped), a name in ASCII lower case.
std::optional<NormalHost> normalizeHost(std::string_view text);
// The host of "host:port", else the text without brackets.
std::string hostOnly(std::string_view text);

enum class Verdict3 { kAllowed, kWouldBlock, kBlock };
Verdict3 judge(const config& cfg, std::string_view host);

// The allow-list's judgement of one call: an error refuses it.
base::Status decide(const config& cfg, std::string_view purpose, std::string_view host);

// The list a change leaves: the given mode and entries over the current ones.
Allow ResolveAllow(const Allow& current, const Allow& given);

}  // namespace orvanel::egress
