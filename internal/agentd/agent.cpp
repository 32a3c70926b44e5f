#include "internal/agentd/agent.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <absl/time/clock.h>

#include "internal/agentd/enroll.h"
#include "internal/agentd/inputs/file.h"
#include "internal/agentd/inputs/journald.h"
#include "internal/agentd/proxy.h"
#include "internal/agentd/upgrade.h"
#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"

namespace orvanel::agentd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Well inside what the engine takes in one batch (10,000 events, 8 MiB),
// and room for whole chunks of the queue.
constexpr size_t kBatchEvents = 5000;
constexpr size_t kBatchBytes = 4 << 20;
static_assert(kBatchEvents >= queue::kChunkEvents && kBatchBytes >= 2 * queue::kChunkBytes);
// Batches read and compressed ahead of the one sent, at most.
constexpr size_t kAhead = 3;
constexpr size_t kLogLines = 200;

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double MemoryMB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, rss = 0;
  in >> size >> rss;
  return static_cast<double>(rss) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Takes what an input read into the queue, noting where each source now
// stands for the inputs made after a configuration change.
class QueueSink : public inputs::Sink {
 public:
  QueueSink(queue::Queue& q, queue::Room& room, std::mutex& mu, std::map<std::string, queue::Checkpoint>& cps,
            std::atomic<bool>& disk_full, std::atomic<int64_t>& appended)
      : q_(q), room_(room), mu_(mu), cps_(cps), disk_full_(disk_full), appended_(appended) {}
  base::Status Put(std::vector<queue::Record> records) override { return PutEncoded(queue::Encoded::Of(records)); }
  base::Status PutEncoded(const queue::Encoded& records) override {
    // The checkpoints' room first: without it a disk the queue filled could
    // hold a file's first batch for ever (see Commit).
    if (!room_.Keep()) {
      disk_full_ = true;
      return base::Fail(queue::kErrDiskFull);
    }
    auto st = q_.Append(records);
    if (!st) {
      if (base::Is(st.error(), queue::kErrDiskFull)) disk_full_ = true;
      return st;
    }
    disk_full_ = false;
    appended_ += static_cast<int64_t>(records.size());
    std::lock_guard lock(mu_);
    for (const auto& r : records.Runs()) cps_[queue::SourceKey(r.input, r.source)] = r.cp;
    return base::kOk;
  }

 private:
  queue::Queue& q_;
  queue::Room& room_;
  std::mutex& mu_;
  std::map<std::string, queue::Checkpoint>& cps_;
  std::atomic<bool>& disk_full_;
  std::atomic<int64_t>& appended_;
};

struct Bucket {
  double rate = 0;  // per second; 0 is no limit
  double tokens = 0;
  Clock::time_point at = Clock::now();
  // How long to wait before n can go.
  std::chrono::milliseconds Take(double n) {
    if (rate <= 0) return 0ms;
    auto now = Clock::now();
    tokens = std::min(rate, tokens + rate * std::chrono::duration<double>(now - at).count());
    at = now;
    tokens -= n;
    if (tokens >= 0) return 0ms;
    return std::chrono::milliseconds(static_cast<int64_t>(-tokens / rate * 1000));
  }
};

}  // namespace

struct Agent::Live {
  // The sender's commits and a loss heard at a check-in both write it.
  std::mutex committed_mu;
  queue::Checkpoints committed;
  std::unique_ptr<queue::Room> room;
  std::set<std::string> started_inputs;
  bool started_saved = true;  // the list of started_inputs is on disk
  std::jthread reader, sender;
  Proxies proxies;
  std::string upgrade_state;
  std::string upgrade_trust;
  std::optional<RefusedUpgrade> refused;
};

Agent::Agent(RunOptions opts) : opts_(std::move(opts)), state_(opts_.state_dir), live_(std::make_unique<Live>()) {
  started_ = absl::Now();
}

Agent::~Agent() {
  if (live_) {
    live_->reader = {};
    live_->sender = {};
  }
  // The workers' tasks given and not waited for (a check-in's save of the
  // checkpoints) run to their end while what they write is still here.
  saver_.reset();
  poster_.reset();
  for (auto& w : compressors_) w.reset();
}

void Agent::Log(std::string_view level, std::string_view msg) {
  std::string line = fmt::format("{} {} {}", absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::Now(), absl::UTCTimeZone()),
                                 level, msg);
  fmt::print(stderr, "{}\n", line);
  std::lock_guard lock(mu_);
  log_.push_back(std::move(line));
  while (log_.size() > kLogLines) log_.pop_front();
}

bool Agent::SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested() && end_ < 0;
}

void Agent::SetupClient() {
  http::Options o;
  {
    std::lock_guard lock(mu_);
    o.servers = cred_.servers;
  }
  // The engine names its addresses as it sees itself (https behind its
  // name); the ones the agent was installed with stay last, so an agent that
  // reaches the engine otherwise (in the clear, through a forwarded port)
  // keeps reaching it.
  for (const auto& s : file_.servers) {
    if (std::find(o.servers.begin(), o.servers.end(), s) == o.servers.end()) o.servers.push_back(s);
  }
  o.trust = {file_.ca, file_.public_tls || file_.ca.empty()};
  std::string key = state_.Key();
  std::string cert = state_.Cert();
  if (!cert.empty() && CertFitsKey(cert, key)) {
    o.cert_pem = cert;
    o.key_pem = key;
  }
  std::optional<agent::Proxy> group;
  {
    std::lock_guard lock(mu_);
    if (config_) group = config_->settings.proxy;
  }
  auto first = o.servers.empty() ? std::nullopt : std::optional(egress::ParseURL(o.servers[0]).value_or(egress::URL{}));
  o.proxy = live_->proxies.Route(file_.proxy, group, first ? first->host : "");
  if (!client_) {
    client_ = std::make_unique<http::Client>(o);
  } else {
    client_->SetOptions(o);
  }
}

