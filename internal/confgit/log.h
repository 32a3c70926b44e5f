// The read side of the history: recent commits with the files each changed,
// the patch of a commit or between two, and a typed reference turned into a
// commit. Methods of Repo (repo.h); this header holds their records.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::confgit {

struct FileChange {
  std::string Status;  // "A", "M" or "D"
  std::string Path;
};
ORV_JSON_NAMED(FileChange, "confgit.FileChange", F("status", &FileChange::Status), F("path", &FileChange::Path))

struct Entry {
  std::string SHA;
  std::string Short;
  base::Time At = base::kZeroTime;
  std::string Author;
  std::string Subject;
  std::string Body;
  std::string RequestID;
  std::string Via;
  std::vector<FileChange> Files;
};
ORV_JSON_NAMED(Entry, "confgit.Entry", F("sha", &Entry::SHA), F("short", &Entry::Short), F("at", &Entry::At),
               F("author", &Entry::Author), F("subject", &Entry::Subject), F("body", &Entry::Body, kOmitEmpty),
               F("request_id", &Entry::RequestID, kOmitEmpty), F("via", &Entry::Via, kOmitEmpty),
               F("files", &Entry::Files))

inline constexpr int kDefaultLog = 50;
inline constexpr int kMaxLog = 500;
// A patch past this is refused rather than held whole and sent as one text.
inline constexpr size_t kMaxDiff = 32u << 20;

// Empty passes; else a repository path such as "dashboards/" or "sso.json".
base::Status checkPath(std::string_view path);
// git log's records in the 0x1E/0x1F format.
std::vector<Entry> parseLog(std::string_view out);

}  // namespace orvanel::confgit
