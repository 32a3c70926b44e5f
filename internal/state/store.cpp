/*
 * Holds what the backends share: the rule for document names, default versions of the richer Store
 * calls built on List, Read, Stat, Write and Remove, and the functions Update, Sync and
 * Differences over any store. Concurrent changes are handled by version: a read gives one, the
 * write hands it back, and kErrDocumentChanged means someone came between, so Append and Update
 * read again and retry. An empty version stands for a missing document throughout. Sync and
 * Differences work in slices, to bound what they hold in memory.
 */
#include "internal/state/store.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/text.h"

namespace orvanel::state {

namespace {

// Counts bytes of the whole name, slashes included: 512 pass, 513 do not.
constexpr size_t kMaxNameBytes = 512;
// All tries together, the first included; Append and Update share it.
constexpr int kUpdateTries = 5;

// Plain ranges keep the answer free of the locale, and a byte from 0x80 up matches none, so
// non-ASCII names are refused. The slash is missing because ValidName splits on it first.
bool NameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '@' || c == '-';
}

}  // namespace

base::Status ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) {
    return base::Failf("document name {}: empty or too long", base::Quote(name));
  }
  size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" start becomes 2, equal to the
  // size, and one more round sees an empty segment. For "a/b" start becomes 4 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view segment = name.substr(start, end - start);
    // Empty catches a leading, doubled or trailing slash. The dot rule refuses "." and ".." and
    // with them any way up the tree, as well as hidden names.
    if (segment.empty() || segment.front() == '.') {
      return base::Failf("document name {}: a segment is empty or starts with a dot",
                         base::Quote(name));
    }
    for (unsigned char c : segment) {
      if (!NameByte(c)) {
        return base::Failf(
            "document name {}: {} is not a letter, digit, dot, underscore, at sign or dash",
            base::Quote(name), base::QuoteRune(c));
      }
    }
    start = end + 1;
  }
  return base::kOk;
}

// The default for backends without a conditional remove of their own. kAnyVersion skips the check.
base::Status Store::Remove(std::string_view name, std::string_view expected) {
  if (expected != kAnyVersion) {
    auto current = Stat(name);
    if (!current) return base::Fail(std::move(current).error());
    if (*current != expected) {
      return base::Fail(base::Error(kErrDocumentChanged).Wrapped(name));
    }
    // Reached only when expected is "" too: the caller wants the document absent and it is, so
    // there is nothing to remove.
    if (current->empty()) return base::kOk;
  }
  return Remove(name);
}

// Default append: reads the whole document, adds the data and writes it all back. A missing
// document leaves both text and version empty, so the write creates it, and fails if another
// writer created it first.
base::Result<std::string> Store::Append(std::string_view name, std::string_view data, std::string* previous) {
  base::Error last;
  for (int i = 0; i < kUpdateTries; ++i) {
    std::string cur, version;
    if (auto doc = Read(name); doc) {
      cur = std::move(doc->data);
      version = std::move(doc->version);
    } else if (!Is(doc.error(), kErrNoSuchDocument)) {
      return base::Fail(std::move(doc).error());
    }
    cur.append(data);
    auto v = Write(name, cur, version);
    // Set only on success: the version this append was built on, or "" when it created the
    // document.
    if (v && previous) *previous = version;
    // Only a lost race goes round again; success and other errors end here.
    if (v || !Is(v.error(), kErrDocumentChanged)) return v;
    last = v.error();
  }
  return base::Fail(std::move(last));
}

// The age is ignored, since this default holds no cache: it asks Stat for each name on every call.
base::Result<std::vector<Listed>> Store::ListVersions(std::string_view prefix,
                                                     std::chrono::milliseconds) {
  auto names = List(prefix);
  if (!names) return base::Fail(std::move(names).error());
  std::vector<Listed> out;
  out.reserve(names->size());
  for (std::string& name : *names) {
    auto v = Stat(name);
    if (!v) return base::Fail(std::move(v).error());
    // The document went away between List and Stat, so it is left out and does not fail the
    // listing.
    if (v->empty()) continue;
    out.push_back(Listed{std::move(name), std::move(*v)});
  }
  return out;
}

