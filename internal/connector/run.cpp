/*
 * Runs one polling thread for each enabled connector input and forwards the events it finds to the
 * engine's own HEC input on loopback. RunConnectors reconciles at each tick: it stops runs whose
 * input or app version changed, starts the missing ones, and on a standby engine stops them all. A
 * run builds its Connector, then repeats reading the checkpoint, polling, recording a status and
 * waiting, until its context ends. Runs, statuses and the cached upstream are shared under mu_,
 * which must not be held while a thread is joined, since that thread may need it.
 */
#include "internal/connector/run.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <absl/time/clock.h>

#include <set>

#include "internal/base/text.h"
#include "internal/hec/front.h"
#include "internal/ingest/store.h"
#include "internal/logx/logx.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::connector {
namespace {

using namespace std::chrono_literals;
namespace fw = deploy;

constexpr std::chrono::seconds kSetUpWait{300};
constexpr std::chrono::seconds kCheckpointWait{60};
constexpr std::chrono::seconds kNotListeningWait{30};
constexpr std::chrono::seconds kRefusedWait{300};
constexpr std::chrono::seconds kFirstBackoff{30};
constexpr std::chrono::seconds kMaxBackoff{900};
constexpr absl::Duration kUpstreamFresh = absl::Seconds(30);

constexpr std::string_view kNotListening =
    "the connectors' input is not listening yet: apply the inputs (Inputs, Apply)";

std::string sha256Hex(std::string_view text) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

// Gives 0 to max, both included, and 0 for a max of zero or less. The sum is done in uint64, so
// even the largest int64 plus one neither overflows nor becomes a zero divisor. The loop tries
// again when a signal interrupts the read.
int64_t systemRandom(int64_t max) {
  if (max <= 0) return 0;
  uint64_t r = 0;
  while (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
  }
  return static_cast<int64_t>(r % (static_cast<uint64_t>(max) + 1));
}

}  // namespace

std::string checkpointName(std::string_view input) { return "connectors/" + std::string(input) + ".json"; }

// A change of this key is what restarts a run. It covers the input as JSON and the installed
// version of its app, the part of Connector before the slash: app/feed gives app, and a name
// without a slash stands whole. An app that is not installed adds nothing, so installing it
// changes the key and brings a fresh setUp.
std::string connectorKey(const std::map<std::string, std::string>& versions, const ingest::Input& in) {
  std::string text = json::Marshal(in).value_or("");
  std::string app = in.Connector.substr(0, in.Connector.find('/'));
  auto v = versions.find(app);
  if (v != versions.end()) text += v->second;
  return sha256Hex(text);
}

base::Result<bool> ensureLoopbackInput(ingest::Store& store, std::string_view id, std::string_view token,
                                       int64_t port) {
  if (auto existing = store.Input(id)) return false;
  ingest::Input in{.ID = std::string(id), .Type = "hec", .Enabled = true, .Bind = "127.0.0.1", .Port = port};
  ORV_CHECK(in.AddToken({.Name = std::string(token)}));
  ORV_CHECK(store.AddInput(std::move(in)));
  return true;
}

fw::HECEvent hecEvent(const Event& e, const ingest::Input& in) {
  fw::HECEvent h;
  // HEC takes seconds since 1970 with a fraction: 1797678000250 ms becomes 1797678000.25, and
  // anything finer than a millisecond is lost.
  h.Time = static_cast<double>(absl::ToUnixMillis(e.Time)) / 1000;
  h.Host = e.Host;
  h.Source = e.Source;
  h.Sourcetype = e.Sourcetype;
  h.Index = in.Index.empty() ? "main" : in.Index;
  h.Event = e.Raw;
  h.Fields = {{"connector", in.ID}};
  return h;
}

connectorState::connectorState(RunOptions o)
    : o_(std::move(o)),
      fwd_([this] { return connectorsUpstream(); }, o_.Client ? o_.Client : hec::NewClient(fw::Forwarder::kSlots, 60s)) {
  fwd_.Source = "Vector's connectors source";
}

// The threads use this object, so they have to be joined before its members go.
connectorState::~connectorState() { stopAll(); }

base::Time connectorState::now() const { return o_.Now ? o_.Now() : absl::Now(); }

bool connectorState::sleepOrDone(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (o_.Sleep) return o_.Sleep(ctx, d);
  return ctx.SleepFor(d);
}

// Extra time of up to a tenth of the wait, which spreads out polls that would otherwise fall
// together: 300 s gets 0 to 30 s more.
std::chrono::nanoseconds connectorState::jitter(std::chrono::nanoseconds wait) const {
  int64_t max = wait.count() / 10;
  return std::chrono::nanoseconds(o_.Jitter ? o_.Jitter(max) : systemRandom(max));
}

// The change runs under mu_, which is not recursive, so it must not call anything that locks it,
// such as update or connectorsUpstream.
void connectorState::update(const std::string& id, const std::function<void(ConnectorStatus&)>& change) {
  std::lock_guard lock(mu_);
  auto it = status_.find(id);
  if (it == status_.end()) it = status_.emplace(id, ConnectorStatus{.State = "starting", .Since = now()}).first;
  change(it->second);
}

