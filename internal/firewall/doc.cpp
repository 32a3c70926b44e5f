/*
 * Puts firewall rules into one canonical text form and answers questions about them: which scopes
 * hold at a given time, and what a change alters. Document::Normalize hands each scope to
 * Scope::normalize, which sends both lists through normalizeEntries and so through ParseEntry,
 * while one set of DNS names is passed along and counted at the end. Entries are compared as plain
 * text afterwards, so Tightens and Changed are meant for documents that have been normalised
 * first. Effective and Settled both treat a trial as ended from its until instant on.
 */
#include "internal/firewall/doc.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/unicode.h"

namespace orvanel::firewall {

namespace {

constexpr std::string_view kInputPrefix = "input:";

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// inputIDPattern: ^[a-z0-9][a-z0-9_-]{0,62}$
bool ValidInputID(std::string_view s) {
  if (s.empty() || s.size() > 63 || !LowerOrDigit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return LowerOrDigit(c) || c == '_' || c == '-'; });
}

// labelPattern: ^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9])?$
bool ValidLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || !(LowerOrDigit(s[0]) || s[0] == '_')) return false;
  // A one-byte label must leave here: below, begin() + 1 would lie past end() - 1 and the range
  // would be invalid.
  if (s.size() == 1) return true;
  if (!LowerOrDigit(s.back())) return false;
  return std::all_of(s.begin() + 1, s.end() - 1,
                     [](char c) { return LowerOrDigit(c) || c == '_' || c == '-'; });
}

bool OnlyDigitsAndDots(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

base::Result<ParsedEntry> ParseName(std::string_view trimmed) {
  std::string name = base::ToLower(trimmed);
  // One dot goes before the length is measured, so 253 bytes plus a trailing dot pass; a second
  // dot stays and leaves an empty label, which ValidLabel refuses.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.find('*') != std::string::npos) {
    return base::Failf(
        "{}: a DNS name is matched by the addresses it resolves to, so it cannot have a wildcard",
        base::Quote(trimmed));
  }
  if (name.size() > 253) return base::Failf("{} is not a DNS name", base::Quote(trimmed));
  std::string_view rest = name;
  // Takes one label per pass. On the last one find gives npos, and substr(0, npos) is the whole
  // rest. rest is a view into name, so name may be moved out after the loop but not inside it.
  while (true) {
    size_t dot = rest.find('.');
    if (!ValidLabel(rest.substr(0, dot))) {
      return base::Failf("{} is not an address, a network, a DNS name or a named set",
                         base::Quote(trimmed));
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return ParsedEntry{.text = std::move(name), .kind = KindName, .prefix = std::nullopt};
}

bool Has(const std::vector<Entry>& list, std::string_view match) {
  return std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.Match == match; });
}

// Some entry of a is missing from b (by match text).
bool Missing(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  return std::any_of(a.begin(), a.end(), [&](const Entry& e) { return !Has(b, e.Match); });
}

bool Enforces(const Scope& s) { return s.Mode == kModeEnforce; }

// A missing scope reads as a default one, which acts as mode off with TLS 1.2 and no entries. The
// static object keeps the returned reference valid.
const Scope& ScopeIn(const ScopeMap& m, const std::string& name) {
  static const Scope kEmpty;
  auto it = m.find(name);
  return it == m.end() ? kEmpty : it->second;
}

}  // namespace

bool IsInputScope(std::string_view name) {
  return name.size() > kInputPrefix.size() && name.starts_with(kInputPrefix);
}

base::Status ValidScope(std::string_view name) {
  if (name == "all" || name == "ui" || name == "agents") return base::kOk;
  if (IsInputScope(name)) {
    std::string_view id = name.substr(kInputPrefix.size());
    if (ValidInputID(id)) return base::kOk;
    return base::Failf("scope {}: {} is not an input id", base::Quote(name), base::Quote(id));
  }
  return base::Failf("scope {}: the scopes are all, ui, agents and input:<id>", base::Quote(name));
}

