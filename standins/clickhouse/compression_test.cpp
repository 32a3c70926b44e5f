/*
 * Holds three groups of checks on the wire formats: the CityHash128 variant, the checksummed block
 * codec, and the picking of an encoding from header text. The hash cases come from fixed reference
 * values, so a block test that fails while they pass points at the framing and not at the hash.
 * The block test goes from a fixed 26-byte block to a round trip through Encoder and Decoder, then
 * damages that same output.
 */
#include "standins/clickhouse/compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "standins/clickhouse/cityhash.h"

namespace orvanel::chstandin {
namespace {

using ::testing::StartsWith;

// Pads both halves to 16 digits, so leading zeros survive and the text is 32 characters, plus the
// terminator that makes 33.
std::string Hex(std::pair<uint64_t, uint64_t> h) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h.first),
                static_cast<unsigned long long>(h.second));
  return buf;
}

TEST(CityHashTest, MatchesTheVersionClickHouseChecksumsWith) {
  std::string bytes;
  // Three rounds of 256 give 768 bytes, the one case above 128.
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  }
  // Reference values of CityHash 1.0.2, first half first (every branch:
  // short, 16, 17..127, 128 and longer).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "3df09dfc64c09a2b3cb540c392e51e29"},
      {"a", "d27139a1afe01ad0fd7e8ee2e4c86cf6"},
      {"abcdefgh", "4ba34274d268afb4fb0ea90987f10634"},
      {"0123456789abcdef", "c52ea1adb29e48007369a2fab076de4c"},
      {std::string(17, 'x'), "651e0f57c3e05c2c383996ed49326bae"},
      {std::string(127, 'y'), "c298d254d37ea9bee77844141e5624d7"},
      {std::string(128, 'z'), "1f8c12790c16a28fed1ce122debc023e"},
      {bytes, "dfe5f9b62ac6597105e7fd5ccc5ecc0f"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Hex(CityHash128(in)), want) << in.size() << " bytes";
  }
}

// The 26 bytes are 16 of checksum, the method 0x02, the sizes 10 and 1 in little-endian, and the
// byte 0x61. The size 10 counts the nine header bytes and the data, not the checksum. The explicit
// length is needed because the literal has zero bytes inside.
TEST(BlocksTest, DecodeTheEnginesBlocksAndRefuseCorruptOnes) {
  // A block as the engine writes it in a MergeTree column file: "a", uncompressed.
  const std::string engine_block("\xaa\xe4\xa0\xee\x4d\x2c\xda\x1f\x36\x80\x25\x58\x03\xd4\xec\x7a"
                                 "\x02\x0a\x00\x00\x00\x01\x00\x00\x00\x61",
                                 26);
  std::string out, error;
  auto d = Decoder::For(Encoding::kBlocks);
  // Piece by piece: a block split anywhere still decodes.
  for (char c : engine_block + engine_block) ASSERT_TRUE(d->Feed(std::string_view(&c, 1), out, error)) << error;
  EXPECT_TRUE(d->Finished());
  EXPECT_EQ(out, "aa");

  std::string text;
  for (int i = 0; i < 300000; ++i) text += std::to_string(i) + "\n";
  std::string packed;
  auto e = Encoder::For(Encoding::kBlocks);
  e->Write(text, packed);
  e->Finish(packed);
  EXPECT_LT(packed.size(), text.size());
  out.clear();
  ASSERT_TRUE(Decoder::For(Encoding::kBlocks)->Feed(packed, out, error)) << error;
  EXPECT_EQ(out, text);

  std::string corrupt = packed;
  // Offset 100 is past the 25 bytes of checksum and header, so the flipped bit lies in the data
  // and the sizes still read correctly.
  corrupt[100] ^= 1;
  out.clear();
  EXPECT_FALSE(Decoder::For(Encoding::kBlocks)->Feed(corrupt, out, error));
  EXPECT_THAT(error, StartsWith("Code: 40. DB::Exception: Checksum doesn't match"));
  auto cut = Decoder::For(Encoding::kBlocks);
  // One missing byte is not bad data: Feed still returns true, and Finished alone tells that the
  // block was cut short.
  ASSERT_TRUE(cut->Feed(std::string_view(packed).substr(0, packed.size() - 1), out, error));
  EXPECT_FALSE(cut->Finished());
}

TEST(EncodingsTest, AnswerEncodingFollowsClickHousesPreference) {
  // zstd wins although it stands last, so the header's order does not decide.
  EXPECT_EQ(ChooseAnswerEncoding("gzip, deflate, br, zstd"), Encoding::kZstd);
  EXPECT_EQ(ChooseAnswerEncoding("lz4;q=1, gzip"), Encoding::kLz4);
  EXPECT_EQ(ChooseAnswerEncoding("deflate"), Encoding::kDeflate);
  EXPECT_EQ(ChooseAnswerEncoding("br, identity"), std::nullopt);
  // A name must match whole: "xgzip" contains gzip but is not taken for it.
  EXPECT_EQ(ChooseAnswerEncoding("xgzip"), std::nullopt);
  EXPECT_EQ(EncodingOf("GZIP"), Encoding::kGzip);
  EXPECT_EQ(EncodingOf("snappy"), std::nullopt);
}

}  // namespace
}  // namespace orvanel::chstandin