base::Result<SharedListing> Store::ListShared(std::string_view prefix, std::chrono::milliseconds max_age) {
  auto listed = ListVersions(prefix, max_age);
  if (!listed) return base::Fail(std::move(listed).error());
  // Shared and const, so holders can pass one listing around without copying it.
  return std::make_shared<const std::vector<Listed>>(std::move(*listed));
}

// Missing documents are skipped, so the answer may be shorter than names. Match it by name and not
// by index.
base::Result<std::vector<Named>> Store::ReadMany(std::span<const std::string> names) {
  std::vector<Named> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto doc = Read(name);
    if (!doc) {
      if (Is(doc.error(), kErrNoSuchDocument)) continue;
      return base::Fail(std::move(doc).error());
    }
    out.push_back(Named{name, std::move(*doc)});
  }
  return out;
}

// change gets the current text, or nullopt when the document is missing, and says what it should
// become; nullopt asks for removal. It runs again on each try, so it must stand being repeated.
base::Status Update(Store& store, std::string_view name, const ChangeFunc& change) {
  base::Error last;
  for (int attempt = 0; attempt < kUpdateTries; ++attempt) {
    std::optional<std::string> current;
    std::string version;
    auto doc = store.Read(name);
    if (doc) {
      current = std::move(doc->data);
      version = std::move(doc->version);
    } else if (!Is(doc.error(), kErrNoSuchDocument)) {
      return base::Fail(std::move(doc).error());
    }
    auto next = change(current);
    if (!next) return base::Fail(std::move(next).error());
    if (!next->has_value()) {
      if (!current) return base::kOk;
      return store.Remove(name);
    }
    // Testing current first keeps missing and empty apart: "" returned for a missing document is
    // still written, while "" over an empty one is not.
    if (current && **next == *current) return base::kOk;
    auto written = store.Write(name, **next, version);
    if (written) return base::kOk;
    // Only a version conflict is worth another read; any other error would not be cured by one.
    if (!Is(written.error(), kErrDocumentChanged)) return base::Fail(std::move(written).error());
    last = std::move(written).error();
  }
  return base::Fail(std::move(last));
}

base::Result<std::string> Store::WriteFresh(std::string_view name, std::string_view data) {
  return Write(name, data, kAnyVersion);
}

// Writes in order and stops at the first failure. By then written, which may be null, names the
// documents already stored.
base::Status Store::WriteMany(std::span<const Named> docs, std::vector<std::string>* written) {
  for (const Named& d : docs) {
    auto v = Write(d.name, d.doc.data, kAnyVersion);
    if (!v) return base::Fail(std::move(v).error().Wrapped(d.name));
    if (written) written->push_back(d.name);
  }
  return base::kOk;
}

namespace {

// What a copy or a comparison holds in memory at once: a backend that writes
// or reads many documents in one statement gets slices of this size.
constexpr size_t kSliceBytes = 16 << 20;
// The byte limit alone would let many tiny documents pile up: 2000 of 100 bytes come to about 200
// kB.
constexpr size_t kSliceDocs = 2000;

}  // namespace

// The result carries either a value or an error, so done is how a caller learns, after a failure,
// what had been copied and removed by then.
base::Result<SyncResult> Sync(Store& source, Store& target, SyncResult* done) {
  SyncResult result;
  auto fail = [&](base::Error err) {
    if (done) *done = result;
    return base::Fail(std::move(err));
  };
  auto from = source.List("");
  if (!from) return fail(std::move(from).error());
  // Listed before the copying starts, so only names the target held beforehand can be removed
  // later.
  auto to = target.List("");
  if (!to) return fail(std::move(to).error());
  std::unordered_set<std::string> seen;
  std::vector<Named> slice;
  size_t bytes = 0;
  // WriteMany adds each stored name to result.copied, so the list is right even when a slice fails
  // halfway.
  auto flush = [&]() -> base::Status {
    base::Status st = target.WriteMany(slice, &result.copied);
    slice.clear();
    bytes = 0;
    return st;
  };
  for (const std::string& name : *from) {
    // Marked before the read: a document that vanishes from the source between List and Read is
    // not copied, but the target's copy is not removed in this run either.
    seen.insert(name);
    auto doc = source.Read(name);
    if (!doc) {
      if (Is(doc.error(), kErrNoSuchDocument)) continue;
      // What was read before is written first, as a copy one by one would have.
      if (auto st = flush(); !st) return fail(std::move(st).error());
      return fail(std::move(doc).error().Wrapped(name));
    }
    // The size is taken before the next line moves the document away.
    bytes += name.size() + doc->data.size();
    slice.push_back(Named{name, std::move(*doc)});
    if (bytes >= kSliceBytes || slice.size() >= kSliceDocs) {
      if (auto st = flush(); !st) return fail(std::move(st).error());
    }
  }
  // Writes the last, partly filled slice. Removals start only after every write has succeeded, so
  // a failed copy deletes nothing.
  if (auto st = flush(); !st) return fail(std::move(st).error());
  for (const std::string& name : *to) {
    if (seen.contains(name)) continue;
    auto removed = target.Remove(name);
    if (!removed) return fail(std::move(removed).error().Wrapped(name));
    result.removed.push_back(name);
  }
  if (done) *done = result;
  return result;
}

