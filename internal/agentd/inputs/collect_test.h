// Sinks the input tests hand events to: one that keeps what it is given,
// refusing while full is set, and one whose disk has room for a few
// records a Put, refusing more as a full disk.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/messages.h"
#include "internal/agentd/inputs/input.h"
#include "internal/agentd/queue/queue.h"
#include "internal/json/json.h"

namespace orvanel::agentd::inputs {

// Collects what an input hands on; refuses while full is set.
struct Collect : Sink {
  std::vector<queue::Record> got;
  bool full = false;
  base::Status Put(std::vector<queue::Record> records) override {
    if (full) return base::Fail(queue::kErrFull);
    for (auto& r : records) got.push_back(std::move(r));
    return base::kOk;
  }
  std::vector<std::string> Raw() const {
    std::vector<std::string> out;
    for (const auto& r : got) {
      agent::Event e;
      EXPECT_TRUE(json::Unmarshal(r.event, &e));
      out.push_back(e.r);
    }
    return out;
  }
};

// A queue's disk with room for fits records at a time, a file keeping the
// rest: a Put of more is refused as a full disk, and counted.
struct Room : Collect {
  size_t fits = 300, refused = 0;
  base::Status Put(std::vector<queue::Record> records) override {
    if (records.size() > fits) {
      ++refused;
      return base::Fail(queue::kErrDiskFull);
    }
    return Collect::Put(std::move(records));
  }
};

}  // namespace orvanel::agentd::inputs
