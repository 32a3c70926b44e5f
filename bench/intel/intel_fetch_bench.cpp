// A TAXII collection read through taxiiObjects against a reference: a
// loopback server serves 200 pages of 1,000 indicator objects (the shape
// stix2 writes), read once by taxiiObjects (the fetcher on egress, the STIX
// reader, Clean) and once by a bare libcurl handle fetching the same pages in
// a loop plus a plain simdjson on-demand pass over each page's objects.
// Reports objects/s of both, their ratio, the growth of peak memory against
// the largest page, and the reader's own CPU time per object on one thread
// (pages already in memory), the figure the machine's load moves least.
// Then the fetch and the reference in turns, with the ratio line
// (bench/interleave.h) of their times (goal: 1/0.6, 1.67x, or less).
//
//   build/bench/intel_fetch_bench
#include <curl/curl.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/intel/httpd_testing.h"
#include "internal/intel/stix.h"
#include "internal/intel/taxii.h"
#include "bench/ratio_line.h"
#include "bench/peak_rss.h"

namespace {

using orvanel::bench::MaxRSSKiB;

using namespace orvanel;
constexpr int kPages = 200;
constexpr int kPerPage = 1000;

std::string Page(int page) {
  std::string objs;
  objs.reserve(kPerPage * 420);
  for (int i = 0; i < kPerPage; ++i) {
    int n = page * kPerPage + i;
    if (i) objs += ",";
    objs += fmt::format(
        R"({{"type":"indicator","spec_version":"2.1","id":"indicator--{:08x}-0000-4000-8000-000000000000",)"
        R"("created":"2024-01-01T00:00:00.000Z","modified":"2024-01-01T00:00:00.000Z","name":"bench {}",)"
        R"("pattern":"[ipv4-addr:value = '10.{}.{}.{}']","pattern_type":"stix","pattern_version":"2.1",)"
        R"("valid_from":"2024-01-01T00:00:00Z","labels":["malicious-activity"]}})",
        n, n, (n >> 16) & 255, (n >> 8) & 255, n & 255);
  }
  bool more = page + 1 < kPages;
  return fmt::format(R"({{"more":{},{}"objects":[{}]}})", more ? "true" : "false",
                     more ? fmt::format(R"("next":"{}",)", page + 1) : "", objs);
}

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

size_t OnBody(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

}  // namespace

int main() {
  size_t largest = 0;
  intel::testing::Server srv([&](const intel::testing::Req& r) {
    int page = 0;
    if (auto at = r.target.find("next="); at != std::string::npos) page = std::stoi(r.target.substr(at + 5));
    std::string body = Page(page);
    largest = std::max(largest, body.size());
    return intel::testing::Reply(200, "OK", body, {{"Content-Type", "application/taxii+json;version=2.1"}});
  });
  const std::string root = srv.base() + "/api1/";

  // The reference: the same pages by a bare libcurl handle, one simdjson
  // pass over each page's objects; the objects it met.
  simdjson::ondemand::parser parser;
  auto reference = [&] {
    int64_t objects = 0;
    CURL* h = curl_easy_init();
    for (int page = 0; page < kPages; ++page) {
      std::string body;
      std::string url = root + "collections/c/objects/" + (page ? fmt::format("?next={}", page) : "");
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      curl_easy_perform(h);
      simdjson::padded_string padded(body);
      auto doc = parser.iterate(padded);
      for (auto o : doc["objects"].get_array()) {
        std::string_view pattern = o["pattern"].get_string().value();
        if (!pattern.empty()) ++objects;
      }
    }
    curl_easy_cleanup(h);
    return objects;
  };
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  // The reference first, so the engine's peak memory is measured over it.
  auto t0 = std::chrono::steady_clock::now();
  const int64_t ref_objects = reference();
  double ref_s = since(t0);

  long before = MaxRSSKiB();
  intel::fetchDeps d;
  d.Allow = [](const egress::IP& ip) { return ip.IsLoopback(); };
  auto f = intel::fetcherFor(d, {});
  t0 = std::chrono::steady_clock::now();
  auto r = intel::taxiiObjects(*f, base::Context::Background(), root, "c", "", 0, kPages);
  double eng_s = since(t0);
  if (!r) {
    std::fprintf(stderr, "taxiiObjects: %s\n", r.error().message().c_str());
    return 1;
  }
  long after = MaxRSSKiB();
  // Then the two in turns (ORVANEL_BENCH_ROUNDS, 5 unless set), the figure
  // to quote: the time of each for the same objects.
  std::vector<double> ours_ms, ref_ms;
  for (int round = 0; round < orvanel::bench::PairRounds(5); ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool engine_side = (side == 0) == (round % 2 == 0);
      t0 = std::chrono::steady_clock::now();
      if (engine_side) {
        if (!intel::taxiiObjects(*f, base::Context::Background(), root, "c", "", 0, kPages)) return 1;
        ours_ms.push_back(since(t0) * 1e3);
      } else {
        (void)reference();
        ref_ms.push_back(since(t0) * 1e3);
      }
    }
  }
  std::printf("%s\n", orvanel::bench::RatioLine("taxiiObjects/libcurl and a simdjson pass, time for the same objects",
                                                orvanel::bench::Spread(ours_ms, ref_ms))
                          .c_str());
  double eng_rate = r->parsed.Read / eng_s, ref_rate = ref_objects / ref_s;
  std::printf("taxiiObjects: %lld objects, %zu indicators in %.2f s: %.0f objects/s\n",
              static_cast<long long>(r->parsed.Read), r->parsed.Indicators.size(), eng_s, eng_rate);
  std::printf("reference (libcurl + simdjson pass): %lld objects in %.2f s: %.0f objects/s\n",
              static_cast<long long>(ref_objects), ref_s, ref_rate);
  std::printf("ratio %.2fx\n", eng_rate / ref_rate);
  std::printf("largest page %.1f MiB; peak memory growth %.1f MiB (%.1fx the page), of which the %zu indicators kept\n",
              largest / 1048576.0, (after - before) / 1024.0, (after - before) * 1024.0 / largest,
              r->parsed.Indicators.size());

  // The reader alone: ten pages read five times each, best of the five.
  std::vector<std::string> pages;
  for (int page = 0; page < 10; ++page) pages.push_back(Page(page));
  intel::envelopeReader reader;
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    intel::Parsed p;
    p.Indicators.reserve(pages.size() * kPerPage);
    double c0 = ThreadCPUSeconds();
    for (const auto& body : pages)
      if (!reader.read(body, &p, absl::Now())) return 1;
    best = std::min(best, ThreadCPUSeconds() - c0);
  }
  std::printf("reader alone: %.2f us CPU per object\n", best * 1e6 / (pages.size() * kPerPage));
  return 0;
}
