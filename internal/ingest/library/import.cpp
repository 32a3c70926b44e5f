/*
 * Copies library entries into the store and later measures each stored copy against its entry.
 * Import saves a copy whose reference names the entry and version; StateOf and Pending follow that
 * reference back, so a renamed copy still finds its entry. Upgrade builds on Pending and saves one
 * of the two definitions it returns, while Diff compares the text that lines makes of each.
 */
#include "internal/ingest/library/import.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace orvanel::ingest::library {

namespace {

// The entry's definition as a stored copy: no built-in mark, a fresh
// reference, nothing shared with the loaded library.
ingest::Sourcetype LibraryCopy(const Entry& e) {
  ingest::Sourcetype st = e.Sourcetype;
  st.Builtin = false;
  st.Library = ingest::LibraryRef{.Name = e.Sourcetype.Name, .Version = e.Version};
  st.Extract = std::vector<std::string>(e.Sourcetype.Extract);
  st.Numeric = std::vector<std::string>(e.Sourcetype.Numeric);
  return st;
}

base::Result<ingest::Sourcetype> find(Store& store, std::string_view name) {
  auto list = ORV_TRY(store.Sourcetypes());
  for (auto& st : list) {
    // Built-ins are passed over, so a built-in that was never imported fails here as not custom.
    if (st.Name == name && !st.Builtin) return std::move(st);
  }
  return base::Failf("no custom sourcetype {}", name);
}

}  // namespace

base::Result<ingest::Sourcetype> Import(Store& store, std::string_view entry_name,
                                        std::string_view as_name) {
  const Entry* e = Find(entry_name);
  if (!e) return base::Fail(ErrNoSuchEntry);
  ingest::Sourcetype copy = LibraryCopy(*e);
  // Only the copy's name changes; its reference keeps the entry's name for later lookups.
  if (!as_name.empty()) copy.Name = std::string(as_name);
  // The name is checked inside the save, so two imports under one name
  // cannot both land: the second finds the first's copy.
  auto taken = [&](const std::vector<ingest::Sourcetype>& all) -> base::Status {
    for (const auto& st : all) {
      if (st.Name != copy.Name) continue;
      // A built-in yields only to the shipped entry of its own name: syslog may replace syslog,
      // but nginx:access saved as apache:access is refused.
      if (st.Builtin && e->Shipped && copy.Name == e->Sourcetype.Name) return base::kOk;
      return base::Fail(base::Error(ErrExists, fmt::format("{}: {}", ErrExists.message, copy.Name)));
    }
    return base::kOk;
  };
  ORV_CHECK(store.SaveSourcetypeIf(copy, taken));
  return copy;
}

std::optional<State> StateOf(const ingest::Sourcetype& st) {
  if (!st.Library) return std::nullopt;
  const auto& ref = *st.Library;
  State s{.Entry = ref.Name, .Imported = ref.Version};
  const Entry* e = Find(ref.Name);
  if (!e) {
    s.Missing = true;
    return s;
  }
  s.Latest = e->Version;
  // With version 1 imported and 4 kept, an entry at 4 offers nothing; at 5 it is offered again.
  s.Update = ref.Version < e->Version && ref.Kept < e->Version;
  for (const auto& c : e->Changes) {
    if (c.Version > ref.Version) s.Changes.push_back(c);
  }
  return s;
}

base::Result<PendingUpgrade> Pending(Store& store, std::string_view name) {
  auto stored = ORV_TRY(find(store, name));
  if (!stored.Library) return base::Fail(ErrNotImported);
  const Entry* e = Find(stored.Library->Name);
  if (!e) {
    return base::Fail(base::Error(ErrNoSuchEntry,
                                  fmt::format("{}: {}", ErrNoSuchEntry.message, stored.Library->Name)));
  }
  // Kept is not consulted, so a version once declined can still be taken.
  if (stored.Library->Version >= e->Version) return base::Fail(ErrUpToDate);
  ingest::Sourcetype next = LibraryCopy(*e);
  // The stored name is put back so that the save replaces this copy and the diff shows no rename.
  next.Name = stored.Name;
  auto diff = Diff(stored, next);
  return PendingUpgrade{.Stored = std::move(stored), .Next = std::move(next), .Diff = std::move(diff)};
}

Upgraded Upgrade(Store& store, std::string_view name, bool keep) {
  auto p = Pending(store, name);
  if (!p) return {.Sourcetype = {}, .Status = base::Fail(std::move(p).error())};
  ingest::Sourcetype out;
  if (keep) {
    out = std::move(p->Stored);
    // Version stays as imported; only the mark of the declined version moves.
    out.Library->Kept = p->Next.Library->Version;
  } else {
    // The entry's definition replaces the copy whole, so local edits go.
    out = std::move(p->Next);
  }
  auto st = store.SaveSourcetype(out);
  return {.Sourcetype = std::move(out), .Status = std::move(st)};
}

std::vector<std::string> lines(const ingest::Sourcetype& st) {
  ingest::Sourcetype copy = st;
  copy.Library.reset();
  // The definitions' own text: a diff reads "<" where the pattern has one.
  std::string text = json::Encode(json::ToValue(copy), {.indent = "  "});
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string_view trimmed = base::TrimSpace(line);
    constexpr std::string_view kVRL = "\"vrl\": ";
    bool unfolded = false;
    if (trimmed.starts_with(kVRL)) {
      std::string_view rest = trimmed.substr(kVRL.size());
      // The comma between JSON members must go before the rest can parse as one value. Parsing
      // then turns each \n escape into a real line break to split on.
      if (rest.ends_with(',')) rest.remove_suffix(1);
      auto program = json::Parse(rest);
      if (program && program->is_string()) {
        out.push_back("  \"vrl\":");
        const std::string& p = program->AsString();
        size_t q = 0;
        while (true) {
          size_t e = p.find('\n', q);
          out.push_back("    | " + p.substr(q, e == std::string::npos ? std::string::npos : e - q));
          if (e == std::string::npos) break;
          q = e + 1;
        }
        unfolded = true;
      }
    }
    // A line that did not unfold goes in as it is; the move waits until here because trimmed
    // points into line.
    if (!unfolded) out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<Line> Diff(const ingest::Sourcetype& from, const ingest::Sourcetype& to) {
  auto a = lines(from);
  auto b = lines(to);
  return textdiff::Diff(a, b);
}

}  // namespace orvanel::ingest::library
