// Helpers of the command tests: a file read whole, one HTTP/1.0 exchange on
// 127.0.0.1 and the built executable as a child process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/auth/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cmd::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends request to 127.0.0.1:port and reads until the peer closes: the whole
// answer as sent, "" when nothing accepts.
inline std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// One HTTP/1.0 request to the engine with a bearer token (and the web
// client's header, which a POST needs), with a JSON body when given; the
// status line and the body.
inline std::pair<std::string, std::string> Call(int port, const std::string& token, const std::string& method,
                                                const std::string& path, const std::string& body = "") {
  std::string a = Exchange(port, method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                     "\r\nX-Orvanel-Client: web\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  size_t line = a.find("\r\n"), head = a.find("\r\n\r\n");
  if (head == std::string::npos) return {a, ""};
  return {a.substr(0, line), a.substr(head + 4)};
}

// The built executable ($ORVANEL_BINARY) as a child process with only the
// given environment and PATH; its stdout and stderr go to out_file. Killed
// when it goes, unless it ended.
class Child {
 public:
  // err_file: standard error goes there instead when given.
  Child(const std::vector<std::string>& args, std::map<std::string, std::string> env, const std::string& out_file,
        const std::string& err_file = "") {
    const char* bin = std::getenv("ORVANEL_BINARY");
    if (bin == nullptr || *bin == 0) throw std::runtime_error("ORVANEL_BINARY is not set: run the tests through ctest");
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("PATH", "/usr/bin:/bin");
    pid_ = testutil::Spawn(argv, {.env = std::move(env), .clear_env = true, .out = out_file, .err = err_file});
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not end within the limit.
  int Wait(std::chrono::milliseconds limit = testutil::kWait) {
    if (pid_ <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// What a run of the executable printed (standard output and error together)
// and its exit status.
struct Ran {
  int status;
  std::string output;
};

// Runs the executable with args and env (HOME set to a folder of the run's
// own), waiting up to limit.
inline Ran Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
               std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  static testutil::TempDir dir("cmd-run");
  static int n = 0;
  std::string out = dir / ("out" + std::to_string(++n));
  env.emplace("HOME", dir.path());
  Child c(args, env, out);
  int status = c.Wait(limit);
  return {status, Slurp(out)};
}

// A run with standard output and error apart.
struct RanApart {
  int status;
  std::string out, err;
};
inline RanApart RunApart(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  static testutil::TempDir dir("cmd-run-apart");
  static int n = 0;
  std::string out = dir / ("out" + std::to_string(++n)), err = dir / ("err" + std::to_string(n));
  env.emplace("HOME", dir.path());
  Child c(args, env, out, err);
  int status = c.Wait(limit);
  return {status, Slurp(out), Slurp(err)};
}

// The executable with only PATH and HOME in its environment, standard
// input from a file holding input, the outputs apart.
inline RanApart RunInput(const std::vector<std::string>& args, const std::string& input = "") {
  static testutil::TempDir dir("cmd-run-input");
  static int n = 0;
  std::string in = dir / ("in" + std::to_string(++n)), out = dir / ("out" + std::to_string(n)),
              err = dir / ("err" + std::to_string(n));
  std::ofstream(in, std::ios::binary) << input;
  std::string line = "env -i PATH=/usr/bin:/bin HOME=" + dir.path() + " " + std::getenv("ORVANEL_BINARY");
  for (const auto& a : args) line += " '" + a + "'";
  line += " <" + in + " >" + out + " 2>" + err;
  int st = std::system(line.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, Slurp(out), Slurp(err)};
}

// A data directory of its own and a master key, and the executable run
// with both in its environment.
struct KeyedShell {
  // The data directory is there, as an engine's is.
  explicit KeyedShell(const std::string& name) : dir(name), data(dir / "data") {
    std::filesystem::create_directories(data);
    std::string key = dir / "master.key";
    std::ofstream(key) << "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
    ::chmod(key.c_str(), 0400);
    env = {{"ORVANEL_MASTER_KEY", key}, {"ORVANEL_DATA", data}};
  }
  Ran operator()(std::vector<std::string> args) { return Run(args, env); }

  testutil::TempDir dir;
  std::string data;
  std::map<std::string, std::string> env;
};

// The admin "ann" made in a data directory, with a full API token; the
// token's secret, or the error's text after "error: ".
inline std::string adminToken(const std::string& data) {
  auto st = state::OpenFiles(data);
  if (!st) return "error: " + st.error().message();
  auto accounts = auth::Store::OpenStore(**st);
  if (!accounts) return "error: " + accounts.error().message();
  if (auto u = (*accounts)->CreateUser("ann", "Ann", "admin", "a long enough passphrase 1", false); !u) {
    return "error: " + u.error().message();
  }
  auto t = (*accounts)->CreateTokenWith("ann", {.Name = "t", .Scope = "full"});
  return t ? t->Secret : "error: " + t.error().message();
}

// An engine serving a KeyedShell's data directory on a free loopback port
// without ClickHouse; listening() once its log says so.
struct ServedEngine {
  explicit ServedEngine(KeyedShell& sh) : port(testutil::FreePort()), log(sh.dir / "engine.log") {
    auto env = sh.env;
    env["ORVANEL_ADDR"] = "127.0.0.1:" + std::to_string(port);
    env["ORVANEL_CH_DSN"] = "http://127.0.0.1:1";
    env["HOME"] = sh.dir.path();
    child = std::make_unique<Child>(std::vector<std::string>{"serve"}, env, log);
    for (testutil::Deadline d; !listening() && d.Before();)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool listening() const { return Slurp(log).find("msg=listening") != std::string::npos; }

  int port;
  std::string log;
  std::unique_ptr<Child> child;
};

}  // namespace orvanel::cmd::testing
