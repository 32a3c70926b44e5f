// osv-standin: the OSV API on 127.0.0.1 for checks run from outside a test
// process (a real `serve` with osv_url aimed here). It answers from a
// fixture folder: every DIR/vulns/*.json is one record, and DIR/kev.json, when
// there, is served at /kev.json as CISA's catalog.
//
//   osv-standin DIR     prints "listening on http://127.0.0.1:PORT", then serves
//                       until SIGTERM or SIGINT
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "internal/fsutil/fsutil.h"
#include "internal/vuln/osv_api_testing.h"

namespace {

using namespace orvanel;
using vuln::testing::Reply;
using vuln::testing::Req;

int fail(const std::string& why) {
  std::fprintf(stderr, "osv-standin: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: osv-standin DIR");
  const std::filesystem::path dir = argv[1];
  std::map<std::string, std::string> records;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir / "vulns", ec)) {
    if (e.path().extension() != ".json") continue;
    auto text = fsutil::ReadFile(e.path().string());
    if (!text) return fail(text.error().message());
    vuln::OSV rec;
    if (auto st = json::Unmarshal(*text, &rec); !st || rec.ID.empty()) {
      return fail(e.path().string() + " is not an OSV record");
    }
    records[rec.ID] = *text;
  }
  if (ec) return fail((dir / "vulns").string() + ": " + ec.message());
  std::optional<std::string> kev;
  if (auto text = fsutil::ReadFile((dir / "kev.json").string())) kev = *text;

  // Blocked before the peer's threads start, so only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  vuln::testing::Peer peer([&](const Req& r) {
    if (kev && r.method == "GET" && r.target == "/kev.json") return Reply{200, *kev};
    return vuln::testing::osvAnswer(records, r);
  });
  std::printf("listening on %s\n", peer.base().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