base::Result<ParsedEntry> ParseEntry(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail("an entry is empty");
  if (t.front() == '@') {
    std::string set = base::ToLower(t);
    if (set == "@private" || set == "@cluster" || set == "@trusted-proxies") {
      return ParsedEntry{.text = std::move(set), .kind = KindSet, .prefix = std::nullopt};
    }
    return base::Failf("{}: the named sets are @private, @cluster and @trusted-proxies",
                       base::Quote(t));
  }
  if (t.find('/') != std::string_view::npos) {
    auto p = ParseNetwork(t);
    if (!p) return base::Failf("{} is not a network (10.0.0.0/8, 2001:db8::/32)", base::Quote(t));
    Prefix net = unmapPrefix(*p).Masked();
    return ParsedEntry{.text = net.String(), .kind = KindNetwork, .prefix = net};
  }
  if (t.find(':') == std::string_view::npos && !OnlyDigitsAndDots(t)) return ParseName(t);
  auto a = ParseAddr(t);
  if (!a) {
    return base::Failf("{} is not an address (10.0.0.5, 2001:db8::1, without a zone)",
                       base::Quote(t));
  }
  Addr addr = a->Unmap();
  return ParsedEntry{.text = addr.String(), .kind = KindAddress, .prefix = Prefix::Host(addr)};
}

base::Result<std::vector<Entry>> normalizeEntries(std::string_view scope, std::string_view list,
                                                  const std::vector<Entry>& entries,
                                                  std::set<std::string>* names) {
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    auto parsed = ParseEntry(e.Match);
    if (!parsed) return base::Wrapf(std::move(parsed).error(), "scope {}, {}", scope, list);
    std::string_view note = base::TrimSpace(e.Note);
    if (note.size() > kMaxNote) {
      return base::Failf("scope {}, {}: the note on {} is longer than {} characters", scope, list,
                         parsed->text, kMaxNote);
    }
    if (parsed->kind == KindName) names->insert(parsed->text);
    if (Has(out, parsed->text)) continue;  // the first one wins, with its note
    out.push_back(Entry{.Match = std::move(parsed->text), .Note = std::string(note)});
  }
  return out;
}

base::Status Scope::normalize(std::string_view name, std::set<std::string>* names) {
  if (!Mode.empty() && Mode != kModeOff && Mode != kModeMonitor && Mode != kModeEnforce) {
    return base::Failf("scope {}: mode {} is not off, monitor or enforce", name, base::Quote(Mode));
  }
  if (!TLSMin.empty() && TLSMin != "1.2" && TLSMin != "1.3") {
    return base::Failf("scope {}: tls_min {} is not 1.2 or 1.3", name, base::Quote(TLSMin));
  }
  if (!TLSMin.empty() && name != "ui" && !IsInputScope(name)) {
    return base::Failf(
        "scope {}: tls_min is set on ui (the main listener, agents included) and on the inputs",
        name);
  }
  if (MaxConnections < 0 || MaxConnections > kMaxConnections) {
    return base::Failf("scope {}: max_connections is between 0 (no limit) and {}", name,
                       kMaxConnections);
  }
  if (MaxConnections > 0 && !IsInputScope(name)) {
    return base::Failf("scope {}: max_connections is set on the inputs", name);
  }
  // Counts the entries as given, before duplicates go, so 513 copies of one address are refused
  // too.
  if (size_t n = Allow.size() + Deny.size(); n > kMaxEntries) {
    return base::Failf("scope {}: {} entries; at most {}", name, n, kMaxEntries);
  }
  Allow = ORV_TRY(normalizeEntries(name, "allow", Allow, names));
  Deny = ORV_TRY(normalizeEntries(name, "deny", Deny, names));
  return base::kOk;
}

base::Status Document::Normalize() {
  std::set<std::string> names;
  for (auto& [name, scope] : Scopes) {  // a std::map: ascending by name
    ORV_CHECK(ValidScope(name));
    ORV_CHECK(scope.normalize(name, &names));
  }
  if (names.size() > kMaxNames) {
    return base::Failf("the rules name {} DNS names; at most {}", names.size(), kMaxNames);
  }
  if (Trial) {
    std::set<std::string> previous_names;  // the limit does not apply to them
    for (auto& [name, scope] : Trial->Previous) {
      base::Status st = ValidScope(name);
      if (st) st = scope.normalize(name, &previous_names);
      if (!st) return base::Wrap(std::move(st).error(), "trial.previous");
    }
  }
  return base::kOk;
}

