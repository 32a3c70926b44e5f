// A schedule of network cuts on three live data nodes (one shard, three
// replicas, each node a host of its own network with its own Keeper and the
// built `orvanel serve`), every node asked for a count throughout by every
// road a user has (the search API every second; a job, and `orvanel spl
// run` on the node's host reading its ClickHouse, every third), and a
// writer sending through every
// node, through its collector and by direct inserts. The cuts come from a
// seed: one node blackholed from the others (both ways, or only what it
// sends), or two nodes from each other (both still reaching the third),
// the cut held or coming and going as a lossy link's, or one host paused
// with SIGSTOP,
// the lease holder or the host whose Keeper leads among them or not, for 2
// to 120 s. What must hold:
//   - an answer that lacks a row inserted and acknowledged anywhere before
//     it was asked carries a message: an acknowledged row has its entry in
//     the replicated log, and the answer's replica says how far it is from
//     having carried out the log;
//   - after the heal every acknowledged row is on every replica, and every
//     replica's own table holds the same rows, within 60 s;
//   - the lease moves at most once per cut and never rests with two engines.
// A failure prints the seed, the schedule (shrunk to the failing cut alone
// when that fails too) and the second and node of the silent answer.
//
// CTest runs seed 94's first two cuts (the Keeper leader's host alone in a
// burst of inserts, then a pair on and off) and stops at the first that
// fails. A burst's cut begins as a burst through a node it takes is
// acknowledged, so the first leaves the others with entries in their queues
// they cannot fetch while their Keepers elect and their sessions come back:
// a search that does not read its replica's place in the log answers
// without those rows and says nothing, 5 to 10 s into the cut. ORVANEL_GEN_SEED
// and ORVANEL_GEN_SECONDS (`scripts/cluster-harness test partitions` sets
// the time) run cuts from that seed until the time is up, each failing cut
// reported with its number and run again alone, and go on to the end;
// ORVANEL_GEN_PAIRS (percent) weighs the pair cuts up.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <absl/strings/str_join.h>

#include "internal/cluster/lease.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/picker.h"
#include "internal/cluster/live/cluster_live_tls_fronts.h"
#include "internal/cluster/versions.h"
#include "internal/json/json.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cmd {
namespace {

using Clock = std::chrono::steady_clock;

// The most an answer is waited for: a loaded machine's late answers count.
constexpr auto kAnswerWait = testutil::kWait;
// An answer later than this is counted as late in the run's figures.
constexpr auto kLate = std::chrono::seconds(2);
// The most questions a node has open at once; past it a second is skipped.
constexpr int kOpenAsks = 12;

// Within this of a heal every replica holds the same rows: the tests' one
// wait (60 s ran out in a whole run at load 90, the replicas still applying
// their last entries).
constexpr auto kSettle = testutil::kWait;

// One cut of the schedule, as drawn: the nodes it takes are chosen when it
// starts, from where the lease is then.
struct partitionCut {
  bool pair = false;    // two nodes from each other; else one from both others
  bool holder = false;  // the lease holder among the cut nodes
  bool leader = false;  // one node: the host whose Keeper leads the quorum
  bool oneWay = false;  // one node: only what it sends is lost
  // The links come and go (cut a few hundred ms at a time, every second
  // or so), as a lossy link loses runs of frames; no netem here.
  bool flap = false;
  // One node: its host's processes (engine, ClickHouse, Keeper) stopped
  // with SIGSTOP instead of cut, and let go on at the end.
  bool paused = false;
  // 20 rows at once every 0.1 s from a second before the cut to about a
  // second into it, the cut beginning as a burst through a node it takes
  // is acknowledged: rows acknowledged as it begins.
  bool burst = false;
  int pick = 0;         // which node of those that fit
  int seconds = 0;
  int pause = 0;  // seconds after the settle before it starts
  std::string Text() const {
    std::vector<std::string> tags;
    if (oneWay) tags.push_back("what it sends");
    if (flap) tags.push_back("on and off");
    if (paused) tags.push_back("paused");
    if (burst) tags.push_back("in a burst of inserts");
    const std::string how = tags.empty() ? "" : ", " + absl::StrJoin(tags, ", ") + ",";
    if (leader) return fmt::format("the Keeper leader's host{} for {} s", how, seconds);
    return fmt::format("{}{} {} for {} s", pair ? "a pair" : "one node", how,
                       holder ? "with the lease holder" : "without the lease holder", seconds);
  }
};

// pairPercent: the share of pair cuts, 0 for the usual third.
std::vector<partitionCut> drawCuts(std::mt19937_64& rng, int count, int pairPercent = 0) {
  std::vector<partitionCut> out;
  for (int i = 0; i < count; ++i) {
    partitionCut c;
    const uint64_t which = rng();
    c.pair = pairPercent > 0 ? static_cast<int>(which % 100) < pairPercent : which % 3 == 0;
    c.holder = rng() % 2 == 0;
    c.pick = static_cast<int>(rng() % 2);
    // Most cuts short, some up to two minutes: past the Keeper's session,
    // the lease's TTL and the picker's probe alike.
    const int kind = static_cast<int>(rng() % 4);
    c.seconds = kind == 0 ? 2 + static_cast<int>(rng() % 6) : kind == 3 ? 30 + static_cast<int>(rng() % 91)
                                                                         : 8 + static_cast<int>(rng() % 22);
    c.pause = static_cast<int>(rng() % 4);
    // Drawn after the rest, so that a seed's earlier draws stay as they were.
    const uint64_t more = rng();
    c.leader = !c.pair && more % 3 == 0;
    c.oneWay = !c.pair && (more / 3) % 4 == 0;
    c.flap = (more / 12) % 5 == 1;
    c.paused = !c.pair && !c.flap && (more / 60) % 5 == 2;
    c.burst = (more / 300) % 3 == 0;
    out.push_back(c);
  }
  return out;
}

std::string scheduleText(const std::vector<partitionCut>& cuts) {
  std::vector<std::string> parts;
  for (const auto& c : cuts) parts.push_back(c.Text());
  return parts.empty() ? "none" : absl::StrJoin(parts, "; ");
}

// A cut as it ran: the nodes it took, when it began and when the replicas
// were found settled again (Clock::time_point::max() while not yet).
struct ranCut {
  std::vector<size_t> cut;
  bool pair = false;
  bool oneWay = false;
  Clock::time_point began, healed, settled = Clock::time_point::max();
  // Whether a row written through a may be missing on b without b's
  // answer saying so: the pair's rows on each other (both keep their
  // Keeper), and the cut node's rows on the others (they cannot know of
  // them). The others' rows on the cut node are not: its answer must say
  // it is cut off.
  bool hides(size_t a, size_t b) const {
    if (a == b) return false;
    if (pair) return (a == cut[0] && b == cut[1]) || (a == cut[1] && b == cut[0]);
    return a == cut[0];
  }
};

// The ways a user asks: the search API, a job (created, then its results
// read), and the command line on the node's host reading its ClickHouse.
enum class road { kAPI, kJob, kCLI };
constexpr road kRoads[] = {road::kAPI, road::kJob, road::kCLI};
const char* roadName(road r) { return r == road::kAPI ? "the search API" : r == road::kJob ? "a job" : "the CLI"; }
// How often each road asks each node: the search API every second, the
// slower two every third.
std::chrono::seconds roadEvery(road r) { return std::chrono::seconds(r == road::kAPI ? 1 : 3); }

struct searchAnswer {
  size_t node = 0;
  road way = road::kAPI;
  Clock::time_point asked;
  Clock::time_point answered;
  int status = 0;
  int64_t count = -1;
  std::vector<std::string> messages;
  std::string error;
};

// The unexpired holders of the lease as each node's replica of the state
// store read them at one moment.
struct leaseRound {
  Clock::time_point at;
  std::vector<std::string> holders;  // per node, "" for none or unread
};

class LivePartitions : public ClusterLiveFixture<LivePartitions> {
 public:
  static bool OwnNetworks() { return true; }

