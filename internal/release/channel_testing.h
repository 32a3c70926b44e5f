// A release channel on loopback for tests: testdata/release-channel.py over
// a folder of releases signed with TestKeys, started on a held port and
// stopped when this goes.
//
//   release::TestKeys keys;
//   release::TestChannel ch(keys);
//   ch.Publish(ch.Release("1.9.0", {{"orvanel-linux-amd64", bytes}}));
//   ch.Mode(R"({"status":503})");
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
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
  explicit TestChannel(TestKeys& keys, bool tls = false) : keys_(keys), tls_(tls) {
    testutil::HeldPort held;
    port_ = held.port();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testutil::SourcePath("internal/release/testdata/release-channel.py").string(),
                                     "--port", std::to_string(port_), "--dir", dir_.path()};
    if (tls) argv.insert(argv.end(), {"--tls", log_.path()});
    pid_ = testutil::Spawn(argv, {.out = log_.path() + "/channel.log"});
    held.Release();
    if (!testutil::WaitPort(port_) || (tls && !testutil::WaitFile(log_.path() + "/ca.pem"))) {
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

  std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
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

  TestKeys& keys_;
  bool tls_ = false;
  testutil::TempDir dir_{"release-channel"};
  testutil::TempDir log_{"release-channel-log"};
  std::map<std::string, std::map<std::string, std::string>> bytes_;
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace orvanel::release
