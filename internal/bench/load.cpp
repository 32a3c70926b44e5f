/*
 * Sends generated log events to one or more targets at a steady total rate and counts what was
 * sent and what failed. newSender opens a connection per target kind, and Load gives each sender
 * its own thread, which works out every 10 ms how many events are due and passes them on as one
 * batch. The threads share only atomic counters and the last error's text, from which the calling
 * thread builds the periodic and final Stats. A failed send is counted, not retried, and doesn't
 * stop the load.
 */
#include "internal/bench/load.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <absl/time/clock.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/devdata/events.h"
#include "internal/egress/egress.h"
#include "internal/json/json.h"

namespace orvanel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The error number is passed in, because errno may have changed by the time the text is made.
base::Error Errno(std::string_view op, std::string_view addr, int err) {
  return base::Error(fmt::format("{} {}: {}", op, addr, std::strerror(err)));
}

// The last colon splits, so a bracketed IPv6 host keeps its own: "[::1]:514" gives "::1" and
// "514". The host may come out empty, as in ":514".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("address {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, std::string(addr.substr(colon + 1))};
}

// A socket connected to addr; stream sockets wait at most timeout.
base::Result<int> Dial(std::string_view addr, int type, milliseconds timeout) {
  auto hp = ORV_TRY(SplitHostPort(addr));
  addrinfo hints{};
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  // An empty host goes in as null, which getaddrinfo resolves to the loopback address here, as
  // AI_PASSIVE is not set.
  if (int rc = ::getaddrinfo(hp.first.empty() ? nullptr : hp.first.c_str(), hp.second.c_str(), &hints, &res); rc != 0) {
    return base::Failf("dial {}: {}", addr, ::gai_strerror(rc));
  }
  // If every address fails, the last one's error is reported; this value stands only until the
  // first failure.
  int err = ECONNREFUSED;
  for (addrinfo* a = res; a; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll can bound the wait. The timeout
    // applies to each address, so a name with several can take longer in all. A datagram connect
    // finishes at once and never gets to the poll.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) {
        err = ETIMEDOUT;
      } else if (rc > 0) {
        // poll says only that the attempt has ended; SO_ERROR tells whether it succeeded.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
      } else {
        err = errno;
      }
      // A timeout leaves poll's 0 in rc, which would pass for success below.
      if (rc != 0) rc = -1;
    } else if (rc != 0) {
      err = errno;
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      // Back to blocking mode, so that later sends wait for room instead of failing at once. The
      // caller now owns the descriptor.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return base::Fail(Errno("dial", addr, err));
}

// Sends one line per datagram, without a newline, and owns the connected socket it is given.
class Datagrams : public sender {
 public:
  explicit Datagrams(int fd) : fd_(fd) {}
  ~Datagrams() override { close(); }
  std::pair<int64_t, base::Status> send(devdata::Rand& r, absl::Time t, int64_t n) override {
    for (int64_t i = 0; i < n; ++i) {
      line_ = syslogLine(r, t);
      // The first failure ends the batch, and i is the number that went out before it. On a
      // connected UDP socket the error may stem from an earlier datagram that the host refused.
      // MSG_NOSIGNAL keeps a broken socket from raising SIGPIPE.
      if (::send(fd_, line_.data(), line_.size(), MSG_NOSIGNAL) < 0) {
        return {i, base::Fail(fmt::format("write: {}", std::strerror(errno)))};
      }
    }
    return {n, base::kOk};
  }
  // Load closes each sender and the destructor closes again; the -1 makes the second call do
  // nothing, so a reused descriptor number isn't closed by mistake.
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string line_;
};

// Sends newline-framed lines over TCP and redials by itself after a failure. It borrows the
// reconnects counter, which must outlive it.
class Stream : public sender {
 public:
  Stream(std::string addr, int fd, bool json, std::atomic<int64_t>* reconnects)
      : addr_(std::move(addr)), fd_(fd), json_(json), reconnects_(reconnects) {}
  ~Stream() override { close(); }

