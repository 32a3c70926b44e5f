// The embedded ClickHouse engine (libchdb.so), loaded at run time. A Session is
// one engine connection: it runs one statement at a time and keeps its own
// settings and current database, so the server hands each statement in flight
// a session of its own (SessionPool).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::chstandin {

// What one statement gave back: the formatted answer or the engine's error
// text ("Code: N. DB::Exception: ... (NAME)").
struct Outcome {
  bool ok = false;
  std::string_view data;  // in the engine's own buffer, held by `result`
  std::shared_ptr<void> result;
  std::string error;
  uint64_t rows_read = 0;  // the result's own counters
  uint64_t bytes_read = 0;
  // What the statement read from and wrote to the tables' storage, which is
  // what ClickHouse's query log calls read_rows, read_bytes and written_rows.
  uint64_t storage_rows_read = 0;
  uint64_t storage_bytes_read = 0;
  uint64_t rows_written = 0;
  uint64_t bytes_written = 0;
  double elapsed = 0;
};

class Library;

// An answer read piece by piece while the statement runs.
class Stream {
 public:
  Stream(const Library* lib, void* connection, void* handle)
      : lib_(lib), connection_(connection), handle_(handle) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next piece; an ok piece with no data ends the answer.
  Outcome Next();
  void Cancel();

 private:
  const Library* lib_;
  void* connection_;
  void* handle_;
};

class Session {
 public:
  Session(const Library* lib, void* handle) : lib_(lib), handle_(handle) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Outcome Run(std::string_view sql, std::string_view format = "TabSeparated");
  // Run for statements of our own whose answer does not matter beyond success.
  base::Status Exec(std::string_view sql);
  // The session stays busy until the stream is gone.
  base::Result<std::unique_ptr<Stream>> StreamOf(std::string_view sql, std::string_view format);

  std::string database = "default";
  std::string profile;
  // What a statement set on top of the profile and left in place: the next
  // statement with the same settings runs without a SET of its own.
  std::vector<std::pair<std::string, std::string>> overrides;

 private:
  const Library* lib_;
  void* handle_;  // chdb_connection*
};

// The loaded library. One per process; sessions opened on the same path share
// one engine.
class Library {
 public:
  static base::Result<std::unique_ptr<Library>> Load(const std::string& path);
  base::Result<std::unique_ptr<Session>> Open(const std::string& data_path,
                                              const std::string& config_file) const;

 private:
  friend class Session;
  // The counters of a result.
  void Counters(void* res, Outcome* out) const;
  friend class Stream;
  using ConnectFn = void* (*)(int, char**);
  using CloseFn = void (*)(void*);
  using QueryFn = void* (*)(void*, const char*, size_t, const char*, size_t);
  using DestroyFn = void (*)(void*);
  using BufferFn = char* (*)(void*);
  using SizeFn = size_t (*)(void*);
  using ErrorFn = const char* (*)(void*);
  using CountFn = uint64_t (*)(void*);
  using SecondsFn = double (*)(void*);
  using FetchFn = void* (*)(void*, void*);
  using CancelFn = void (*)(void*, void*);

  ConnectFn connect_ = nullptr;
  CloseFn close_ = nullptr;
  QueryFn query_ = nullptr;
  DestroyFn destroy_ = nullptr;
  BufferFn buffer_ = nullptr;
  SizeFn length_ = nullptr;
  ErrorFn error_ = nullptr;
  CountFn rows_read_ = nullptr;
  CountFn bytes_read_ = nullptr;
  CountFn storage_rows_read_ = nullptr;
  CountFn storage_bytes_read_ = nullptr;
  CountFn rows_written_ = nullptr;
  CountFn bytes_written_ = nullptr;
  SecondsFn elapsed_ = nullptr;
  QueryFn stream_ = nullptr;
  FetchFn fetch_ = nullptr;
  CancelFn cancel_ = nullptr;
  // chdb_connect is not safe to call from several threads at once.
  mutable std::mutex connect_mu_;
};

}  // namespace orvanel::chstandin
