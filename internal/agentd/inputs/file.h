// The file input: follows the files its paths and globs name ("**" for any
// depth), leaves out what exclude names, and turns their lines (or, with
// multiline, the runs of lines that start with a matching line) into events.
// A file is known by its device and inode, and a new file on a reused inode
// by the digest of its first KiB. A renamed file is read to its end before
// the path is followed again; a file that shrinks below the offset read was
// truncated (copytruncate): what was not read yet is taken from the copy
// beside it (found by its first bytes and the bytes before that offset),
// and the file is read again from 0. A checkpoint also digests the whole
// last line before its offset (up to 4 KiB) and the bytes before that line:
// a file cut to a size that kept its first KiB and written past the offset
// again (while the agent was down or held, or between two reads) no longer
// holds them there, also where its lines end alike, and is truncated too.
// A file whose checkpoint no longer fits its inode at start was truncated
// while the agent was stopped: the same, from the checkpoint. One whose
// checkpoint read nothing of it (empty at the last read, or cut to 0) fits
// whatever it holds: the rotations of its name made since the stop are read
// first, as for a name no checkpoint knows.
// A checkpointed file found renamed away at start is read on from its
// checkpoint (or, truncated before the rename, its rest from its copy), and
// the newer rotations of its name that no checkpoint fits (the agent died
// before it saw them: two rotations or two copytruncates while it was down)
// are read whole, oldest first; a rotation that cannot be read (compressed,
// unreadable) or a copy that is gone is said in the note with the lines lost;
// so is a file removed with nothing at its name whose checkpoint's size (at
// the last read) passes its offset.
// A cut that kept a file's start is read on from where the file stops being
// what was read (a copy of what was read tells it to the line, else marks
// of what was read, where it stood at its looks or a copy seen beside it
// ends, and the bytes held before the read point), not again; a
// gzip rotation found among the newer ones is read inflated. A rotation
// read whole begins to be read where it stops being what a file open here
// read or holds, or the file now at the followed name (a copy of the file
// cut since, or of the new one not yet opened, is not read twice). The olddirs logrotate's configuration gives and
// the folders of followed links' targets are searched as a file's own, and
// at a start the folder of the target a checkpoint names (the link switched
// while the agent was down), with the targets it named between.
//
//   auto in = inputs::FileInput::Make(cfg, opts, resume, /*fresh=*/true);
//   while (...) (*in)->Poll(sink);
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agentd/inputs/input.h"

namespace re2 {
class RE2;
}

namespace orvanel::agentd::inputs {

// The regular files that pattern names now, sorted ("\" counts as "/").
std::vector<std::string> ExpandGlob(const std::string& pattern);
// Whether a path matches a pattern segment by segment ("**" any depth).
bool MatchPath(std::string_view pattern, std::string_view path);
// Whether the regular file at path is the one cp stands in (its device and
// inode) and still holds what was read up to cp's offset.
bool StillHolds(const std::string& path, const queue::Checkpoint& cp);

class FileInput;

struct FileOptions {
  int64_t max_line_bytes = 65536;
  int64_t max_open_files = 128;
  // A file's end waits this long for more of a multiline event.
  std::chrono::milliseconds multiline_wait{1000};
  std::chrono::milliseconds discover_every{1000};
  // When the agent last read before this start (nanoseconds since 1970 on
  // the clock files are stamped with, FileClockNs: its reader's last look;
  // 0 when unknown): a rotation modified no earlier, with no checkpoint,
  // holds lines it never saw, also when the copy the checkpoint stands in is
  // gone (one of the same tick may be older: what it holds tells).
  int64_t stopped_ns = 0;
  // logrotate's configuration (and what it includes): the olddirs of the
  // files it rotates are searched for their copies and rotations as their
  // own folder is, also one no rotation went into while the agent ran.
  std::string logrotate_conf;
  // The losses the input this one is built in place of said and the engine
  // has not heard: said on here, in the note and Said, until it has (the
  // one before stands past them, and this one would not find them again).
  std::vector<Said> owed;
  // And what its note counted that the engine has not heard: counted on here.
  Counted owed_counted;
  // The input this one is built in place of, which reads nothing while this
  // one is made: what it digested of the files it has open is taken over
  // where this one resumes them at the same place, so that a cut that kept
  // a file's start is told to the line as that one would have told it; and
  // what it knows of files it let go (renamed away and watched a while,
  // read to their end, copies read) and of the folders they went into; and
  // the files it holds open that no name this one would find leads to any
  // more (removed, or renamed into a folder it does not search), read on
  // here through a descriptor of their own.
  const FileInput* replaces = nullptr;
};

// The olddirs logrotate's configuration at conf gives (following its
// includes): each stanza's file patterns and the folder, as written.
struct LogrotateOlddir {
  std::vector<std::string> patterns;
  std::string olddir;
};
std::vector<LogrotateOlddir> ReadLogrotateOlddirs(const std::string& conf);

class FileInput : public Input {
 public:
  // resume holds the checkpoints of this input's sources (by SourceKey).
  // A fresh input (never run before) starts the files found at its first
  // look, made here, at start_at; otherwise files without a checkpoint are
  // new and read from their start.
  static base::Result<std::unique_ptr<FileInput>> Make(const agent::Input& in, const FileOptions& opts,
                                                       std::map<std::string, queue::Checkpoint> resume,
                                                       bool fresh);
  ~FileInput() override;
  // At a start, before any input is made: for each checkpoint of a path,
  // whether its file StillHolds at the path or where FoundAway finds it
  // renamed (a rotation read to its end and let go, moved on since, also
  // into logrotate's olddir).
  static std::vector<bool> StillHeld(const std::string& logrotate_conf,
                                     const std::vector<std::pair<std::string, queue::Checkpoint>>& at);