std::map<std::string, ConnectorStatus> connectorState::ConnectorStatuses() {
  std::lock_guard lock(mu_);
  return status_;
}

json::Value connectorState::StatusesJSON() {
  json::Value out = json::Value::NewObject();
  for (auto& [id, st] : ConnectorStatuses()) out.Set(id, json::ToValue(st));
  return out;
}

void connectorState::failed(const std::string& id, const std::string& message) {
  base::Time t = now();
  update(id, [&](ConnectorStatus& s) {
    s.State = "failed";
    s.Error = message;
    s.ErrorAt = t;
  });
}

// The outcome is kept for 30 s, a failure as well as an upstream, so a new token or a freshly
// enabled input may take that long to be noticed. It starts from ErrNoCollectors and clears it
// only when the input and its token are both enabled and the secret is not empty.
base::Result<fw::Upstream> connectorState::connectorsUpstream() {
  std::lock_guard lock(mu_);
  base::Time t = now();
  if (up_at_ != base::kZeroTime && t - up_at_ < kUpstreamFresh) {
    if (up_err_) return base::Fail(*up_err_);
    return up_;
  }
  up_at_ = t;
  up_ = {};
  up_err_ = base::Error(fw::ErrNoCollectors);
  if (o_.Ingest) {
    auto in = o_.Ingest->Input(kLoopbackInput);
    if (in && in->Enabled) {
      const ingest::HECToken* tok = in->FindToken(kLoopbackToken);
      if (tok && tok->Enabled && !tok->Secret.empty()) {
        up_ = {in->HECUpstream(), tok->Secret};
        up_err_.reset();
      }
    }
  }
  if (up_err_) return base::Fail(*up_err_);
  return up_;
}

void connectorState::stop(connectorRun& r) {
  // The cancel has to come first: a run loops until its context ends, so the join would otherwise
  // not return.
  if (r.cancel) r.cancel();
  if (r.done && r.done->joinable()) r.done->join();
}

void connectorState::stopAll() {
  std::map<std::string, connectorRun> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(runs_);
  }
  for (auto& [id, r] : runs) stop(r);
}

void connectorState::RunConnectors(const base::Context& ctx) {
  if (!o_.Ingest || !o_.Apps || !o_.St) return;
  do {
    reconcileConnectors(ctx);
  } while (ctx.SleepFor(o_.Tick));
  stopAll();
}

void connectorState::reconcileConnectors(const base::Context& ctx) {
  auto inputs = o_.Ingest->Inputs();
  if (!inputs) {
    if (o_.Log) o_.Log->Warn("connector inputs not read", {{"err", inputs.error().message()}});
    // A failed read leaves the runs as they are; taken for an empty list, it would stop every
    // connector.
    return;
  }
  bool leader = o_.Leader ? o_.Leader() : true;
  bool halted = o_.IngestHalted ? o_.IngestHalted().first : false;
  // On standby nothing is wanted, so the code below stops all runs but keeps their statuses.
  bool standby = halted || !leader;
  std::map<std::string, ingest::Input> wanted;
  if (!standby) {
    for (auto& in : *inputs) {
      if (in.Type == "connector" && in.Enabled) wanted.emplace(in.ID, in);
    }
  }
  auto versions = o_.Apps->Versions();
  std::map<std::string, std::string> installed = versions ? *versions : std::map<std::string, std::string>{};
  std::map<std::string, std::string> keys;
  for (const auto& [id, in] : wanted) keys[id] = connectorKey(installed, in);

  // Stopped runs leave the map under the lock; their tasks, which may need
  // the lock to record a status, are waited for without it.
  std::vector<connectorRun> stopping;
  {
    std::lock_guard lock(mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      auto k = keys.find(it->first);
      if (k != keys.end() && k->second == it->second.key) {
        ++it;
        continue;
      }
      stopping.push_back(std::move(it->second));
      it = runs_.erase(it);
    }
  }
  // The old run has ended before its successor starts further down, so two threads of this object
  // never write the checkpoint of one input at once.
  for (auto& r : stopping) stop(r);

  std::lock_guard lock(mu_);
  for (auto it = status_.begin(); it != status_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
    } else if (standby) {
      it->second.State = "standby";
      ++it;
    } else {
      it = status_.erase(it);
    }
  }
  for (const auto& [id, in] : wanted) {
    if (runs_.contains(id)) continue;
    auto [child, cancel] = ctx.WithCancel();
    if (!status_.contains(id)) status_.emplace(id, ConnectorStatus{.State = "starting", .Since = now()});
    // The thread gets its own copies of the context and the input, as wanted goes away when this
    // method returns. Its first status update may wait for mu_ until the loop is done.
    auto t = std::make_shared<std::thread>([this, child = child, in = in] { runConnector(child, in); });
    runs_.emplace(id, connectorRun{keys[id], std::move(cancel), std::move(t)});
  }
}

