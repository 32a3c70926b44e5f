// Puts and gets of 1 GiB through s3::Client against moto_server on
// 127.0.0.1, with the curl command (--aws-sigv4, --upload-file and -o) on
// the same URLs in the same run as the reference. The body comes from a file
// and goes to a file in both; the client's payload hash is worked out before
// the clock runs, as the backup has it from writing the archive. Prints the
// two ratios at the end (goal: at most 1.2 each); Pair/PutThenCurl and
// Pair/GetThenCurl run each in turns (3 rounds).
//
//   ORVANEL_TEST_VENV=... build/bench/s3_bench    (moto_server from that
//   environment, else ~/.cache/orvanel-venv/test; ORVANEL_BENCH_S3_MIB sets
//   the size, else ORVANEL_BENCH_MIB, 1024 by default)
#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/s3/s3.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

const base::Context kBg = base::Context::Background();
const char* kKey = "AKIDBENCH";
const char* kSecret = "bench/secret+key";

std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Setup {
  std::unique_ptr<benchfix::TempDir> folder;
  std::string dir;
  std::string source;  // the body
  std::string sha256;
  int64_t size = 0;
  std::string endpoint;
  pid_t moto = -1;
  std::string why;  // not empty: cannot run

  Setup() {
    std::string venv = Env("ORVANEL_TEST_VENV", Env("HOME", "/root") + "/.cache/orvanel-venv/test");
    std::string moto_bin = venv + "/bin/moto_server";
    if (access(moto_bin.c_str(), X_OK) != 0) {
      why = "no moto_server in " + venv;
      return;
    }
    // ORVANEL_BENCH_MIB: the smoke run's small size (at 1 GiB a body the smoke
    // ran out of time and left gigabytes behind).
    size = std::stoll(Env("ORVANEL_BENCH_S3_MIB", Env("ORVANEL_BENCH_MIB", "1024"))) << 20;
    // Below the tests' folder when there is one: a run killed at its limit
    // leaves its body where the test run removes it.
    folder = std::make_unique<benchfix::TempDir>("s3-bench");
    dir = folder->path();
    source = dir + "/body";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    FILE* f = fopen(source.c_str(), "wb");
    std::vector<char> buf(1 << 20);
    for (int64_t at = 0; at < size; at += static_cast<int64_t>(buf.size())) {
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>((at + i) * 131 + (at + i) / 65521);
      fwrite(buf.data(), 1, buf.size(), f);
      EVP_DigestUpdate(md.get(), buf.data(), buf.size());
    }
    fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md.get(), digest, &n);
    sha256 = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));

    // Claimed, below the ephemeral range: moto binds it itself, and a port
    // let go there could be any connection's first.
    int port = testutil::FreePort();
    moto = testutil::Spawn({moto_bin, "-H", "127.0.0.1", "-p", std::to_string(port)},
                           {.out = dir + "/moto.log", .new_group = true, .die_with_parent = true});
    endpoint = fmt::format("http://127.0.0.1:{}", port);
    if (!testutil::WaitPort(port)) {
      why = "moto_server did not start";
      return;
    }
    if (Curl("-X PUT " + endpoint + "/bench") != 0) why = "the bucket could not be made";
  }
  ~Setup() {
    if (moto > 0) {
      kill(-moto, SIGKILL);
      waitpid(moto, nullptr, 0);
    }
  }
  int Curl(const std::string& args) const {
    std::string cmd = fmt::format("curl -sS --fail --aws-sigv4 aws:amz:us-east-1:s3 --user '{}:{}' {} > {}/curl.out 2>&1",
                                  kKey, kSecret, args, dir);
    return std::system(cmd.c_str());
  }
  s3::Client Client() const {
    s3::Config cfg;
    cfg.Endpoint = endpoint;
    cfg.Bucket = "bench";
    cfg.AccessKey = kKey;
    cfg.SecretKey = kSecret;
    return *s3::New(cfg);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

std::map<std::string, double> seconds;  // per benchmark, the mean of its iterations

void Note(benchmark::State& state, const std::string& name, double total) {
  seconds[name] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * S().size);
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One transfer each; an empty answer, or why it failed.
std::string curlPut() {
  return S().Curl("--upload-file " + S().source + " " + S().endpoint + "/bench/curl-object") != 0
             ? "curl's upload failed"
             : "";
}
std::string clientPut(s3::Client& c) {
  int fd = open(S().source.c_str(), O_RDONLY | O_CLOEXEC);
  s3::Reader from_file = [fd](char* buf, size_t n) -> base::Result<size_t> {
    ssize_t got = read(fd, buf, n);
    if (got < 0) return base::Fail("read failed");
    return static_cast<size_t>(got);
  };
  auto etag = c.Put(kBg, "client-object", from_file, S().size, S().sha256);
  close(fd);
  return etag ? "" : etag.error().message();
}
std::string curlGet() {
  return S().Curl("-o " + S().dir + "/curl-got " + S().endpoint + "/bench/curl-object") != 0 ? "curl's download failed"
                                                                                            : "";
}
std::string clientGet(s3::Client& c) {
  FILE* out = fopen((S().dir + "/client-got").c_str(), "wb");
  auto n = c.Get(kBg, "client-object", [out](std::string_view piece) -> base::Status {
    if (fwrite(piece.data(), 1, piece.size(), out) != piece.size()) return base::Fail("write failed");
    return base::kOk;
  });
  fclose(out);
  if (!n) return n.error().message();
  return *n != S().size ? "a short download" : "";
}

// A row timing one of them; name is what main prints.
template <typename Once>
void Row(benchmark::State& state, const std::string& name, Once once) {
  if (!S().why.empty()) return state.SkipWithError(S().why.c_str());
  double total = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    if (std::string why = once(); !why.empty()) return state.SkipWithError(why.c_str());
    total += Since(t);
  }
  Note(state, name, total);
}