base::Result<std::string> Agent::EnsureEnrolled() {
  file_ = ORV_TRY(LoadAgentFile(opts_.agent_file));
  ORV_CHECK(state_.Make());
  if (auto c = state_.LoadCredential()) {
    std::lock_guard lock(mu_);
    cred_ = *c;
    return c->name;
  }
  std::string key = state_.Key();
  if (key.empty()) {
    key = ORV_TRY(MakeKey());
    ORV_CHECK(state_.SaveKey(key));
  }
  SetupClient();
  auto facts = HostFacts(file_.tags);
  auto e = ORV_TRY(Enroll(*client_, file_, facts, key));
  ORV_CHECK(state_.SaveCredential(e.credential));
  if (!e.certificate.empty() && CertFitsKey(e.certificate, key)) ORV_CHECK(state_.SaveCert(e.certificate));
  {
    std::lock_guard lock(mu_);
    cred_ = e.credential;
  }
  Log("INFO", fmt::format("enrolled as {} ({})", e.credential.name, e.credential.id));
  return e.credential.name;
}

namespace {
// The newest mtime of a file of dir and of the files also, in nanoseconds
// since 1970 (0 when there is none).
int64_t NewestIn(const std::string& dir, std::initializer_list<std::string> also) {
  int64_t newest = 0;
  auto take = [&](const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      newest = std::max<int64_t>(newest, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    }
  };
  for (const auto& a : also) take(a);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) take(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return newest;
}
}  // namespace

base::Status Agent::Start() {
  // Before the queue is opened (which may write to it): when the state
  // last moved, for checkpoints of builds that did not save the reader's
  // last look. The inputs started are written when a configuration runs:
  // a run killed before its first checkpoint moved nothing else.
  int64_t moved = NewestIn(state_ / "queue", {state_ / "checkpoints.json", state_ / "inputs-started"});
  queue_ = ORV_TRY(queue::Queue::Open(state_ / "queue", opts_.queue_bytes));
  if (queue_->CutBytes() > 0) {
    Log("WARN", fmt::format("the queue held {} torn or damaged bytes at its end; they were cut off and are read again",
                            queue_->CutBytes()));
  }
  bool corrupt = false;
  live_->committed = ORV_TRY(queue::Checkpoints::Load(state_ / "checkpoints.json", &corrupt));
  live_->room = std::make_unique<queue::Room>(state_ / "checkpoints.room");
  live_->room->Want(2 * live_->committed.Bytes());
  if (corrupt) {
    Log("WARN", "the checkpoints did not read; the inputs start again as their start_at says");
  }
  // When the agent stopped, as far as rotations go: its reader's last look
  // at every source. Not the files' mtime: commits write them after reading,
  // and a rotation between the two would fall before it and go unread.
  stopped_ns_ = live_->committed.ReadAt() > 0 ? live_->committed.ReadAt() : moved;
  {
    std::lock_guard lock(mu_);
    read_cps_ = live_->committed.All();
    for (const auto& [k, cp] : queue_->PendingCheckpoints()) {
      // A record queued before a loss was said is no newer checkpoint.
      auto it = read_cps_.find(k);
      if (it == read_cps_.end() || !it->second.said || !queue::SaidBefore(it->second, cp)) read_cps_[k] = cp;
    }
  }
  if (!corrupt) {
    std::istringstream in(ReadText(state_ / "inputs-started"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) live_->started_inputs.insert(line);
    }
  }
  {
    // One pass over the checkpoints. An input with checkpoints ran before,
    // also when the list was not written then: its files found now without
    // one are new, read from their start, not skipped to their end. And a
    // loss said is given to no input: it was heard. Unless the file it
    // stands in is still at its name, as large (one let go read to its end,
    // then read under this key by an input built anew), or renamed where
    // the input would find it (a rotation read to its end and let go,
    // another file at the name since, moved on beside it or into an
    // olddir): without it a start would take that file for a new one, or
    // for a rotation made since the stop, and send it whole again. The
    // files are read outside the lock.
    std::vector<std::pair<std::string, queue::Checkpoint>> said;
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, cp] : read_cps_) {
        if (!corrupt) live_->started_inputs.insert(k.substr(0, k.find('\x1f')));
        if (cp.said) said.emplace_back(k, cp);
      }
    }
    std::vector<std::pair<std::string, queue::Checkpoint>> files;  // by the file's path
    std::vector<std::string> keys;
    for (const auto& [k, cp] : said) {
      auto cut = k.find('\x1f');
      if (!cp.cursor.empty() || cut == std::string::npos) continue;
      files.emplace_back(k.substr(cut + 1), cp);
      keys.push_back(k);
    }
    std::vector<bool> still = inputs::FileInput::StillHeld(opts_.logrotate_conf, files);
    std::lock_guard lock(mu_);
    for (const auto& [k, cp] : said) {
      auto it = read_cps_.find(k);
      if (it == read_cps_.end()) continue;
      auto at = std::find(keys.begin(), keys.end(), k);
      if (at != keys.end() && still[static_cast<size_t>(at - keys.begin())]) {
        it->second.said = false;
      } else {
        read_cps_.erase(it);
      }
    }
  }
  collection_stopped_ = state_.CollectionStopped();
  std::string res = ReadText(state_ / "results.json");
  if (!res.empty()) {
    std::lock_guard lock(mu_);
    (void)json::Unmarshal(res, &results_);
  }
  live_->upgrade_trust = UpgradeTrust(opts_.trust_file);
  live_->upgrade_state = FinishUpgrade(opts_.install_root);
  live_->refused = state_.LoadRefusedUpgrade();
  if (auto cfg = state_.LoadConfig()) ApplyConfig(*cfg, 0ms);
  SetupClient();
  for (auto& w : compressors_) {
    if (!w) w = std::make_unique<Worker>();
  }
  if (!poster_) poster_ = std::make_unique<Worker>();
  if (!saver_) saver_ = std::make_unique<Worker>();
  return base::kOk;
}

