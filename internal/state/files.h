// The files backend: one file per document under the data directory. Run as
// root over a directory another account owns, it writes, reads and removes
// beneath the directory's handle only.
// Versions are the file's modification time, size and inode; every write gives
// a new one. Writes of one name are serialised across threads and processes by
// a lock on a hidden file of the data directory, so a conditional write's
// compare and rename are one step.
//
//   auto store = state::OpenFiles(dir);           // read-write, makes dir
//   auto ro = state::OpenFilesReadOnly(dir);      // confined reads, no writes
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/state/store.h"

namespace orvanel::state {

class Files final : public Store {
 public:
  Files(std::string dir, bool read_only);

  const std::string& Dir() const { return dir_; }
  bool ReadOnly() const { return read_only_; }

  base::Status Close() override;
  base::Result<std::vector<std::string>> List(std::string_view prefix) override;
  base::Result<Document> Read(std::string_view name) override;
  base::Status Remove(std::string_view name) override;
  base::Status Remove(std::string_view name, std::string_view expected) override;
  base::Result<std::string> Stat(std::string_view name) override;
  base::Result<std::string> Write(std::string_view name, std::string_view data,
                                  std::string_view expected) override;
  // In place: the bytes written under the name's lock (a short write cut
  // back off), then flushed, with the folder when the file is new. Confined,
  // the rewrite of the default.
  base::Result<std::string> Append(std::string_view name, std::string_view data,
                                   std::string* previous = nullptr) override;
  bool AppendsInPlace() const override { return !read_only_ && !confined_; }
  bool StatsAtOnce() const override { return true; }

 private:
  std::string PathOf(std::string_view name) const;
  // The file's status as Stat takes it; nullopt when it does not exist.
  base::Result<std::optional<struct stat>> StatFile(std::string_view name) const;

  const std::string dir_;
  const bool read_only_;
  // Every name resolves beneath the data directory's handle, no link leading
  // out: read-only opens, and root in a directory another account owns, whose
  // writes must not follow a link that account planted in its own folder.
  const bool confined_;
};

// Creates dir with its missing parents (0750) and removes what writes cut
// short left behind (RemoveStaleTemporaries). Error: "creating the data
// directory: ...".
base::Result<std::unique_ptr<Files>> OpenFiles(const std::string& dir);

// Removes, below dir, the temporary files of atomic writes that never got
// renamed (a process killed mid-write): "." + a document's file name + "."
// + the random part, older than min_age so that a write in progress of
// another process is left alone. Gives how many it removed.
size_t RemoveStaleTemporaries(const std::string& dir, std::chrono::seconds min_age);
// Creates and checks nothing; a missing directory reads as an empty store.
std::unique_ptr<Files> OpenFilesReadOnly(const std::string& dir);

// The file mode a document gets: 0600 for accounts (with their sign-in
// record), tokens, sessions, sign-in providers, inputs, agents and their keys
// and authority; 0640 otherwise.
unsigned FileMode(std::string_view name);

}  // namespace orvanel::state
