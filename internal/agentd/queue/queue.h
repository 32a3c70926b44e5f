// The agent's disk queue: what the inputs read waits here, in CRC'd records
// appended to segment files and fsynced per batch, until the engine has
// acknowledged it. An append is stored as chunks: the events gzip-compressed
// as the engine takes them, and beside them what each record's checkpoint
// is; the sender posts whole chunks as they lie. Only an acknowledged batch moves the committed cursor,
// and only committed records advance a source's checkpoint (Checkpoints);
// a record read but not yet acknowledged is sent again after a restart.
// Opening cuts every segment back to its last whole record, so a write cut
// short by a crash loses only that record, which its input reads again.
//
//   auto q = queue::Queue::Open(dir, 256 << 20);
//   (*q)->Append(records);                       // durable when it returns
//   auto batch = (*q)->Read(1000, 1 << 20);      // from the committed cursor
//   ... the engine answers 200 ...
//   (*q)->Commit(batch->end);
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::agentd::queue {

// The queue holds its cap; the input stops reading and its lag grows.
inline constexpr base::Kind kErrFull{"queue_full", "the agent's queue is full", base::Category::kBusy};
// The disk under the queue has no room; reading stops until it has.
inline constexpr base::Kind kErrDiskFull{"disk_full", "the agent's queue disk is full", base::Category::kBusy};

// Where a source's reading stands: a file's device, inode, offset and the
// digest of its first bytes (which tells a new file on a reused inode), or a
// journal cursor. tail digests the last line before offset, which tells a
// file cut and grown again past offset from one that only grew. size is
// the file's size at the read: past offset, the file held lines not read
// yet, which a file removed while the agent was down takes with it.
// target is the file a followed link named when it was opened: a start
// finds it there after the link was switched into another folder. said: the
// file is gone and the loss its checkpoint told of reached the engine; kept
// only so that its records still queued do not bring the checkpoint back.
struct Checkpoint {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t offset = 0;
  uint32_t head_len = 0;  // how many leading bytes head covers (at most 1 KiB)
  uint64_t head = 0;
  std::string cursor;
  uint32_t tail = 0;  // 0: not known (a checkpoint of an earlier build)
  uint64_t size = 0;  // 0: not known (an earlier build), or empty
  std::string target;  // "": not through a link (or an earlier build)
  bool said = false;
  bool operator==(const Checkpoint&) const = default;
};

// Whether cp stands in the file said stands in, at or before it (its first
// bytes' digest covering no more of them): a record read before said was.
inline bool SaidBefore(const Checkpoint& said, const Checkpoint& cp) {
  return cp.cursor.empty() && cp.dev == said.dev && cp.ino == said.ino && cp.offset <= said.offset &&
         (cp.head_len < said.head_len || (cp.head_len == said.head_len && cp.head == said.head));
}

struct Record {
  std::string input;   // the input's id
  std::string source;  // the path, or "journal"
  Checkpoint cp;       // where the source stands once this record is taken
  std::string event;   // one JSON line of the batch, without the line feed
};

struct Position {
  uint64_t segment = 0;
  uint64_t offset = 0;
  // Events of the chunk at offset already taken: a batch may end inside one.
  uint32_t skip = 0;
  auto operator<=>(const Position&) const = default;
};

// The most one chunk holds: what one batch to the engine may carry, so that
// the sender takes whole chunks.
inline constexpr size_t kChunkEvents = 5000;
inline constexpr size_t kChunkBytes = 2 << 20;

struct Batch {
  std::vector<Record> records;
  Position end;  // commit this once the records are acknowledged
  size_t bytes = 0;
};

// A batch as it is sent, and where each source stands after it (the last
// record of each run of one source, without its event), for the
// checkpoints once it is acknowledged. Either whole chunks, their gzip
// members back to back in gz (the body as it goes), or records one by one
// (records of an older build, part of a chunk), their events a line each in
// body, to compress.
struct Packed {
  std::string gz;
  std::string body;
  size_t events = 0;
  size_t raw = 0;  // the bytes of the events' lines
  // The batch ended at a limit (or before the next chunk), not at the end
  // of what is queued.
  bool more = false;
  Position end;
  std::vector<Record> runs;
};

// A gzip member of in, as zlib's fastest level writes it.
std::string Gzip(std::string_view in);

// Records in the queue's own encoding, built one at a time by an input
// without a Record (and its strings) per line: in chunks of the events a
// line each and, for each record, what differs from the one before (its
// source when that changes, its offset, its event's length).
//
//   queue::Encoded e;
//   e.Begin(id, path, cp) += event;   // the event's bytes, appended
//   e.End();
class Encoded {
 public:
  // Starts a record, giving the buffer its event is appended to; End
  // closes it.
  std::string& Begin(std::string_view input, std::string_view source, const Checkpoint& cp);
  static Encoded Of(const std::vector<Record>& records);
  void End();
  // The size in the last record's checkpoint, set again: the read found
  // that the bytes it took after that record make none (blank lines, the
  // rest of a line cut short), so they are not left unread.
  void SetLastSize(uint64_t size);
  void Reserve(size_t bytes) { reserve_ = bytes; }
  void Clear();
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The bytes of the events alone.
  size_t EventBytes() const { return event_bytes_; }
  // The last record of each run of one source, without its event.
  const std::vector<Record>& Runs() const { return runs_; }
  // The records as Records again.
  std::vector<Record> Records() const;

  struct Chunk {
    // The events not yet handed to compression, each with its line feed;
    // the lines before, in order, and their gzip members, compressed
    // meanwhile.
    std::string lines;
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::vector<std::shared_future<std::string>> gz;
    std::string meta;  // what each record keeps besides its event
    size_t count = 0;
    size_t raw = 0;  // the bytes of all its lines
  };
  const std::vector<Chunk>& Chunks() const { return chunks_; }

 private:
  std::vector<Chunk> chunks_;
  size_t count_ = 0, event_bytes_ = 0, reserve_ = 0;
  size_t event_at_ = 0;  // where the open record's event starts
  // Where the last record's flags are in its chunk's meta, and where its
  // size is (or would be).
  size_t flags_at_ = 0, size_at_ = 0;
  int64_t delta_ = 0;    // its offset's step from the record before
  // The record before, within the chunk: what the next one's meta leaves out.
  bool fresh_ = true;
  Checkpoint last_;
  std::vector<Record> runs_;
};

// "input\x1fsource": the key of a source's checkpoint.
std::string SourceKey(const std::string& input, const std::string& source);

// Calls f with the last record of each run of records of one source: where
// that source stands after them (a read gives long runs of one file).
template <typename F>
void ForLastOfEachRun(const std::vector<Record>& records, F&& f) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + 1 == records.size() || records[i + 1].input != records[i].input ||
        records[i + 1].source != records[i].source) {
      f(records[i]);
    }
  }
}