// Parses each entry again rather than relying on Normalize, so it works on raw documents too;
// entries that do not parse are left out silently.
std::vector<std::string> Document::Names() const {
  std::set<std::string> names;
  auto gather = [&](const ScopeMap& scopes) {
    for (const auto& [name, scope] : scopes) {
      for (const auto* list : {&scope.Allow, &scope.Deny}) {
        for (const Entry& e : *list) {
          auto parsed = ParseEntry(e.Match);
          if (parsed && parsed->kind == KindName) names.insert(std::move(parsed->text));
        }
      }
    }
  };
  gather(Scopes);
  if (Trial) gather(Trial->Previous);
  return {names.begin(), names.end()};
}

// The reference points into this document, so it must not be used after the document is gone or
// its trial is reset.
const ScopeMap& Document::Effective(base::Time t) const {
  if (Trial && t >= Trial->Until) return Trial->Previous;
  return Scopes;
}

Settlement Document::Settled(base::Time t) const {
  Settlement out{.doc = Clone(), .rolled_back = false};
  if (!out.doc.Trial) return out;
  if (t >= out.doc.Trial->Until) {
    // Previous has to be moved out before the reset below destroys the trial that holds it.
    out.doc.Scopes = std::move(out.doc.Trial->Previous);
    out.rolled_back = true;
  }
  out.doc.Trial.reset();
  return out;
}

// The result is a view into s.Mode when that is set, so s must outlive it.
std::string_view ModeOf(const Scope& s) {
  return s.Mode.empty() ? kModeOff : std::string_view(s.Mode);
}

std::string_view TLSMinOf(const Scope& s) {
  return s.TLSMin.empty() ? std::string_view("1.2") : std::string_view(s.TLSMin);
}

// An empty allow list is read as no restriction: the first entry in it tightens, as does losing an
// entry later, while [A] to [A, B] does not. Deny works the other way round, where a new entry
// tightens.
bool tightens(const Scope& before, const Scope& after) {
  // Plain string order is enough because "1.2" sorts before "1.3". This runs before the mode
  // tests, so a higher minimum counts even on a scope that is off.
  if (TLSMinOf(after) > TLSMinOf(before)) return true;
  if (!Enforces(after)) return false;
  if (!Enforces(before)) return !after.Allow.empty() || !after.Deny.empty();
  if (Missing(after.Deny, before.Deny)) return true;
  if (after.Allow.empty()) return false;
  if (before.Allow.empty()) return true;
  return Missing(before.Allow, after.Allow);
}

bool Tightens(const ScopeMap& before, const ScopeMap& after) {
  const Scope& ui_after = ScopeIn(after, "ui");
  if (tightens(ScopeIn(before, "ui"), ui_after)) return true;
  const Scope& all_before = ScopeIn(before, "all");
  const Scope& all_after = ScopeIn(after, "all");
  if (Enforces(all_after)) {
    // If "all" already enforced, just its new deny entries matter; if enforcement starts now, a
    // single deny entry is enough.
    if (Enforces(all_before) ? Missing(all_after.Deny, all_before.Deny) : !all_after.Deny.empty()) {
      return true;
    }
  }
  if (Enforces(ui_after) && !ui_after.Allow.empty()) {
    // The allow list of "all" admits callers of "ui" too, unless "all" is off.
    static const std::vector<Entry> kNone;
    // Turning "all" off empties now, so its former allow entries count as lost; turning it on
    // starts from an empty was and loses nothing.
    const auto& was = ModeOf(all_before) == kModeOff ? kNone : all_before.Allow;
    const auto& now = ModeOf(all_after) == kModeOff ? kNone : all_after.Allow;
    if (Missing(was, now)) return true;
  }
  return false;
}

// Empty and default spellings are equal through ModeOf and TLSMinOf, but the lists are compared in
// order, so swapping two entries makes a difference.
bool SameScope(const Scope& a, const Scope& b) {
  return ModeOf(a) == ModeOf(b) && TLSMinOf(a) == TLSMinOf(b) &&
         a.MaxConnections == b.MaxConnections && a.Allow == b.Allow && a.Deny == b.Deny;
}

std::vector<std::string> Changed(const ScopeMap& a, const ScopeMap& b) {
  std::set<std::string> out;
  for (const auto& [name, scope] : b) {
    if (!SameScope(ScopeIn(a, name), scope)) out.insert(name);
  }
  // The first loop covered the names in b; what remains are scopes present in a alone, which
  // changed unless they equal an empty scope.
  for (const auto& [name, scope] : a) {
    if (!b.contains(name) && !SameScope(scope, Scope{})) out.insert(name);
  }
  return {out.begin(), out.end()};
}

}  // namespace orvanel::firewall
