/*
 * Checks the sealed format from several sides: round trips at chunk edges, agreement in both
 * directions with a separate Python script, refusal of altered objects, and behaviour on source
 * errors. An in-memory stream feeds the readers, and small helpers seal or open a whole string at
 * once. A fixed salt and prefix with cheap key costs make outputs repeatable; one test uses the
 * default costs and random values instead.
 */
#include "internal/backup/seal.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvanel::backup {
namespace {

using fsutil::stream::Lines;
using fsutil::stream::Stream;

class Bytes : public Stream {
 public:
  explicit Bytes(std::string b, size_t fail_at = std::string::npos) : b_(std::move(b)), fail_at_(fail_at) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The bytes before fail_at_ are still delivered, then each further read fails; the default
    // npos is never reached.
    if (pos_ >= fail_at_) return base::Fail("disk on fire");
    size_t k = std::min({n, b_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buf, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string b_;
  size_t pos_ = 0;
  size_t fail_at_;
};

base::Result<std::string> ReadAll(Stream& s) {
  std::string out;
  // 10000 does not divide a chunk, so reads stop inside the reader's buffer: 65536 bytes come out
  // as six full reads and one of 5536.
  char buf[10000];
  for (;;) {
    size_t n = ORV_TRY(s.Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// Cheap to derive, yet within the accepted range, as one thread needs at least 8 KiB.
const SealParams kCheap{2, 1024, 1};
const std::array<unsigned char, 16> kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Prefix kPrefix = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Without i / 7 the bytes would repeat every 256 and full chunks would be alike. With it, byte
  // 65536 is 9362 & 0xff = 146, while byte 0 is 0.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

std::string Seal(const Sealer& s, std::string plain, const Prefix& prefix = kPrefix) {
  auto r = s.Reader(std::make_unique<Bytes>(std::move(plain)), prefix);
  return *ReadAll(*r);
}

// Header errors come from Reader and chunk errors from ReadAll; both end up in the one result.
base::Result<std::string> Open(Opener& o, std::string sealed) {
  auto r = ORV_TRY(o.Reader(std::make_unique<Bytes>(std::move(sealed))));
  return ReadAll(*r);
}

// The Python reader of the format: args after the script, stdin from a file.
std::string Python(testutil::TempDir& tmp, const std::string& args, const std::string& input) {
  // The temporary closes at the end of the statement, so the input is flushed before the script
  // reads it.
  std::ofstream(tmp / "in", std::ios::binary) << input;
  auto script = testutil::SourcePath("internal/backup/testdata/sealed.py").string();
  std::string cmd = "/usr/bin/python3 '" + script + "' " + args + " < '" + (tmp / "in") + "' > '" + (tmp / "out") + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(tmp / "out", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Seal, SizesAndTheSecondReader) {
  testutil::TempDir tmp("seal");
  auto sealer = newSealerWithSalt("correct horse battery", kCheap, kSalt);
  ASSERT_TRUE(sealer) << sealer.error().message();
  Opener opener("correct horse battery");
  std::string py_args = fmt::format("'correct horse battery' {} {} {} {} {}", Hex(kSalt.data(), 16),
                                    Hex(kPrefix.data(), 16), kCheap.Time, kCheap.MemoryKiB, kCheap.Threads);
  // Empty, one byte, one short of a chunk, exactly one chunk, one byte over, and 160 full chunks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{10} << 20}) {
    std::string plain = Pattern(n);
    std::string sealed = Seal(**sealer, plain);
    EXPECT_EQ(static_cast<int64_t>(sealed.size()), SealedSize(static_cast<int64_t>(n))) << n;
    EXPECT_EQ(Seal(**sealer, plain), sealed) << "sealing is deterministic, " << n;
    auto opened = Open(opener, sealed);
    ASSERT_TRUE(opened) << n << opened.error().message();
    EXPECT_EQ(*opened, plain) << n;
    EXPECT_EQ(Python(tmp, "open 'correct horse battery'", sealed), plain) << n;
    EXPECT_EQ(Python(tmp, "seal " + py_args, plain), sealed) << n;
  }
  EXPECT_EQ(SealedSize(0), 65);
  EXPECT_EQ(SealedSize(65536), 65601);
  EXPECT_EQ(SealedSize(65537), 65536 + 1 + 32 + 49);
}

TEST(Seal, DefaultParametersRoundTrip) {
  auto sealer = NewSealer("a passphrase of the defaults");
  ASSERT_TRUE(sealer);
  auto p1 = NoncePrefix(), p2 = NoncePrefix();
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(*p1, *p2);
  std::string sealed = Seal(**sealer, "hello", *p1);
  // Time 3, memory 65536 and threads 4, big-endian. The explicit length keeps the zero bytes from
  // ending the string.
  EXPECT_EQ(sealed.substr(24, 9), std::string("\0\0\0\3\0\1\0\0\4", 9));
  Opener opener("a passphrase of the defaults");
  EXPECT_EQ(*Open(opener, sealed), "hello");
  EXPECT_EQ(*Open(opener, Seal(**sealer, "again", *p2)), "again");
}

TEST(Seal, ChangedObjectsDoNotOpen) {
  auto sealer = newSealerWithSalt("correct horse battery", kCheap, kSalt);
  ASSERT_TRUE(sealer);
  // Two full chunks and a last one of 65436 bytes.
  std::string plain = Pattern(3 * 65536 - 100);
  std::string good = Seal(**sealer, plain);
  const size_t chunk = 65552;
  std::vector<std::pair<std::string, std::string>> cases;
  auto flip = [&](const std::string& what, size_t at, char mask = 0x01) {
    std::string b = good;
    b[at] ^= mask;
    cases.emplace_back(what, b);
  };
  flip("salt", 8);
  // Turns time 2 into 3, which is still in range, so the failure comes from a different key and
  // not from the range check.
  flip("time", 27);
  flip("memory", 31);
  // Mask 0x01 would turn 1 thread into 0 and trip the range check; 0x02 gives 3, which passes it.
  flip("threads", 32, 0x02);
  flip("prefix", 40);
  flip("first chunk", 49 + 5);
  flip("second chunk's tag", 49 + 2 * chunk - 1);
  flip("last chunk", good.size() - 1);
  // The second chunk now ends the stream, so it is opened as the last though it was sealed as not
  // last.
  cases.emplace_back("last chunk removed", good.substr(0, 49 + 2 * chunk));
  cases.emplace_back("a byte appended", good + "x");
  // Only 10 bytes follow the header, fewer than a tag.
  cases.emplace_back("cut inside the tag", good.substr(0, 49 + 10));
  // Both are full and neither is last, so only the counter in the nonce tells their places apart.
  std::string swapped = good.substr(0, 49) + good.substr(49 + chunk, chunk) + good.substr(49, chunk) +
                        good.substr(49 + 2 * chunk);
  cases.emplace_back("two chunks swapped", swapped);
  Opener opener("correct horse battery");
  for (const auto& [what, bytes] : cases) {
    auto got = Open(opener, bytes);
    ASSERT_FALSE(got) << what;
    EXPECT_TRUE(base::Is(got.error(), ErrCannotOpen)) << what << ": " << got.error().message();
  }
  Opener wrong("correct horse staple");
  auto got = Open(wrong, good);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrCannotOpen));
  EXPECT_EQ(got.error().message(),
            "the encrypted object does not open: a wrong backup passphrase, or the object was changed or cut short");

  Opener none("");
  got = Open(none, good);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoPassphrase));
  got = Open(opener, good.substr(0, 30));
  EXPECT_EQ(got.error().message(), "reading the encrypted object's header: unexpected EOF");
  got = Open(opener, "QVSEAL2\n" + good.substr(8));
  EXPECT_EQ(got.error().message(), "not an encrypted backup object");
}

// The header is followed by 16 filler bytes that are never tried as a chunk, since Reader fails
// first. Matching the message tells this refusal from a failed tag.
TEST(Seal, OutOfRangeParametersAreRefusedBeforeDeriving) {
  auto header = [](uint32_t time, uint32_t memory, uint8_t threads) {
    std::string h = "QVSEAL1\n" + std::string(16, 's');
    for (uint32_t v : {time, memory}) {
      for (int i = 3; i >= 0; --i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    h += static_cast<char>(threads);
    return h + std::string(16, 'p') + std::string(16, 't');
  };
  struct Case {
    uint32_t time, memory;
    uint8_t threads;
  };
  Opener opener("correct horse battery");
  // Just past each limit: time 65 over 64, no threads, 31 KiB where 4 threads need 32, and 4194305
  // KiB over 4194304.
  for (auto c : std::vector<Case>{{65, 65536, 4}, {3, 65536, 0}, {3, 8 * 4 - 1, 4}, {3, 4194305, 4}}) {
    auto got = Open(opener, header(c.time, c.memory, c.threads));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              fmt::format("the encrypted object's key parameters are out of range (time {}, memory {} KiB, threads {})",
                          c.time, c.memory, c.threads));
  }
}

TEST(Seal, ASourceErrorIsNeverFollowedByAPartialChunk) {
  auto sealer = newSealerWithSalt("correct horse battery", kCheap, kSalt);
  ASSERT_TRUE(sealer);
  // Fails inside the third chunk: the first is sealed (the second read
  // ahead), the second is not, since it cannot be told last or not.
  auto r = (*sealer)->Reader(std::make_unique<Bytes>(Pattern(200000), 2 * 65536 + 10), kPrefix);
  std::string out;
  char buf[4096];
  base::Error err;
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    if (!n) {
      err = n.error();
      break;
    }
    // A zero here would pass the truncated stream off as complete.
    ASSERT_NE(*n, 0u);
    out.append(buf, *n);
  }
  EXPECT_EQ(err.message(), "disk on fire");
  EXPECT_EQ(out.size(), 49u + 65552u);
  // The error is kept, so a later read does not report a normal end.
  EXPECT_EQ(r->Read(buf, sizeof buf).error().message(), "disk on fire");
}

TEST(Seal, IsSealedOnlyPeeks) {
  Bytes shortie("QVSEAL");
  Lines in(shortie, 4096);
  // Fewer than 8 bytes gives a plain no, not an error.
  EXPECT_FALSE(*IsSealed(in));
  EXPECT_EQ(*ReadAll(in), "QVSEAL");
  Bytes sealed("QVSEAL1\nrest");
  Lines in2(sealed, 4096);
  EXPECT_TRUE(*IsSealed(in2));
  EXPECT_EQ(*ReadAll(in2), "QVSEAL1\nrest");
}

}  // namespace
}  // namespace orvanel::backup
