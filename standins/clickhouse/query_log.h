// system.query_log as the stand-in keeps it: the engine keeps no log of its
// own, so every client statement leaves a row in _standin.query_log, written
// in batches; statements that read system.query_log are pointed at it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "standins/clickhouse/engine.h"

namespace orvanel::chstandin {

inline constexpr std::string_view kQueryLogTable = "`_standin`.`query_log`";

struct QueryRecord {
  std::string type;  // QueryFinish, ExceptionBeforeStart, ExceptionWhileProcessing
  int64_t start_us = 0;
  int64_t end_us = 0;
  uint64_t read_rows = 0;
  uint64_t read_bytes = 0;
  uint64_t written_rows = 0;
  uint64_t result_bytes = 0;
  std::string database;
  std::string query;
  std::string kind;                 // as ClickHouse writes it: "Select", "Insert", ...
  std::vector<std::string> tables;  // "db.table"; an insert's target only
  int exception_code = 0;
  std::string exception;
  std::string user;
  std::string query_id;
  std::string log_comment;
  std::string http_method;
  std::vector<std::pair<std::string, std::string>> settings;
  // ProfileEvents['SelectedMarks']: the library keeps no counters of a
  // statement's own, so a read's granules are estimated by the engine after
  // it, in the writer, off the request's path. Empty: none to count.
  std::function<std::optional<uint64_t>()> selected_marks;
  // What the estimate depends on (profile, database, settings, statement):
  // the same statement finished again within one batch shares its estimate.
  std::string selected_marks_key;
};

// ClickHouse's query_kind of a statement's first keyword: "INSERT" is
// "Insert".
std::string QueryKind(std::string_view keyword);

class QueryLog {
 public:
  // Creates the table if needed and starts the writer.
  static base::Result<std::unique_ptr<QueryLog>> Start(std::unique_ptr<Session> session);
  ~QueryLog();

  void Add(QueryRecord record);
  // Writes what is pending now (SYSTEM FLUSH LOGS, stop).
  base::Status Flush();

 private:
  explicit QueryLog(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  void Loop(std::stop_token stop);

  std::mutex write_mu_;               // one batch at a time
  std::unique_ptr<Session> session_;  // guarded by write_mu_
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<QueryRecord> pending_;  // guarded by mu_
  std::jthread writer_;
};

}  // namespace orvanel::chstandin
