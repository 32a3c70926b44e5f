/*
 * Runs ON CLUSTER queries through a queue of nodes in ZooKeeper. Enqueue writes the query as a
 * JSON task under ddl_path and polls the task's "finished" children until the cluster's hosts have
 * answered or the limit passes. On a started DdlQueue one worker thread loops over the tasks, runs
 * those that list this host and writes the outcome there. Both sides share session_ and wakes_,
 * guarded by mu_, while finished_ is used by the worker's Pass alone. Without Start, this host's
 * tasks stay unserved, though Enqueue still works for the others.
 */
#include "standins/clickhouse/ddl.h"

#ifndef THREADED
#define THREADED
#endif
#include <zookeeper/zookeeper.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins/clickhouse/errors.h"

namespace orvanel::chstandin {
namespace {

// The worker's longest sleep between passes. Reads here set no watches, so tasks from other hosts
// are noticed by this timer.
constexpr auto kPassEvery = std::chrono::milliseconds(200);
constexpr auto kLookEvery = std::chrono::milliseconds(100);

// A missing node counts as one without children, which lets Enqueue poll "finished" before a host
// has made it. ZooKeeper promises no order, so the names are sorted; its zero-padded sequence
// numbers then give creation order, query-0000000002 before query-0000000010.
base::Result<std::vector<std::string>> Children(zhandle_t* zh, const std::string& path) {
  String_vector names{};
  const int rc = zoo_get_children(zh, path.c_str(), 0, &names);
  if (rc == ZNONODE) return std::vector<std::string>{};
  if (rc != ZOK) return std::unexpected(KeeperError(rc, path));
  std::vector<std::string> out(names.data, names.data + names.count);
  deallocate_String_vector(&names);
  std::sort(out.begin(), out.end());
  return out;
}

// A node's data; nullopt when it is not there.
base::Result<std::optional<std::string>> Data(zhandle_t* zh, const std::string& path) {
  std::vector<char> buf(1 << 20);
  // Goes in as the buffer's capacity and comes back as the data's length, or -1 for a node with
  // null data, which the max below turns into an empty string.
  int len = static_cast<int>(buf.size());
  const int rc = zoo_get(zh, path.c_str(), 0, buf.data(), &len, nullptr);
  if (rc == ZNONODE) return std::nullopt;
  if (rc != ZOK) return std::unexpected(KeeperError(rc, path));
  return std::string(buf.data(), static_cast<size_t>(std::max(len, 0)));
}

// Returns the raw ZooKeeper code, because callers treat ZNODEEXISTS as an answer and not as a
// failure. `made` is set on ZOK alone; the 32 spare bytes hold the ten digits a sequence node's
// name gains and the terminator.
int Create(zhandle_t* zh, const KeeperConfig& keeper, const std::string& path, std::string_view data, int flags,
           std::string* made = nullptr) {
  std::vector<char> name(path.size() + 32);
  const int rc = zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()), KeeperACL(keeper), flags,
                            name.data(), static_cast<int>(name.size()));
  if (rc == ZOK && made != nullptr) *made = name.data();
  return rc;
}

// A host's outcome as its finished node holds it: the code, a line feed,
// the error's text.
std::string StatusText(int code, std::string_view error) { return fmt::format("{}\n{}", code, error); }
// Splits at the first line feed, so an error text may have several lines: "60\nno table\nt" gives
// 60 and "no table\nt".
std::pair<int, std::string> ParseStatus(std::string_view text) {
  const size_t nl = text.find('\n');
  int code = 0;
  const std::string_view head = text.substr(0, nl);
  std::from_chars(head.data(), head.data() + head.size(), code);
  return {code, nl == std::string_view::npos ? "" : std::string(text.substr(nl + 1))};
}

// Takes the last colon, so "::1:9000" splits into "::1" and 9000. Without a colon the whole text
// is the host and the port is 0.
std::pair<std::string, int> SplitHost(std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  int port = 0;
  if (colon != std::string_view::npos) {
    std::from_chars(host_port.data() + colon + 1, host_port.data() + host_port.size(), port);
  }
  return {std::string(host_port.substr(0, colon)), port};
}

