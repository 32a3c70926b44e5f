// The agent's runtime: enrolls when it has no credential, checks in at its
// interval (taking configurations on trial, actions, certificates, pause
// orders and the engine's addresses), reads its inputs into the disk queue
// and sends the queue to the engine in gzip batches, advancing a source's
// checkpoint only with what the engine acknowledged.
//
//   agentd::Agent a({.agent_file = "/etc/orvanel-agent/agent.json",
//                    .state_dir = "/var/lib/orvanel-agent"});
//   auto end = a.Run(stop_token);   // until stopped, decommissioned or restarted
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/config.h"
#include "internal/agent/messages.h"
#include "internal/agentd/http.h"
#include "internal/agentd/inputs/input.h"
#include "internal/agentd/local.h"
#include "internal/agentd/queue/queue.h"
#include "internal/agentd/worker.h"
#include "internal/base/error.h"

namespace orvanel::agentd {

struct RunOptions {
  std::string agent_file;
  std::string state_dir;
  int64_t queue_bytes = 256ll << 20;
  // Budgets off: no events, bytes or CPU limit (benchmarks).
  bool budgets_off = false;
  std::chrono::milliseconds poll_every{200};
  // A batch short of full waits up to this long after the last one short of
  // full for more to join it (each batch costs a round trip and two small
  // durable writes); 0: five polls.
  std::chrono::milliseconds batch_wait{0};
  // When set, the check-in interval instead of the settings' (tests).
  std::chrono::milliseconds checkin_every{0};
  // When set, the trial of a new configuration instead of the engine's.
  std::chrono::milliseconds trial{0};
  std::string journalctl = "journalctl";
  // logrotate's configuration, read for the olddirs the files' copies go to.
  std::string logrotate_conf = "/etc/logrotate.conf";
  // The folder of the installed builds (current, previous), for upgrades.
  std::string install_root = "/opt/orvanel-agent";
  // Present when the installer was told to take unsigned builds.
  std::string trust_file = "/etc/orvanel-agent/trust-unsigned-builds";
  // Tests: the reader calls it before its first pass (to hold that pass
  // behind a check-in).
  std::function<void()> before_first_pass;
};

// Why Run ended.
enum class End { kStopped, kRestart, kDecommissioned };

class Agent {
 public:
  explicit Agent(RunOptions opts);
  ~Agent();

  base::Result<End> Run(std::stop_token stop);
  // Enrolls unless a credential is there; gives the agent's name.
  base::Result<std::string> EnsureEnrolled();
  // said: the checkpoints of the losses the inputs' notes say (see
  // inputs::Input::Said), and counted what they count, by input id, taken
  // with the notes.
  agent::Status StatusNow(std::vector<inputs::Said>* said = nullptr,
                          std::map<std::string, inputs::Counted>* counted = nullptr);

  // Lines of the agent's own log, kept for the live tail.
  void Log(std::string_view level, std::string_view msg);

 private:
  struct Live;
  base::Status Start();
  base::Status Checkin();
  // The losses said were heard: their checkpoints are marked said on disk
  // and no input built from now on is given them; those of a file still
  // read give way to where it stands.
  void Heard(const std::vector<inputs::Said>& said, const std::map<std::string, inputs::Counted>& counted);
  void ApplyConfig(const agent::Config& cfg, std::chrono::milliseconds trial);
  // owed: by input id, the losses the inputs replaced said and the engine
  // has not heard, for the new ones to say on; owed_counted what their
  // notes counted that it has not heard.
  base::Result<std::vector<std::unique_ptr<inputs::Input>>> BuildInputs(
      const agent::Config& cfg, std::map<std::string, std::vector<inputs::Said>> owed = {},
      const std::map<std::string, inputs::Counted>& owed_counted = {});
  void CheckTrial();
  // The ids of the inputs ever run, durably (see BuildInputs' fresh).
  void SaveStarted();
  void DoActions(const std::vector<agent::Action>& actions);
  // Takes an offered build, unless it is the one last refused.
  void TakeUpgrade(const agent::Upgrade& offer);
  void ReaderLoop(std::stop_token stop);
  void SenderLoop(std::stop_token stop);
  // One step of sending: the oldest batch read is sent, and while it is the
  // next ones (while the queue has full ones) are read and compressed. Gives
  // whether anything was acknowledged or given up.
  bool SendBatches(std::stop_token stop);
  // What the engine answered to one batch: 0 on success, else the status
  // (or -1 for a transport failure).
  struct Sent {
    int status = -1;
    std::string err;
    std::chrono::seconds retry{5};
  };
  // A batch read from the queue and being compressed. Several are read
  // ahead, but one is sent at a time and committed before the next goes, so
  // a crash resends at most the batch in flight; after a failure the ones
  // read ahead are dropped and read again from the cursor.
  struct Ahead {
    std::shared_ptr<queue::Packed> batch;
    bool full = false;            // the queue had more when it was read
    std::future<std::string> gz;  // the body, gzip
  };
  // Reads and starts compressing batches after `after` (the batch being sent,
  // or the cursor) until `want` are waiting or the queue has no full one.
  void ReadAhead(std::optional<queue::Position> after, size_t max_events, size_t want);
  // Whether the next batch would be short of full and a short one went
  // lately: it waits (batch_wait at most) for more to join it.
  bool Lingering(size_t max_events) const;
  // 0 on success, else the status (or -1 for a transport failure).
  int Post(const std::vector<queue::Record>& recs, std::string* err, std::chrono::seconds* retry);
  int PostBody(const std::string& gz, size_t raw, std::string* err, std::chrono::seconds* retry);
  // The checkpoints of runs (the last record of each run of one source)
  // and the cursor at end, both durably. Without checkpoints, only the
  // cursor is written: each source of the batch has a later record queued,
  // whose checkpoint a start takes over the file's (see QueuedAfter).
  // False when stopped before the cursor could move (the batch is sent
  // again after the start).
  bool Commit(const std::vector<queue::Record>& runs, queue::Position end, std::stop_token stop,
              bool checkpoints = true);
  // Whether every source of runs has a record in the batches read ahead:
  // records read from the queue are durable, and a start resumes each
  // source from its last queued record, so the checkpoints file need not
  // move for this batch (the next commit with nothing after it writes it).
  bool QueuedAfter(const std::vector<queue::Record>& runs) const;
  void SetupClient();
  bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);
  void SaveResults();

