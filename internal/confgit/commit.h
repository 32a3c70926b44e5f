// What a commit is made of: the queued changes, the message and author made
// from them, and the blob ids that let a tree be compared with the committed
// one without running git.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/confgit/export.h"

namespace orvanel::confgit {

// One configuration change, from the audit event that recorded it.
struct Change {
  std::string Event;
  std::string Target;
  std::string Actor;
  std::string Via;
  std::string RequestID;
  std::string Note;
};

// The history's mail domain and the engine's identity.
inline constexpr std::string_view kMailDomain = "orvanel.invalid";
inline constexpr std::string_view kEngineName = "orvanel";
inline constexpr std::string_view kEngineEmail = "engine@orvanel.invalid";
inline constexpr std::string_view kLeftOutNote = "(a note was left out: it looked like a secret)";

struct Message {
  std::string subject;
  std::string body;
  std::string author_name;
  std::string author_email;
};

// The commit message of the queued changes.
Message message(const std::vector<Change>& changes);
// The author of an actor: name and e-mail, the engine for an empty name.
std::pair<std::string, std::string> authorOf(std::string_view actor);
// Path to the blob id git gives each file's bytes.
using BlobIDs = std::map<std::string, std::string>;
BlobIDs blobs(const Tree& tree);
// The blob id of one file's bytes.
std::string blobID(std::string_view data);
// The fast-import stream of one commit on main. With the head's tree and
// the new one as blob ids, only the files that differ are written;
// otherwise the whole tree replaces the head's.
std::string fastImportStream(std::string_view head, const Tree& tree, const Message& msg, int64_t unix_seconds,
                             const BlobIDs* head_ids = nullptr, const BlobIDs* ids = nullptr);
// The same stream of a commit on head that writes the files at put (paths of
// tree) and removes those at removed, each list in byte order.
std::string fastImportChanges(std::string_view head, const Tree& tree, const std::vector<const std::string*>& put,
                              const std::vector<const std::string*>& removed, const Message& msg,
                              int64_t unix_seconds);

}  // namespace orvanel::confgit
