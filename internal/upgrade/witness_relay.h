// A witness runs no engine, so its upgrade is relayed through Keeper: a data
// node writes /orvanel/witness/<node>/request, the witness's minute sync
// takes it and runs the step in a transient unit, writing its progress into
// .../status; when the witness needs the release, the data node offers it
// from its own ClickHouse (a table and a one-time account bound to the
// witness's address) and names them in .../transfer.
//
//   auto st = WitnessRelay(ctx, "/", sys, {.Witness = "w1", .Step = "check", ...});
//   auto [line, st] = WitnessTakeRequest(ctx, "/", sys, version, start, local);  // on the witness
//   auto st = WitnessRun(ctx, "/", sys, id, version, {});                        // in its unit
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/cluster/membership.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"

namespace orvanel::install {
class Sys;
}

namespace orvanel::upgrade {

inline constexpr std::string_view kWitnessZnodes = "/orvanel/witness/";
inline constexpr std::string_view kTransferDatabase = "orvanel_meta";
inline constexpr size_t kWitnessTail = 24576;
inline constexpr int64_t kTransferChunk = 1 << 20;
// No release's executable is this large; a transfer saying more is hostile.
inline constexpr int64_t kTransferMax = int64_t{1} << 30;

struct WitnessRequest {
  std::string ID, Node, Step, Version;
  bool Force = false;
  std::string Actor, From;
  absl::Time At = base::kZeroTime;
};
ORV_JSON(WitnessRequest, F("id", &WitnessRequest::ID), F("node", &WitnessRequest::Node),
         F("step", &WitnessRequest::Step), F("version", &WitnessRequest::Version, kOmitEmpty),
         F("force", &WitnessRequest::Force, kOmitEmpty), F("actor", &WitnessRequest::Actor),
         F("from", &WitnessRequest::From), F("at", &WitnessRequest::At))

struct WitnessStatus {
  std::string Request, Node, Step, Version, State, Need, Arch, Output;
  int64_t Total = 0;
  std::string Stdout, Error, Engine;
  absl::Time Started = base::kZeroTime;
  absl::Time Updated = base::kZeroTime;
  json::Stamp Ended;
};
ORV_JSON(WitnessStatus, F("request", &WitnessStatus::Request), F("node", &WitnessStatus::Node),
         F("step", &WitnessStatus::Step), F("version", &WitnessStatus::Version, kOmitEmpty),
         F("state", &WitnessStatus::State), F("need", &WitnessStatus::Need, kOmitEmpty),
         F("arch", &WitnessStatus::Arch, kOmitEmpty), F("output", &WitnessStatus::Output),
         F("total", &WitnessStatus::Total), F("stdout", &WitnessStatus::Stdout, kOmitEmpty),
         F("error", &WitnessStatus::Error, kOmitEmpty), F("engine", &WitnessStatus::Engine, kOmitEmpty),
         F("started", &WitnessStatus::Started), F("updated", &WitnessStatus::Updated),
         F("ended", &WitnessStatus::Ended, kOmitEmpty))

struct WitnessTransfer {
  std::string Request, Host;
  int64_t Port = 0;
  std::string User, Password, Table, CA, SHA256;
  int64_t Size = 0;
};
ORV_JSON(WitnessTransfer, F("request", &WitnessTransfer::Request), F("host", &WitnessTransfer::Host),
         F("port", &WitnessTransfer::Port), F("user", &WitnessTransfer::User),
         F("password", &WitnessTransfer::Password), F("table", &WitnessTransfer::Table),
         F("ca", &WitnessTransfer::CA), F("sha256", &WitnessTransfer::SHA256),
         F("size", &WitnessTransfer::Size))

// One keeper-client command against one Keeper: its standard output.
using KeeperRunner = std::function<std::pair<std::string, base::Status>(
    const base::Context&, const std::string& host, const std::string& command)>;
// keeperClient through a log that drops its lines.
KeeperRunner defaultKeeperRunner(const std::string& root, bool rehearsal);

// The Keepers a node asks, in order: its own first when it has one.
std::vector<std::string> keeperHosts(const cluster::Local& local);

struct keeperOps {
  const base::Context* ctx = nullptr;
  std::vector<std::string> hosts;
  KeeperRunner run;

  // The first Keeper that answers; a missing znode stops at once.
  std::pair<std::string, base::Status> Do(const std::string& command) const;
  // The znode's text: none when it is missing.
  base::Result<std::optional<std::string>> getText(const std::string& path) const;
  // Touches each ancestor and the znode, then sets it.
  base::Status setText(const std::string& path, std::string_view value) const;

