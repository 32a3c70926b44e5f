/*
 * Reads and writes the rules document and builds its next version. An API change goes from Read
 * through Prepare or Confirm, which store nothing, to Write with the version that Read gave; a
 * host change runs entirely inside Update. Two versions are at work: the store's string, which
 * decides lost races, and Document::Version, a counter that Prepare, Confirm and Update raise by
 * one.
 */
#include "internal/firewall/store.h"

#include <optional>

#include <fmt/format.h>

#include "internal/state/json_helpers.h"

namespace orvanel::firewall {

namespace {

// The reference points into m or at one shared empty scope, so it holds only while m keeps that
// entry.
const Scope& ScopeOr(const ScopeMap& m, const std::string& name) {
  static const Scope kEmpty;
  auto it = m.find(name);
  return it == m.end() ? kEmpty : it->second;
}

// Fills in what a scope of the API leaves out, against the scope in force.
void AdjustAgainst(Scope& s, const Scope& old) {
  // The mode is settled first because the Disabled checks below read it.
  if (s.Mode.empty()) {
    if (!s.Allow.empty() && old.Allow.empty()) {
      // A first allow list starts in monitor unless the scope enforced already.
      s.Mode = old.Mode == kModeEnforce ? kModeEnforce : kModeMonitor;
    } else {
      s.Mode = old.Mode;
    }
  }
  // A scope that stays off keeps its record when the client leaves it out. The reset comes second
  // because this copy can also happen between two equal modes that are on.
  if (ModeOf(s) == ModeOf(old) && old.Disabled && !s.Disabled) s.Disabled = old.Disabled;
  if (ModeOf(s) != kModeOff) s.Disabled.reset();
}

}  // namespace

base::Result<Document> Parse(std::string_view data) {
  Document doc;
  // Empty bytes are not valid JSON, so they skip decoding and give the empty document.
  if (!data.empty()) {
    if (auto st = json::Unmarshal(data, &doc); !st) {
      return base::Failf(ErrInvalid, "{}: {} is not valid JSON: {}", ErrInvalid.message,
                         kDocument, st.error().message());
    }
  }
  if (auto st = doc.Normalize(); !st) {
    return base::Failf(ErrInvalid, "{}: {}: {}", ErrInvalid.message, kDocument,
                       st.error().message());
  }
  return doc;
}

base::Result<Stored> Read(state::Store& store) {
  auto raw = store.Read(kDocument);
  if (!raw) {
    // The version "" of a missing document makes a later Write expect that there is still none, so
    // even a first write can lose a race.
    if (Is(raw.error(), state::kErrNoSuchDocument)) return Stored{};
    return base::Fail(std::move(raw).error());
  }
  return Stored{.doc = ORV_TRY(Parse(raw->data)), .version = std::move(raw->version)};
}

base::Result<std::string> Write(state::Store& store, const Document& doc,
                                std::string_view expected) {
  auto v = state::WriteJSON(store, kDocument, doc, expected);
  if (!v && Is(v.error(), state::kErrDocumentChanged)) return base::Fail(ErrChanged);
  return v;
}

base::Status Reset(state::Store& store, std::string_view user, base::Time t) {
  auto raw = store.Read(kDocument);
  if (!raw && !Is(raw.error(), state::kErrNoSuchDocument)) {
    return base::Fail(std::move(raw).error());
  }
  // The copy comes before the overwrite, so a failure here returns with the old document in place.
  // The bytes are copied unparsed, since they may not be valid.
  if (raw && !raw->data.empty()) {
    ORV_CHECK(store.Write(kInvalidDocument, raw->data, state::kAnyVersion));
  }
  Document fresh;
  fresh.Updated = t;
  fresh.UpdatedBy = std::string(user);
  ORV_CHECK(Write(store, fresh, state::kAnyVersion));
  return base::kOk;
}

base::Result<Document> Prepare(const Document* stored, int64_t seen_version,
                               const ScopeMap& scopes, std::string_view user, base::Time t) {
  static const Document kNone;
  const Document& d = stored ? *stored : kNone;
  if (seen_version >= 0 && seen_version != d.Version) return base::Fail(ErrChanged);
  Document settled = d.Settled(t).doc;
  // The rules before any trial: a second tightening change must not make the
  // rules on trial what a roll-back returns to.
  const ScopeMap& base =
      d.Trial && t < d.Trial->Until ? d.Trial->Previous : settled.Scopes;

  Document next;
  next.Version = d.Version + 1;
  next.Updated = t;
  next.UpdatedBy = std::string(user);
  next.Scopes = scopes;  // a deep copy: the caller's map stays as it was
  // Defaults come from the scopes in force at t, while the trial test below uses base. A scope
  // missing from the caller's map is dropped, not carried over.
  for (auto& [name, s] : next.Scopes) AdjustAgainst(s, ScopeOr(settled.Scopes, name));
  ORV_CHECK(next.Normalize());
  // With monitor rules stored, enforcing at 0 s starts a trial until 180 s. Tightening again at 60
  // s still compares with the monitor rules and runs until 240 s.
  if (Tightens(base, next.Scopes)) {
    next.Trial = Trial{.Until = t + kTrialLength, .By = std::string(user), .Previous = base};
  }
  return next;
}

base::Result<Document> Confirm(const Document* stored, std::string_view user, base::Time t) {
  if (!stored || !stored->Trial) return base::Fail("no change is on trial");
  if (t >= stored->Trial->Until) {
    return base::Failf(
        "the trial ended at {} without a confirm and the rules went back; make the change again",
        base::FormatRFC3339(stored->Trial->Until));
  }
  Document next = stored->Clone();
  next.Trial.reset();
  next.Version = stored->Version + 1;
  next.Updated = t;
  next.UpdatedBy = std::string(user);
  return next;
}

base::Result<Updated> Update(state::Store& store, std::string_view user, const Clock& clock,
                             const ScopeChange& change) {
  std::optional<Updated> done;
  // The callback may run once per try, so it parses, reads the clock and applies change afresh
  // each time; change must bear being repeated.
  auto st = state::Update(
      store, kDocument,
      [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
        Document before = current ? ORV_TRY(Parse(*current)) : Document{};
        base::Time t = clock();
        Document after = before.Settled(t).doc;
        ORV_CHECK(change(after.Scopes));
        ORV_CHECK(after.Normalize());
        after.Version = before.Version + 1;
        after.Updated = t;
        after.UpdatedBy = std::string(user);
        auto data = ORV_TRY(state::Marshal(after));
        // A later try overwrites this, so after a success it matches the bytes that were stored.
        done = Updated{.before = std::move(before), .after = std::move(after)};
        return std::optional<std::string>(std::move(data));
      });
  if (!st) {
    if (Is(st.error(), state::kErrDocumentChanged)) return base::Fail(ErrChanged);
    return base::Fail(std::move(st).error());
  }
  return std::move(*done);
}

std::vector<std::string> Disable(ScopeMap& m, const std::vector<std::string>& names,
                                 std::string_view user, base::Time t, std::string_view via) {
  std::vector<std::string> order = names;
  if (order.empty()) {
    for (const auto& [name, s] : m) order.push_back(name);
  }
  std::vector<std::string> off;
  for (const std::string& name : order) {
    Scope s = ScopeOr(m, name);
    // Skipping a scope that is already off keeps its earlier record. It also covers a name that is
    // not in m, so no entry is created, and a repeated name, which is reported once.
    if (ModeOf(s) == kModeOff && s.TLSMin.empty() && s.MaxConnections == 0) continue;
    s.Mode = std::string(kModeOff);
    s.TLSMin.clear();
    s.MaxConnections = 0;
    s.Disabled = firewall::Disabled{.By = std::string(user), .At = t, .Via = std::string(via)};
    m[name] = std::move(s);
    off.push_back(name);
  }
  return off;
}

}  // namespace orvanel::firewall
