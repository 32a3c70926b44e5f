// Driving stand-in processes from tests and benchmarks: start one on a free
// 127.0.0.1 port with data in a folder, send it requests, stop it.
//
//   Standin s(TempDir("x"), {"admin:secret"});
//   ASSERT_TRUE(s.Start());
//   Reply r = s.Query("SELECT 1");   // as admin:secret
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::chstandin::testing {

// libchdb.so: $ORVANEL_CHDB_LIBRARY, else .deps/chdb of the source tree.
std::string LibraryPath();
// The stand-in's executable ($ORVANEL_STANDIN_BINARY for another build), for
// tests that start it from scripts of their own.
std::string BinaryPath();
// A new folder under $ORVANEL_TEST_TMP (or /tmp), removed as this process
// ends normally.
std::filesystem::path TempDir(std::string_view name);
// Percent-encoding for URL parameters.
std::string Escape(std::string_view text);
// The events table as the engine creates it, in the given database.
std::string EventsTableStatement(std::string_view database);

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;  // the answer's header lines as sent
  std::string error;  // a transport failure
};

struct Call {
  std::string path = "/";
  std::string body;
  std::string user;
  std::string password;
  bool basic = false;  // HTTP Basic instead of the X-ClickHouse headers
  bool get = false;
  bool gzip = false;  // compress the body and say so
  long timeout_ms = std::chrono::milliseconds(testutil::kWait).count();
  std::string encoding;  // sent as Content-Encoding with the body as it is
  std::vector<std::string> headers;  // more request headers, "Name: value"
};

class Standin {
 public:
  // users: NAME:PASSWORD[:profile]; the first one is what Query signs in as.
  Standin(std::filesystem::path dir, std::vector<std::string> users,
          std::vector<std::string> extra_args = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Starts the process (its log in dir/standin.log) and waits for /ping.
  bool Start();
  // SIGTERM and wait; the exit status, -1 when not running or killed.
  int Stop();
  // Whether the process has ended (then reaped), waiting up to budget.
  bool Exited(std::chrono::milliseconds budget = testutil::kWait);

  Reply Send(const Call& call) const;
  // A statement in the body, as the first user.
  Reply Query(std::string_view sql, std::string_view params = "") const;

  const std::filesystem::path& dir() const { return dir_; }
  // The port, chosen at the first Start and kept by later ones: held
  // against every other pick on the machine while this lives, so a restart
  // finds it free.
  uint16_t port() const { return port_; }
  // Listens on this port from the next Start: a service's fixed one.
  void UsePort(uint16_t port) { port_ = port; }
  // NAME=VALUE pairs added to the process's environment from the next
  // Start on (ORVANEL_STANDIN_KILL_AT); an empty list takes them away.
  void SetEnv(std::vector<std::string> env) { env_ = std::move(env); }
  // The running process, -1 when none (a test freezes it with SIGSTOP).
  pid_t pid() const { return pid_; }

  // Makes system.replicas answer exactly these rows, a VALUES list of
  // (database, table, is_readonly, absolute_delay, queue_size,
  // active_replicas, total_replicas, zookeeper_exception); the error, or "".
  std::string SetReplicas(std::string_view values) const;
  // Makes system.zookeeper answer these nodes, a VALUES list of (path, name,
  // value); the error, or "".
  std::string SetZooKeeper(std::string_view values) const;
  // Makes system.distribution_queue answer these rows, a VALUES list of
  // (database, table, data_files, data_compressed_bytes, broken_data_files,
  // error_count, is_blocked, last_exception); the error, or "".
  std::string SetDistributionQueue(std::string_view values) const;

 private:
  std::filesystem::path dir_;
  std::vector<std::string> users_;
  std::vector<std::string> extra_;
  std::vector<std::string> env_;
  uint16_t port_ = 0;
  std::optional<testutil::HeldPort> held_;
  pid_t pid_ = -1;
};

}  // namespace orvanel::chstandin::testing
