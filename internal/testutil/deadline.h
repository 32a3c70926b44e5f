// A test's wait bounded by time, not by a count of looks: a loop that looks
// every step until its condition holds or the deadline passes, whatever a
// loaded machine makes each look cost. kWait is the one default: what CI's
// slowest runner (two cores, a second whole run beside it) needs for a start
// or a first answer; a test that expects its condition sooner still gives
// the default, since a short bound only turns load into a failure.
//
//   for (testutil::Deadline d; !Ready() && d.Before();)
//     std::this_thread::sleep_for(std::chrono::milliseconds(10));
//   ASSERT_TRUE(testutil::WaitUntil([&] { return Ready(); })) << "never ready";
#pragma once

#include <chrono>
#include <thread>

namespace orvanel::testutil {

inline constexpr std::chrono::seconds kWait{120};

class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::duration budget = kWait)
      : end_(std::chrono::steady_clock::now() + budget) {}
  // Whether the deadline is still ahead.
  bool Before() const { return std::chrono::steady_clock::now() < end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Whether cond() held within the budget, looked at every step; cond is
// looked at once more after the deadline, so a look the machine delayed
// past it still counts.
template <class Cond>
bool WaitUntil(Cond&& cond, std::chrono::steady_clock::duration budget = kWait,
               std::chrono::steady_clock::duration step = std::chrono::milliseconds(20)) {
  for (Deadline d(budget); d.Before();) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(cond());
}

}  // namespace orvanel::testutil