void BM_CurlPut(benchmark::State& state) { Row(state, "put curl", curlPut); }
void BM_ClientPut(benchmark::State& state) {
  s3::Client c = S().Client();
  Row(state, "put client", [&] { return clientPut(c); });
}
void BM_CurlGet(benchmark::State& state) { Row(state, "get curl", curlGet); }
void BM_ClientGet(benchmark::State& state) {
  s3::Client c = S().Client();
  Row(state, "get client", [&] { return clientGet(c); });
}

// The client against curl, in turns (each put before its get: the rows put
// the objects the gets read).
template <typename Ours, typename Ref>
void Pair(benchmark::State& state, const std::string& what, Ours ours, Ref ref) {
  if (!S().why.empty()) return state.SkipWithError(S().why.c_str());
  auto side = [&state](auto once) {
    return [&state, once] {
      if (std::string why = once(); !why.empty()) state.SkipWithError(why.c_str());
    };
  };
  orvanel::bench::RunPair(state, what, side(ours), side(ref), {.alternate = true});
}
void BM_PutPair(benchmark::State& state) {
  s3::Client c = S().Client();
  Pair(state, "put/curl --upload-file", [&] { return clientPut(c); }, curlPut);
}
void BM_GetPair(benchmark::State& state) {
  s3::Client c = S().Client();
  Pair(state, "get/curl -o", [&] { return clientGet(c); }, curlGet);
}

BENCHMARK(BM_CurlPut)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClientPut)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlGet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClientGet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PutPair)->Name("Pair/PutThenCurl")->Unit(benchmark::kMillisecond)->Iterations(orvanel::bench::PairRounds(3))->UseRealTime();
BENCHMARK(BM_GetPair)->Name("Pair/GetThenCurl")->Unit(benchmark::kMillisecond)->Iterations(orvanel::bench::PairRounds(3))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const char* dir : {"put", "get"}) {
    auto ours = seconds.find(std::string(dir) + " client"), ref = seconds.find(std::string(dir) + " curl");
    if (ours != seconds.end() && ref != seconds.end()) {
      fmt::print("{} of {} MiB: {:.3f} s against curl {:.3f} s, {:.2f}x\n", dir, S().size >> 20,
                 ours->second, ref->second, ours->second / ref->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
