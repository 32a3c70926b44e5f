// What the manager's tests run against: loopback stand-ins for the OSV API
// (answering from a set of Debian-shaped records, as the real API does, by
// package and version), CISA's catalog and FIRST's EPSS API; an
// installation root whose dpkg status has the packages a test sets; and the
// state store on the files backend or the ClickHouse stand-in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <absl/time/time.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/stream.h"
#include "internal/json/json.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/advisory_file.h"
#include "internal/vuln/calls/elf.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/osv_api_testing.h"
#include "internal/vuln/peer_testing.h"

namespace orvanel::vuln::testing {

// Debian's record of an openssl flaw: no aliases, no severity, its CVE upstream.
inline const std::string kOpenSSLRecord =
    R"({"id":"DEBIAN-CVE-2024-13176","modified":"2025-01-20T10:00:00Z","published":"2025-01-20T14:15:26Z",)"
    R"("upstream":["CVE-2024-13176"],"summary":"timing side-channel in ECDSA signature computation",)"
    R"("affected":[{"package":{"name":"openssl","ecosystem":"Debian:12"},"ranges":[{"type":"ECOSYSTEM",)"
    R"("events":[{"introduced":"0"},{"fixed":"3.0.16-1~deb12u1"}]}],"ecosystem_specific":{"urgency":"low"}}]})";
inline const std::string kOpenSSLCVE =
    R"({"id":"CVE-2024-13176","modified":"2025-02-01T00:00:00Z","severity":[{"type":"CVSS_V3",)"
    R"("score":"CVSS:3.1/AV:N/AC:H/PR:N/UI:N/S:U/C:H/I:N/A:N"}],)"
    R"("affected":[{"ranges":[{"type":"GIT","repo":"https://github.com/openssl/openssl","events":[{"introduced":"0"}]}]}]})";
inline const std::string kCurlRecord =
    R"({"id":"DEBIAN-CVE-2024-2398","modified":"2024-04-01T00:00:00Z","upstream":["CVE-2024-2398"],)"
    R"("affected":[{"package":{"name":"curl","ecosystem":"Debian:12"},"ranges":[{"type":"ECOSYSTEM",)"
    R"("events":[{"introduced":"0"},{"fixed":"7.88.1-10+deb12u6"}]}]}]})";
inline const std::string kCurlCVE =
    R"({"id":"CVE-2024-2398","modified":"2024-04-02T00:00:00Z","severity":[{"type":"CVSS_V3",)"
    R"("score":"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:H"}]})";

// A loopback OSV API over records (id to JSON), changeable while it runs.
class OSVStandin {
 public:
  OSVStandin() : peer_([this](const Req& r) { return answer(r); }) {
    for (const auto& rec : {kOpenSSLRecord, kOpenSSLCVE, kCurlRecord, kCurlCVE}) put(rec);
  }
  std::string base() const { return peer_.base(); }
  void put(const std::string& record) {
    OSV rec;
    EXPECT_TRUE(json::Unmarshal(record, &rec));
    std::lock_guard lock(mu_);
    records_[rec.ID] = record;
  }
  // Every answer gives this status (200: the records again).
  void fail(int status) { status_ = status; }
  // Called on every request before it is answered (the progress it sees).
  void onRequest(std::function<void(const Req&)> fn) {
    std::lock_guard lock(mu_);
    seen_ = std::move(fn);
  }
  // Holds every answer until released (or 20 s).
  void hold() { held_ = true; }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<Req> requests() { return peer_.requests(); }

