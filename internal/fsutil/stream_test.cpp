#include "internal/fsutil/stream.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvanel::fsutil::stream {
namespace {

// What the gzip program makes of the member: the outside judge.
std::string gunzipped(std::string_view gz) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / testutil::UniqueName("gzw");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.gz", std::ios::binary) << gz;
  int rc = std::system(fmt::format("gzip -dc '{}' > '{}' 2>/dev/null", (dir / "in.gz").string(),
                                   (dir / "out").string()).c_str());
  std::stringstream out;
  out << std::ifstream(dir / "out", std::ios::binary).rdbuf();
  std::filesystem::remove_all(dir);
  return rc == 0 ? out.str() : "(gzip -d failed)";
}

// Texts written in drawn pieces (empty ones, pieces past zlib's buffers,
// log-like lines, bytes that do not compress) make one member whose text is
// the pieces joined, as our reader and the gzip program read it.
TEST(GzipWriter, GeneratedPiecesMakeOneMemberOfTheirText) {
  auto gen = testutil::GenFromEnv(283, 40);
  std::mt19937_64 rng(gen.seed);
  auto piece = [&] {
    switch (rng() % 5) {
      case 0: return std::string();
      case 1: {
        std::string s(rng() % 200000, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
      }
      case 2: return std::string(rng() % 300000, 'x');
      default: {
        std::string s;
        for (int n = rng() % 400; n > 0; --n) {
          s += fmt::format("{{\"time\":{},\"host\":\"web-{}\",\"event\":\"GET /{} 200\"}}\n", 1767225600 + rng() % 3,
                           rng() % 4, rng() % 1000);
        }
        return s;
      }
    }
  };
  for (int n = 0; gen.More(n); ++n) {
    std::vector<std::string> pieces;
    for (int k = rng() % 8; k > 0; --k) pieces.push_back(piece());
    GzipWriter w(rng() % 2 ? 1 : 6);
    std::string want;
    for (const auto& p : pieces) {
      ASSERT_TRUE(w.Write(p));
      want += p;
    }
    auto gz = w.Finish();
    ASSERT_TRUE(gz) << gz.error().message();
    std::string sizes;
    for (const auto& p : pieces) sizes += " " + std::to_string(p.size());
    std::string got = n % 8 == 0 ? gunzipped(*gz) : GunzipText(*gz, 64 << 20).value_or("(no gzip)");
    ASSERT_TRUE(got == want) << "seed " << gen.seed << ", case " << n << ", pieces of" << sizes << ": "
                             << got.size() << " bytes back, not " << want.size();
    EXPECT_FALSE(w.Write("more")) << "written after its end";
  }
}

// The cap counts the text inflated, not what the member claims.
TEST(GunzipText, RefusedPastItsCap) {
  std::string gz = GzipText(std::string(100000, 'a'), 1).value();
  EXPECT_EQ(GunzipText(gz, 100000).value().size(), 100000u);
  auto over = GunzipText(gz, 99999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "gzip: the text is over 99999 bytes");
  EXPECT_FALSE(GunzipText("not gzip", 10));
}

}  // namespace
}  // namespace orvanel::fsutil::stream
