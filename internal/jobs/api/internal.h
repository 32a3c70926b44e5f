// The jobs routes' own pieces, shared by their files.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jobs/api/api.h"

namespace orvanel::jobs::api {

// The engine's one CSV writer: fields separated by ",", records ended by
// CR LF, through a buffer of 4096 bytes.
class csvWriter {
 public:
  explicit csvWriter(server::ResponseWriter& w) : w_(w) {}
  void record(const std::vector<std::string>& fields);
  // Writes the buffer out; false after a failed write.
  bool flush();
  bool failed() const { return err_.has_value(); }
  const base::Error& error() const { return *err_; }

 private:
  server::ResponseWriter& w_;
  std::string buf_;
  std::optional<base::Error> err_;
};

// The kept-result store over ClickHouse.
class jobStore : public KeptStore {
 public:
  jobStore(ch::Client client, std::shared_ptr<logx::Logger> log, std::function<base::Time()> now = {});
  base::Status ready(const base::Context& ctx);
  base::Status save(const base::Context& ctx, const Snapshot& s) override;
  base::Result<keptJob> get(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<keptJob>> list(const base::Context& ctx, const std::string& user) override;
  base::Status remove(const base::Context& ctx, const std::string& id, const std::string& owner) override;
  base::Result<std::vector<json::Value>> rows(const base::Context& ctx, const std::string& id, int64_t offset,
                                              int64_t count, bool shared) override;
  base::Status stream(const base::Context& ctx, const std::string& id, bool shared,
                      const std::function<bool(std::string_view)>& fn) override;
  std::string rowsQuery(const std::string& id, int64_t offset, int64_t limit, bool shared) const;
  base::Result<uint64_t> writeRecord(const base::Context& ctx, const keptJob& k);
  base::Status writeRows(const base::Context& ctx, const std::string& id, const json::Value& rows,
                         base::Time expires);
  const std::string& db() const { return db_; }
  int inserts() const { return inserts_; }  // row inserts so far

 private:
  base::Status setup(const base::Context& ctx);
  std::string table(std::string_view name) const;
  const logx::Logger& log() const;

  ch::Client client_;
  std::shared_ptr<logx::Logger> log_;
  std::function<base::Time()> now_;
  std::mutex mu_;  // serialises the setup
  bool done_ = false;
  std::optional<base::Error> err_;
  std::chrono::steady_clock::time_point failedAt_;
  std::string db_;  // set by a good setup
  std::atomic<int> inserts_{0};
};

// The stored API document.
std::string_view openAPIDocument();

}  // namespace orvanel::jobs::api
