// A feed server for the URL lookup tests (testdata/feed_server.py), on a
// free port of the address given, serving the files of its own folder and
// recording every request's headers.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/peers_testing.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::lookup::testing {

class FeedServer {
 public:
  explicit FeedServer(const std::string& bind = "127.0.0.1") : dir_("lookup-feed"), host_(bind) {
    const std::string python = "/usr/bin/python3";
    if (!egress::testing::Exists(python)) {
      why_ = "/usr/bin/python3 is missing";
      return;
    }
    proc_.Start({python, testutil::SourcePath("internal/lookup/testdata/feed_server.py").string(), "--bind", bind,
                 "--root", dir_.path(), "--log", dir_ / "requests.log", "--port-file", dir_ / "port"},
                dir_ / "out");
    if (!egress::testing::WaitFile(dir_ / "port", std::chrono::seconds(10))) {
      why_ = "the feed server did not start: " + egress::testing::Slurp(dir_ / "out");
      return;
    }
    port_ = std::stoi(egress::testing::Slurp(dir_ / "port"));
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  std::string URL(std::string_view path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }
  void Put(const std::string& name, const std::string& body) { egress::testing::Spit(dir_ / name, body); }
  // Each request as {"path": ..., "headers": {...}}, oldest first.
  std::vector<json::Value> Requests() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::Parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  testutil::TempDir dir_;
  std::string host_;
  egress::testing::Process proc_;
  int port_ = 0;
  std::string why_;
};

}  // namespace orvanel::lookup::testing
