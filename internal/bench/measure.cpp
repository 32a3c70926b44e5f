#include "internal/bench/measure.h"

#include <dirent.h>
#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "internal/base/number.h"
#include "internal/base/text.h"

namespace orvanel::bench {
namespace {

struct Snap {
  std::string name;
  int64_t ticks = 0;
  int64_t rss = 0;
};

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

template <typename T>
bool ParseDecimal(std::string_view s, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::unordered_map<int64_t, Snap>> Snapshot(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (!d) return base::Failf("open {}: {}", root, std::strerror(errno));
  std::unordered_map<int64_t, Snap> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view id = e->d_name;
    int64_t pid = 0;
    if (!AllDigits(id) || !ParseDecimal(id, &pid)) continue;
    const std::string dir = root + "/" + std::string(id);
    std::string comm, stat, status;
    if (!ReadFile(dir + "/comm", &comm) || !ReadFile(dir + "/stat", &stat)) continue;
    std::string_view shown = shownProcessName(base::TrimSpace(comm));
    if (shown.empty()) continue;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    while (true) {
      size_t start = rest.find_first_not_of(" \t\n\r\v\f");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      size_t end = rest.find_first_of(" \t\n\r\v\f");
      fields.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    if (fields.size() <= 12) continue;
    int64_t utime = 0, stime = 0;
    if (!ParseDecimal(fields[11], &utime) || !ParseDecimal(fields[12], &stime)) continue;
    Snap s{std::string(shown), utime + stime, 0};
    if (ReadFile(dir + "/status", &status)) {
      std::istringstream lines(status);
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream words(line);
        std::string key;
        int64_t kib = 0;
        if (words >> key >> kib) s.rss = kib * 1024;
        break;
      }
    }
    out.emplace(pid, std::move(s));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string_view shownProcessName(std::string_view comm) {
  if (comm == "clickhouse-serv" || comm == "clickhouse") return "clickhouse";
  if (comm == "vector") return "vector";
  if (comm == "orvanel") return "orvanel";
  return "";
}

base::Result<std::vector<Process>> watchProcesses(const base::Context& ctx, const std::string& root,
                                                  std::chrono::nanoseconds sample) {
  auto before = ORV_TRY(Snapshot(root));
  (void)ctx.SleepFor(sample);
  auto after = ORV_TRY(Snapshot(root));
  const double seconds = std::chrono::duration<double>(sample).count();
  std::vector<Process> out;
  for (const auto& [pid, s] : after) {
    Process p{s.name, pid, 0, s.rss};
    if (auto it = before.find(pid); it != before.end() && seconds > 0) {
      p.CPUPercent = static_cast<double>(s.ticks - it->second.ticks) / 100 / seconds * 100;
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.PID < b.PID;
  });
  return out;
}

int64_t toInt(const ch::Value& v) {
  if (v.is_int()) return v.integer();
  if (v.is_float()) return static_cast<int64_t>(v.number());
  if (v.is_text()) return base::ParseInt(v.text(), 10, 64).value_or(0);
  return 0;
}

double toFloat(const ch::Value& v) {
  if (v.is_int()) return static_cast<double>(v.integer());
  if (v.is_float()) return v.number();
  if (v.is_text()) return base::ParseFloat(v.text()).value_or(0);
  return 0;
}

std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
  return base::HexEncode(bytes);
}

}  // namespace orvanel::bench