  template <typename T>
  std::pair<bool, base::Status> get(const std::string& path, T* out) const {
    auto text = getText(path);
    if (!text) return {false, base::Fail(std::move(text).error())};
    if (!*text) return {false, base::kOk};
    if (auto st = json::Unmarshal(**text, out); !st) return {false, base::Wrap(st.error(), path)};
    return {true, base::kOk};
  }
  template <typename T>
  base::Status set(const std::string& path, const T& v) const {
    auto text = json::Marshal(v);
    if (!text) return base::Fail(std::move(text).error());
    return setText(path, *text);
  }
};

std::string witnessZnode(std::string_view node, std::string_view leaf);
bool validRequestID(std::string_view id);
bool knownWitnessStep(std::string_view step);
// The table and the one-time account of a request.
std::pair<std::string, std::string> transferNames(std::string_view id);
// One (String, UInt32, String) row in ClickHouse's RowBinary.
base::Status writeRowBinary(const ch::Writer& w, std::string_view kind, uint32_t seq, std::string_view data);
// The text when it fits in n bytes; else its end from the first line break
// within the last n bytes.
std::string tailString(std::string_view text, size_t n);
// Writes what of the status's output is new since shown bytes; the new count.
int64_t printWitnessOutput(std::ostream* out, int64_t shown, const WitnessStatus& st);
// The error texts of both, the first first.
base::Error joinErrors(const base::Error& a, const base::Error& b);

struct WitnessRelayOptions {
  std::string Witness, Step, Version;
  bool Force = false;
  std::string RequestID, Actor;
  std::optional<ch::Client> Client;
  KeeperRunner Keeper;
  absl::Duration Poll = absl::ZeroDuration();
  absl::Duration TakeWithin = absl::ZeroDuration();
  absl::Duration RunWithin = absl::ZeroDuration();
  std::function<absl::Time()> Now;
  std::ostream* Out = nullptr;
};

base::Status WitnessRelay(const base::Context& ctx, const std::string& root, install::Sys& sys,
                          WitnessRelayOptions o);

// The witness's side.
using WitnessStart = std::function<base::Status(const std::string& id)>;
std::pair<std::string, base::Status> WitnessTakeRequest(const base::Context& ctx, const std::string& root,
                                                        install::Sys& sys, std::string_view engine,
                                                        const WitnessStart& start, const cluster::Local& local);
std::pair<std::string, base::Status> takeRequest(const keeperOps& k, absl::Time now, std::string_view engine,
                                                 const WitnessStart& start, const cluster::Local& local);
base::Status StartWitnessRun(const std::string& root, const std::string& id);

// A step's command: the upgrade command's arguments, its standard output
// (captured) or none, and where its other output goes.
using WitnessCommand = std::function<base::Status(const base::Context&, const std::vector<std::string>& args,
                                                  std::string* captured, const std::function<void(std::string_view)>& out)>;
using TransferFetch = std::function<base::Status(const base::Context&, std::string_view kind, const ch::Writer& w,
                                                 const WitnessTransfer& t)>;
// Runs argv with standard input empty, standard output into captured (or
// out when none) and standard error into out, as the bytes arrive; the
// child is killed when ctx ends.
base::Status streamCommand(const base::Context& ctx, const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& extraEnv, std::string* captured,
                           const std::function<void(std::string_view)>& out);
struct WitnessRunOptions {
  KeeperRunner Keeper;
  WitnessCommand Command;
  TransferFetch Fetch;
  absl::Duration Poll = absl::ZeroDuration();
  absl::Duration OfferWait = absl::ZeroDuration();
  std::function<absl::Time()> Now;
  std::string Arch;  // tests: the architecture this executable says it is
};
base::Status WitnessRun(const base::Context& ctx, const std::string& root, install::Sys& sys, const std::string& id,
                        std::string_view engine, WitnessRunOptions o);

// Reads kind of the transfer's table over HTTPS with its one-time account.
base::Status fetchTransfer(const base::Context& ctx, std::string_view kind, const ch::Writer& w,
                           const WitnessTransfer& t);
// The transfer table's rows: the manifest, then the executable read from fd
// 1 MiB a row as the insert pulls them (never held whole).
base::Status insertRelease(const base::Context& ctx, const ch::Client& client, const std::string& table,
                           std::string manifest, int fd);
// Fetches kind "binary" into fd, stopping once more than the transfer's size
// (at most kTransferMax) arrived; copied counts the bytes written.
base::Status fetchBinaryInto(const base::Context& ctx, const TransferFetch& fetch, const WitnessTransfer& t, int fd,
                             int64_t* copied);
// The same presenting root's client certificate instead of this host's.
base::Status fetchTransferAt(const base::Context& ctx, const std::string& root, std::string_view kind,
                             const ch::Writer& w, const WitnessTransfer& t);
// The read itself, over any client: the table's name checked first.
base::Status readTransfer(const base::Context& ctx, const ch::Client& client, std::string_view kind,
                          const ch::Writer& w, const WitnessTransfer& t);

// The status of a run, written into Keeper as it changes; also the writer
// the step's commands print into.
class statusWriter {
 public:
  statusWriter(const keeperOps& k, std::string path, WitnessStatus st, std::function<absl::Time()> now)
      : k_(k), path_(std::move(path)), st_(std::move(st)), now_(std::move(now)) {}
  void append(std::string_view text);
  void setStdout(std::string_view text);
  base::Status flush();
  // A task writing the status while it changes, and every 30 s; the stop
  // function ends it and waits.
  std::function<void()> loop(const base::Context& ctx);
  template <typename F>
  void with(F&& f) {
    std::lock_guard<std::mutex> l(mu_);
    f(st_);
    dirty_ = true;
  }
  WitnessStatus copy() {
    std::lock_guard<std::mutex> l(mu_);
    return st_;
  }

 private:
  std::mutex mu_;
  const keeperOps& k_;
  std::string path_;
  WitnessStatus st_;
  bool dirty_ = false;
  std::function<absl::Time()> now_;
};

}  // namespace orvanel::upgrade
