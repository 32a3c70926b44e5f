// A name of this test process's own for something it makes on a server that
// other test processes share (a database or table on the ClickHouse
// stand-in, a Keeper path): base_PID. Two copies of one suite running at
// once on the machine loaded and dropped each other's rows under a fixed
// name; within one process the tests run one at a time, so the pid is
// enough.
//
//   const std::string kDB = testutil::OwnName("jobs_api_it");
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace orvanel::testutil {

inline std::string OwnName(std::string_view base) {
  return std::string(base) + "_" + std::to_string(::getpid());
}

}  // namespace orvanel::testutil
