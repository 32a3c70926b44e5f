// A test's wait bounded by time, not by a count of looks: a loop that looks
// every step until its condition holds or the deadline passes, whatever a
// loaded machine makes each look cost.
//
//   for (testutil::Deadline d(std::chrono::seconds(30)); !Ready() && d.Before();)
//     std::this_thread::sleep_for(std::chrono::milliseconds(10));
#pragma once

#include <chrono>

namespace orvanel::testutil {

class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::duration budget) : end_(std::chrono::steady_clock::now() + budget) {}
  // Whether the deadline is still ahead.
  bool Before() const { return std::chrono::steady_clock::now() < end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace orvanel::testutil