 private:
  Reply answer(const Req& r) {
    std::function<void(const Req&)> seen;
    {
      std::unique_lock lock(mu_);
      seen = seen_;
      cv_.wait_for(lock, testutil::kWait, [&] { return !held_; });
    }
    if (seen) seen(r);
    if (status_ != 200) return Reply{status_, "the stand-in fails on purpose"};
    std::lock_guard lock(mu_);
    return osvAnswer(records_, r);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> records_;  // guarded by mu_
  std::function<void(const Req&)> seen_;        // guarded by mu_
  bool held_ = false;                           // guarded by mu_
  std::atomic<int> status_{200};
  Peer peer_;  // last: its threads go before what they use
};

// CISA's catalog with the ids given; FIRST's API with a score for each CVE
// asked (0.5 and percentile 0.9 unless set).
inline Peer kevPeer(std::vector<std::string> ids, std::atomic<int>* status = nullptr) {
  return Peer([ids = std::move(ids), status](const Req&) {
    if (status != nullptr && *status != 200) return Reply{*status, "down"};
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + fmt::format(R"({{"cveID":"{}"}})", id);
    return Reply{200, R"({"title":"CISA Catalog","vulnerabilities":[)" + list + "]}"};
  });
}
inline Peer epssPeer(std::map<std::string, std::string> scores) {
  return Peer([scores = std::move(scores)](const Req& r) {
    std::string cves = r.target.substr(r.target.find("cve=") + 4);
    std::string data;
    for (size_t at = 0; at < cves.size();) {
      size_t comma = cves.find("%2C", at);
      std::string cve = cves.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? cves.size() : comma + 3;
      auto it = scores.find(cve);
      std::string score = it == scores.end() ? "0.5" : it->second;
      data += (data.empty() ? "" : ",") +
              fmt::format(R"({{"cve":"{}","epss":"{}","percentile":"0.9","date":"2025-06-01"}})", cve, score);
    }
    return Reply{200, R"({"status":"OK","data":[)" + data + "]}"};
  });
}

// A Debian 12 root whose dpkg status has libssl3 (of source openssl) and curl.
inline void writeRoot(const std::string& root, const std::string& openssl, const std::string& curl) {
  std::filesystem::create_directories(root + "/etc");
  std::filesystem::create_directories(root + "/var/lib/dpkg");
  std::ofstream(root + "/etc/os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
                                             "VERSION_ID=\"12\"\n";
  std::ofstream(root + "/var/lib/dpkg/status.tmp")
      << "Package: libssl3\nStatus: install ok installed\nSource: openssl\nVersion: " << openssl
      << "\nArchitecture: amd64\n\nPackage: curl\nStatus: install ok installed\nVersion: " << curl
      << "\nArchitecture: amd64\n";
  std::filesystem::rename(root + "/var/lib/dpkg/status.tmp", root + "/var/lib/dpkg/status");
}
inline const WantedPackages kWanted = {{"libssl3", {"engine"}}, {"curl", {"host"}}};

inline Inventory dpkgInventory(const std::string& root) {
  DpkgResult r = FromDpkg(root, kWanted);
  return Inventory{r.components, {}};
}

// A file's bytes read as an upload is.
inline Parsed parseUpload(std::string_view name, const std::string& bytes) {
  fsutil::stream::MemoryReaderAt r(bytes);
  auto p = ParseFile(name, r, static_cast<int64_t>(bytes.size()), nullptr);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Parsed{};
}

// The built engine's own function table (ORVANEL_BINARY), read once; empty
// without one.
inline std::shared_ptr<const FuncTables> engineTables() {
  static std::shared_ptr<const FuncTables> tables = [] {
    const char* bin = std::getenv("ORVANEL_BINARY");
    auto out = std::make_shared<FuncTables>();
    if (bin == nullptr) return std::shared_ptr<const FuncTables>(out);
    auto bytes = fsutil::ReadFile(bin);
    EXPECT_TRUE(bytes);
    auto funcs = calls::ReadFuncs(*bytes);
    EXPECT_TRUE(funcs) << funcs.error().message();
    (*out)["engine"] = std::move(*funcs);
    return std::shared_ptr<const FuncTables>(out);
  }();
  return tables;
}

// A clock the test moves.
struct Clock {
  std::atomic<int64_t> unix{1767225600};  // 2026-01-01
  absl::Time operator()() const { return absl::FromUnixSeconds(unix); }
  void advance(absl::Duration d) { unix += absl::ToInt64Seconds(d); }
};

// The files backend, or (with db) the ClickHouse stand-in's; null when the
// stand-in is not there.
inline std::shared_ptr<state::Store> openStore(const std::string& dir, const std::string& db = "") {
  if (db.empty()) {
    auto f = state::OpenFiles(dir);
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::shared_ptr<state::Store>(std::move(*f)) : nullptr;
  }
  auto client = testutil::StandIn();
  if (!client) return nullptr;
  auto st = state::OpenClickHouse(base::Context::Background().WithTimeout(std::chrono::seconds(60)), *client, db,
                                  std::chrono::milliseconds(200));
  EXPECT_TRUE(st) << st.error().message();
  return st ? std::shared_ptr<state::Store>(std::move(*st)) : nullptr;
}

// Waits the tests' wait for cond.
inline bool eventually(const std::function<bool()>& cond) { return testutil::WaitUntil(cond); }

}  // namespace orvanel::vuln::testing

namespace orvanel::vuln::testing {

// A manager whose report a real check wrote: openssl and curl of the dpkg
// root under dir found through the OSV stand-in (with KEV for curl's CVE).
inline std::unique_ptr<Manager> checkedManager(const testutil::TempDir& dir, Clock* clock,
                                               std::shared_ptr<state::Store> store = nullptr) {
  const std::string root = dir / "root";
  writeRoot(root, "3.0.15-1~deb12u1", "7.88.1-10+deb12u5");
  OSVStandin osv;
  Peer kev = kevPeer({"CVE-2024-2398"});
  auto m = std::make_unique<Manager>();
  m->State = store ? std::move(store) : openStore(dir / "state");
  m->Components = [root](const base::Context&) { return dpkgInventory(root); };
  m->Now = std::ref(*clock);
  Settings s = DefaultSettings();
  s.OSV = osv.base();
  s.KEV = true;
  s.KEVURL = kev.base();
  EXPECT_TRUE(m->SetSettings("alice", s));
  Outcome out = m->Check(base::Context::Background(), "manual", "alice");
  EXPECT_TRUE(out.err) << out.err.error().message();
  return m;
}

}  // namespace orvanel::vuln::testing