base::Result<End> Agent::Run(std::stop_token stop) {
  ORV_TRY(EnsureEnrolled());
  ORV_CHECK(Start());
  live_->reader = std::jthread([this](std::stop_token s) { ReaderLoop(s); });
  live_->sender = std::jthread([this](std::stop_token s) { SenderLoop(s); });
  std::stop_callback wake(stop, [this] { wake_.notify_all(); });
  int failures = 0;
  while (!stop.stop_requested()) {
    auto st = Checkin();
    if (end_ >= 0) break;
    if (!live_->started_saved) SaveStarted();
    std::chrono::milliseconds next;
    {
      std::lock_guard lock(mu_);
      int64_t every = config_ ? config_->settings.WithDefaults().checkin_s : 60;
      next = opts_.checkin_every.count() > 0 ? opts_.checkin_every : std::chrono::seconds(every);
      if (tail_) next = std::min<std::chrono::milliseconds>(next, 5s);
    }
    if (!st) {
      Log("WARN", "check-in failed: " + st.error().message());
      failures = std::min(failures + 1, 6);
      // Sooner after a failure, but backing off.
      next = std::min<std::chrono::milliseconds>(next, std::chrono::milliseconds(1000 << failures));
    } else {
      failures = 0;
    }
    auto until = Clock::now() + next;
    while (Clock::now() < until && !stop.stop_requested() && end_ < 0) {
      CheckTrial();
      SleepFor(stop, std::min<std::chrono::milliseconds>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), 250ms));
    }
  }
  live_->reader.request_stop();
  live_->sender.request_stop();
  wake_.notify_all();
  live_->reader = {};
  live_->sender = {};
  return end_ >= 0 ? static_cast<End>(end_.load()) : End::kStopped;
}

agent::Status Agent::StatusNow(std::vector<inputs::Said>* said, std::map<std::string, inputs::Counted>* counted) {
  agent::Status s;
  s.started = started_;
  s.uptime_s = absl::ToInt64Seconds(absl::Now() - started_);
  s.events_sent = events_sent_;
  s.bytes_sent = bytes_sent_;
  s.batches = batches_;
  s.send_errors = send_errors_;
  s.cpu_percent = cpu_percent_;
  s.memory_mb = MemoryMB();
  s.throttled = throttled_;
  s.dropped = dropped_;
  s.restarts = restarts_;
  s.upgrade_state = live_->upgrade_state;
  s.upgrade_trust = live_->upgrade_trust;
  s.collection = collection_stopped_ ? "stopped" : "";
  int64_t queued = queue_ ? queue_->PendingBytes() : 0;
  std::lock_guard lock(mu_);
  s.last_send_error = last_send_error_;
  s.config_error = config_error_;
  s.config_rolled_back = rolled_back_;
  if (disk_full_) {
    s.paused = "the agent's queue disk is full";
  } else if (!pause_reason_.empty() && Clock::now() < pause_until_) {
    s.paused = pause_reason_;
  }
  for (size_t i = 0; i < inputs_.size(); ++i) {
    // With the note: each loss taken is in it, and it says no other.
    std::vector<inputs::Said> losses;
    inputs::Counted c;
    auto is = inputs_[i]->StatusSaying(losses, c);
    if (said) said->insert(said->end(), losses.begin(), losses.end());
    if (counted) (*counted)[is.id] = c;
    if (i < input_errors_.size() && !input_errors_[i].empty()) {
      is.state = "failed";
      is.error = input_errors_[i];
    }
    if (collection_stopped_) is.state = "stopped";
    s.dropped += is.dropped;
    s.inputs.push_back(std::move(is));
  }
  if (queued >= opts_.queue_bytes * 9 / 10 && !s.inputs.empty()) {
    for (auto& is : s.inputs) {
      if (!is.note.empty()) is.note += "; ";
      is.note += "the queue is full: reading waits for the engine";
    }
  }
  return s;
}

base::Result<std::vector<std::unique_ptr<inputs::Input>>> Agent::BuildInputs(
    const agent::Config& cfg, std::map<std::string, std::vector<inputs::Said>> owed,
    const std::map<std::string, inputs::Counted>& owed_counted) {
  auto settings = cfg.settings.WithDefaults();
  std::map<std::string, queue::Checkpoint> cps;
  int64_t rebuilt_after = 0;
  // The inputs replaced, by id (they poll no more while these are built).
  std::map<std::string, std::shared_ptr<inputs::Input>> before;
  {
    std::lock_guard lock(mu_);
    cps = read_cps_;
    if (!inputs_.empty()) rebuilt_after = looked_ns_;
    for (const auto& in : inputs_) before[in->Status().id] = in;
  }
  std::vector<std::unique_ptr<inputs::Input>> out;
  for (const auto& in : cfg.inputs) {
    std::map<std::string, queue::Checkpoint> mine;
    for (const auto& [k, cp] : cps) {
      if (k.starts_with(in.id + "\x1f")) mine[k] = cp;
    }
    bool fresh = !live_->started_inputs.count(in.id);
    if (in.type == "file") {
      inputs::FileOptions fo;
      fo.max_line_bytes = settings.max_line_bytes;
      fo.max_open_files = settings.max_open_files;
      // Built anew while the agent runs: the inputs it replaces last looked
      // at every source then, and what came before was theirs.
      fo.stopped_ns = std::max(stopped_ns_, rebuilt_after);
      fo.logrotate_conf = opts_.logrotate_conf;
      if (auto it = owed.find(in.id); it != owed.end()) fo.owed = std::move(it->second);
      if (auto it = owed_counted.find(in.id); it != owed_counted.end()) fo.owed_counted = it->second;
      if (auto it = before.find(in.id); it != before.end()) {
        fo.replaces = dynamic_cast<const inputs::FileInput*>(it->second.get());
      }
      auto f = inputs::FileInput::Make(in, fo, std::move(mine), fresh);
      if (!f) return base::Wrapf(f.error(), "input {}", in.id);
      out.push_back(std::move(*f));
    } else if (in.type == "journald") {
      auto cp = mine.find(queue::SourceKey(in.id, "journal"));
      auto j = inputs::JournalInput::Make(in, opts_.journalctl, cp == mine.end() ? "" : cp->second.cursor, fresh);
      if (!j) return base::Wrapf(j.error(), "input {}", in.id);
      out.push_back(std::move(*j));
    } else {
      out.push_back(std::make_unique<inputs::Unsupported>(in));
    }
  }
  return out;
}

