// The journal input: runs `journalctl -o json --follow` (after the cursor
// it stands at, else from the end or, with start_at "beginning", from the
// start), for the input's units and least urgent priority, and turns each
// entry into an event. The entry's cursor is its checkpoint; journalctl is
// started again (counted in restarts) when it ends.
//
// Unsupported stands for an input type this build cannot read (Windows
// event logs on Linux): it reports state "failed", "not in this build".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agentd/inputs/input.h"

namespace orvanel::agentd::inputs {

// The arguments journalctl runs with.
std::vector<std::string> JournalArgs(const agent::Input& in, const std::string& program, const std::string& cursor,
                                     bool fresh);
// One line of journalctl's JSON as a record; false for a line that does not
// read as an entry.
bool JournalRecord(const agent::Input& in, std::string_view line, queue::Record* out);

class JournalInput : public Input {
 public:
  static base::Result<std::unique_ptr<JournalInput>> Make(const agent::Input& in, const std::string& program,
                                                          const std::string& cursor, bool fresh);
  ~JournalInput() override;
  base::Result<bool> Poll(Sink& sink) override;
  agent::InputStatus Status() const override;

 private:
  JournalInput() = default;
  base::Status Spawn();
  void Reap();

  agent::Input in_;
  std::string program_;
  std::string cursor_;  // of the last entry handed on
  bool fresh_ = false;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buf_;
  std::string err_text_;
  std::vector<queue::Record> held_;  // read, waiting for room in the queue
  // The most of held_ one Put carries: halved each time the sink finds its
  // disk full (a Put bigger than the room left never fits).
  size_t held_put_ = SIZE_MAX;
  std::chrono::steady_clock::time_point next_start_{};
  mutable std::mutex status_mu_;
  std::string error_;  // guarded by status_mu_, read by Status while Poll runs
  Counters counters_;
};

class Unsupported : public Input {
 public:
  explicit Unsupported(agent::Input in) : in_(std::move(in)) {}
  base::Result<bool> Poll(Sink&) override { return false; }
  agent::InputStatus Status() const override {
    return {.id = in_.id, .type = in_.type, .state = "failed", .error = "not in this build"};
  }

 private:
  agent::Input in_;
};

}  // namespace orvanel::agentd::inputs
