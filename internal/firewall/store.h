// The rules document in the state store: reading, parsing, setting an
// unreadable one aside, conditional writes, and the changed documents of the
// three ways in: Prepare and Confirm for the API (a change that could cut off
// the main listener runs as a three-minute trial), Update and Disable for the
// host (in force at once, never a trial). Nothing here audits or logs.
//
//   auto cur = firewall::Read(store);                  // {doc, version}
//   auto next = firewall::Prepare(&cur->doc, seen, scopes, "ann", now);
//   if (next) firewall::Write(store, *next, cur->version);  // ErrChanged on a lost race
//   firewall::Update(store, "root", absl::Now, [](firewall::ScopeMap& m) {
//     firewall::Disable(m, {}, "root", absl::Now(), "cli");
//     return base::kOk;
//   });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/firewall/doc.h"
#include "internal/state/store.h"

namespace orvanel::firewall {

inline constexpr std::string_view kDocument = "firewall.json";
// The bytes of the last document Reset replaced.
inline constexpr std::string_view kInvalidDocument = "firewall/invalid.json";
inline constexpr absl::Duration kTrialLength = absl::Seconds(180);

inline constexpr base::Kind ErrChanged{
    "firewall_changed",
    "the firewall rules changed since they were read; reload them and make the change again",
    base::Category::kConflict};
inline constexpr base::Kind ErrInvalid{"firewall_invalid",
                                       "the firewall rules in the store are not valid"};

struct Stored {
  Document doc;
  std::string version;  // the store's version; "" when there is no document
};

// The parsed document; a missing one is an empty document, version "".
base::Result<Stored> Read(state::Store& store);
// Decodes and normalises; every error is ErrInvalid with the reason.
base::Result<Document> Parse(std::string_view data);
// Keeps the stored bytes in "firewall/invalid.json" and writes an empty
// document (version 0, updated t, updated_by user) over "firewall.json".
base::Status Reset(state::Store& store, std::string_view user, base::Time t);
// Writes under the expected store version ("" for none, "*" for any); a lost
// race is ErrChanged.
base::Result<std::string> Write(state::Store& store, const Document& doc,
                                std::string_view expected);

// The next document of a change through the API, from the stored one (may
// be null), the document version the client saw (negative: not checked) and
// the full map of new scopes. Stores nothing.
base::Result<Document> Prepare(const Document* stored, int64_t seen_version,
                               const ScopeMap& scopes, std::string_view user, base::Time t);
// The stored document with its running trial kept. Stores nothing.
base::Result<Document> Confirm(const Document* stored, std::string_view user, base::Time t);

struct Updated {
  Document before;  // as read
  Document after;   // as written
};
using Clock = std::function<base::Time()>;
using ScopeChange = std::function<base::Status(ScopeMap&)>;
// A change from the host: read, settle, change, normalise and write, up to
// five tries against other writers. Never starts a trial.
base::Result<Updated> Update(state::Store& store, std::string_view user, const Clock& clock,
                             const ScopeChange& change);
// Turns off the named scopes of m (every scope when names is empty) that are
// on, have a tls_min or a limit, keeping their lists and leaving a disabled
// record; gives the names turned off, in order.
std::vector<std::string> Disable(ScopeMap& m, const std::vector<std::string>& names,
                                 std::string_view user, base::Time t, std::string_view via);

}  // namespace orvanel::firewall