// This machine's addresses, as text.
std::set<std::string> LocalAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.insert(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// Looks for the three tokens ON, CLUSTER and a name, and returns the span they cover in the query.
// For "DROP TABLE t ON CLUSTER c" that is 13 to 25, the end being one past the name.
std::optional<OnCluster> FindOnCluster(const std::vector<sql::Token>& t) {
  for (size_t i = 0; i + 2 < t.size() && t[i].kind != sql::TokenKind::kEnd; ++i) {
    // The clause stands before a table's columns, a view's query, a body.
    if (t[i].IsPunct('(') || t[i].Is("AS") || t[i].Is("SELECT") || t[i].Is("FORMAT") || t[i].Is("VALUES")) break;
    if (!t[i].Is("ON") || !t[i + 1].Is("CLUSTER")) continue;
    std::optional<std::string> name = t[i + 2].Name();
    // The name may also be written as a string literal.
    if (!name) name = sql::StringValue(t[i + 2]);
    if (!name) return std::nullopt;
    return OnCluster{.begin = t[i].pos, .end = t[i + 2].pos + t[i + 2].text.size(), .cluster = *name};
  }
  return std::nullopt;
}

// Goes from cheap to costly: the port, then known names, and a DNS lookup last. An entry with the
// right host but another port belongs to a different server on the same machine.
bool IsThisHost(const Macros& macros, std::string_view host_port) {
  const auto [host, port] = SplitHost(host_port);
  // A secure port of 0 means there is none; without that test an entry lacking a port, parsed as
  // 0, would match it.
  if (port != macros.tcp_port && (macros.tcp_port_secure == 0 || port != macros.tcp_port_secure)) return false;
  // One byte less is passed on, so the name stays terminated even when gethostname cuts it.
  char name[256] = {};
  if (host == "localhost" || (::gethostname(name, sizeof name - 1) == 0 && host == name)) return true;
  // An unset http_host or https_host equals an empty host, and such an entry must not match.
  if (host == macros.http_host || host == macros.https_host) return !host.empty();
  const auto local = LocalAddresses();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool here = false;
  for (addrinfo* a = found; a != nullptr && !here; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      // The whole of 127/8 is this machine's.
      here = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    }
    here = here || local.contains(text);
  }
  freeaddrinfo(found);
  return here;
}

DdlQueue::DdlQueue(KeeperConfig keeper, Macros macros, Run run, OncePerShard once)
    : keeper_(std::move(keeper)), macros_(std::move(macros)), run_(std::move(run)), once_(std::move(once)) {}

// Stop is requested before mu_ is taken. The worker holds mu_ from testing its condition until it
// sleeps, so the notify cannot fall between the two and be missed. The join comes before the
// members that Loop uses are destroyed.
DdlQueue::~DdlQueue() {
  if (worker_.joinable()) {
    worker_.request_stop();
    {
      std::lock_guard lock(mu_);
      ++wakes_;
    }
    cv_.notify_all();
    worker_.join();
  }
}

void DdlQueue::Start() {
  worker_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

// Returns a shared pointer so that a caller's handle outlives session_ being dropped or replaced
// by the other thread.
base::Result<std::shared_ptr<KeeperSession>> DdlQueue::Session() {
  {
    std::lock_guard lock(mu_);
    if (session_ && session_->Usable()) return session_;
  }
  // Opened outside the lock: it may take the timeout per node, and Enqueue, the worker's wait and the
  // destructor all take mu_.
  auto opened = KeeperSession::Open(keeper_, std::min(keeper_.session_timeout_ms, 10000));
  if (!opened) return std::unexpected(opened.error());
  std::lock_guard lock(mu_);
  // Both threads may have opened a session meanwhile; the first usable one stays and the later one
  // is discarded.
  if (!session_ || !session_->Usable()) session_ = std::move(*opened);
  return session_;
}

void DdlQueue::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (auto s = Session(); s) {
      if (auto ok = Pass((*s)->handle(), stop); !ok) {
        std::lock_guard lock(mu_);
        // Compared first, since Enqueue may already have put a new session in place of the one
        // that failed.
        if (session_ == *s) session_.reset();  // a new session at the next pass
      }
    }
    std::unique_lock lock(mu_);
    const uint64_t seen = wakes_;
    cv_.wait_for(lock, kPassEvery, [&] { return wakes_ != seen || stop.stop_requested(); });
  }
}

