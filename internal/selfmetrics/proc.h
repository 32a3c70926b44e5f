// Readers of the process information and control-group file systems. Each
// takes its root (a fixture in tests), reads whole small files, keeps no
// state and logs nothing; a file that cannot be read or parsed reports that
// nothing was read. Nothing read here is trusted to be well-formed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::selfmetrics {

struct meminfo {
  int64_t Total = 0;      // MemTotal, bytes
  int64_t Available = 0;  // MemAvailable, bytes
  int64_t SwapTotal = 0;
  std::optional<int64_t> SwapFree;
};
// Read only when both MemTotal and MemAvailable are there.
std::optional<meminfo> readMeminfo(const std::string& proc);

struct cpuTimes {
  uint64_t Busy = 0;   // clock ticks not idle nor waiting for input/output
  uint64_t Total = 0;  // clock ticks of the first eight columns
};
std::optional<cpuTimes> readCPU(const std::string& proc);
// The host's processor time counters, for gauges elsewhere.
std::optional<cpuTimes> ReadCPU(const std::string& proc);

std::optional<double> readLoad1(const std::string& proc);

struct netCounters {
  uint64_t RxBytes = 0, RxPackets = 0, RxErrors = 0, RxDrop = 0;
  uint64_t TxBytes = 0, TxPackets = 0, TxErrors = 0, TxDrop = 0;
};
// Interface to counters, loopback left out; read whenever the file is.
std::optional<std::map<std::string, netCounters>> readNet(const std::string& proc);

struct diskCounters {
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint64_t BusyMS = 0;
};
// "major:minor" to counters.
std::optional<std::map<std::string, diskCounters>> readDiskstats(const std::string& proc);

// A process's or a control group's figures.
struct reading {
  double CPUSeconds = 0;
  int64_t Memory = 0;  // bytes
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  bool IO = false;  // the input/output figures were there
  bool Found = false;
};
reading readCgroup(const std::string& dir);
reading readProcess(const std::string& proc, int pid);
// Processes whose command name begins with prefix; none for an empty one.
std::vector<int> findProcesses(const std::string& proc, std::string_view prefix);

// The whole of a small file; none when unreadable or past max bytes.
std::optional<std::string> readSmall(const std::string& path, size_t max = 4 << 20);

}  // namespace orvanel::selfmetrics