void Agent::ApplyConfig(const agent::Config& cfg, std::chrono::milliseconds trial) {
  std::string hash = cfg.Hash();
  {
    std::lock_guard lock(mu_);
    if (hash == rolled_back_) return;  // tried and given up; keep the one that works
  }
  std::string err;
  if (auto st = cfg.Validate(); !st) err = st.error().message();
  // The old inputs read no more; the new ones go on where they stand, also
  // where no record tells it yet (a cut that kept a file's start, read on
  // from its end). A loss an old one said that the engine has not heard
  // (found after the check-in took the note, as at a start whose first
  // check-in brings a new configuration) the new one says on: it would not
  // find it again from where the old one stands, and a rotation older than
  // the old one's last look it does not look at.
  std::unique_lock reading(reading_mu_);
  std::map<std::string, std::vector<inputs::Said>> owed;  // by input id
  std::map<std::string, inputs::Counted> owed_counted;    // by input id
  {
    std::lock_guard lock(mu_);
    for (const auto& in : inputs_) {
      std::vector<inputs::Said> said;
      inputs::Counted counted;
      std::string id = in->StatusSaying(said, counted).id;
      // What its note counts is said on too, less what was heard of it.
      auto heard = heard_counted_.find(id);
      owed_counted[id] = heard == heard_counted_.end() ? counted : counted.Past(heard->second);
      for (auto& s : said) {
        if (std::find(heard_.begin(), heard_.end(), s) != heard_.end()) continue;
        if (auto it = read_cps_.find(s.key); it != read_cps_.end() && it->second == s.cp) {
          if (s.now) {
            it->second = *s.now;
          } else {
            read_cps_.erase(it);
          }
        }
        owed[id].push_back(std::move(s));
      }
      for (auto& [k, cp] : in->Standings()) read_cps_[k] = std::move(cp);
    }
  }
  std::vector<std::unique_ptr<inputs::Input>> built;
  if (err.empty()) {
    auto b = BuildInputs(cfg, std::move(owed), owed_counted);
    if (!b) {
      err = b.error().message();
    } else {
      built = std::move(*b);
    }
  }
  if (!err.empty()) {
    Log("WARN", "the configuration " + hash.substr(0, 12) + " was refused: " + err);
    std::lock_guard lock(mu_);
    config_error_ = err;
    return;
  }
  for (const auto& in : cfg.inputs) live_->started_inputs.insert(in.id);
  SaveStarted();
  bool on_trial = false;
  {
    std::lock_guard lock(mu_);
    if (trial.count() > 0 && config_) {
      prev_config_ = config_;
      trial_until_ = Clock::now() + trial;
      on_trial = true;
    } else {
      prev_config_.reset();
    }
    config_ = cfg;
    config_error_.clear();
    inputs_.assign(std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
    input_errors_.assign(inputs_.size(), "");
    // What was heard of the old ones is no new one's: they were given the rest.
    heard_.clear();
    heard_counted_.clear();
  }
  ++generation_;
  // Kept once its trial passed; the first one, with nothing to go back to,
  // at once, so that a start while the engine is away runs it.
  if (!on_trial) (void)state_.SaveConfig(cfg);
  Log("INFO", "running configuration " + hash.substr(0, 12));
}

void Agent::Heard(const std::vector<inputs::Said>& said, const std::map<std::string, inputs::Counted>& counted) {
  {
    std::lock_guard lock(mu_);
    // Counts only grow within the inputs the check-in took them of (a new
    // configuration is built on this thread, after the check-in's answer).
    for (const auto& [id, c] : counted) heard_counted_[id] = c;
    for (const auto& s : said) {
      if (std::find(heard_.begin(), heard_.end(), s) == heard_.end()) heard_.push_back(s);
      // Read on since (another file at the name): kept.
      auto it = read_cps_.find(s.key);
      if (it == read_cps_.end() || it->second != s.cp) continue;
      if (s.now) {
        it->second = *s.now;
      } else {
        read_cps_.erase(it);
      }
    }
  }
  if (said.empty()) return;
  std::lock_guard lock(live_->committed_mu);
  auto before = live_->committed.All();
  for (const auto& s : said) {
    if (s.key.empty()) continue;  // of no checkpoint
    // A file still read: its place taken once the records before it are
    // (until then they would bring the old one back; a later check-in
    // gives it again).
    if (s.now) {
      live_->committed.Replace(s.key, s.cp, *s.now);
    } else {
      live_->committed.Said(s.key, s.cp);
    }
  }
  if (live_->committed.All() == before) return;
  // On the saver, as a commit's write: a slow disk holds no check-in, nor
  // the sender's commits behind the lock. Not written (a full disk, or a
  // kill first): the next commit's write takes the marks, and a start
  // before it says the losses again, rather than never; the agent's end
  // waits for it.
  (void)saver_->Run([this] {
    base::Status st;
    {
      std::lock_guard held(live_->committed_mu);
      st = live_->committed.Save();
    }
    if (!st) Log("WARN", "the checkpoints cannot be written (" + st.error().message() + ")");
    return st;
  });
}

void Agent::SaveStarted() {
  std::string started;
  for (const auto& id : live_->started_inputs) started += id + "\n";
  // One not written is written at the next check-in: a start that does not
  // find an input there begins its files at start_at (see Start).
  live_->started_saved = static_cast<bool>(queue::WriteDurably(state_ / "inputs-started", started));
}

void Agent::CheckTrial() {
  std::optional<agent::Config> back;
  std::string why;
  {
    std::lock_guard lock(mu_);
    if (!prev_config_) return;
    for (size_t i = 0; i < inputs_.size(); ++i) {
      auto is = inputs_[i]->Status();
      // A group may hold inputs for other systems; those do not fail a trial.
      if (is.type == "wineventlog") continue;
      std::string e = i < input_errors_.size() && !input_errors_[i].empty() ? input_errors_[i] : is.error;
      if (is.state == "failed" || !e.empty()) {
        why = fmt::format("input {}: {}", is.id, e.empty() ? "failed" : e);
        break;
      }
    }
    if (why.empty()) {
      if (Clock::now() < trial_until_) return;
      // The trial passed: this configuration is the one to start with.
      (void)state_.SaveConfig(*config_);
      prev_config_.reset();
      return;
    }
    back = prev_config_;
    rolled_back_ = config_->Hash();
    prev_config_.reset();
  }
  Log("WARN", "went back from configuration " + rolled_back_.substr(0, 12) + ": " + why);
  ApplyConfig(*back, 0ms);
  std::lock_guard lock(mu_);
  config_error_ = why;
}

void Agent::ReaderLoop(std::stop_token stop) {
  QueueSink sink(*queue_, *live_->room, mu_, read_cps_, disk_full_, appended_);
  if (opts_.before_first_pass) opts_.before_first_pass();
  double cpu0 = CPUSeconds();
  auto t0 = Clock::now();
  while (!stop.stop_requested()) {
    bool any = false;
    if (!collection_stopped_) {
      // A pass in which every input read all it found into the queue: what
      // changed before it began was seen (on the clock files are stamped
      // with, as the inputs' looks are).
      int64_t began = inputs::FileClockNs();
      bool whole = true;
      std::unique_lock lock(mu_);
      int64_t gen = generation_;
      for (size_t i = 0; i < inputs_.size() && gen == generation_; ++i) {
        std::shared_ptr<inputs::Input> in = inputs_[i];
        lock.unlock();
        std::unique_lock reading(reading_mu_);
        if (gen != generation_) {
          reading.unlock();
          lock.lock();
          break;
        }
        auto r = in->Poll(sink);
        reading.unlock();
        lock.lock();
        if (gen != generation_) break;
        whole = whole && r.has_value();
        if (r) {
          any = any || *r;
          input_errors_[i].clear();
        } else if (!base::Is(r.error(), queue::kErrFull) && !base::Is(r.error(), queue::kErrDiskFull)) {
          input_errors_[i] = r.error().message();
        }
      }
      if (whole && gen == generation_) {
        // A pass reads on from what the last look found: a file renamed or
        // made since that look it has not seen, and a start is to read it.
        int64_t seen = began;
        for (const auto& in : inputs_) {
          if (int64_t l = in->LookedNs(); l > 0) seen = std::min(seen, l);
        }
        looked_ns_ = seen;
      }
    }
    // The CPU budget, measured over the last second: over it, reading rests.
    auto now = Clock::now();
    double secs = std::chrono::duration<double>(now - t0).count();
    double budget = 5;
    {
      std::lock_guard lock(mu_);
      if (config_) budget = config_->settings.WithDefaults().cpu_percent;
    }
    if (secs >= 1) {
      double cpu = CPUSeconds();
      cpu_percent_ = (cpu - cpu0) / secs * 100;
      throttled_ = !opts_.budgets_off && budget > 0 && cpu_percent_ > budget;
      cpu0 = cpu;
      t0 = now;
    }
    if (disk_full_) {
      SleepFor(stop, 1000ms);
    } else if (throttled_) {
      SleepFor(stop, std::chrono::milliseconds(static_cast<int64_t>(std::min(2000.0, 10 * cpu_percent_ / budget * 10))));
    } else if (!any) {
      SleepFor(stop, opts_.poll_every);
    }
  }
}

namespace {

// The events of a batch, a line each.
std::string Body(const std::vector<queue::Record>& recs) {
  std::string body;
  size_t total = 0;
  for (const auto& r : recs) total += r.event.size() + 1;
  body.reserve(total);
  for (const auto& r : recs) {
    body += r.event;
    body += '\n';
  }
  return body;
}

}  // namespace

int Agent::Post(const std::vector<queue::Record>& recs, std::string* err, std::chrono::seconds* retry) {
  std::string body = Body(recs);
  return PostBody(queue::Gzip(body), body.size(), err, retry);
}

int Agent::PostBody(const std::string& gz, size_t raw, std::string* err, std::chrono::seconds* retry) {
  std::string bearer;
  {
    std::lock_guard lock(mu_);
    bearer = cred_.Bearer();
  }
  auto r = client_->Do({.method = "POST",
                        .path = "/api/agent/v1/events",
                        .body = gz,
                        .headers = {{"Authorization", "Bearer " + bearer},
                                    {"Content-Type", "application/x-ndjson"},
                                    {"Content-Encoding", "gzip"}},
                        .max_body = 1 << 20});
  if (!r) {
    *err = r.error().message();
    return -1;
  }
  if (r->status == 200) {
    bytes_sent_ += static_cast<int64_t>(raw);
    return 0;
  }
  *err = AnswerError(*r);
  int secs = std::atoi(r->Header("retry-after").c_str());
  *retry = std::chrono::seconds(secs > 0 ? std::min(secs, 300) : 5);
  return r->status;
}

bool Agent::QueuedAfter(const std::vector<queue::Record>& runs) const {
  for (const auto& r : runs) {
    bool found = false;
    for (const auto& a : ahead_) {
      for (const auto& later : a.batch->runs) found = found || (later.input == r.input && later.source == r.source);
      if (found) break;
    }
    if (!found) return false;
  }
  return true;
}

bool Agent::Commit(const std::vector<queue::Record>& runs, queue::Position end, std::stop_token stop,
                   bool checkpoints) {
  // A checkpoint behind on the file it names is found again at a start, the
  // file renamed or truncated since, and reads again from there. One that
  // names another file, or none, has lost the way to the file this batch
  // read: once the cursor passes the batch, a rotation while the agent is
  // down would never be read. So for a file the checkpoints on disk do not
  // know yet (also one read in batches that saved none, with its later lines
  // queued) they are durable before the cursor moves, whatever it takes: a
  // write that fails leaves the cursor before the batch (which stays
  // queued, its records' checkpoints with it) and is made again; one that
  // fails for want of room takes the room held back for it, which the queue
  // does not append without.
  std::unique_lock held(live_->committed_mu);
  bool first = checkpoints && !live_->committed.Knows(runs);
  live_->committed.Advance(runs);
  live_->committed.SetReadAt(looked_ns_);
  held.unlock();
  if (first) {
    bool said = false;
    for (;;) {
      held.lock();
      auto saved = live_->committed.Save();
      held.unlock();
      if (saved) break;
      if (base::Is(saved.error(), queue::kErrDiskFull) && live_->room->Give()) continue;
      if (!said) {
        Log("WARN", "the checkpoints cannot be written (" + saved.error().message() +
                        "); the events sent stay queued until they are");
        said = true;
      }
      // Stopped meanwhile: the batch is sent again after the start.
      if (!SleepFor(stop, 1s)) return false;
    }
    held.lock();
    live_->room->Want(2 * live_->committed.Bytes());
    held.unlock();
  }
  // Otherwise the checkpoints and the cursor are written at once, each
  // durably, and the next batch goes once both are done. A crash between
  // the two writes sends this batch again either way, never skips it: the
  // cursor before it resends its records, and checkpoints before it (with no
  // later record queued for the source) read its lines again. On a full
  // disk the cursor still moves in memory, which removes the segments sent
  // and so gives the disk back; a later commit writes both. A crash
  // meanwhile reads some lines again.
  for (int i = 0; i < 100; ++i) {
    std::future<base::Status> saving;
    if (checkpoints && !first) {
      saving = saver_->Run([this] {
        std::lock_guard lock(live_->committed_mu);
        return live_->committed.Save();
      });
    }
    // Removing a used-up segment takes milliseconds: a worker does it
    // while the next batch goes.
    std::vector<std::string> used;
    auto cursor = queue_->Commit(end, &used);
    if (!used.empty()) {
      compressors_[0]->Run([used = std::move(used)] {
        for (const auto& p : used) ::unlink(p.c_str());
      });
    }
    base::Status saved = saving.valid() ? saving.get() : base::kOk;
    bool written = (saved || base::Is(saved.error(), queue::kErrDiskFull)) &&
                   (cursor || base::Is(cursor.error(), queue::kErrDiskFull));
    if (written || !SleepFor(stop, 1s)) return true;
  }
  return true;
}

bool Agent::Lingering(size_t max_events) const {
  auto wait = opts_.batch_wait.count() > 0 ? opts_.batch_wait : 5 * opts_.poll_every;
  return Clock::now() - short_at_ < wait && appended_ - read_events_ < static_cast<int64_t>(max_events) &&
         queue_->PendingBytes() < static_cast<int64_t>(kBatchBytes);
}

void Agent::ReadAhead(std::optional<queue::Position> after, size_t max_events, size_t want) {
  while (ahead_.size() < want && (ahead_.empty() || ahead_.back().full) && !Lingering(max_events)) {
    std::optional<queue::Position> from = ahead_.empty() ? after : std::optional(ahead_.back().batch->end);
    auto read = queue_->ReadPacked(max_events, kBatchBytes, from, true);
    if (!read || read->events == 0) return;
    Ahead a;
    a.batch = std::make_shared<queue::Packed>(std::move(*read));
    a.full = a.batch->more || a.batch->events >= max_events || a.batch->raw >= kBatchBytes;
    read_events_ += static_cast<int64_t>(a.batch->events);
    if (!a.full) short_at_ = Clock::now();
    if (!a.batch->gz.empty()) {
      // Whole chunks: compressed when they were queued.
      std::promise<std::string> ready;
      ready.set_value(std::move(a.batch->gz));
      a.gz = ready.get_future();
    } else {
      a.gz = compressors_[next_compressor_++ % compressors_.size()]->Run([b = a.batch] { return queue::Gzip(b->body); });
    }
    ahead_.push_back(std::move(a));
  }
}

bool Agent::SendBatches(std::stop_token stop) {
  size_t max_events = kBatchEvents;
  agent::Settings s;
  {
    std::lock_guard lock(mu_);
    if (config_) s = config_->settings;
  }
  s = s.WithDefaults();
  if (!opts_.budgets_off) max_events = std::min<size_t>(max_events, std::max<int64_t>(1, s.events_per_s));
  // One batch when none waits: the rest are read while it is sent.
  ReadAhead(std::nullopt, max_events, 1);
  if (ahead_.empty()) return false;
  Ahead cur = std::move(ahead_.front());
  ahead_.pop_front();
  queue::Packed* b = cur.batch.get();
  static thread_local Bucket ev, by;
  if (!opts_.budgets_off) {
    ev.rate = static_cast<double>(s.events_per_s);
    by.rate = static_cast<double>(s.bytes_per_s);
    auto wait = std::max(ev.Take(static_cast<double>(b->events)), by.Take(static_cast<double>(b->raw)));
    if (wait.count() > 0) SleepFor(stop, wait);
  }
  // Sent on the other worker, so that the next batches are read meanwhile.
  auto sending = poster_->Run([this, &cur] {
    Sent out;
    out.status = PostBody(cur.gz.get(), cur.batch->raw, &out.err, &out.retry);
    return out;
  });
  if (cur.full) ReadAhead(b->end, max_events, kAhead);
  Sent sent = sending.get();
  if (sent.status == 0) {
    events_sent_ += static_cast<int64_t>(b->events);
    ++batches_;
    Commit(b->runs, b->end, stop, !QueuedAfter(b->runs));
    return true;
  }
  // What was read after it is read again from the cursor, which stands at
  // this batch's start.
  read_events_ -= static_cast<int64_t>(b->events);
  for (const auto& a : ahead_) read_events_ -= static_cast<int64_t>(a.batch->events);
  ahead_.clear();
  int st = sent.status;
  std::string err = sent.err;
  std::chrono::seconds retry = sent.retry;
  ++send_errors_;
  {
    std::lock_guard lock(mu_);
    last_send_error_ = err;
  }
  if (st == 400 || st == 413) {
    // Split once; a half the engine still refuses is given up and counted.
    // The batch stands at the cursor: its records are read again whole.
    auto whole = queue_->Read(b->events, SIZE_MAX, std::nullopt, true);
    if (!whole || whole->records.size() != b->events) return false;
    std::vector<queue::Record> recs = std::move(whole->records);
    size_t half = recs.size() / 2;
    std::vector<std::vector<queue::Record>> parts;
    if (half == 0) {
      parts.push_back(std::move(recs));
    } else {
      parts.emplace_back(std::make_move_iterator(recs.begin()), std::make_move_iterator(recs.begin() + half));
      parts.emplace_back(std::make_move_iterator(recs.begin() + half), std::make_move_iterator(recs.end()));
    }
    for (auto& part : parts) {
      int ps = half == 0 ? st : Post(part, &err, &retry);
      if (ps == 0) {
        events_sent_ += static_cast<int64_t>(part.size());
        ++batches_;
      } else if (ps == 400 || ps == 413) {
        dropped_ += static_cast<int64_t>(part.size());
        {
          std::lock_guard lock(mu_);
          last_send_error_ = err;
        }
        Log("WARN", fmt::format("{} events given up: {}", part.size(), err));
      } else {
        // Anything else: keep the rest for the next round.
        return false;
      }
      // The cursor moves only past whole halves, in order.
      queue::Position end;
      auto upto = queue_->Read(part.size(), SIZE_MAX, std::nullopt, true);
      if (upto) end = upto->end;
      if (!Commit(part, end, stop)) return false;
    }
    return true;
  }
  Log("WARN", "sending events failed: " + err);
  SleepFor(stop, st < 0 ? 2000ms : std::chrono::duration_cast<std::chrono::milliseconds>(retry));
  return false;
}

void Agent::SenderLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (!pause_reason_.empty() && Clock::now() < pause_until_) {
        // Held back; a check-in without the pause order lifts it sooner.
        lock.unlock();
        SleepFor(stop, 250ms);
        continue;
      }
    }
    if (!SendBatches(stop)) SleepFor(stop, opts_.poll_every);
  }
  ahead_.clear();
}