  std::pair<int64_t, base::Status> send(devdata::Rand& r, absl::Time t, int64_t n) override {
    if (fd_ < 0) {
      // Until the wait is over a batch fails at once with the stored error, without dialing or
      // generating events, so Load counts all of it as failed.
      if (Clock::now() < retry_at_) return {0, base::Fail(down_)};
      auto fd = Dial(addr_, SOCK_STREAM, milliseconds(5000));
      if (!fd) {
        broke(fd.error());
        return {0, base::Fail(down_)};
      }
      fd_ = *fd;
      // Only redials count; the first connection was made by newSender.
      reconnects_->fetch_add(1);
    }
    buf_.clear();
    for (int64_t i = 0; i < n; ++i) {
      buf_ += json_ ? devdata::App(r, t, absl::LocalTimeZone()).raw : syslogLine(r, t);
      buf_.push_back('\n');
    }
    // A blocking send that can't place any bytes for 5 s now fails with EAGAIN, reported below as
    // an i/o timeout. Without it a stalled target would hold its thread past the load's end.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t written = 0;
    while (written < buf_.size()) {
      ssize_t w = ::send(fd_, buf_.data() + written, buf_.size() - written, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        // The message is built before close(), which may change errno.
        base::Error err(fmt::format("write tcp {}: {}", addr_, errno == EAGAIN ? "i/o timeout" : std::strerror(errno)));
        close();
        broke(err);
        // Only lines written up to their newline count as sent. With three lines of 100 bytes and
        // 250 bytes written, the result is 2 and the cut line counts as failed.
        int64_t lines = std::count(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(written), '\n');
        return {lines, base::Fail(std::move(err))};
      }
      written += static_cast<size_t>(w);
    }
    // The wait is reset by a fully written batch, not by a successful dial, so a target that
    // accepts connections and then drops them still backs off further.
    backoff_ = nanoseconds(0);
    return {n, base::kOk};
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Down: successive failures wait 100 ms, doubling up to 6.4 s.
  void broke(const base::Error& err) {
    if (backoff_ == nanoseconds(0)) {
      backoff_ = milliseconds(100);
    } else if (backoff_ < std::chrono::seconds(5)) {
      // Doubling stops once the wait is 5 s or more: 3.2 s still becomes 6.4 s, which then stays.
      backoff_ *= 2;
    }
    retry_at_ = Clock::now() + backoff_;
    down_ = base::Error(fmt::format("{} (redialing in {})", err.message(), base::FormatDuration(backoff_)));
  }

  std::string addr_;
  int fd_;
  bool json_;
  std::atomic<int64_t>* reconnects_;
  std::string buf_;
  nanoseconds backoff_{0};
  Clock::time_point retry_at_;
  base::Error down_;
};

// Posts a batch as one request, so a batch counts as sent in full or not at all.
class Hec : public sender {
 public:
  Hec(std::string url, std::string token, int64_t hosts)
      : url_(std::move(url)), token_(std::move(token)), hosts_(hosts),
        client_(egress::Client("bench", milliseconds(10000))) {}

  std::pair<int64_t, base::Status> send(devdata::Rand& r, absl::Time t, int64_t n) override {
    buf_.clear();
    // The time is in seconds with a millisecond fraction, so 1500 ms becomes 1.5, and the whole
    // batch shares it.
    const std::string time = base::FormatJSONFloat(static_cast<double>(absl::ToUnixMillis(t)) / 1000);
    for (int64_t i = 0; i < n; ++i) {
      devdata::Event e = devdata::Web(r, t, absl::LocalTimeZone());
      // With hosts_ at 3 the host is one of bench-001 to bench-003; at 0 the generated event's own
      // host stays.
      if (hosts_ > 0) e.host = fmt::format("bench-{:03}", r.Below(static_cast<uint64_t>(hosts_)) + 1);
      buf_ += "{\"event\":";
      json::AppendQuotedString(&buf_, e.raw, true);
      buf_ += ",\"host\":";
      json::AppendQuotedString(&buf_, e.host, true);
      buf_ += ",\"index\":\"web\",\"source\":\"/var/log/nginx/access.log\",\"sourcetype\":\"nginx:access\",\"time\":";
      buf_ += time;
      buf_ += "}\n";
    }
    // A request in flight finishes or times out whatever the load does.
    egress::Request req{.method = "POST", .url = url_, .headers = {{"Authorization", "Splunk " + token_}}, .body = buf_};
    auto resp = client_->Do(base::Context::Background(), req);
    if (!resp) return {0, base::Fail(std::move(resp).error())};
    if (resp->status != 200) return {0, base::Fail("HEC answered " + resp->status_text)};
    return {n, base::kOk};
  }
  void close() override {}

