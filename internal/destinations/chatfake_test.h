// The chat and paging receivers of testdata/chatfake.py, run on loopback for
// the delivery tests, and a sender over a temporary state store whose clock
// and waits are the test's.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/destinations/deliver.h"
#include "internal/egress/egress.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::destinations {

// Owns one child process. Construction blocks until the child prints a line of JSON that maps each
// role to its port. A failed pipe or an unreadable line only leaves ports_ empty, so a test must
// check ok() before it asks for a url.
class ChatFake {
 public:
  explicit ChatFake(std::string transcript) : transcript_(std::move(transcript)) {
    int in[2], out[2];
    // Close-on-exec: no other child keeps the fake's standard input open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = (testutil::SourcePath("internal/destinations") / "testdata" / "chatfake.py").string();
    pid_ = testutil::Spawn({"/usr/bin/python3", script, transcript_}, {.stdin_fd = in[0], .stdout_fd = out[1]});
    // The child's ends are closed here before the read below. With out[1] still open in this
    // process, a child that died before its first line would leave read waiting for good instead
    // of returning 0.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    auto v = json::Parse(line);
    if (!v) return;
    for (const auto& [role, port] : v->members()) ports_[role] = static_cast<int>(port.AsInt64().value_or(0));
  }
  ~ChatFake() {
    if (stdin_ >= 0) close(stdin_);
    // The test for a positive pid matters: kill with -1 would signal every process this user may
    // signal. waitpid then reaps the child, so none is left as a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  ChatFake(const ChatFake&) = delete;
  ChatFake& operator=(const ChatFake&) = delete;

  bool ok() const { return ports_.size() == 5; }
  // ports_.at throws on a role the child did not announce, so a misspelt role ends the test at
  // once.
  std::string url(std::string_view role, std::string_view path = "/hook/SECRETPATH") const {
    return fmt::format("http://127.0.0.1:{}{}", ports_.at(std::string(role)), path);
  }
  std::string base(std::string_view role) const { return url(role, ""); }

  // The next answers of a role, in order.
  void script(std::string_view role, const json::Value& answers) {
    auto c = egress::Client("destinations", std::chrono::seconds(5));
    auto r = c->Do(egress::Internal(base::Context::Background()),
                   {.method = "POST", .url = url(role, "/_script"), .body = json::Encode(answers)});
    // ASSERT_TRUE leaves only this method, and the calling test runs on after a failure.
    ASSERT_TRUE(r && r->status == 200);
  }
  // Incident keys mapped to their state strings. A failed request or an unreadable answer also
  // gives an empty map.
  std::map<std::string, std::string> incidents() {
    auto c = egress::Client("destinations", std::chrono::seconds(5));
    auto r = c->Do(egress::Internal(base::Context::Background()), {.method = "GET", .url = url("pagerduty", "/_incidents")});
    std::map<std::string, std::string> out;
    if (!r) return out;
    auto v = json::Parse(r->body);
    if (!v) return out;
    for (const auto& [k, s] : v->members()) out[k] = s.AsString();
    return out;
  }
  // Every request received so far.
  std::vector<json::Value> transcript() const {
    std::vector<json::Value> out;
    std::ifstream in(transcript_);
    std::string line;
    while (std::getline(in, line)) {
      // A line that does not parse is passed over; raw() still shows it.
      if (auto v = json::Parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  std::string raw() const {
    std::ifstream in(transcript_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string transcript_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::map<std::string, int> ports_;
};

// A state store, a destination store, the fake and a sender whose clock the
// test moves and whose waits are recorded instead of slept.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 runs the chat fake";
    auto st = state::OpenFiles(dir_.path() + "/state");
    ASSERT_TRUE(st);
    files_ = std::move(*st);
    // A borrowed pointer: files_ keeps ownership and must outlive store_ and sender_.
    store_.State = files_.get();
    fake_ = std::make_unique<ChatFake>(dir_.path() + "/transcript.jsonl");
    ASSERT_TRUE(fake_->ok()) << "the chat fake did not start";
    logs_ = std::make_shared<logx::MemorySink>();
    sender_ = NewSender(&store_, std::make_shared<logx::Logger>(logs_, false, logx::Level::kInfo));
    // NewSender installed the system clock and a real sleep. Both are replaced before the first
    // delivery.
    sender_->Now = [this] {
      std::lock_guard lock(clock_mu_);
      return clock_;
    };
    // The clock has to move with each wait. Sender::take refills its bucket from Now, so with a
    // clock that stood still it would find no token after its wait and loop without end.
    sender_->Sleep = [this](const base::Context&, absl::Duration d) {
      std::lock_guard lock(clock_mu_);
      waits_.push_back(d);
      clock_ += d;
      return base::Status(base::kOk);
    };
  }
  // Lets time pass without an entry in waits(), for example to refill a rate bucket.
  void advance(absl::Duration d) {
    std::lock_guard lock(clock_mu_);
    clock_ += d;
  }
  std::vector<absl::Duration> waits() {
    std::lock_guard lock(clock_mu_);
    return waits_;
  }
  // A stored destination posting to the fake.
  Destination add(Destination d) {
    // Makes Sender::post wrap its context in egress::Internal, as ChatFake does for its own
    // loopback requests.
    d.Internal = true;
    auto r = store_.Create("test", d);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : d;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the sender, the fake
  // and the store that use it.
  testutil::TempDir dir_{"destinations-send"};
  std::unique_ptr<state::Files> files_;
  Store store_;
  std::unique_ptr<ChatFake> fake_;
  std::shared_ptr<logx::MemorySink> logs_;
  std::unique_ptr<Sender> sender_;
  // Guards clock_ and waits_. It is not recursive, so the hooks must not call advance() or
  // waits().
  std::mutex clock_mu_;
  // The follow document bounds its follows by the system clock.
  base::Time clock_ = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
  std::vector<absl::Duration> waits_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace orvanel::destinations