void Agent::SaveResults() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = json::Marshal(results_).value_or("[]");
  }
  (void)queue::WriteDurably(state_ / "results.json", text + "\n");
}

void Agent::DoActions(const std::vector<agent::Action>& actions) {
  for (const auto& a : actions) {
    agent::ActionResult r{a.id, a.kind, "done", "", absl::Now()};
    if (a.kind == "stop_collection" || a.kind == "start_collection") {
      bool stop = a.kind == "stop_collection";
      collection_stopped_ = stop;
      (void)state_.SetCollectionStopped(stop);
      r.message = stop ? "reading stopped" : "reading started";
    } else if (a.kind == "rotate_key") {
      auto key = MakeKey();
      if (!key) {
        r.state = "failed";
        r.message = key.error().message();
      } else {
        std::lock_guard lock(mu_);
        pending_key_ = *key;
        r.message = "a new key is sent with the next check-in";
      }
    } else if (a.kind == "restart") {
      r.message = "restarted";
      end_ = static_cast<int>(End::kRestart);
    } else if (a.kind == "decommission") {
      r.message = "the agent stops and forgets its credential";
    } else if (a.kind == "rollback_upgrade") {
      auto st = RollbackUpgrade(opts_.install_root);
      if (!st) {
        r.state = "failed";
        r.message = st.error().message();
      } else {
        r.message = "went back to the build run before";
        end_ = static_cast<int>(End::kRestart);
      }
    } else {
      r.state = "failed";
      r.message = "this agent does not know the action " + a.kind;
    }
    std::lock_guard lock(mu_);
    results_.push_back(r);
  }
  SaveResults();
  for (const auto& a : actions) {
    if (a.kind != "decommission") continue;
    // Report first, so the engine hears it; then let go of the credential.
    (void)Checkin();
    ::unlink((state_ / "credential.json").c_str());
    ::unlink((state_ / "agent.crt").c_str());
    ::unlink((state_ / "agent.key").c_str());
    end_ = static_cast<int>(End::kDecommissioned);
  }
}

