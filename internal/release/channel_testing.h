// A release channel on loopback for tests: testdata/release-channel.py over
// a folder of releases signed with TestKeys, started on a held port and
// stopped when this goes.
//
//   release::TestKeys keys;
//   release::TestChannel ch(keys);
//   ch.Publish(ch.Release("1.9.0", {{"orvanel-linux-amd64", bytes}}));
//   ch.Mode(R"({"status":503})");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/egress/egress.h"
#include "internal/fsutil/fsutil.h"
#include "internal/release/manifest.h"
#include "internal/release/testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::release {

class TestChannel {
 public:
  // tls: HTTPS, under a CA (python3-trustme) whose ca.pem egress trusts
  // while this lives.
  // host: the address it listens on, for a target that is not loopback.
  explicit TestChannel(TestKeys& keys, bool tls = false, std::string host = "127.0.0.1")
      : keys_(keys), tls_(tls), host_(std::move(host)) {
    testutil::HeldPort held;
    port_ = held.port();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testutil::SourcePath("internal/release/testdata/release-channel.py").string(),
                                     "--port", std::to_string(port_), "--dir", dir_.path()};
    if (tls) argv.insert(argv.end(), {"--tls", log_.path()});
    if (host_ != "127.0.0.1") argv.insert(argv.end(), {"--host", host_});
    pid_ = testutil::Spawn(argv, {.out = log_.path() + "/channel.log"});
    // Held until the channel listens (it binds with SO_REUSEADDR over it):
    // let go before, the port could be any connection's by then.
    bool up = host_ == "127.0.0.1" ? testutil::WaitPort(port_) : answers();
    held.Release();
    if (!up || (tls && !testutil::WaitFile(log_.path() + "/ca.pem"))) {
      throw std::runtime_error("the release channel did not start");
    }
    if (tls) egress::Default().SetCABundle(log_.path() + "/ca.pem");
  }
  ~TestChannel() {
    if (tls_) egress::Default().SetCABundle("");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TestChannel(const TestChannel&) = delete;
  TestChannel& operator=(const TestChannel&) = delete;

  std::string base() const { return (tls_ ? "https://" : "http://") + host(); }
  std::string host() const { return host_ + ":" + std::to_string(port_); }
  // The CA of an HTTPS channel's certificate.
  std::string caFile() const { return log_.path() + "/ca.pem"; }
  const std::string& dir() const { return dir_.path(); }

  // A manifest of those files, dated 2026-03-01, signed with the release key.
  Manifest Release(std::string version, std::map<std::string, std::string> files) {
    Manifest m;
    m.Version = std::move(version);
    m.Released = "2026-03-01";
    m.Notes = "Release " + m.Version + ".\n";
    m.Signed = absl::FromUnixSeconds(1772357400);  // 2026-03-01T09:30:00Z
    for (auto& [name, bytes] : files) {
      m.Files.push_back({name, NotesSum(bytes), static_cast<int64_t>(bytes.size())});
      bytes_[m.Version][name] = bytes;
    }
    return Sign(keys_.release, m);
  }
  // The manifest's folder with its files; latest names it when asked.
  void Publish(const Manifest& m, bool latest = true) {
    std::string d = dir_.path() + "/" + m.Version;
    std::filesystem::create_directories(d);
    write(d + "/manifest.json", *json::Marshal(m));
    for (const auto& [name, bytes] : bytes_[m.Version]) write(d + "/" + name, bytes);
    if (latest) write(dir_.path() + "/latest", m.Version);
  }
  // Raw manifest text for a version (a bad form, a wrong signature).
  void PublishText(const std::string& version, const std::string& text) {
    std::filesystem::create_directories(dir_.path() + "/" + version);
    write(dir_.path() + "/" + version + "/manifest.json", text);
  }
  void Mode(const std::string& json_mode) { put("/-/mode", json_mode); }
  // The requests so far, one JSON object a line.
  std::vector<json::Value> Log() {
    std::vector<json::Value> out;
    auto resp = egress::Client("release", std::chrono::seconds(10))
                    ->Do(base::Context::Background(), {.method = "GET", .url = base() + "/-/log"});
    if (!resp) return out;
    size_t pos = 0;
    while (pos < resp->body.size()) {
      size_t nl = resp->body.find('\n', pos);
      if (auto v = json::Parse(resp->body.substr(pos, nl - pos))) out.push_back(*v);
      pos = nl == std::string::npos ? resp->body.size() : nl + 1;
    }
    return out;
  }

 private:
  static void write(const std::string& path, std::string_view data) {
    if (!fsutil::WriteAtomic(path, data, 0644)) throw std::runtime_error("cannot write " + path);
  }
  void put(const std::string& path, const std::string& body) {
    auto resp = egress::Client("release", std::chrono::seconds(10))
                    ->Do(base::Context::Background(), {.method = "PUT", .url = base() + path, .body = body});
    if (!resp || resp->status != 204) throw std::runtime_error("the release channel refused " + path);
  }

  // Whether a TCP connection to host_:port_ is taken within the tests' wait.
  bool answers() const {
    return testutil::WaitUntil(
        [&] {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in sa{};
          sa.sin_family = AF_INET;
          sa.sin_port = htons(static_cast<uint16_t>(port_));
          bool ok = ::inet_pton(AF_INET, host_.c_str(), &sa.sin_addr) == 1 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
          ::close(fd);
          return ok;
        },
        testutil::kWait, std::chrono::milliseconds(100));
  }

  TestKeys& keys_;
  bool tls_ = false;
  std::string host_;
  testutil::TempDir dir_{"release-channel"};
  testutil::TempDir log_{"release-channel-log"};
  std::map<std::string, std::map<std::string, std::string>> bytes_;
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace orvanel::release
