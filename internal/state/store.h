// The state store: the system's configuration as named, versioned documents.
//
// Every domain store reads and writes its documents through one Store, opened
// once per process (files in the data directory, or the shared ClickHouse
// table) and handed to everyone who needs it. Contents are opaque bytes; by
// convention canonical JSON (see json_helpers.h).
//
//   auto store = state::OpenFiles("/var/lib/orvanel");
//   auto doc = (*store)->Read("inputs.json");
//   if (!doc && Is(doc.error(), state::kErrNoSuchDocument)) ...
//   auto v = (*store)->Write("inputs.json", bytes, doc->version);  // conditional
//
// Versions are opaque: compare them only for equality and pass them back as
// the expected version of a later Write. "" means "no document", "*" means
// "whatever is there".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::state {

inline constexpr base::Kind kErrNoSuchDocument{"no_such_document", "no such document", base::Category::kNotFound};
inline constexpr base::Kind kErrDocumentChanged{"document_changed",
                                                "the document changed since it was read", base::Category::kConflict};
inline constexpr base::Kind kErrUnchanged{"unchanged", "unchanged"};
inline constexpr base::Kind kErrReadOnly{"read_only",
                                         "the data directory is open for reading only", base::Category::kUnavailable};

// The expected version that writes over whatever is there.
inline constexpr std::string_view kAnyVersion = "*";

// Checks a document name: 1 to 512 bytes of "/"-separated segments of ASCII
// letters, digits, ".", "_", "@" and "-", no segment empty or starting with ".".
base::Status ValidName(std::string_view name);

// A document as Read gives it.
struct Document {
  std::string data;
  std::string version;
};

// A name with its current version, as ListVersions gives them.
struct Listed {
  std::string name;
  std::string version;
};

// A listing a store may hand to every caller until a name under its prefix
// changes; never changed once made, so callers compare it by address.
using SharedListing = std::shared_ptr<const std::vector<Listed>>;

// A document of ReadMany's answer.
struct Named {
  std::string name;
  Document doc;
};

// Every operation may run from any number of threads at once.
class Store {
 public:
  virtual ~Store() = default;

  // Ends the store's own work (the ClickHouse backend's poll thread).
  virtual base::Status Close() = 0;
  // Names of existing documents beginning with prefix (a plain text prefix),
  // in ascending byte order.
  virtual base::Result<std::vector<std::string>> List(std::string_view prefix) = 0;
  // List with each name's version, for readers that keep what they decoded
  // by version. A backend that polls may answer from a view taken at most
  // max_age ago (zero: as List, now). This default stats each name and
  // leaves out one gone between.
  virtual base::Result<std::vector<Listed>> ListVersions(std::string_view prefix,
                                                         std::chrono::milliseconds max_age = {});
  // ListVersions as a listing the store may share: the ClickHouse backend
  // gives the same one again while nothing under prefix changed in its
  // view, so a large listing is not copied for every reader. This default
  // makes a new one each time.
  virtual base::Result<SharedListing> ListShared(std::string_view prefix,
                                                 std::chrono::milliseconds max_age = {});
  // A missing document gives kErrNoSuchDocument itself, unwrapped.
  virtual base::Result<Document> Read(std::string_view name) = 0;
  // The documents of the names that exist, in the order asked; missing ones
  // are left out. The ClickHouse backend reads many with one statement; this
  // default, for files and wrappers, reads each.
  virtual base::Result<std::vector<Named>> ReadMany(std::span<const std::string> names);
  // Writes each document's data over whatever is there, as Write(name,
  // data, "*") does, its version ignored. The names stored go into *written
  // when given, on failure too; a failure is the first document's that could
  // not be written, wrapped in its name, and the rest after it may be left
  // unwritten. This default writes each in turn; the ClickHouse backend
  // inserts many in one statement.
  virtual base::Status WriteMany(std::span<const Named> docs, std::vector<std::string>* written);
  // Deletes whatever version is there; a missing document is no error.
  virtual base::Status Remove(std::string_view name) = 0;
  // Deletes the document only while it is at the expected version ("*": any;
  // "": none, so nothing to do); otherwise removes nothing and fails with
  // "<name>: " + kErrDocumentChanged. The backends compare and remove in one
  // step; this default, for wrappers, compares first and may lose a race.
  virtual base::Status Remove(std::string_view name, std::string_view expected);
  // The current version, "" for a missing document (no error).
  virtual base::Result<std::string> Stat(std::string_view name) = 0;
  // Stores data when expected holds ("*": always; "": no document yet; else
  // exactly that version) and gives the new version. Otherwise writes nothing
  // and fails with "<name>: " + kErrDocumentChanged.
  virtual base::Result<std::string> Write(std::string_view name, std::string_view data,
                                          std::string_view expected) = 0;
  // Stores the first version of a document under a name its caller made
  // from a fresh random secret (a session's hash), which no one can have
  // written before: as Write(name, data, "*"), but a backend may store it
  // without reading the name first. This default is that Write.
  virtual base::Result<std::string> WriteFresh(std::string_view name, std::string_view data);
  // Adds data at the end of the document (made when missing), durably, and
  // gives the new version. This default rewrites the whole document with
  // conditional writes; a backend that adds in place says so in
  // AppendsInPlace.
  // *previous, when given, is the version the data was added to ("": the
  // document was made).
  virtual base::Result<std::string> Append(std::string_view name, std::string_view data,
                                           std::string* previous = nullptr);
  // Whether Append costs one flush of the added bytes, not a rewrite.
  virtual bool AppendsInPlace() const { return false; }
  // Whether Stat asks nothing but the local file system (no peer to wait
  // on), so that a thread that must never wait may call it.
  virtual bool StatsAtOnce() const { return false; }
};

// Byte-level helpers over any Store. The typed JSON forms are in json_helpers.h.

// The change function of Update: current bytes (nullopt for a missing
// document) to new bytes, nullopt to remove, or an error (nothing written).
// It may run up to 5 times and must derive its result from its argument only.
using ChangeFunc =
    std::function<base::Result<std::optional<std::string>>(const std::optional<std::string>&)>;

// Read-modify-write with up to 5 tries against concurrent writers. Equal bytes
// write nothing; nullopt removes an existing document (unconditionally).
base::Status Update(Store& store, std::string_view name, const ChangeFunc& change);

// Makes target hold exactly source's documents (written with "*").
struct SyncResult {
  std::vector<std::string> copied;
  std::vector<std::string> removed;
};
// On failure the lists of what was done so far are in *done when given.
base::Result<SyncResult> Sync(Store& source, Store& target, SyncResult* done = nullptr);

// One line per difference: "<name> (differs)", "<name> (missing on the
// second)", then "<name> (missing on the first)". Versions are not compared.
base::Result<std::vector<std::string>> Differences(Store& first, Store& second);

}  // namespace orvanel::state
