// The webhook receiver of testdata/webhook_recorder.py, started on a free
// loopback port for a test and stopped with it.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "internal/egress/peers_testing.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::notify::testing {

class Recorder {
 public:
  Recorder() : dir_("webhook-recorder") {
    proc_.Start({"/usr/bin/python3", testutil::SourcePath("internal/notify/testdata/webhook_recorder.py").string(),
                 "--port-file", dir_ / "port", "--records", dir_ / "records"},
                dir_ / "log");
    if (!egress::testing::WaitFile(dir_ / "port", std::chrono::seconds(10))) {
      why_ = "the webhook recorder did not start: " + egress::testing::Slurp(dir_ / "log");
      return;
    }
    port_ = std::stoi(egress::testing::Slurp(dir_ / "port"));
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // One {"path", "headers", "body"} per POST, in order.
  std::vector<json::Value> Records() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_ / "records");
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::Parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  testutil::TempDir dir_;
  egress::testing::Process proc_;
  int port_ = 0;
  std::string why_;
};

}  // namespace orvanel::notify::testing