// Takes the tasks in creation order, one at a time. An error ends the pass and leaves the current
// task out of finished_, so the next pass starts again from it.
base::Status DdlQueue::Pass(zhandle_t* zh, std::stop_token stop) {
  const std::string& path = macros_.ddl_path;
  const auto tasks = ORV_TRY(Children(zh, path));
  for (const auto& name : tasks) {
    if (stop.stop_requested()) return base::kOk;
    // finished_ spares settled tasks further reads, but lives in memory only; the lasting record
    // is this host's node under "finished".
    if (!name.starts_with("query-") || finished_.contains(name)) continue;
    const std::string task = KeeperChild(path, name);
    const auto data = ORV_TRY(Data(zh, task));
    // With exceptions off, bad JSON yields a discarded value, and so does the empty text that
    // stands in for a missing node.
    auto doc = nlohmann::json::parse(data.value_or(""), nullptr, false);
    if (!data || doc.is_discarded() || !doc.is_object()) {
      finished_.insert(name);  // gone, or not a task of ours
      continue;
    }
    // This host's name in the task, and its shard.
    std::string me;
    size_t shard = 0;
    const auto shards = doc.value("shards", nlohmann::json::array());
    for (size_t i = 0; i < shards.size() && me.empty(); ++i) {
      for (const auto& h : shards[i]) {
        if (h.is_string() && IsThisHost(macros_, h.get<std::string>())) {
          // Kept exactly as the task spells it, because it names the status node that Enqueue
          // matches against its host list.
          me = h.get<std::string>();
          shard = i;
          break;
        }
      }
    }
    if (me.empty()) {
      finished_.insert(name);
      continue;
    }
    const std::string finished = KeeperChild(task, "finished");
    // After a restart finished_ is empty, and this node keeps the task from running a second time.
    if (const auto done = ORV_TRY(Data(zh, KeeperChild(finished, me))); done) {
      finished_.insert(name);
      continue;
    }
    DdlTask t{.query = doc.value("query", ""), .database = doc.value("database", ""), .user = doc.value("user", "")};
    for (const auto& kv : doc.value("settings", nlohmann::json::array())) {
      if (kv.is_array() && kv.size() == 2) t.settings.emplace_back(kv[0].get<std::string>(), kv[1].get<std::string>());
    }
    // The parents must exist before the nodes below are created, as ZooKeeper does not make them
    // itself.
    for (std::string_view sub : {"finished", "active", "shards"}) {
      if (int rc = KeeperCreateAll(zh, keeper_, KeeperChild(task, sub)); rc != ZOK) {
        return std::unexpected(KeeperError(rc, KeeperChild(task, sub)));
      }
    }
    (void)Create(zh, keeper_, KeeperChild(KeeperChild(task, "active"), me), "", ZOO_EPHEMERAL);
    std::pair<int, std::string> outcome;
    if (once_ && once_(t)) {
      // One replica of the shard runs it; the others take its outcome.
      const std::string lead = KeeperChild(KeeperChild(task, "shards"), std::to_string(shard));
      // The lead node names its holder until it holds the status, so a holder killed before the status, or
      // whose create's answer was lost, takes the lead again on its next pass instead of leaving all waiting.
      int rc = Create(zh, keeper_, lead, me, 0);
      if (rc == ZNODEEXISTS) {
        const auto held = ORV_TRY(Data(zh, lead));
        // Our own name without a status means an earlier attempt broke off, so the query is run
        // again here.
        if (held && *held == me) rc = ZOK;
      }
      if (rc == ZOK) {
        // The status goes to the lead node before this host's finished node. If the later write
        // fails, the next pass finds the status in the lead and takes it over without running the
        // query again.
        outcome = run_(t);
        const std::string text = StatusText(outcome.first, outcome.second);
        if (int set = zoo_set(zh, lead.c_str(), text.data(), static_cast<int>(text.size()), -1); set != ZOK) {
          return std::unexpected(KeeperError(set, lead));
        }
      } else if (rc == ZNODEEXISTS) {
        for (;;) {
          // Nothing is recorded on this way out, so a restarted worker takes the task up again.
          // While this loop waits, the tasks behind this one wait too.
          if (stop.stop_requested()) return base::kOk;
          // A status always has a line break; a holder's host:port never does.
          const auto held = ORV_TRY(Data(zh, lead));
          if (held && held->find('\n') != std::string::npos) {
            outcome = ParseStatus(*held);
            break;
          }
          std::this_thread::sleep_for(kLookEvery);
        }
      } else {
        return std::unexpected(KeeperError(rc, lead));
      }
    } else {
      outcome = run_(t);
    }
    const int rc = Create(zh, keeper_, KeeperChild(finished, me), StatusText(outcome.first, outcome.second), 0);
    // An existing node is accepted: an earlier create may have succeeded although its answer was
    // lost.
    if (rc != ZOK && rc != ZNODEEXISTS) return std::unexpected(KeeperError(rc, KeeperChild(finished, me)));
    (void)zoo_delete(zh, KeeperChild(KeeperChild(task, "active"), me).c_str(), -1);
    // Comes after the status is stored; set earlier, a failed write would leave the task skipped
    // and Enqueue waiting.
    finished_.insert(name);
  }
  return base::kOk;
}