class Queue {
 public:
  // Opens (or makes) the queue in dir, cutting torn tails, and notes the
  // last checkpoint of every source among the records still pending.
  static base::Result<std::unique_ptr<Queue>> Open(const std::string& dir, int64_t max_bytes,
                                                   int64_t segment_bytes = 8 << 20);

  // Appends and fsyncs; kErrFull when the records would pass the cap,
  // kErrDiskFull on ENOSPC (nothing of the batch is kept then).
  base::Status Append(const std::vector<Record>& records);
  base::Status Append(const Encoded& records);
  // Up to max_events records or about max_bytes of events from the
  // committed cursor, in order; an empty batch when nothing waits.
  // With from, the batch after one not yet committed (read ahead while
  // that one is in flight); such a read never moves the cursor.
  // A batch ends at its segment's end unless across: then it goes on into
  // the next (the sender's, whose batches are full whatever the segments).
  base::Result<Batch> Read(size_t max_events, size_t max_bytes, std::optional<Position> from = std::nullopt,
                           bool across = false);
  // Records from the same place packed for sending: whole chunks while they
  // fit (a batch ends before the next chunk that does not, or before
  // records to compress), else records one by one as Read gives them.
  base::Result<Packed> ReadPacked(size_t max_events, size_t max_bytes, std::optional<Position> from = std::nullopt,
                                  bool across = false);
  // Moves the committed cursor and removes used-up segments, then writes the
  // cursor durably; on an error of that write (a full disk) the cursor has
  // moved all the same and the next Commit writes it.
  // With used_up, the segments used up are not removed here but their paths
  // given there, for the caller to remove off its sending path (Open removes
  // any a crash left behind).
  base::Status Commit(Position to, std::vector<std::string>* used_up = nullptr);

  int64_t PendingBytes() const;
  Position Committed() const;
  // The last checkpoint of each source among the pending records at Open,
  // by SourceKey; later appends are not added.
  const std::map<std::string, Checkpoint>& PendingCheckpoints() const { return pending_cps_; }
  // How many torn or corrupt bytes Open cut off.
  int64_t CutBytes() const { return cut_bytes_; }

  ~Queue();

 private:
  Queue() = default;
  base::Status OpenWrite(uint64_t segment);
  // Read's walk: take(record view) for each whole record from the cursor
  // (or from), up to max_events or about max_bytes; *end after the last.
  // take_chunk(chunk, count, bytes), given the batch so far, says whether a
  // whole chunk is taken as it lies, left to the next batch, or taken record
  // by record.
  enum class ChunkTake { kWhole, kRecords, kStop };
  template <typename Take, typename TakeChunk>
  base::Status Walk(size_t max_events, size_t max_bytes, std::optional<Position> from, bool across, Position* end,
                    bool* more, Take&& take, TakeChunk&& take_chunk);
  std::string SegPath(uint64_t segment) const;

  std::string dir_;
  int64_t max_bytes_ = 0;
  int64_t segment_bytes_ = 0;
  std::map<std::string, Checkpoint> pending_cps_;
  int64_t cut_bytes_ = 0;