void Agent::TakeUpgrade(const agent::Upgrade& offer) {
  auto& refused = live_->refused;
  auto said = [](const RefusedUpgrade& r) { return r.offer.version + " not taken: " + r.why; };
  // The engine offers a build at every check-in until the agent runs it; one
  // refused stays refused, so it is said again, not downloaded again.
  if (refused && refused->Same(offer, live_->upgrade_trust)) {
    live_->upgrade_state = said(*refused);
    return;
  }
  std::string bearer;
  {
    std::lock_guard lock(mu_);
    bearer = cred_.Bearer();
  }
  bool bad = false;
  auto st = ApplyUpgrade(*client_, bearer, offer, opts_.install_root, live_->upgrade_trust, &bad);
  if (st) {
    refused.reset();
    (void)state_.SaveRefusedUpgrade(refused);
    live_->upgrade_state = "now " + offer.version + ", restarting";
    end_ = static_cast<int>(End::kRestart);
    return;
  }
  if (!bad) {
    // Fetching failed: tried again at the next check-in.
    live_->upgrade_state = st.error().message();
    return;
  }
  refused = RefusedUpgrade{offer, live_->upgrade_trust, st.error().message()};
  (void)state_.SaveRefusedUpgrade(refused);
  live_->upgrade_state = said(*refused);
  Log("WARN", "the build offered is refused: " + live_->upgrade_state);
}