base::Result<std::vector<std::string>> Differences(Store& first, Store& second) {
  auto a = first.List("");
  if (!a) return base::Fail(std::move(a).error());
  auto b = second.List("");
  if (!b) return base::Fail(std::move(b).error());
  std::unordered_set<std::string> in_second(b->begin(), b->end());
  std::unordered_set<std::string> in_first(a->begin(), a->end());
  std::vector<std::string> lines;
  // A slice of the first side's names in order (the documents of those on
  // both sides), then the second side's documents in one ReadMany.
  struct Entry {
    // Points into the list a, which stays unchanged until the function ends.
    const std::string* name;
    std::optional<Document> doc;  // none: missing on the second
  };
  std::vector<Entry> slice;
  std::vector<std::string> names;
  size_t bytes = 0;
  auto compare = [&]() -> base::Status {
    // Keys and values point into many below, so the map is of use only within this one call.
    std::unordered_map<std::string_view, const std::string*> got;
    base::Result<std::vector<Named>> many = std::vector<Named>{};
    if (!names.empty()) many = second.ReadMany(names);
    if (many) {
      for (const Named& n : *many) got.emplace(n.name, &n.doc.data);
    }
    // Walks names missing on the second side together with those to compare, so the lines keep the
    // order of the first side's list.
    for (const Entry& e : slice) {
      if (!e.doc) {
        lines.push_back(*e.name + " (missing on the second)");
        continue;
      }
      // One the answer lacks (or a failed ReadMany) is read alone, so that
      // its error is the one a single read gives.
      std::optional<std::string> alone;
      auto it = got.find(*e.name);
      if (it == got.end()) {
        auto y = second.Read(*e.name);
        if (!y) return base::Fail(std::move(y).error().Wrapped(*e.name));
        alone = std::move(y->data);
      }
      if (e.doc->data != (alone ? *alone : *it->second)) lines.push_back(*e.name + " (differs)");
    }
    slice.clear();
    names.clear();
    bytes = 0;
    return base::kOk;
  };
  for (const std::string& name : *a) {
    if (!in_second.contains(name)) {
      // Holds no text, so it counts towards neither limit.
      slice.push_back(Entry{&name, std::nullopt});
      continue;
    }
    auto x = first.Read(name);
    if (!x) {
      // Compares what was gathered first, so an error on an earlier name is reported before this
      // one.
      ORV_CHECK(compare());
      return base::Fail(std::move(x).error().Wrapped(name));
    }
    // Counted twice because the second side's copy, taken to be of like size, is held at the same
    // time: a document of 8 MiB fills a slice by itself.
    bytes += name.size() + 2 * x->data.size();
    names.push_back(name);
    slice.push_back(Entry{&name, std::move(*x)});
    if (bytes >= kSliceBytes || names.size() >= kSliceDocs) ORV_CHECK(compare());
  }
  ORV_CHECK(compare());
  for (const std::string& name : *b) {
    if (!in_first.contains(name)) lines.push_back(name + " (missing on the first)");
  }
  return lines;
}

}  // namespace orvanel::state