  // Held by Append through its write and fsync; taken before mu_.
  std::mutex append_mu_;
  // Held by Commit through its cursor write; taken before mu_.
  std::mutex commit_mu_;
  // The cursor's log, appended to; guarded by commit_mu_.
  int cursor_fd_ = -1;
  size_t cursor_size_ = 0;
  base::Status WriteCursor(Position at);
  mutable std::mutex mu_;
  Position committed_;            // guarded by mu_
  Position persisted_;            // the cursor as written; guarded by mu_
  // Changed under append_mu_ and mu_ both: read under either.
  uint64_t write_seg_ = 0;
  int write_fd_ = -1;
  uint64_t write_size_ = 0;
  std::map<uint64_t, uint64_t> sizes_;  // segment -> bytes, guarded by mu_
  // An append found no room since the write segment was opened: once all of
  // it is sent it is given back whatever its size; guarded by mu_.
  bool disk_full_ = false;
  std::mutex read_mu_;
  std::string read_buf_;          // Read's, reused; guarded by read_mu_
  // The bytes of the last appends, for Read to take without reading them
  // back: a source read as it is written is sent from memory.
  struct Appended {
    uint64_t segment = 0, offset = 0;
    std::shared_ptr<const std::string> bytes;
  };
  static constexpr size_t kTailBytes = 8 << 20;
  std::deque<Appended> tail_;     // guarded by mu_
  size_t tail_bytes_ = 0;         // guarded by mu_
  // The held bytes from segment and offset (to the end of their append),
  // and what keeps them.
  std::optional<std::pair<std::string_view, std::shared_ptr<const std::string>>> Held(uint64_t segment,
                                                                                     uint64_t offset);
};

// The committed checkpoints of every source, kept in one file written new
// then renamed, so it is never torn. A file that does not read is reported
// and treated as empty: the inputs start over as their start_at says.
class Checkpoints {
 public:
  // corrupt is set when a file was there and did not read.
  static base::Result<Checkpoints> Load(const std::string& path, bool* corrupt);
  void Advance(const std::vector<Record>& taken);
  // Whether each source of taken has a checkpoint on disk (as last loaded
  // or saved) on the file (device, inode, first bytes) its last record was
  // read from.
  bool Knows(const std::vector<Record>& taken) const;
  base::Status Save();
  const std::map<std::string, Checkpoint>& All() const { return cps_; }
  void Forget(const std::string& key) { cps_.erase(key); }
  // The loss the checkpoint cp of key told of was heard: marked said, so no
  // start gives it again, also when a record read before it is taken later.
  // Nothing when key stands elsewhere now.
  void Said(const std::string& key, const Checkpoint& cp);
  // key's checkpoint, when it is was, is now (where the file it stands in
  // is read from since a loss was said of it).
  void Replace(const std::string& key, const Checkpoint& was, const Checkpoint& now) {
    if (auto it = cps_.find(key); it != cps_.end() && it->second == was) it->second = now;
  }
  // The bytes of the file as last loaded or saved.
  size_t Bytes() const { return bytes_; }
  // When the reader last looked at every source with all it read queued
  // (nanoseconds since 1970; 0 when the file does not say): a rotation
  // made before that was seen. Only moves forward; saved with the file.
  void SetReadAt(int64_t ns) { read_ns_ = std::max(read_ns_, ns); }
  int64_t ReadAt() const { return read_ns_; }

 private:
  std::string path_;
  std::map<std::string, Checkpoint> cps_;
  std::map<std::string, Checkpoint> durable_;  // what the file holds
  size_t bytes_ = 0;
  int64_t read_ns_ = 0;
};

// Disk room held back in a file of its own for the checkpoints: a commit
// that must write them before the cursor passes its batch gives it up when
// the disk is full, and the queue appends only while it is held. So a disk
// the queue filled never leaves the checkpoints without room to be written
// (and with them the cursor, which gives the segments back).
//
//   queue::Room room(state / "checkpoints.room");
//   if (!room.Keep()) ... // no append: the disk is full
//   ... a write fails for want of room: room.Give(), and again ...
class Room {
 public:
  explicit Room(std::string path) : path_(std::move(path)) {}
  // Makes sure the room is there, at least want bytes; false when the disk
  // has not got them.
  bool Keep();
  // Lets the room go (its bytes are free again at once) for the write that
  // wants it: Keep makes it again only after the next Want. False when none
  // was there.
  bool Give();
  // The least it holds from the next Keep on (the write that took it is
  // done).
  void Want(size_t bytes);

 private:
  std::mutex mu_;
  std::string path_;
  size_t want_ = 64 << 10;  // guarded by mu_
  size_t held_ = 0;         // guarded by mu_; 0 until Keep found or made it
  bool given_ = false;      // guarded by mu_
};

// Writes content to path through a new file, fsync and rename, then fsyncs
// the folder.
base::Status WriteDurably(const std::string& path, std::string_view content, int mode = 0600);
// The same without the folder's fsync, for the files rewritten per batch
// (the cursor, the checkpoints): never torn, and a power cut that loses the
// rename leaves the version before, whose records are sent again.
base::Status WriteReplacing(const std::string& path, std::string_view content, int mode = 0600);

}  // namespace orvanel::agentd::queue