std::unique_ptr<Connector> connectorState::setUp(const ingest::Input& in) {
  auto found = o_.Apps->Connector(in.Connector);
  if (!found) {
    failed(in.ID, found.error().message() + "; install the app, or change the input");
    return nullptr;
  }
  std::map<std::string, std::string> typed = in.Settings;
  // Secrets go in last, so one wins over a plain setting of the same name.
  for (const auto& [k, v] : in.Secrets) typed[k] = v;
  auto clean = found->spec.CleanSettings(typed);
  if (!clean) {
    failed(in.ID, "the input's settings: " + clean.error().message());
    return nullptr;
  }
  auto c = New(found->spec, std::move(*clean), {.Transport = o_.Transport, .Internal = found->internal});
  if (!c) {
    failed(in.ID, c.error().message());
    return nullptr;
  }
  (*c)->Now = [this] { return now(); };
  (*c)->Sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) { return sleepOrDone(ctx, d); };
  update(in.ID, [&](ConnectorStatus& s) {
    s.App = found->app;
    s.Version = found->version;
  });
  return std::move(*c);
}

base::Status connectorState::emit(const base::Context& ctx, const ingest::Input& in,
                                  const std::vector<Event>& events) {
  // Each event goes into the batch's gzipped lines as it is made, so a batch
  // is never held as events.
  auto lines = std::make_unique<fw::Lines>();
  for (const auto& e : events) {
    lines->Add(hecEvent(e, in));
    if (lines->Count() == kBatch) {
      // A failed batch fails the whole page, whose place in the checkpoint then stays put. Batches
      // already sent go out again when the page is repeated, so delivery is at least once.
      ORV_CHECK(fwd_.Send(ctx, *lines));
      lines = std::make_unique<fw::Lines>();
    }
  }
  return fwd_.Send(ctx, *lines);
}

void connectorState::runConnector(const base::Context& ctx, ingest::Input in) {
  std::unique_ptr<Connector> c = setUp(in);
  if (!c) {
    sleepOrDone(ctx, kSetUpWait);
    return;
  }
  const std::string doc = checkpointName(in.ID);
  std::chrono::nanoseconds backoff = kFirstBackoff;
  const std::chrono::nanoseconds interval = c->spec().Interval.d.count() > 0 ? c->spec().Interval.d : 60s;
  while (!ctx.Done()) {
    Checkpoint cp;
    if (auto read = state::ReadJSON(*o_.St, doc, &cp); !read) {
      // Going on with an empty checkpoint would open a first window again and could send old
      // events twice, so the run waits and reads again.
      failed(in.ID, c->redact("the checkpoint: " + read.error().message()));
      sleepOrDone(ctx, kCheckpointWait);
      continue;
    }
    update(in.ID, [](ConnectorStatus& s) { s.State = "polling"; });
    PollResult r = c->Poll(
        ctx, [&](const base::Context& ec, const std::vector<Event>& es) { return emit(ec, in, es); },
        [&](const Checkpoint& next) -> base::Status {
          auto wrote = state::WriteJSON(*o_.St, doc, next, state::kAnyVersion);
          if (!wrote) return base::Fail(std::move(wrote).error());
          return base::kOk;
        },
        std::move(cp));
    base::Time ended = now();
    update(in.ID, [&](ConnectorStatus& s) {
      s.LastPoll = ended;
      s.Events += r.stats.Events;
      s.LastCount = r.stats.Events;
      s.Requests += r.stats.Requests;
      if (r.checkpoint.Committed != base::kZeroTime) s.Committed = r.checkpoint.Committed;
    });
    // A stop can surface as a poll error; returning here keeps it from being recorded as a
    // failure.
    if (ctx.Done()) return;
    std::chrono::nanoseconds wait;
    if (!r.err) {
      update(in.ID, [](ConnectorStatus& s) {
        s.State = "waiting";
        s.Error.clear();
        s.ErrorAt = base::kZeroTime;
      });
      wait = interval;
      backoff = kFirstBackoff;
    } else if (r.err->Is(fw::ErrNoCollectors)) {
      failed(in.ID, std::string(kNotListening));
      wait = kNotListeningWait;
    } else {
      std::string message = c->redact(r.err->message());
      failed(in.ID, message);
      if (o_.Log) o_.Log->Warn("connector poll failed", {{"input", in.ID}, {"err", message}});
      if (r.err->Is(ErrRefused)) {
        wait = kRefusedWait;
      } else {
        wait = backoff;
        // Repeated failures wait 30, 60, 120, 240, 480 and then 900 s, as 960 is over the limit; a
        // poll without error starts the row again.
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
      }
    }
    wait += jitter(wait);
    base::Time due = now() + absl::FromChrono(wait);
    update(in.ID, [&](ConnectorStatus& s) { s.NextPoll = due; });
    sleepOrDone(ctx, wait);
  }
}

}  // namespace orvanel::connector
