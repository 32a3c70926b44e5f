// A document change that the engines and the command make at once: the
// store's own tries can all lose against a busy writer, so a lost round
// waits a little (randomly, so the writers part) and tries again.
#pragma once

#include <sodium.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "internal/state/json_helpers.h"

namespace orvanel::vuln {

template <typename T, typename F>
base::Status updateRetried(state::Store& store, std::string_view name, F&& change) {
  constexpr int kRounds = 8;
  base::Status st;
  for (int round = 0; round < kRounds; ++round) {
    st = state::UpdateJSON<T>(store, name, change);
    if (st || !base::Is(st.error(), state::kErrDocumentChanged)) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + randombytes_uniform(20u << round)));
  }
  return st;
}

}  // namespace orvanel::vuln