// Reaching the limit is not an error: the outcome then has timed_out set, the statuses so far and
// the number of hosts still active. The task stays queued, and hosts may still run it.
base::Result<DdlQueue::Outcome> DdlQueue::Enqueue(const std::string& cluster, const DdlTask& task,
                                                  std::chrono::milliseconds limit) {
  const auto found = macros_.clusters.find(cluster);
  if (found == macros_.clusters.end()) return base::Failf("no cluster {}", cluster);
  auto session = ORV_TRY(Session());
  zhandle_t* zh = session->handle();
  nlohmann::json doc = {{"query", task.query}, {"database", task.database}, {"user", task.user}};
  doc["settings"] = nlohmann::json::array();
  // Makes a two-element array of each setting, the shape Pass expects, and keeps their order.
  for (const auto& [k, v] : task.settings) doc["settings"].push_back({k, v});
  doc["shards"] = found->second;
  // A set, so a host listed in two shards is counted and awaited once, as it writes one status
  // node.
  std::set<std::string> hosts;
  for (const auto& shard : found->second) hosts.insert(shard.begin(), shard.end());
  if (int rc = KeeperCreateAll(zh, keeper_, macros_.ddl_path); rc != ZOK) {
    return std::unexpected(KeeperError(rc, macros_.ddl_path));
  }
  Outcome out;
  out.hosts = hosts.size();
  const std::string prefix = KeeperChild(macros_.ddl_path, "query-");
  // ZooKeeper appends a sequence number to the prefix, so out.task receives the real path, ending
  // for example in query-0000000007.
  if (int rc = Create(zh, keeper_, prefix, doc.dump(), ZOO_SEQUENCE, &out.task); rc != ZOK) {
    return std::unexpected(KeeperError(rc, prefix));
  }
  {
    std::lock_guard lock(mu_);
    // Wakes this host's own worker at once instead of after up to 200 ms.
    ++wakes_;
  }
  cv_.notify_all();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto names = ORV_TRY(Children(zh, KeeperChild(out.task, "finished")));
    std::vector<DdlStatus> done;
    for (const auto& h : names) {
      // Names outside the cluster's list must not count towards the total compared below.
      if (!hosts.contains(h)) continue;
      const auto text = ORV_TRY(Data(zh, KeeperChild(KeeperChild(out.task, "finished"), h)));
      if (!text) continue;
      const auto [code, error] = ParseStatus(*text);
      const auto [host, port] = SplitHost(h);
      done.push_back(DdlStatus{.host = host, .port = port, .status = code, .error = error});
    }
    out.done = std::move(done);
    // Tested before the deadline, so a limit of zero still gets one look and a last answer
    // arriving in time is no timeout.
    if (out.done.size() >= hosts.size()) return out;
    if (std::chrono::steady_clock::now() >= until) {
      out.timed_out = true;
      out.active = ORV_TRY(Children(zh, KeeperChild(out.task, "active"))).size();
      return out;
    }
    std::this_thread::sleep_for(kLookEvery);
  }
}

}  // namespace orvanel::chstandin
