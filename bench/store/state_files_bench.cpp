// Files backend of the state store: writes and reads per second of small
// documents, against the plain system calls doing the same work in the same run.
//
//   build/bench/state_files_bench --benchmark_counters_tabular=true
//
// References: Raw/WriteRename is open, write, close and rename of a temporary
// file with no flush; Raw/WriteRenameSync adds the flushes of the file and the
// directory that a store write makes. Raw/Read is open, read and close.
// Pair/ThenRaw/0 runs Files/Write against Raw/WriteRenameSync in turns,
// /1 Files/Read and /2 the read-only opening's read against Raw/Read, and
// each prints the ratio to quote (bench/interleave.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using orvanel::state::Files;

const std::string kDoc = [] {
  std::string s = "{\n  \"name\": \"search\",\n  \"query\": \"index=main error | stats count by host\",\n";
  s += "  \"owner\": \"admin\",\n  \"schedule\": \"*/5 * * * *\",\n  \"enabled\": true\n}\n";
  return s;
}();

// Temporary folders named state-bench-XXXXXX.
struct Dir : orvanel::benchfix::TempDir {
  Dir() : orvanel::benchfix::TempDir("state-bench") {}
};

// A fresh temporary file each time, as every atomic writer makes one.
void RawWrite(const std::string& dir, const std::string& name, bool sync) {
  static uint64_t counter = 0;
  std::string tmp = dir + "/." + name + "." + std::to_string(++counter);
  std::string target = dir + "/" + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0 || ::write(fd, kDoc.data(), kDoc.size()) != static_cast<ssize_t>(kDoc.size())) orvanel::benchfix::Die("failed");
  if (sync) ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) orvanel::benchfix::Die("failed");
  if (sync) {
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
  }
}

void BM_Raw_WriteRename(benchmark::State& state) {
  Dir d;
  for (auto _ : state) RawWrite(d.path(), "doc.json", false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_WriteRename)->UseRealTime();

void BM_Raw_WriteRenameSync(benchmark::State& state) {
  Dir d;
  for (auto _ : state) RawWrite(d.path(), "doc.json", true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_WriteRenameSync)->UseRealTime();

void BM_Files_Write(benchmark::State& state) {
  Dir d;
  auto store = std::move(*orvanel::state::OpenFiles(d.path() + "/data"));
  for (auto _ : state) {
    auto v = store->Write("saved/doc.json", kDoc, "*");
    if (!v) state.SkipWithError(v.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Files_Write)->UseRealTime();

void BM_Files_ConditionalWrite(benchmark::State& state) {
  Dir d;
  auto store = std::move(*orvanel::state::OpenFiles(d.path() + "/data"));
  std::string version = store->Write("saved/doc.json", kDoc, "*").value();
  for (auto _ : state) {
    auto v = store->Write("saved/doc.json", kDoc, version);
    if (!v) state.SkipWithError(v.error().message().c_str());
    version = *v;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Files_ConditionalWrite)->UseRealTime();

void BM_Raw_Read(benchmark::State& state) {
  Dir d;
  RawWrite(d.path(), "doc.json", false);
  std::string path = d.path() + "/doc.json";
  std::string buf(4096, '\0');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Raw_Read)->UseRealTime();

void BM_Files_Read(benchmark::State& state) {
  Dir d;
  auto store = std::move(*orvanel::state::OpenFiles(d.path() + "/data"));
  (void)store->Write("saved/doc.json", kDoc, "*");
  for (auto _ : state) {
    auto r = store->Read("saved/doc.json");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Files_Read)->UseRealTime();

void BM_Files_ReadOnlyRead(benchmark::State& state) {
  Dir d;
  auto store = std::move(*orvanel::state::OpenFiles(d.path() + "/data"));
  (void)store->Write("saved/doc.json", kDoc, "*");
  auto ro = orvanel::state::OpenFilesReadOnly(d.path() + "/data");
  for (auto _ : state) {
    auto r = ro->Read("saved/doc.json");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Files_ReadOnlyRead)->UseRealTime();

void BM_Files_List200(benchmark::State& state) {
  Dir d;
  auto store = std::move(*orvanel::state::OpenFiles(d.path() + "/data"));
  for (int i = 0; i < 200; ++i) {
    (void)store->Write("inbox/items/" + std::to_string(i) + ".json", kDoc, "*");
  }
  for (auto _ : state) {
    auto l = store->List("inbox/");
    benchmark::DoNotOptimize(l);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Files_List200)->UseRealTime();

// A store's write or read against the system calls doing the same, in
// turns: 50 writes or 2,000 reads of each a round, on the wall clock (a
// write waits for its flushes).
void BM_Pair(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Dir d;
  auto store = std::move(*orvanel::state::OpenFiles(d.path() + "/data"));
  (void)store->Write("saved/doc.json", kDoc, "*");
  auto ro = orvanel::state::OpenFilesReadOnly(d.path() + "/data");
  RawWrite(d.path(), "doc.json", false);
  const std::string path = d.path() + "/doc.json";
  std::string buf(4096, '\0');
  auto raw_read = [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    benchmark::DoNotOptimize(n);
  };
  if (kind == 0) {
    orvanel::bench::RunPair(
        state, "files write/write rename sync",
        [&] {
          auto v = store->Write("saved/doc.json", kDoc, "*");
          if (!v) state.SkipWithError(v.error().message().c_str());
        },
        [&] { RawWrite(d.path(), "doc.json", true); }, 50);
  } else if (kind == 1) {
    orvanel::bench::RunPair(
        state, "files read/raw read", [&] { benchmark::DoNotOptimize(store->Read("saved/doc.json")); }, raw_read,
        2000);
  } else {
    orvanel::bench::RunPair(
        state, "files read-only read/raw read", [&] { benchmark::DoNotOptimize(ro->Read("saved/doc.json")); },
        raw_read, 2000);
  }
}
BENCHMARK(BM_Pair)->Name("Pair/ThenRaw")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