  base::Result<bool> Poll(Sink& sink) override;
  agent::InputStatus Status() const override;
  std::vector<inputs::Said> Said() const override;
  agent::InputStatus StatusSaying(std::vector<inputs::Said>& said, Counted& counted) const override;
  std::vector<std::pair<std::string, queue::Checkpoint>> Standings() const override;
  int64_t LookedNs() const override { return discovered_ns_; }
  Counters& counters() { return counters_; }

 private:
  struct File;
  // Files by device and inode.
  using Ids = std::set<std::pair<uint64_t, uint64_t>>;
  FileInput() = default;
  void Discover();
  // starting: the first look after a start, when a checkpoint that no
  // longer fits its inode tells of a truncation while the agent was stopped.
  File* OpenFile(const std::string& path, bool at_first_look, bool starting = false);
  void FindRotated(Ids open);
  // Where the file dev/ino read under the name old (through a link to
  // target, if any) is when no path leads to it: where FindRotated looks
  // (beside old, in the folders of its rotations, in target's); "" when
  // none of them holds it.
  std::string FoundAway(const std::string& old, uint64_t dev, uint64_t ino, const std::string& target) const;
  // The rotations of family (the followed name) modified after after (ns;
  // the mtime of the file the checkpoint stands in, or of its copy) that no
  // checkpoint fits: read from their start (compressed ones unpacked);
  // those that cannot be read are said lost. A negative after reads none.
  // renamed_since: from the one written last before after and renamed
  // since, if any (the file at the name then).
  void ReadNewerRotations(const std::string& family, int64_t after, Ids& open, bool renamed_since = false);
  // Of a copy a start reads on (stat st): after when its newer rotations
  // were made (its mtime, or the stop's time if earlier for a gzip one).
  int64_t AfterCopy(const std::string& copy, const struct stat& st) const;
  // At a start: the rotations of path, a name of the paths no checkpoint
  // knows, that hold lines the agent never read (see the definition).
  void ReadRotatedBeforeItsCheckpoint(const std::string& path, Ids& open);
  // key: cp's, whose losses it says.
  int64_t ReadCopyAtStart(const std::string& family, const std::string& path, uint64_t ino, const std::string& key,
                          const queue::Checkpoint& cp, Ids& open);
  // The losses said of key since said_[from] on: f, the file they are of,
  // is still read, and stands where it is now (it takes the checkpoint's
  // place once they are heard, so that neither an input built anew nor a
  // later start says them again or reads what f read before).
  void StandsNow(const std::string& key, const File& f, size_t from);
  size_t SaidCount() const { return finding_.size(); }
  // The name the input follows that path is a rotation of (path itself when
  // none is).
  std::string Family(const std::string& path) const;
  // Whether a checkpoint of the input stands in fd, the file dev/ino
  // beginning with head: it fits, holds what was read before its offset,
  // and its inode was made before the input (the checkpoints are all older:
  // a copy made since on an inode one names, freed meanwhile, is not it).
  bool ReadBefore(int fd, uint64_t dev, uint64_t ino, std::string_view head) const;
  // Lines that could not be read: counted as dropped and said in the note;
  // with key, all its checkpoint told of (its file gone).
  void Lost(std::string note, const std::string* key = nullptr);
  // Reads copy from offset from as a file of its own that ends with what it
  // holds; its lines name shown, the file it is a copy of. carry: the
  // truncated file's reading state (a multiline event begun).
  bool OpenCopy(const std::string& copy, const std::string& shown, uint64_t from, uint32_t head_len, uint64_t head,
                const File* carry);
  // Why the OpenCopy that just failed could not read its copy, as it
  // recorded it where it failed.
  std::string CopyError() const;
  // Whether the input's own paths (less exclude) name path.
  bool Follows(const std::string& path) const;
  // Whether a file was last written before ignore_older_h: not followed.
  bool TooOld(const struct stat& st) const;
  // The file name whose siblings hold path's copies: that of the name the
  // input follows, for a file renamed to a rotation's name too.
  std::string CopyFamily(const std::string& path) const;
  // Whether the file at path (st) is open here already, or was read as a
  // copy: a copy found for a truncation, or as a rotation, is not read twice.
  bool Reading(const std::string& path) const;
  bool Reading(const std::string& path, const struct stat& st) const;
  // The files open here: what a rotation search is not to read (it adds
  // those it reads as it goes).
  Ids OpenIds() const;
  // Of the first size bytes of fd (the file dev/ino, found to be read from
  // its start or from a point), how many are lines read here or to be read
  // here, at a line end: what a file open here read (it begins as that one
  // did and holds its bytes before its read point, or those its marks
  // tell) or holds now, what one let go or closed held, or what the file
  // at family holds, a name the input follows whose file is not open here
  // yet (found at the next look, read from its start). size when all are:
  // a copy, not read again; else it is read from there.
  uint64_t HeldHere(int fd, uint64_t size, uint64_t dev, uint64_t ino, const std::string& family) const;
  // Of fd (size bytes, beginning with head), how much ref (beginning with
  // ref_head) holds short of all of it, at a line end of fd's: what r, the
  // file open here ref is (none: the one at the followed name), read, or
  // what ref holds now.
  static uint64_t HeldUpTo(int fd, uint64_t size, std::string_view head, int ref, std::string_view ref_head,
                           const File* r);
  // f, a rotation just opened to be read whole: on from what HeldHere says
  // is held here. Whether all of it is (a copy: f is not read).
  bool PastWhatIsHeld(File& f, const std::string& family);
  // f read on from at, a line end, what is before it not read here.
  static void SkipTo(File& f, uint64_t at);
  // A compressed rotation of family found among the newer ones: read unpacked
  // whole (or on from a checkpoint of what it holds), but for what is held
  // here (HeldHere).
  void ReadPackedRotation(const std::string& path, const std::string& family, Ids& open);
  // A followed link whose target was was and is now: the files it pointed
  // to between (made after after, ns), in the folder of either, are read
  // whole.
  void ReadSwitchedTargets(const std::string& link, const std::string& was, const std::string& now, int64_t after);
  base::Result<bool> ReadFile(File& f, Sink& sink);
  base::Result<bool> ReadAll(Sink& sink);  // Poll but for Publish
  // The losses found in this round, said from now on.
  void Publish();
  // Digests bytes of f that stand from its base on, marking line ends.
  static void Digest(File& f, std::string_view bytes);
  // Of the first size bytes of fd (f cut to a size that kept its start,
  // or a copy of it), how many are what f read, at a line end (ref: a copy
  // holding all of it, or -1: f's marks); none unless fd begins with the
  // head_len bytes head digests, the start of what was read.
  static uint64_t ReadAlready(const File& f, int fd, uint64_t size, int ref, uint32_t head_len, uint64_t head);
  // f after a read (size bytes): where it stands, read to its end at a
  // line end, is marked, as a copy made now ends there; and the copy ends
  // it has read past.
  static void MarkLook(File& f, uint64_t size);
  // f read past at, a line end: marked there, digested from the file.
  static void MarkAt(File& f, uint64_t at);
  // The copies of f beside it (plain, beginning as it does) made or written
  // since since (ns, its folder's time at the last look at them): their
  // ends are marked, now or once read past, so that one compressed or
  // stamped anew later is known as read to its end.
  void NoteCopiesBeside(File& f, int64_t since);
  // f's marks made again from its first kept bytes.
  static void Remark(File& f, uint64_t kept);
  // to takes from's digest and marks of what was read, and the copy ends
  // it waits to read past.
  static void TakeMarks(File& to, const File& from);
  // f, truncated while the agent was stopped (its checkpoint cp), whose
  // copy ReadCopyAtStart opened at files_[copy_at] for shown: f is read on
  // from where it stops being what was read.
  void OnPastWhatACopyHolds(File& f, const queue::Checkpoint& cp, size_t copy_at, const std::string& shown);
  // more: the file has more bytes than the buffer holds, read next.
  base::Status Emit(File& f, Sink& sink, bool flush_all, bool more = false);
  void Close(File& f);
  // A file beside path, not inode ino, whose first head_len bytes digest to
  // head and that holds at least at_least bytes, the last of them those the
  // tail digest says (0: not known), modified no earlier than newer_than
  // (ns, the file clock's): the copy copytruncate made.
  std::string FindCopy(const std::string& path, uint64_t ino, uint32_t head_len, uint64_t head,
                       uint64_t at_least, uint32_t tail, int64_t newer_than) const;
  // A file that looks only grown past end, its directory changed since the
  // last look at it (a start is one): a copy beside it that holds what was
  // read before end and parts from the file after it tells of a cut at or
  // past end written over since. The copy's lines from where they part are
  // read from it; true where one is opened.
  bool ReadCutPastReadPoint(File& f, uint64_t end);
  // A copy beside path (a name that begins with its), none of skip, that
  // holds what was read before end (first bytes head, tail digest before
  // end) and then parts from ref (the file, or the copy read for it): the
  // lines from where they part were cut before ref was made what it is.
  // Read from there, or past what a file cut here read before the cut (a
  // copy made before it; of several, the longest). Whether one was found.
  bool ReadPartingCopy(const std::string& path, const Ids& skip, uint32_t head_len, uint64_t head, uint64_t end,
                       uint32_t tail, int ref);
  // Files renamed away and let go at their end, looked at for a while after:
  // lines the application wrote on to one before it reopened its log are
  // read on from there.
  struct LetGo {
    std::string dir;
    std::string path;  // the name its lines were read under
    uint64_t dev, ino, size;
    uint32_t head_len;
    uint64_t head;  // its first bytes' digest: the inode given to another file is not it
    uint32_t tail;  // the tail digest at size: written on, then compressed, it still holds it there
    int64_t born;   // its inode's birth time (0: not kept): a copy made on it since is not it
    int64_t let_ns;  // when it was let go (ns since 1970): an archive of it is made after
    std::chrono::steady_clock::time_point until;
  };
  void LookAtLetGo();
  // g's inode is gone from its folder: compressed (gzip) since it was let
  // go, the archive holding what it held and more is read on from its size.
  // Whether to look again (an archive still being written).
  bool ReadLetGoArchive(const LetGo& g);

