// Running the Vector stand-in from tests: its command line (validate, vrl)
// and the service over a configuration file, with its stderr kept in a file
// that a fake journalctl can print.
//
//   if (testutil::VectorBinary().empty()) GTEST_SKIP();
//   auto r = testutil::RunVector({"validate", "--no-environment", path});
//   testutil::VectorService v(config_path, dir / "vector.log");
//   ASSERT_TRUE(v.Start(metrics_port));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/testutil/deadline.h"

namespace orvanel::testutil {

// $ORVANEL_VECTOR_BINARY when it names an executable, else empty.
std::string VectorBinary();

struct VectorRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};
// Runs the stand-in with the arguments and waits for it.
VectorRun RunVector(const std::vector<std::string>& args);

// A port P with P+20000 free too: an event-collector input and the loopback
// port its Vector source listens on (every FreePort is such a pair).
int FreePortPair();

// Writes an executable "journalctl" into dir that prints the file log_path
// (the stand-in's stderr), whatever its arguments; put dir first on PATH.
std::string FakeJournalctl(const std::string& dir, const std::string& log_path);

// The service: `vector --config FILE --watch-config` with VECTOR_LOG_FORMAT
// json, stderr appended to log_path.
class VectorService {
 public:
  VectorService(std::string config, std::string log_path,
                std::vector<std::pair<std::string, std::string>> env = {});
  ~VectorService();
  VectorService(const VectorService&) = delete;
  VectorService& operator=(const VectorService&) = delete;

  // Starts it and waits until something accepts on ready_port, by default
  // the tests' one wait (a Vector that exits is told at once): 20 s ran out
  // on a loaded machine, restarting one mid-test.
  bool Start(int ready_port, std::chrono::milliseconds budget = kWait);
  // SIGTERM, then SIGKILL after the budget (the tests' wait: a Vector
  // flushing its sinks on a loaded machine outlasts 10 s); the exit status or -1.
  int Stop(std::chrono::milliseconds budget = kWait);
  // SIGKILL at once.
  void Kill();
  bool Running() const;
  pid_t pid() const { return pid_; }
  // The log so far.
  std::string Log() const;

 private:
  std::string config_;
  std::string log_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
};

}  // namespace orvanel::testutil
