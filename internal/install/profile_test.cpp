#include "internal/install/profile.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvanel::install {
namespace {

constexpr int64_t MiB = int64_t{1} << 20, GiB = int64_t{1} << 30, TiB = int64_t{1} << 40;

TEST(Tune, TheFiguresOfEachSize) {
  struct Case {
    const char* what;
    int64_t ram;
    int cpus;
    const char* name;
    const char* want;
    int64_t server, mark, uncompressed, query, search, search_all;
    int pool, threads, concurrent;
    int64_t concurrency;
  } cases[] = {
      {"4 GiB, 2 CPUs", 4 * GiB, 2, "", "small", 2362232012, 295279001, 147639500, 1417339207, 590558003, 1181116006,
       16, 1, 8, 3},
      {"1 GiB: every lower bound", GiB, 1, "", "small", 768 * MiB, 128 * MiB, 64 * MiB, 512 * MiB, 512 * MiB,
       512 * MiB, 16, 1, 8, 3},
      {"6 GiB less a byte", 6 * GiB - 1, 4, "", "small", 3543348018, 442918502, 221459251, 2126008810, 885837004,
       1771674009, 16, 2, 8, 3},
      {"exactly 6 GiB", 6 * GiB, 4, "", "medium", 3 * GiB, 3 * GiB / 8, 3 * GiB / 16, 3 * GiB * 60 / 100, 3 * GiB / 4,
       3 * GiB / 2, 16, 2, 32, 8},
      {"exactly 24 GiB", 24 * GiB, 8, "", "large", 12 * GiB, 12 * GiB / 8, 12 * GiB / 16, 12 * GiB * 60 / 100,
       3 * GiB, 6 * GiB, 16, 4, 64, 16},
      {"2 TiB, 64 CPUs: every upper bound", 2 * TiB, 64, "", "large", TiB, 5 * GiB, 8 * GiB, 64 * GiB, 16 * GiB,
       512 * GiB, 32, 16, 64, 16},
      {"large forced on 2 GiB", 2 * GiB, 2, "large", "large", GiB, 128 * MiB, 64 * MiB, 644245094,
       512 * MiB, 512 * MiB, 16, 1, 64, 16},
      {"Large is no name", 4 * GiB, 2, "Large", "small", 2362232012, 295279001, 147639500, 1417339207, 590558003,
       1181116006, 16, 1, 8, 3},
      {"AUTO", 4 * GiB, 2, "AUTO", "small", 2362232012, 295279001, 147639500, 1417339207, 590558003, 1181116006, 16,
       1, 8, 3},
      {"xl", 30 * GiB, 2, "xl", "large", 15 * GiB, 15 * GiB / 8, 15 * GiB / 16, 9663676416, 15 * GiB / 4, 15 * GiB / 2,
       16, 1, 64, 16},
      {"a meminfo near 2^63", std::numeric_limits<int64_t>::max(), 1 << 30, "", "large", TiB, 5 * GiB, 8 * GiB,
       64 * GiB, 16 * GiB, 512 * GiB, 32, 16, 64, 16},
      {"no memory at all", -1, -4, "", "small", 768 * MiB, 128 * MiB, 64 * MiB, 512 * MiB, 512 * MiB, 512 * MiB, 16,
       1, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p = Tune(c.ram, c.cpus, c.name);
    EXPECT_EQ(p.Name, c.want);
    EXPECT_EQ(p.RAM, c.ram);
    EXPECT_EQ(p.CPUs, c.cpus);
    EXPECT_EQ(p.CHMaxServerMemory, c.server);
    EXPECT_EQ(p.CHMarkCache, c.mark);
    EXPECT_EQ(p.CHUncompressedCache, c.uncompressed);
    EXPECT_EQ(p.CHMaxQueryMemory, c.query);
    EXPECT_EQ(p.Search.MaxMemory, c.search);
    EXPECT_EQ(p.Search.MaxMemoryAll, c.search_all);
    EXPECT_EQ(p.CHBackgroundPool, c.pool);
    EXPECT_EQ(p.Search.MaxThreads, c.threads);
    EXPECT_EQ(p.CHMaxConcurrent, c.concurrent);
    EXPECT_EQ(p.Search.Concurrency, c.concurrency);
    EXPECT_EQ(p.Search.Events, p.MaxEvents);
    EXPECT_EQ(p.Search.Timeout, std::chrono::seconds(120));
    EXPECT_EQ(p.Search.SubsearchTimeout, std::chrono::seconds(60));
    EXPECT_EQ(p.Search.MaxQueryBytes, 65536);
  }
  Profile small = Tune(GiB, 1, "small"), medium = Tune(GiB, 1, "medium"), large = Tune(GiB, 1, "large");
  EXPECT_EQ(small.VectorBufferBytes, 512 * MiB);
  EXPECT_EQ(medium.VectorBufferBytes, 2 * GiB);
  EXPECT_EQ(large.VectorBufferBytes, 4 * GiB);
  EXPECT_EQ(medium.Search.MaxRowsToRead, 5'000'000'000);
  EXPECT_EQ(large.Search.MaxBytesToRead, 16 * TiB);
  EXPECT_EQ(medium.Search.TableBytes, 64 * MiB);
  EXPECT_EQ(large.Search.PerAdmin, 8);
  EXPECT_EQ(small.MaxEvents, 5000);
}

TEST(Tune, TheRecordKeepsItsKeys) {
  auto text = json::Marshal(Tune(4 * GiB, 2, ""));
  ASSERT_TRUE(text);
  for (const char* key : {"\"name\":\"small\"", "\"ram\":4294967296", "\"cpus\":2", "\"ch_max_server_memory\":",
                          "\"ch_mark_cache\":", "\"ch_uncompressed_cache\":", "\"ch_max_query_memory\":",
                          "\"ch_max_concurrent_queries\":8", "\"ch_background_pool\":16",
                          "\"vector_buffer_bytes\":536870912", "\"max_events\":5000", "\"search\":{"}) {
    EXPECT_NE(text->find(key), std::string::npos) << key << " in " << *text;
  }
  Profile back;
  ASSERT_TRUE(json::Unmarshal(*text, &back));
  EXPECT_EQ(back, Tune(4 * GiB, 2, ""));
}

TEST(Human, Sizes) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{1023, "1023 B"},           {1048576, "1 MiB"},          {1073741823, "1023 MiB"},
               {1073741824, "1.0 GiB"},    {1610612736, "1.5 GiB"},     {-5, "-5 B"},
               {0, "0 B"},                 {2362232012, "2.2 GiB"},     {TiB, "1024.0 GiB"}};
  for (const auto& c : cases) EXPECT_EQ(Human(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace orvanel::install