  RunOptions opts_;
  StateDir state_;
  AgentFile file_;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<queue::Queue> queue_;
  // Oldest first; the sender's only.
  std::deque<Ahead> ahead_;
  // The sender's: two compress the batches read ahead, in turn (and remove
  // used-up segments), one sends the batch in flight. Made at the first
  // start.
  std::array<std::unique_ptr<Worker>, 2> compressors_;
  std::unique_ptr<Worker> poster_;
  // Writes the checkpoints while the sender writes the cursor.
  std::unique_ptr<Worker> saver_;
  size_t next_compressor_ = 0;
  std::unique_ptr<Live> live_;
  absl::Time started_;
  std::atomic<int> end_{-1};  // an End once Run is to end

  std::mutex mu_;
  // Held by the reader through each Poll, and by a new configuration while
  // it builds its inputs from where the old ones stand and puts them in
  // place: an old input puts nothing after that. Taken before mu_.
  std::mutex reading_mu_;
  std::condition_variable_any wake_;
  Credential cred_;                                     // guarded by mu_
  std::optional<agent::Config> config_;                 // guarded by mu_
  std::optional<agent::Config> prev_config_;            // guarded by mu_, while on trial
  std::chrono::steady_clock::time_point trial_until_{};  // guarded by mu_
  std::string config_error_;                            // guarded by mu_
  std::string rolled_back_;                             // guarded by mu_
  // Shared with the reader, which polls one outside mu_ while a new
  // configuration may replace the list.
  std::vector<std::shared_ptr<inputs::Input>> inputs_;  // guarded by mu_
  std::vector<std::string> input_errors_;               // guarded by mu_, per input
  std::map<std::string, queue::Checkpoint> read_cps_;   // guarded by mu_
  // The losses of the running inputs a check-in carried to the engine; the
  // rest an input built anew says on.
  std::vector<inputs::Said> heard_;                     // guarded by mu_
  std::map<std::string, inputs::Counted> heard_counted_;  // by input id, as heard_; guarded by mu_
  // When the reader last looked at every source before this start: a
  // rotation made later holds lines the agent never saw.
  int64_t stopped_ns_ = 0;
  // The start of the reader's last pass in which every input put all it
  // read into the queue, or of an input's last look at its sources before
  // it, if earlier (nanoseconds since 1970), saved with the checkpoints.
  std::atomic<int64_t> looked_ns_{0};
  std::vector<agent::ActionResult> results_;            // guarded by mu_
  std::deque<std::string> log_;                         // guarded by mu_
  std::string pause_reason_;                            // guarded by mu_
  std::chrono::steady_clock::time_point pause_until_{};  // guarded by mu_
  bool tail_ = false;                                   // guarded by mu_
  std::string pending_key_;                             // guarded by mu_
  std::string last_send_error_;                         // guarded by mu_
  std::atomic<bool> collection_stopped_{false};
  std::atomic<bool> disk_full_{false};
  std::atomic<bool> throttled_{false};
  std::atomic<double> cpu_percent_{0};
  std::atomic<int64_t> events_sent_{0}, bytes_sent_{0}, batches_{0}, send_errors_{0}, dropped_{0},
      restarts_{0};
  std::atomic<int64_t> generation_{0};  // bumps when the inputs change
  // Records appended and records read into batches since start (less the
  // ones read again after a failure), and when the sender last read a batch
  // short of full: the next waits while fewer than a full batch are queued.
  std::atomic<int64_t> appended_{0};
  int64_t read_events_ = 0;                           // the sender's only
  std::chrono::steady_clock::time_point short_at_{};  // the sender's only
};

}  // namespace orvanel::agentd
