// A metrics endpoint on 127.0.0.1 whose answer the test sets: the body with
// 200, another status, or no answer at all.
//
//   testutil::FakeExporter ex;
//   ex.Set("vector_started_total 1\n");
//   Scrape(ctx, ex.Address());
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "internal/testutil/testutil.h"

namespace orvanel::testutil {

class FakeExporter {
 public:
  FakeExporter();
  ~FakeExporter();
  FakeExporter(const FakeExporter&) = delete;
  FakeExporter& operator=(const FakeExporter&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(listening_.port()); }
  // An empty body answers 500.
  void Set(std::string body, int status = 200);
  // Reads each request and never answers while set.
  void Hang(bool on) { hang_ = on; }
  int Requests() const { return requests_; }

 private:
  void Serve();

  Listening listening_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string body_;  // guarded by mu_
  int status_ = 200;  // guarded by mu_
  std::thread thread_;
};

}  // namespace orvanel::testutil