base::Status Agent::Checkin() {
  agent::CheckinRequest req;
  req.facts = HostFacts(file_.tags);
  req.facts.proxy = live_->proxies.Report();
  std::vector<inputs::Said> said;
  std::map<std::string, inputs::Counted> counted;
  // A pass done before the notes are taken said its losses in them.
  int64_t looked = looked_ns_;
  req.status = StatusNow(&said, &counted);
  std::string key = state_.Key();
  std::string cert = state_.Cert();
  {
    std::lock_guard lock(mu_);
    req.config_hash = config_ ? config_->Hash() : "";
    req.results = results_;
    if (tail_) req.log_tail.assign(log_.begin(), log_.end());
    if (!pending_key_.empty()) {
      req.public_key = PublicKeyOf(pending_key_).value_or("");
    }
  }
  if (req.public_key.empty() && !key.empty()) {
    // Ask for a certificate while none fits, and renew one in its last third
    // of a 90-day life (or its last week, whichever is later).
    auto left = cert.empty() ? std::nullopt : CertSecondsLeft(cert);
    if (cert.empty() || !CertFitsKey(cert, key) || !left || *left < 30 * 86400) {
      req.public_key = PublicKeyOf(key).value_or("");
    }
  }
  auto body = ORV_TRY(json::Marshal(req));
  SetupClient();
  std::string bearer;
  {
    std::lock_guard lock(mu_);
    bearer = cred_.Bearer();
  }
  auto r = client_->Do({.method = "POST",
                        .path = "/api/agent/v1/checkin",
                        .body = body,
                        .headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}},
                        .max_body = 16 << 20});
  live_->proxies.Outcome(r.has_value(), r ? "" : r.error().message());
  if (!r) return base::Fail(r.error());
  if (r->status != 200) {
    if (r->status == 401) Log("ERROR", "the engine refuses this agent's credential: " + AnswerError(*r));
    return base::Failf("{}", AnswerError(*r));
  }
  // The engine has the notes: before a new configuration builds the inputs
  // again, which would say their losses again.
  Heard(said, counted);
  {
    // The reader's look, written down also while nothing is sent (a commit
    // writes it otherwise): a start takes what came before it as seen, and
    // says no loss of it again. On the saver, as a commit's: a slow disk
    // holds no check-in; a commit writing now takes the look itself, and
    // while records wait the commits write it (a backlog's commits that
    // leave the checkpoints behind stay so).
    // And where a file stands that no record tells: cut below its read
    // point, it is read on from what the cut kept. Written while nothing is
    // queued and no pass reads, so that a start after a kill goes on from
    // there and does not send the kept part again.
    std::unique_lock reading(reading_mu_, std::try_to_lock);
    std::vector<std::pair<std::string, queue::Checkpoint>> stands;
    if (reading && queue_->PendingBytes() == 0) {
      std::vector<std::shared_ptr<inputs::Input>> ins;
      {
        std::lock_guard held(mu_);
        ins = inputs_;
      }
      for (const auto& in : ins) {
        for (auto& kv : in->Standings()) stands.push_back(std::move(kv));
      }
    }
    std::unique_lock lock(live_->committed_mu, std::try_to_lock);
    bool moved = false;
    if (lock && queue_->PendingBytes() == 0) {
      for (const auto& [k, now] : stands) {
        auto it = live_->committed.All().find(k);
        if (it == live_->committed.All().end()) continue;
        const queue::Checkpoint& was = it->second;
        if (!was.said && was.dev == now.dev && was.ino == now.ino && was.head_len == now.head_len &&
            was.head == now.head && now.offset < was.offset) {
          live_->committed.Replace(k, queue::Checkpoint(was), now);
          moved = true;
        }
      }
    }
    if (reading) reading.unlock();
    if (lock && ((looked > live_->committed.ReadAt() && queue_->PendingBytes() == 0) || moved)) {
      live_->committed.SetReadAt(looked);
      lock.unlock();
      (void)saver_->Run([this] {
        std::lock_guard held(live_->committed_mu);
        return live_->committed.Save();
      });
    }
  }
  agent::CheckinResponse resp;
  if (auto st = json::Unmarshal(r->body, &resp); !st) return base::Wrap(st.error(), "the check-in answer");
  {
    std::lock_guard lock(mu_);
    // Results reached the engine; the ones added meanwhile stay.
    results_.erase(results_.begin(), results_.begin() + std::min(results_.size(), req.results.size()));
    tail_ = resp.tail_s > 0;
    if (resp.pause) {
      pause_reason_ = resp.pause->reason;
      pause_until_ = Clock::now() + std::chrono::seconds(std::max<int64_t>(resp.pause->retry_s, 1));
    } else {
      pause_reason_.clear();
    }
  }
  SaveResults();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (!resp.name.empty() && resp.name != cred_.name) {
      cred_.name = resp.name;
      changed = true;
    }
    if (!resp.servers.empty() && resp.servers != cred_.servers) {
      cred_.servers = resp.servers;
      changed = true;
    }
  }
  if (changed) {
    Credential c;
    {
      std::lock_guard lock(mu_);
      c = cred_;
    }
    (void)state_.SaveCredential(c);
  }
  if (!resp.certificate.empty()) {
    std::string pending;
    {
      std::lock_guard lock(mu_);
      pending = pending_key_;
    }
    if (!pending.empty() && CertFitsKey(resp.certificate, pending)) {
      (void)state_.SaveKey(pending);
      (void)state_.SaveCert(resp.certificate);
      std::lock_guard lock(mu_);
      pending_key_.clear();
    } else if (CertFitsKey(resp.certificate, key)) {
      (void)state_.SaveCert(resp.certificate);
    }
  }
  if (resp.config && resp.config_hash != req.config_hash) {
    auto trial = opts_.trial.count() > 0 ? opts_.trial : std::chrono::milliseconds(std::chrono::seconds(
                                                             resp.config_trial_s > 0 ? resp.config_trial_s : 30));
    ApplyConfig(*resp.config, trial);
  }
  for (const auto& c : resp.commands) {
    if (c == "rollback_upgrade") DoActions({{"", "rollback_upgrade"}});
  }
  if (resp.upgrade && resp.upgrade->version != kVersion) TakeUpgrade(*resp.upgrade);
  if (!resp.actions.empty()) DoActions(resp.actions);
  std::string status = json::Marshal(StatusNow()).value_or("{}");
  (void)queue::WriteDurably(state_ / "status.json", status + "\n");
  return base::kOk;
}

}  // namespace orvanel::agentd
