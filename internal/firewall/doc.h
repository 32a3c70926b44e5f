// The listener firewall's rules document, "firewall.json": its model and JSON
// form, the names of scopes, how one entry text is read, the normalisation
// every stored or proposed document passes, and the pure operations the
// store, the compiler and the guard build on. Nothing here reads a clock:
// every operation that depends on time takes it.
//
//   firewall::Document doc;
//   doc.Scopes["ui"].Allow = {{.Match = " 10.1.2.3/8 ", .Note = "office"}};
//   if (auto st = doc.Normalize(); !st) ...        // "scope ui, allow: ..." and the like
//   doc.Scopes["ui"].Allow[0].Match;                // "10.0.0.0/8"
//   const auto& in_force = doc.Effective(now);      // the previous scopes once a trial ended
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/firewall/prefix.h"
#include "internal/json/json.h"

namespace orvanel::firewall {

// "off", "monitor" or "enforce"; empty reads as "off" everywhere.
using Mode = std::string;
inline constexpr std::string_view kModeOff = "off";
inline constexpr std::string_view kModeMonitor = "monitor";
inline constexpr std::string_view kModeEnforce = "enforce";

inline constexpr size_t kMaxEntries = 512;      // per scope, allow and deny together
inline constexpr size_t kMaxNames = 64;         // distinct DNS names of a document
inline constexpr size_t kMaxNote = 200;         // bytes, after trimming
inline constexpr int64_t kMaxConnections = 1000000;

struct Entry {
  std::string Match;
  std::string Note;
  bool operator==(const Entry&) const = default;
};
ORV_JSON_NAMED(Entry, "firewall.Entry", F("match", &Entry::Match),
               F("note", &Entry::Note, kOmitEmpty))

// Left on a scope that was turned off from the host and not turned on since.
struct Disabled {
  std::string By;
  base::Time At = base::kZeroTime;
  std::string Via;  // "cli" from the command line
  bool operator==(const Disabled&) const = default;
};
ORV_JSON_NAMED(Disabled, "firewall.Disabled", F("by", &Disabled::By), F("at", &Disabled::At),
               F("via", &Disabled::Via, kOmitEmpty))

struct Scope {
  firewall::Mode Mode;
  std::vector<Entry> Allow;
  std::vector<Entry> Deny;
  std::string TLSMin;  // "1.2" or "1.3"; empty reads "1.2"
  int64_t MaxConnections = 0;  // inputs only; 0 is no limit
  std::optional<firewall::Disabled> Disabled;

  // Checks and canonicalises the scope in place, adding its DNS names to
  // *names; on an error the scope may be half rewritten.
  base::Status normalize(std::string_view name, std::set<std::string>* names);
  bool operator==(const Scope&) const = default;
};
ORV_JSON_NAMED(Scope, "firewall.Scope", F("mode", &Scope::Mode, kOmitEmpty),
               F("allow", &Scope::Allow, kOmitEmpty), F("deny", &Scope::Deny, kOmitEmpty),
               F("tls_min", &Scope::TLSMin, kOmitEmpty),
               F("max_connections", &Scope::MaxConnections, kOmitEmpty),
               F("disabled", &Scope::Disabled, kOmitEmpty))

using ScopeMap = std::map<std::string, Scope>;

struct Trial {
  base::Time Until = base::kZeroTime;  // from this instant on, unconfirmed, the previous rules hold
  std::string By;
  ScopeMap Previous;  // the rules in force before the change
  bool operator==(const Trial&) const = default;
};
ORV_JSON_NAMED(Trial, "firewall.Trial", F("until", &Trial::Until), F("by", &Trial::By, kOmitEmpty),
               F("previous", &Trial::Previous))

// What Settled gives: the document without a trial, and whether it rolled an
// ended trial back.
struct Settlement;

struct Document {
  int64_t Version = 0;  // the document's own change counter, not the store's version
  ScopeMap Scopes;
  std::optional<firewall::Trial> Trial;
  std::optional<base::Time> Updated;
  std::string UpdatedBy;

  // Checks every scope and the trial's previous scopes and puts them in
  // canonical form, in place. A document that fails is left half rewritten:
  // callers discard it.
  base::Status Normalize();
  // The distinct DNS names of every scope and of the trial's previous scopes,
  // ascending.
  std::vector<std::string> Names() const;
  // A deep copy (C++ values copy deeply; named for the callers that need one).
  Document Clone() const { return *this; }
  // The scopes in force at t: the previous ones from the trial's until on,
  // whether or not the roll-back was written.
  const ScopeMap& Effective(base::Time t) const;
  // A copy without a trial, settled at t: a running trial counts as
  // confirmed, an ended one is rolled back. Version and times stay.
  Settlement Settled(base::Time t) const;
  bool operator==(const Document&) const = default;
};
ORV_JSON_NAMED(Document, "firewall.Document", F("version", &Document::Version),
               F("scopes", &Document::Scopes), F("trial", &Document::Trial, kOmitEmpty),
               F("updated", &Document::Updated, kOmitEmpty),
               F("updated_by", &Document::UpdatedBy, kOmitEmpty))

struct Settlement {
  Document doc;
  bool rolled_back = false;
};

enum EntryKind {
  KindAddress = 0,  // one address; the host prefix
  KindNetwork = 1,  // address/length, host bits cleared
  KindName = 2,     // a DNS name, lower case, one trailing dot dropped
  KindSet = 3,      // "@private", "@cluster" or "@trusted-proxies"
};

struct ParsedEntry {
  std::string text;  // the canonical form
  EntryKind kind = KindAddress;
  std::optional<Prefix> prefix;  // addresses and networks only
};

// "all", "ui", "agents" or "input:" and an input id.
base::Status ValidScope(std::string_view name);
// "input:" and at least one character.
bool IsInputScope(std::string_view name);
// One entry text, trimmed, in its canonical form; every failure is a sentence
// that quotes the trimmed text.
base::Result<ParsedEntry> ParseEntry(std::string_view text);
// One list of a scope: entries parsed, notes trimmed, DNS names added to
// *names, later duplicates (by canonical text) dropped.
base::Result<std::vector<Entry>> normalizeEntries(std::string_view scope, std::string_view list,
                                                  const std::vector<Entry>& entries,
                                                  std::set<std::string>* names);

// The mode as it acts: "off" for an empty one.
std::string_view ModeOf(const Scope& s);
// The lowest TLS version as it acts: "1.2" for an empty one.
std::string_view TLSMinOf(const Scope& s);

// Whether going from before to after could cut off the main listener, so
// that the change must run as a trial. Only "ui" and "all" count.
bool Tightens(const ScopeMap& before, const ScopeMap& after);
// The "ui" part of Tightens.
bool tightens(const Scope& before, const Scope& after);
// The same rules: modes, tls_min, limit and both lists, notes included; the
// disabled record does not count.
bool SameScope(const Scope& a, const Scope& b);
// The names of the scopes that differ between a and b, ascending; a missing
// scope is the same as an empty one.
std::vector<std::string> Changed(const ScopeMap& a, const ScopeMap& b);

}  // namespace orvanel::firewall