  agent::Input in_;
  FileOptions opts_;
  std::unique_ptr<re2::RE2> start_;
  std::map<std::string, queue::Checkpoint> resume_;
  std::vector<std::unique_ptr<File>> files_;
  // Those of the input replaced (see FileOptions::replaces), closed: their
  // marks, each taken once.
  std::vector<std::unique_ptr<File>> handed_;
  // A copy read once: when its inode was made and what it held then (its
  // first bytes, the tail digest at its size). Its inode given to another
  // copy of the same size since (cp over its name, or a copy made after it
  // was moved up, compressed and removed) is not it.
  struct Took {
    int64_t born = 0;  // the inode's birth time (ns); 0 where the file system keeps none
    uint32_t head_len = 0;
    uint64_t head = 0;
    uint32_t tail = 0;
    // Whether o, the file on its inode now, is the copy read (a birth time
    // not known says nothing against it).
    bool Is(const Took& o) const {
      return (born == 0 || o.born == 0 || born == o.born) && head_len == o.head_len && head == o.head && tail == o.tail;
    }
  };
  // What the file fd is, size bytes long.
  static Took TookOf(int fd, uint64_t size);
  // When fd's inode was made (ns; 0 where the file system keeps no such time).
  static int64_t BornOf(int fd);
  // The copies read for a cut or a truncation, or whole as a rotation (dev,
  // inode, size): each read once, also after it was let go.
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, Took> cut_copies_;
  // fd (its bytes, or those of a compressed copy) was read as a copy.
  void ReadAsCopy(int fd, uint64_t dev, uint64_t ino, uint64_t size);
  std::vector<LetGo> let_go_;
  // The checkpoints the input began with whose file it read to its end and
  // closed (bounded): taken out of resume_, an inode given to another file
  // since is not taken for theirs.
  std::deque<std::pair<std::string, queue::Checkpoint>> spent_;
  void Spend(uint64_t dev, uint64_t ino);
  // What the files cut here had read before each cut (its read point, the
  // bytes before it, its marks and looks), the last kMostCuts: a rotation
  // or a copy beside it of what a file held before a cut was read, also
  // where the cut kept its start and the file grows on (HeldBeforeCuts).
  // An input built anew takes them over. The reader's only.
  std::deque<std::unique_ptr<File>> before_cuts_;
  // Of fd (size bytes, beginning with head), how much of it a file cut
  // here had read before a cut, at a line end of fd's.
  uint64_t HeldBeforeCuts(int fd, uint64_t size, std::string_view head) const;
  // Files read to their end and closed: their first bytes and size.
  struct Closed {
    uint32_t head_len;
    uint64_t head, size;
    uint32_t tail;  // the tail digest at size
  };
  std::deque<Closed> closed_;
  // The folders its files were renamed into (an olddir): searched for their
  // copies and rotations as their own folder is.
  std::set<std::string> learned_dirs_;
  std::vector<LogrotateOlddir> olddirs_;  // from logrotate's configuration
  // The folders a file's copies may be in: dir, those learned, those in dir.
  std::vector<std::string> CopyDirs(const std::string& dir) const;
  // The NUL bytes skipped at the start of truncated files, and of how many;
  // guarded by status_mu_.
  int64_t nul_bytes_ = 0, nul_holes_ = 0;
  std::string last_copy_error_;  // why the last copy could not be read; guarded by status_mu_
  // What Status reads while Poll runs on the reader's thread.
  mutable std::mutex status_mu_;
  std::vector<std::string> waiting_;  // found but over max_open_files; guarded by status_mu_
  bool looked_ = false;
  bool found_rotated_ = false;  // the files renamed away while the agent was down
  bool started_ = false;        // the first look after the start is done
  // When it was made (ns since 1970): one not fresh looks first at its
  // first Poll, and a rotation made since holds lines it never saw.
  int64_t made_ns_ = 0;
  // When it stopped, or, not knowing it, when it was made: the rotations
  // of a name written since hold lines it never read.
  int64_t StoppedBy() const;
  int64_t discovered_ns_ = 0;   // when the last look began (FileClockNs)
  // The names this input found a file at at its last look (the reader's
  // only): at another, a file made there and rotated between two looks is
  // read from its rotation.
  std::set<std::string> names_looked_;
  // A Put carries kPutRecords and kPutBytes shifted right by this: one more
  // for each the sink refused for a full disk (one bigger than the room
  // left never fits, though smaller ones do), one less after a run of Puts
  // that went in. The reader's only.
  int put_shift_ = 0;
  int puts_in_ = 0;
  std::chrono::steady_clock::time_point next_discover_{};
  std::string last_error_;  // guarded by status_mu_
  std::string failed_;      // a path that cannot be read: the input fails; guarded by status_mu_
  Counters counters_;
  // Of counters_.dropped: the lines a start could not read, each said by
  // its file and where they begin, with the checkpoint it is all the loss
  // of; guarded by status_mu_.
  std::vector<inputs::Said> said_;
  // Those found in the round being read, the reader's only: said once the
  // round is done, each whole (a loss taken while a file's place in it is
  // still to be set would be heard without it).
  std::vector<inputs::Said> finding_;
  // status_mu_ held; counted: what its note counts.
  agent::InputStatus StatusLocked(Counted* counted = nullptr) const;
  Counted CountedLocked() const;  // status_mu_ held
  // Those of the files last removed while it ran and read to their end,
  // which tell of none; guarded by status_mu_.
  std::deque<inputs::Said> finished_;
};

// Converts one line of the given encoding to UTF-8 ("latin-1", "utf-16le",
// "utf-16be"; anything else is passed as it is).
std::string ToUTF8(std::string_view bytes, std::string_view encoding);

}  // namespace orvanel::agentd::inputs