 private:
  std::string url_;
  std::string token_;
  int64_t hosts_;
  std::shared_ptr<egress::HttpClient> client_;
  std::string buf_;
};

// A text replaced atomically; the latest writer wins.
class LastError {
 public:
  void Set(std::string s) {
    std::lock_guard lock(mu_);
    text_ = std::move(s);
  }
  // Returns a copy made under the lock, so the caller's text can't change while another thread
  // calls Set.
  std::string Get() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The names must match those newSender compares against; a kind listed only here would be refused
// as unknown.
const std::vector<TargetKind> targetKinds = {
    {"syslog-udp", "sshd lines as RFC 3164 syslog datagrams (linux_secure)"},
    {"syslog-tcp", "sshd lines as RFC 3164 syslog, newline-framed over TCP (linux_secure)"},
    {"tcp-json", "an application's JSON lines over TCP (json)"},
    {"hec", "nginx access lines as HEC events in batches (nginx:access, index web)"},
};

// The event is made in UTC, while the JSON and HEC senders use the local time zone.
std::string syslogLine(devdata::Rand& r, absl::Time t) { return "<38>" + devdata::Auth(r, t, absl::UTCTimeZone()).raw; }

base::Result<std::unique_ptr<sender>> newSender(std::string_view kind, std::string_view addr, std::string_view token,
                                                int64_t hosts, std::atomic<int64_t>* reconnects) {
  if (kind == "syslog-udp") {
    auto fd = ORV_TRY(Dial(addr, SOCK_DGRAM, milliseconds(0)));
    return std::unique_ptr<sender>(std::make_unique<Datagrams>(fd));
  }
  if (kind == "syslog-tcp" || kind == "tcp-json") {
    auto fd = ORV_TRY(Dial(addr, SOCK_STREAM, milliseconds(5000)));
    return std::unique_ptr<sender>(std::make_unique<Stream>(std::string(addr), fd, kind == "tcp-json", reconnects));
  }
  if (kind == "hec") {
    if (token.empty()) return base::Fail("a HEC target needs its token");
    // Trailing slashes are dropped so that the joined path doesn't begin with a double one.
    std::string url(addr);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return std::unique_ptr<sender>(std::make_unique<Hec>(url + "/services/collector/event", std::string(token), hosts));
  }
  return base::Failf("unknown target kind {}", base::Quote(kind));
}

std::pair<Stats, base::Status> Load(const base::Context& caller, const LoadOptions& o) {
  // This also keeps the division by the number of targets below from dividing by zero.
  if (o.Targets.empty() || o.Rate <= 0) return {Stats{}, base::Fail("need at least one target and a rate above 0")};
  std::atomic<int64_t> sent{0}, failed{0}, reconnects{0};
  LastError last_error;

  // Every target opens before anything is sent; on a failure those opened
  // close again.
  std::vector<std::unique_ptr<sender>> senders;
  for (const auto& t : o.Targets) {
    auto s = newSender(t.Kind, t.Addr, t.Token, t.Hosts, &reconnects);
    if (!s) {
      for (auto& open : senders) open->close();
      return {Stats{}, base::Wrapf(std::move(s).error(), "{} {}", t.Kind, t.Addr)};
    }
    senders.push_back(std::move(*s));
  }

  // The duration is how long events are sent: it starts once every target is
  // open (on a loaded host opening them took most of a second of a 5 s load).
  const bool timed = o.Duration > nanoseconds(0);
  const base::Context ctx = timed ? caller.WithTimeout(o.Duration) : caller;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + o.Duration;
  // Each target gets an equal part: a rate of 3000 over 4 targets is 750 each.
  const double share = static_cast<double>(o.Rate) / static_cast<double>(o.Targets.size());
  // Set before any thread starts; counting up from inside the threads could let the wait below see
  // 0 and return early.
  std::atomic<size_t> running{senders.size()};
  std::mutex done_mu;
  std::condition_variable done_cv;
  {
    // Declared after everything the threads use by reference, so on leaving the block they are
    // joined while those objects still exist.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < senders.size(); ++i) {
      tasks.emplace_back([&, i] {
        sender& s = *senders[i];
        // Each thread has its own generator, so none is shared, and the seeds differ by target and
        // repeat from run to run.
        devdata::Rand r(i + o.Seed);
        // Owed from the load's start, not this thread's (which a loaded host
        // may start late), and up to the duration's end however late the
        // last tick wakes: a duration at a rate sends rate x duration.
        Clock::time_point last = start;
        Clock::time_point next = Clock::now() + milliseconds(10);
        double owed = 0;
        for (bool final = false; !final;) {
          auto wait = next - Clock::now();
          if (wait > nanoseconds(0)) (void)ctx.SleepFor(wait);
          if (ctx.Done()) {
            // The caller's end stops at once; the duration's sends what it owes.
            if (!timed || caller.Done()) break;
            // The loop body runs once more to send what is still owed, then the loop ends.
            final = true;
          }
          // Time is cut at end, and the final pass uses end itself, so the intervals add up to
          // exactly the duration: 750 a second for 2 s owes 1500, bursts and the batch bound
          // aside.
          const Clock::time_point now = final ? end : timed ? std::min(Clock::now(), end) : Clock::now();
          double rate = share;
          // Bursts are timed from the load's start, so all targets burst together. With BurstEvery
          // 60 s and BurstFor 10 s, the first 10 s of each minute run at the higher rate. A tick's
          // whole interval takes the rate in force at its end.
          if (o.BurstFactor > 1 && o.BurstEvery > nanoseconds(0) &&
              (now - start) % o.BurstEvery < o.BurstFor) {
            rate = o.BurstFactor * share;
          }
          owed += rate * Seconds(now - last);
          last = now;
          // A target that cannot keep up gets larger batches, up to a bound:
          // past it the batches would only grow until memory runs out, so
          // what one batch cannot carry is dropped, not owed.
          owed = std::min(owed, static_cast<double>(kMaxBatch));
          // The fraction is carried over: at 750 a second a 10 ms tick owes 7.5, so 7 go out and
          // the next tick sends 8.
          const auto n = static_cast<int64_t>(owed);
          if (n > 0) {
            auto [out, st] = s.send(r, absl::Now(), n);
            sent.fetch_add(out);
            if (!st) {
              failed.fetch_add(n - out);
              last_error.Set(st.error().message());
            }
            // The whole batch is taken off even when part of it failed, so failed events are not
            // sent again.
            owed -= static_cast<double>(n);
          }
          // Ticks missed while sending collapse into one, at once.
          next += milliseconds(10);
          if (next < Clock::now()) next = Clock::now();
        }
        s.close();
        if (running.fetch_sub(1) == 1) {
          // The lock closes the gap between the waiter's check of running and its sleep; a
          // notification in that gap would be lost and Load would hang.
          std::lock_guard lock(done_mu);
          done_cv.notify_all();
        }
      });
    }

    Stats prev;
    // Each call moves prev on, so the interval figures cover the time since the last snapshot;
    // those of the final Stats cover only the stretch after the last report.
    auto snapshot = [&] {
      Stats s;
      s.Elapsed = Clock::now() - start;
      s.Sent = sent.load();
      s.Errors = failed.load();
      s.Reconnects = reconnects.load();
      s.LastError = last_error.Get();
      s.Rate = s.Elapsed > nanoseconds(0) ? static_cast<double>(s.Sent) / Seconds(s.Elapsed) : 0;
      s.Interval = s.Elapsed - prev.Elapsed;
      s.IntervalSent = s.Sent - prev.Sent;
      s.IntervalErrors = s.Errors - prev.Errors;
      s.IntervalRate = s.Interval > nanoseconds(0) ? static_cast<double>(s.IntervalSent) / Seconds(s.Interval) : 0;
      prev = s;
      return s;
    };
    const bool reporting = o.Report && o.ReportEvery > nanoseconds(0);
    Clock::time_point due = start + o.ReportEvery;
    std::unique_lock lock(done_mu);
    while (running.load() > 0) {
      if (reporting) {
        // True means that all threads have ended; otherwise the time of the next report has come.
        if (done_cv.wait_until(lock, due, [&] { return running.load() == 0; })) break;
        // The callback runs unlocked, so a slow one doesn't hold up the thread that finishes last.
        lock.unlock();
        o.Report(snapshot());
        lock.lock();
        // Counted from the last due time, not from now, so a slow callback doesn't shift the later
        // reports.
        due += o.ReportEvery;
      } else {
        done_cv.wait(lock, [&] { return running.load() == 0; });
      }
    }
    lock.unlock();
    // The threads are joined before the last snapshot, so its totals are final. The status is OK
    // even if sends failed; those show up in Errors and LastError.
    tasks.clear();  // joined
    return {snapshot(), base::kOk};
  }
}

}  // namespace orvanel::bench