 protected:
  void TearDown() override {
    stopSampling();
    served_.clear();
    appliers_.clear();
  }

  // One HTTP/1.1 exchange with n's engine, from the test's network.
  struct reply {
    int status = 0;
    std::string head, body;
  };
  static reply http(const LiveNode& n, const std::string& method, const std::string& target, const std::string& body,
                    const std::string& cookie, std::chrono::seconds wait = testutil::kWait) {
    reply out;
    int fd = server::testing::Dial(n.addr + ":8000");
    if (fd < 0) return out;
    timeval tv{wait.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nX-Orvanel-Client: partitions\r\n"
        "Content-Length: {}\r\nConnection: close\r\n{}\r\n{}",
        method, target, n.addr, body.size(), cookie.empty() ? "" : "Cookie: orvanel_session=" + cookie + "\r\n", body);
    if (!server::testing::SendAll(fd, req)) {
      ::close(fd);
      return out;
    }
    const std::string got = server::testing::ReadUntilClose(fd, wait);
    ::close(fd);
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos || got.size() < 12) return out;
    out.head = got.substr(0, end);
    out.status = std::atoi(got.substr(9, 3).c_str());
    out.body = got.substr(end + 4);
    std::string lower = out.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      std::string plain;
      size_t at = 0;
      while (at < out.body.size()) {
        const size_t eol = out.body.find("\r\n", at);
        if (eol == std::string::npos) break;
        const size_t len = std::strtoul(out.body.substr(at, eol - at).c_str(), nullptr, 16);
        if (len == 0) break;
        plain += out.body.substr(eol + 2, len);
        at = eol + 2 + len + 2;
      }
      out.body = plain;
    }
    return out;
  }

  static constexpr const char* kQuery = "index=main source=tls-writer | stats count";

  // What a user asks on node i by road w: its events' count.
  searchAnswer ask(size_t i, road w = road::kAPI) {
    searchAnswer a;
    a.node = i;
    a.way = w;
    a.asked = Clock::now();
    if (w == road::kCLI) {
      askCLI(a);
    } else if (w == road::kJob) {
      askJob(a);
    } else {
      const std::string body = fmt::format(R"({{"query":"{}","earliest":"-5000d"}})", kQuery);
      // A late answer is still an answer, judged by when it was asked.
      // short wait: the harness's bound of an answer, which it judges rather than waits out
      auto r = http(*nodes_[i], "POST", "/api/search", body, cookies_[i], kAnswerWait);
      readAnswer(r, &a);
    }
    a.answered = Clock::now();
    return a;
  }
  // A search answer's body (the API's, or a job's results) into a.
  static void readAnswer(const reply& r, searchAnswer* a) {
    a->status = r.status;
    if (r.status != 200) {
      a->error = r.status == 0 ? "no answer" : r.body.substr(0, 300);
      return;
    }
    auto v = json::Parse(r.body);
    if (!v) {
      a->error = "not JSON: " + r.body.substr(0, 300);
      return;
    }
    const auto* rows = v->Find("rows");
    a->count = rows && rows->is_array() && !rows->items().empty() && rows->items()[0].Find("count")
                   ? rows->items()[0].Find("count")->AsInt64().value_or(-1)
                   : 0;
    if (const auto* m = v->Find("messages"); m && m->is_array()) {
      for (const auto& s : m->items()) a->messages.push_back(s.is_string() ? s.AsString() : json::Encode(s));
    }
  }
  // A job made on the node, waited for, then its results read.
  void askJob(searchAnswer& a) {
    const LiveNode& n = *nodes_[a.node];
    const std::string body = fmt::format(R"({{"query":"{}","earliest":"-5000d","wait_s":30}})", kQuery);
    // short wait: the harness's bound of an answer, which it judges rather than waits out
    auto made = http(n, "POST", "/api/v1/jobs", body, cookies_[a.node], kAnswerWait);
    if (made.status != 200 && made.status != 202) {
      a.status = made.status;
      a.error = made.status == 0 ? "no answer to the job's creation" : "job: " + made.body.substr(0, 300);
      return;
    }
    auto v = json::Parse(made.body);
    const json::Value* job = v ? v->Find("job") : nullptr;
    const json::Value* id = job ? job->Find("id") : nullptr;
    if (!id || !id->is_string()) {
      a.error = "job: no id in " + made.body.substr(0, 300);
      return;
    }
    reply got;
    // short wait: the harness's bound of an answer; one still unfinished then is judged, not waited for
    for (testutil::Deadline d(kAnswerWait); d.Before();) {
      // short wait: the harness's bound of an answer, which it judges rather than waits out
      got = http(n, "GET", "/api/v1/jobs/" + id->AsString() + "/results", "", cookies_[a.node], kAnswerWait);
      if (got.status != 409) break;  // not finished yet
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    readAnswer(got, &a);
  }
  // `orvanel spl run` on the node's host without a token: it reads that
  // host's ClickHouse; what it says beside the rows goes to its stderr.
  void askCLI(searchAnswer& a) {
    const LiveNode& n = *nodes_[a.node];
    static std::atomic<int> runs = 0;
    const std::string base = n.root->path() + fmt::format("/cli-{}", ++runs);
    const pid_t pid = runOnHost(
        n,
        {"sh", "-c",
         "set -a; . /etc/orvanel/engine.env; set +a; exec orvanel spl run --format json --earliest -5000d \"$1\" 2>\"$0\"",
         base + ".err", kQuery},
        base + ".out");
    const int rc = pid > 0 ? waitExit(pid, kAnswerWait) : -1;
    const std::string out = fsutil::ReadFile(base + ".out").value_or("");
    const std::string err = fsutil::ReadFile(base + ".err").value_or("");
    std::filesystem::remove(base + ".out");
    std::filesystem::remove(base + ".err");
    if (rc != 0) {
      a.status = rc < 0 ? 0 : 500;
      a.error = fmt::format("spl run: {}: {}", rc < 0 ? "no end within the wait" : "exit " + std::to_string(rc),
                            (err + out).substr(0, 300));
      return;
    }
    auto v = json::Parse(out);
    if (!v || !v->is_array()) {
      a.status = 500;
      a.error = "spl run: not a JSON array: " + out.substr(0, 300);
      return;
    }
    a.status = 200;
    a.count = !v->items().empty() && v->items()[0].Find("count") ? v->items()[0].Find("count")->AsInt64().value_or(-1)
                                                                  : 0;
    // Every line of its stderr is a message but the two it always writes:
    // that it searches every index, and how many results it gave.
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.starts_with("orvanel: searching every index") ||
          line.find(" result(s) in ") != std::string::npos) {
        continue;
      }
      a.messages.push_back(line);
    }
  }

  // The session of admin on n's engine, once it answers.
  std::string signIn(const LiveNode& n, const std::string& password) {
    const std::string body = fmt::format(R"({{"username":"admin","password":"{}"}})", password);
    std::string last;
    for (testutil::Deadline d(std::chrono::seconds(120)); d.Before();) {
      auto r = http(n, "POST", "/api/auth/login", body, "");
      const size_t at = r.head.find("orvanel_session=");
      if (r.status == 200 && at != std::string::npos) {
        const size_t from = at + std::string("orvanel_session=").size();
        return r.head.substr(from, r.head.find_first_of(";\r", from) - from);
      }
      last = fmt::format("{} {}", r.status, r.body.substr(0, 200));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << n.name << ": no session within 120 s: " << last;
    return "";
  }

  // The lease's holder in n's replica of the state store, when unexpired at
  // the time given.
  static std::string holderOn(const LiveNode& n, absl::Time at) {
    auto d = cluster::DecodeLeader(docOn(n));
    if (!d || d->Released || d->Until <= at) return "";
    return d->Node;
  }
  // The lease's document in n's replica of the state store, "" when unread.
  static std::string docOn(const LiveNode& n) {
    auto r = n.client().Query(liveBg().WithTimeout(std::chrono::seconds(2)),
                              fmt::format("SELECT argMax(data, version) FROM orvanel_meta.documents WHERE name = '{}'",
                                          cluster::kLeaderDocument));
    return r && !r->rows.empty() ? ch::cell(r->rows[0], 0).String() : "";
  }

  // Frames from one node to another sent to a hardware address nobody has,
  // so the bridge loses them without a word, as a partition does: no
  // connection is refused, every one times out.
  void blackhole(const LiveNode& from, const LiveNode& to, bool on) {
    std::vector<std::string> argv{"ip", "neigh", on ? "replace" : "del", to.addr};
    if (on) argv.insert(argv.end(), {"lladdr", "02:00:00:00:00:99", "nud", "permanent"});
    argv.insert(argv.end(), {"dev", "eth0"});
    auto r = proc::Run(liveBg().WithTimeout(testutil::kWait), from.inNet(argv));
    ASSERT_TRUE(r && r->status == 0) << from.name << " -> " << to.name << ": "
                                     << (r ? r->out + r->err : r.error().message());
  }
  // The links the cut takes, both ways.
  std::vector<std::pair<size_t, size_t>> links(const ranCut& c) const {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t a = 0; a < nodes_.size(); ++a) {
      for (size_t b = 0; b < nodes_.size(); ++b) {
        if (c.oneWay ? c.hides(a, b) : c.hides(a, b) || c.hides(b, a)) out.emplace_back(a, b);
      }
    }
    return out;
  }

  // Node i's host stopped (SIGSTOP) or let go on: its engine's and
  // Keeper's process groups and its ClickHouse.
  void pauseHost(size_t i, bool stop) {
    const int sig = stop ? SIGSTOP : SIGCONT;
    const LiveNode& n = *nodes_[i];
    if (i < served_.size() && served_[i]->pid > 0) ::kill(-served_[i]->pid, sig);
    if (n.keeperPid > 0) ::kill(-n.keeperPid, sig);
    if (n.ch && n.ch->pid() > 0) ::kill(n.ch->pid(), sig);
  }

  // Each host's engine's part in following the membership, from n1's
  // replica of the store, for the whole run.
  void applyMembership() {
    std::vector<LiveNode*> all;
    for (const auto& n : nodes_) all.push_back(n.get());
    followMembership(all, [this] { return membership(*nodes_[0]); }, &appliers_);
  }

  // The node whose Keeper leads the quorum now, or nodes_.size().
  size_t keeperLeader() const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const std::string mntr = testutil::FourLetterWord(nodes_[i]->addr, 9181, "mntr");
      if (mntr.find("zk_server_state\tleader") != std::string::npos) return i;
    }
    return nodes_.size();
  }

  void startSampling() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      for (const road w : kRoads) {
        samplers_.emplace_back([this, i, w](std::stop_token stop) {
          // Each question on a thread of its own, so that a slow answer
          // does not put off the next; an ended one is joined at the next
          // question (an hour's threads would hold their stacks).
          struct asking {
            std::jthread t;
            std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
          };
          std::list<asking> asks;
          auto next = Clock::now();
          while (!stop.stop_requested()) {
            asks.remove_if([](const asking& x) { return x.done->load(); });
            bool room = false;
            const auto t = Clock::now();
            {
              std::lock_guard lock(mu_);
              room = open_[i] < kOpenAsks;
              if (room) {
                ++open_[i];
                openSince_.insert(t);
              }
            }
            if (room) {
              asking& x = asks.emplace_back();
              x.t = std::jthread([this, i, w, t, done = x.done] {
                searchAnswer a = ask(i, w);
                std::lock_guard lock(mu_);
                --open_[i];
                openSince_.erase(openSince_.find(t));
                answers_.push_back(std::move(a));
                *done = true;
              });
            }
            next += roadEvery(w);
            if (next < Clock::now()) next = Clock::now();
            std::this_thread::sleep_until(next);
          }
        });
      }
    }
    samplers_.emplace_back([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        leaseRound round;
        round.holders.resize(nodes_.size());
        std::vector<std::string> raw(nodes_.size());
        // One moment for all: a document counts only while unexpired then.
        for (size_t i = 0; i < nodes_.size(); ++i) raw[i] = docOn(*nodes_[i]);
        const absl::Time at = absl::Now();
        round.at = Clock::now();
        for (size_t i = 0; i < nodes_.size(); ++i) {
          auto d = cluster::DecodeLeader(raw[i]);
          if (d && !d->Released && d->Until > at) round.holders[i] = d->Node;
        }
        {
          std::lock_guard lock(mu_);
          leases_.push_back(std::move(round));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
  }
  void stopSampling() {
    for (auto& s : samplers_) s.request_stop();
    samplers_.clear();
  }

  // The holder the majority of the nodes' replicas name now, or "".
  std::string holderNow() {
    std::map<std::string, int> seen;
    for (const auto& n : nodes_) {
      const std::string h = holderOn(*n, absl::Now());
      if (!h.empty()) ++seen[h];
    }
    for (const auto& [h, count] : seen) {
      if (count * 2 > static_cast<int>(nodes_.size())) return h;
    }
    return "";
  }
  size_t indexOf(const std::string& name) const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i]->name == name) return i;
    }
    return nodes_.size();
  }

  // The nodes a drawn cut takes, given where the lease is.
  ranCut resolve(const partitionCut& c) {
    ranCut out;
    out.pair = c.pair;
    out.oneWay = c.oneWay && !c.pair;
    if (c.leader && !c.pair) {
      if (const size_t k = keeperLeader(); k < nodes_.size()) {
        out.cut = {k};
        return out;
      }
    }
    const size_t h = indexOf(holderNow());
    std::vector<size_t> others;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (i != h) others.push_back(i);
    }
    if (h == nodes_.size()) others.pop_back();  // no holder: any two stand for "the others"
    if (!c.pair) {
      out.cut = {c.holder && h < nodes_.size() ? h : others[static_cast<size_t>(c.pick) % others.size()]};
    } else if (c.holder && h < nodes_.size()) {
      out.cut = {h, others[static_cast<size_t>(c.pick) % others.size()]};
    } else {
      out.cut = {others[0], others[1 % others.size()]};
    }
    return out;
  }

  // The rows of the writer's, by name, on node n: "" and the error when unread.
  static std::set<std::string> rowsOn(const LiveNode& n, std::string* err) {
    std::set<std::string> on;
    auto r = n.client().Query(liveBg().WithTimeout(std::chrono::seconds(30)),
                              "SELECT _raw FROM orvanel.events WHERE `index` = 'main'");
    if (!r) {
      *err = r.error().message();
      return on;
    }
    for (const auto& row : r->rows) on.insert(ch::cell(row, 0).String());
    return on;
  }
  static int64_t seqOf(const std::string& raw) { return std::atoll(raw.c_str() + 1); }

  // n's replica of the events' place in its log, in short.
  static std::string placeOf(const LiveNode& n) {
    auto r = n.client().Query(liveBg().WithTimeout(std::chrono::seconds(30)),
                              "SELECT log_pointer, log_max_index, queue_size FROM system.replicas WHERE database = "
                              "'orvanel' AND table = 'events'");
    if (!r || r->rows.empty()) return "unread";
    const auto& row = r->rows[0];
    return fmt::format("log pointer {} of {}, queue {}", ch::cell(row, 0).String(), ch::cell(row, 1).String(),
                       ch::cell(row, 2).String());
  }

  // What n's replica of the events says of itself (with how long ago its
  // last pass read the log: a pass that hangs keeps its last state) and
  // what n's Keeper says of itself: a replica not settled carries its own
  // diagnosis.
  static std::string replicaState(const LiveNode& n) {
    std::string out = n.name + ": ";
    auto r = n.client().Query(liveBg().WithTimeout(std::chrono::seconds(30)),
                              "SELECT is_readonly, log_pointer, log_max_index, queue_size, absolute_delay, "
                              "active_replicas, total_replicas, dateDiff('second', last_queue_update, now()), "
                              "zookeeper_exception FROM system.replicas WHERE database = 'orvanel' AND table = 'events'");
    if (!r || r->rows.empty()) {
      out += "system.replicas unread: " + (r ? std::string("no row") : r.error().message());
    } else {
      const auto& row = r->rows[0];
      auto cell = [&](size_t i) { return ch::cell(row, i).String(); };
      out += fmt::format("read-only {}, log pointer {} of {}, queue {}, {} s behind, {} of {} replicas active, last "
                         "pass {} s ago, exception {:?}",
                         cell(0), cell(1), cell(2), cell(3), cell(4), cell(5), cell(6), cell(7), cell(8));
    }
    std::string keeper;
    const std::string mntr = testutil::FourLetterWord(n.addr, 9181, "mntr");
    for (const char* key : {"zk_server_state", "zk_znode_count", "zk_outstanding_requests", "zk_num_alive_connections"}) {
      const size_t at = mntr.find(std::string(key) + "\t");
      if (at == std::string::npos) continue;
      const size_t from = at + std::strlen(key) + 1;
      keeper += fmt::format("{}{} {}", keeper.empty() ? "" : ", ", key + 3, mntr.substr(from, mntr.find('\n', from) - from));
    }
    return out + "; its Keeper: " + (keeper.empty() ? "no answer to mntr" : keeper);
  }

  // After a heal: every row acknowledged by then on every replica, and
  // every replica holding the same rows of those written by then, within
  // kSettle; and so again at one moment after, for the rows acknowledged a
  // second before it, so that the next cut begins on replicas in step.
  // Each target is fixed when taken: the writer goes on, and a target taken
  // anew at every look is never met by replicas that stay more than a
  // second behind (a loaded two-core machine), however fast they catch up.
  // "" when so, else what differs.
  std::string settle(countedWriter& w, ranCut& c) {
    // Where each replica stood at the heal: one that stays unsettled moved
    // on slowly (a loaded machine) or not at all (a replica stuck).
    std::string atHeal;
    for (const auto& n : nodes_) atHeal += fmt::format("{}{}: {}", atHeal.empty() ? "" : ", ", n->name, placeOf(*n));
    std::string last;
    for (int round = 0; round < 2 && last.empty(); ++round) last = reach(w, Clock::now() - std::chrono::seconds(1));
    if (last.empty()) {
      std::lock_guard lock(mu_);
      c.settled = Clock::now();
      return "";
    }
    std::string states;
    for (const auto& n : nodes_) states += "\n  " + replicaState(*n);
    std::lock_guard lock(mu_);
    c.settled = Clock::now();
    return fmt::format("not settled within {} s of the heal: {}{}\n  at the heal: {}", kSettle.count(), last, states,
                       atHeal);
  }

  // Every replica holding every row acknowledged by `by`, and the same rows
  // of those written up to the last of them, within kSettle: "" when so,
  // else what differed at the last look.
  std::string reach(countedWriter& w, Clock::time_point by) {
    std::vector<std::string> acked;
    {
      std::lock_guard lock(w.mu);
      for (size_t i = 0; i < w.acked.size() && w.ackedAt[i] <= by; ++i) acked.push_back(w.acked[i]);
    }
    std::string last;
    for (testutil::Deadline d(kSettle); d.Before();) {
      last.clear();
      const int64_t upto = acked.empty() ? -1 : seqOf(acked.back());
      std::vector<std::set<std::string>> held;
      for (const auto& n : nodes_) {
        std::string err;
        std::set<std::string> on = rowsOn(*n, &err);
        std::set<std::string> kept;
        for (const auto& r : on) {
          if (seqOf(r) <= upto) kept.insert(r);
        }
        if (!err.empty()) last += n->name + ": " + err + "; ";
        std::vector<std::string> lost;
        for (const auto& a : acked) {
          if (!kept.count(a)) lost.push_back(a);
        }
        if (!lost.empty()) {
          last += fmt::format("{} lacks {} acknowledged row(s), {} the first, {} the last; ", n->name, lost.size(),
                              lost[0], lost.back());
        }
        held.push_back(std::move(kept));
      }
      for (size_t i = 1; i < held.size() && last.empty(); ++i) {
        if (held[i] != held[0]) {
          last += fmt::format("{} holds {} of the rows up to w{}, {} holds {}; ", nodes_[i]->name, held[i].size(),
                              upto, nodes_[0]->name, held[0].size());
        }
      }
      if (last.empty()) return "";
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return last;
  }

  // The first silent answer of cut k (in [began, next began)), as text.
  std::string silentAnswer(countedWriter& w, size_t k, Clock::time_point until) {
    std::vector<Clock::time_point> at;
    std::vector<bool> collected;
    std::vector<size_t> via;
    {
      std::lock_guard lock(w.mu);
      at = w.ackedAt;
      collected = w.ackedCollected;
      via = w.ackedVia;
    }
    std::lock_guard lock(mu_);
    const ranCut& c = ran_[k];
    // The rows the cut's nodes took in its last second before it: an answer
    // short by about as many lacks what the others had not fetched yet.
    size_t justBefore = 0;
    for (size_t i = 0; i < at.size(); ++i) {
      justBefore += !collected[i] && at[i] <= c.began && at[i] > c.began - std::chrono::seconds(1) &&
                    std::find(c.cut.begin(), c.cut.end(), via[i]) != c.cut.end();
    }
    size_t silent = 0;
    std::vector<std::string> said;
    for (const auto& a : answers_) {
      if (a.asked < c.began || a.asked >= until || a.status != 200 || !a.messages.empty()) continue;
      int64_t want = 0;
      // Every row acknowledged before the question, whichever side of a
      // cut took it: its entry is in the log the quorum holds. A
      // collector's row is the cluster's once its sink wrote it, which a
      // Keeper's election at the cut puts off by its retries: those count
      // after the heal, not in the answers, which count the inserted rows
      // alone (their source).
      for (size_t i = 0; i < at.size() && at[i] <= a.asked; ++i) want += collected[i] ? 0 : 1;
      if (a.count < want) {
        // Every one, not the first alone: which roads and how long show
        // what the fault is.
        if (++silent <= 12) {
          said.push_back(fmt::format("{} s into the cut, {} through {} answered {} of the {} rows inserted and "
                                     "acknowledged before it was asked, with no message (in {} ms)",
                                     std::chrono::duration_cast<std::chrono::seconds>(a.asked - c.began).count(),
                                     nodes_[a.node]->name, roadName(a.way), a.count, want,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(a.answered - a.asked).count()));
        }
      }
    }
    if (silent == 0) return "";
    std::string cutNames;
    for (size_t i : c.cut) cutNames += (cutNames.empty() ? "" : " and ") + nodes_[i]->name;
    return fmt::format("{} answer(s) lacked acknowledged rows with no message (the heal {} s into the cut; {} took {} "
                       "row(s) in the second before it): {}{}",
                       silent, std::chrono::duration_cast<std::chrono::seconds>(c.healed - c.began).count(), cutNames,
                       justBefore, absl::StrJoin(said, "; "), silent > said.size() ? "; ..." : "");
  }

  // The lease over cut k's window: never two holders in one round, and at
  // most one change of holder.
  std::string leaseFault(size_t k, Clock::time_point until) {
    std::lock_guard lock(mu_);
    const ranCut& c = ran_[k];
    std::vector<std::string> seq;
    for (const auto& r : leases_) {
      if (r.at < c.began || r.at >= until) continue;
      std::set<std::string> held;
      for (const auto& h : r.holders) {
        if (!h.empty()) held.insert(h);
      }
      if (held.size() > 1) {
        return fmt::format("{} s into the cut the lease rested with {} at once",
                           std::chrono::duration_cast<std::chrono::seconds>(r.at - c.began).count(),
                           absl::StrJoin(held, " and "));
      }
      if (held.size() == 1 && (seq.empty() || seq.back() != *held.begin())) seq.push_back(*held.begin());
    }
    if (seq.size() > 2) return "the lease changed holder more than once: " + absl::StrJoin(seq, " -> ");
    return "";
  }

  // Until the writer's next burst through one of the nodes cut is
  // acknowledged: its entry is in the log, and the others, which look at
  // the log every 200 ms, have not fetched its part yet and cannot while
  // the cut lasts. A sender busy on every node meets that in every cut;
  // a writer that turns from node to node, only by chance.
  static void awaitCutsAck(countedWriter& w, const std::vector<size_t>& cut) {
    size_t seen = 0;
    {
      std::lock_guard lock(w.mu);
      seen = w.acked.size();
    }
    // short wait: a burst turns through every node well within it; past it the cut begins anyway
    for (testutil::Deadline d(std::chrono::seconds(2)); d.Before();) {
      {
        std::lock_guard lock(w.mu);
        for (; seen < w.acked.size(); ++seen) {
          if (!w.ackedCollected[seen] && std::find(cut.begin(), cut.end(), w.ackedVia[seen]) != cut.end()) return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // One cut run on the live cluster and judged: "" or what failed.
  std::string runCut(countedWriter& w, const partitionCut& drawn, std::string* said) {
    std::this_thread::sleep_for(std::chrono::seconds(drawn.pause));
    if (drawn.burst) {
      w.burst = 20;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Never past the cut's run, whatever ends it.
    struct burstEnd {
      countedWriter& w;
      ~burstEnd() { w.burst = 0; }
    } ending{w};
    std::optional<std::jthread> calm;
    if (drawn.burst) {
      calm.emplace([&w](std::stop_token stop) {
        // The burst lasts two seconds into the cut, or until the cut's end.
        // short wait: the burst's length, not a wait for anything
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        w.burst = 0;
      });
    }
    ranCut c = resolve(drawn);
    if (drawn.burst) awaitCutsAck(w, c.cut);
    c.began = Clock::now();
    size_t k = 0;
    {
      std::lock_guard lock(mu_);
      ran_.push_back(c);
      k = ran_.size() - 1;
    }
    if (drawn.paused) {
      pauseHost(c.cut[0], true);
      std::this_thread::sleep_for(std::chrono::seconds(drawn.seconds));
      pauseHost(c.cut[0], false);
    } else if (!drawn.flap) {
      for (const auto& [a, b] : links(c)) blackhole(*nodes_[a], *nodes_[b], true);
      std::this_thread::sleep_for(std::chrono::seconds(drawn.seconds));
      for (const auto& [a, b] : links(c)) blackhole(*nodes_[a], *nodes_[b], false);
    } else {
      // Drawn from the cut's own stream, so that the schedule's stays as it was.
      std::mt19937_64 flaps(static_cast<uint64_t>(drawn.seconds) * 7919 + static_cast<uint64_t>(drawn.pick));
      const auto end = Clock::now() + std::chrono::seconds(drawn.seconds);
      while (Clock::now() < end) {
        for (const auto& [a, b] : links(c)) blackhole(*nodes_[a], *nodes_[b], true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + flaps() % 500));
        for (const auto& [a, b] : links(c)) blackhole(*nodes_[a], *nodes_[b], false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + flaps() % 800));
      }
    }
    {
      std::lock_guard lock(mu_);
      ran_[k].healed = Clock::now();
    }
    std::string cutNames;
    for (size_t i : c.cut) cutNames += (cutNames.empty() ? "" : " and ") + nodes_[i]->name;
    *said = fmt::format("{} ({})", drawn.Text(), cutNames);
    ranCut copy;
    {
      std::lock_guard lock(mu_);
      copy = ran_[k];
    }
    std::string fault = settle(w, copy);
    {
      std::lock_guard lock(mu_);
      ran_[k].settled = copy.settled;
    }
    // The answers of the settle's last seconds are in, and a lease that
    // moved back at the heal would show.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto until = Clock::now();
    // Every question of the cut answered, however late.
    auto asking = [&] {
      std::lock_guard lock(mu_);
      return !openSince_.empty() && *openSince_.begin() < until;
    };
    // short wait: each question ends within its own kAnswerWait, so all have by then
    for (testutil::Deadline d(kAnswerWait + std::chrono::seconds(10)); asking() && d.Before();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Each judged, whatever another found: a cut that did not settle may
    // have had silent answers too.
    std::vector<std::string> faults;
    for (std::string f : {fault, silentAnswer(w, k, until), leaseFault(k, until)}) {
      if (!f.empty()) faults.push_back(std::move(f));
    }
    return absl::StrJoin(faults, "; and ");
  }

  std::vector<std::unique_ptr<LiveNode>> nodes_;
  std::vector<std::string> cookies_;
  std::vector<std::unique_ptr<Served>> served_;
  std::vector<std::unique_ptr<nodeEngine>> appliers_;  // ended before the nodes they apply on
  std::mutex mu_;
  std::vector<searchAnswer> answers_;  // guarded by mu_
  std::map<size_t, int> open_;          // questions asked, not answered, per node; guarded by mu_
  std::multiset<Clock::time_point> openSince_;  // when those were asked; guarded by mu_
  std::vector<leaseRound> leases_;     // guarded by mu_
  std::vector<ranCut> ran_;            // guarded by mu_
  std::vector<std::jthread> samplers_;
};

TEST(LivePartitionsLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("LivePartitions.*"); }

TEST_F(LivePartitions, EveryAnswerOfACutSaysWhatItLacks) {
  if (!proc::LookPath("nsenter")) GTEST_SKIP() << "no nsenter here: the nodes' processes cannot enter their networks";
  const auto began = Clock::now();
  const auto gen = testutil::GenFromEnv(94, 2);

  for (int i = 1; i <= 3; ++i) {
    nodes_.push_back(makeNode(fmt::format("n{}", i), fmt::format("10.77.0.{}", i + 1), i));
    if (HasFatalFailure()) return;
  }
  LiveNode& n1 = *nodes_[0];
  auto ca = liveFirstHost(n1);
  ASSERT_TRUE(ca) << ca.error().message();
  for (const auto& n : nodes_) prepareHost(*n);
  // The first node's store setting, which init reads.
  liveWrite(hostpaths::Paths{n1.root->path()}.EngineEnv(),
            "ORVANEL_STORE=clickhouse\nORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:8123\n");
  for (const auto& n : nodes_) {
    ASSERT_TRUE(n->start()) << n->name << ": " << fsutil::ReadFile((n->ch->dir() / "standin.log").string()).value_or("");
  }
  std::vector<std::unique_ptr<nodeFront>> fronts;
  liveTLSSetUp(n1, nodes_, *ca, &fronts);
  if (HasFatalFailure()) return;
  std::ostringstream initOut;
  install::Log initLog{&initOut};
  install::Sys sys{&initLog, false};
  auto [init, initSt] = initFirst(n1, sys);
  ASSERT_TRUE(initSt) << initSt.error().message() << "\n" << initOut.str();
  for (size_t i = 1; i < nodes_.size(); ++i) {
    join(*nodes_[i], n1);
    if (HasFatalFailure()) return;
  }
  for (auto& f : fronts) f->follow();
  // Every engine on its host as its unit starts it, on its own stand-in and
  // the shared store, with the test's short lease.
  for (const auto& n : nodes_) {
    hostpaths::Paths p{n->root->path()};
    liveWrite(p.State(), R"({"engine_version":"1.9.0","clickhouse_password":"pw","clickhouse_search_password":"spw"})");
    liveWrite(p.ClickHouseCA(), ca->certPEM);
    liveWrite(p.EngineEnv(), "ORVANEL_STORE=clickhouse\nORVANEL_CH_DSN=http://orvanel:pw@127.0.0.1:8123\n");
  }
  // Every host's files as its engine's apply leaves them once the last node
  // joined (it reads the install record above): these hosts run no root helper, so their engines cannot apply
  // (n1's and n2's ClickHouse named their two Keepers alone, and their
  // engines knew no n3).
  ASSERT_NO_FATAL_FAILURE(applyMembership());
  const std::string password = "partitions-" + std::to_string(gen.seed);
  {
    const std::string out = n1.root->path() + "/users-add.out";
    pid_t pid = runOnHost(n1,
                          {"sh", "-c",
                           "set -a; . /etc/orvanel/engine.env; set +a; printf '%s\\n' \"$0\" | "
                           "orvanel users add admin --role admin --password-stdin --data /var/lib/orvanel/engine",
                           password},
                          out);
    ASSERT_EQ(waitExit(pid, std::chrono::seconds(120)), 0) << fsutil::ReadFile(out).value_or("");
  }
  for (const auto& n : nodes_) {
    served_.push_back(serveOn(*n, {"ORVANEL_DATA=/var/lib/orvanel/engine", "ORVANEL_ADDR=0.0.0.0:8000",
                                   "ORVANEL_REQUEST_BUDGET=off", "ORVANEL_UPDATE_CHECK=off",
                                   "ORVANEL_METRICS_INTERVAL=0", "ORVANEL_TEST_LEASE_TTL=3s",
                                   "ORVANEL_TEST_CLUSTER_EVERY=500ms",
                                   // Every road asks as admin, more at once than a person does.
                                   "ORVANEL_SEARCH_PER_ADMIN=64", "ORVANEL_SEARCH_CONCURRENCY=96"}));
    ASSERT_GT(served_.back()->pid, 0);
  }
  auto engineLogs = [&] {
    std::string out;
    for (size_t i = 0; i < served_.size(); ++i) {
      std::string log = fsutil::ReadFile(served_[i]->out).value_or("");
      if (log.size() > 4000) log = log.substr(log.size() - 4000);
      out += nodes_[i]->name + "'s engine (its end):\n" + log + "\n";
    }
    return out;
  };
  // Each engine's own account of the lease over the whole run: a holder
  // that changed twice in a cut says here which engine gave it up and why.
  auto leaseLines = [&] {
    std::string out;
    for (size_t i = 0; i < served_.size(); ++i) {
      std::vector<std::string> kept;
      std::istringstream log(fsutil::ReadFile(served_[i]->out).value_or(""));
      for (std::string line; std::getline(log, line);) {
        if (line.find("leads the cluster") != std::string::npos || line.find("leader lease") != std::string::npos ||
            line.find("stand for leader") != std::string::npos) {
          kept.push_back(std::move(line));
        }
      }
      if (kept.size() > 60) kept.erase(kept.begin(), kept.end() - 60);
      out += nodes_[i]->name + "'s engine on the lease (its last " + std::to_string(kept.size()) + " lines):\n" +
             absl::StrJoin(kept, "\n") + "\n";
    }
    return out;
  };
  // Each host's Keeper on the run (ZooKeeper's own log): a server that
  // stopped or lost its quorum says when and why.
  // Its output is the host's keeper.log (startKeeper), gigabytes in an hour
  // of refused clients' stack traces: its last 8 MB are read, and of them
  // the quorum's changes.
  auto keeperLogs = [&] {
    std::string out;
    for (const auto& n : nodes_) {
      std::ifstream f(n->root->path() + "/keeper.log", std::ios::binary);
      f.seekg(0, std::ios::end);
      const std::streamoff size = f.tellg();
      f.seekg(std::max<std::streamoff>(0, size - (8 << 20)));
      std::vector<std::string> kept;
      for (std::string line; std::getline(f, line);) {
        for (const char* mark : {"Peer state changed", "LEADER ELECTION TOOK", "Exception when following",
                                 "Shutdown called", "ERROR"}) {
          if (line.find(mark) != std::string::npos) {
            kept.push_back(line.substr(0, 240));
            break;
          }
        }
      }
      if (kept.size() > 30) kept.erase(kept.begin(), kept.end() - 30);
      out += n->name + "'s Keeper on its quorum (its last " + std::to_string(kept.size()) + " such lines):\n" +
             absl::StrJoin(kept, "\n") + "\n";
    }
    return out;
  };
  for (const auto& n : nodes_) {
    cookies_.push_back(signIn(*n, password));
    ASSERT_FALSE(cookies_.back().empty()) << engineLogs();
  }
  for (testutil::Deadline d(std::chrono::seconds(120)); holderNow().empty() && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(holderNow().empty()) << "no engine took the lease within 120 s\n" << engineLogs();

  // Half the writes through the nodes' collectors, half inserted directly.
  std::vector<Collector> collectors;
  for (const auto& n : nodes_) collectors.push_back(collectorOn(*n));
  if (HasFailure()) return;
  std::vector<ch::Client> clients;
  std::vector<const Collector*> via;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    clients.push_back(nodes_[i]->client());
    via.push_back(&collectors[i]);
  }
  countedWriter writer(clients, via);
  // Every engine answers a count before the first cut.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    searchAnswer a;
    for (testutil::Deadline d; d.Before();) {
      a = ask(i);
      if (a.status == 200 && a.count > 0 && a.messages.empty()) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_EQ(a.status, 200) << nodes_[i]->name << ": " << a.error << "\n" << engineLogs();
    ASSERT_GT(a.count, 0) << nodes_[i]->name << " finds none of the writer's rows";
    // A confirmation that cannot succeed would make every answer say so.
    ASSERT_TRUE(a.messages.empty()) << nodes_[i]->name << " before any cut: " << absl::StrJoin(a.messages, "; ")
                                    << "\n" << engineLogs();
  }
  startSampling();
  say(fmt::format("three data nodes and their engines, each host a network of its own, up in {} s; seed {}",
                  secondsSince(began), gen.seed));

  std::mt19937_64 rng(gen.seed);
  // A long run may weigh the pair cuts up (ORVANEL_GEN_PAIRS, percent): the
  // Keepers' leader moves under them.
  const int pairPercent = std::clamp(std::atoi(testutil::Env("ORVANEL_GEN_PAIRS").c_str()), 0, 100);
  std::vector<partitionCut> done;
  int faults = 0;
  int n = 0;
  for (; gen.More(n); ++n) {
    const partitionCut drawn = drawCuts(rng, 1, pairPercent)[0];
    done.push_back(drawn);
    std::string said;
    const auto t0 = Clock::now();
    const std::string fault = runCut(writer, drawn, &said);
    if (HasFatalFailure()) return;
    if (!fault.empty()) {
      // The cut alone, on the settled cluster: the shortest schedule that fails.
      std::string again;
      const std::string alone = runCut(writer, drawn, &again);
      const std::string schedule = alone.empty() ? scheduleText(done) : drawn.Text();
      ADD_FAILURE() << fmt::format("seed {}, schedule {}: cut {}, {}: {}; {}", gen.seed, schedule, n + 1, said, fault,
                                   alone.empty() ? "alone it holds" : "alone it fails too: " + alone)
                    << "\n" << leaseLines() << engineLogs() << keeperLogs();
      // A long run goes on to its end, so that every fault of its hour is
      // found, each with its own replay.
      ++faults;
      if (!gen.timed) break;
      continue;
    }
    say(fmt::format("cut {}: {}, every answer whole or saying so, the lease and the replicas right ({} s)", n + 1,
                    said, secondsSince(t0)));
  }
  const auto acked = writer.stop();
  stopSampling();
  std::vector<std::string> byRoad;
  {
    std::lock_guard lock(mu_);
    for (const road w : kRoads) {
      size_t answered = 0, noted = 0, late = 0, other = 0;
      std::map<std::string, int> errors;  // the first words of each kind of failure
      for (const auto& a : answers_) {
        if (a.way != w) continue;
        answered += a.status == 200;
        noted += a.status == 200 && !a.messages.empty();
        late += a.status == 200 && a.answered - a.asked > kLate;
        other += a.status != 200;
        if (a.status != 200) ++errors[fmt::format("{} {}", a.status, a.error.substr(0, 80))];
      }
      std::vector<std::string> kinds;
      for (const auto& [e, count] : errors) {
        if (kinds.size() < 4) kinds.push_back(fmt::format("{} x {:?}", count, e));
      }
      byRoad.push_back(fmt::format("{}: {} answers ({} with a message, {} later than {} s), {} not 200{}", roadName(w),
                                   answered, noted, late, kLate.count(), other,
                                   kinds.empty() ? "" : " (" + absl::StrJoin(kinds, ", ") + ")"));
    }
  }
  say(fmt::format("seed {}: {} cut(s) in {} s, {} failed ({}); {}; {} rows acknowledged, {} not", gen.seed,
                  done.size(), secondsSince(began), faults, scheduleText(done), absl::StrJoin(byRoad, "; "),
                  acked.size(), writer.failed.load()));
}

}  // namespace
}  // namespace orvanel::cmd
