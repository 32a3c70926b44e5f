/*
 * Checks the wire format against bytes listed by hand and through round trips from Buffer to
 * Reader. Memory plays the stream: it hands out its input in limited chunks and records what is
 * written, so the tests can see split reads, how far ReadPacket went and how many writes a packet
 * took. The Reader and Attrs tests need no stream; they use Len and Err to show what a failed or
 * partial read leaves behind.
 */
#include "internal/sftp/wire/wire.h"

#include <gtest/gtest.h>

namespace orvanel::sftp::wire {
namespace {

// A stream over bytes in memory, counting reads and writes.
class Memory : public Stream {
 public:
  explicit Memory(std::string in = "", size_t chunk = 3) : in_(std::move(in)), chunk_(chunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The chunk limit forces short reads: with 3, a 5-byte header arrives as 3 and then 2 bytes.
    // Past the end this gives 0, which Stream defines as the end.
    size_t take = std::min({n, chunk_, in_.size() - pos_});
    in_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  base::Status Write(std::string_view data) override {
    ++writes;
    out.append(data);
    return base::kOk;
  }
  size_t consumed() const { return pos_; }
  std::string out;
  int writes = 0;

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Listing the bytes as numbers keeps the zeros, where a string built from a plain literal would
// stop at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out += static_cast<char>(c);
  return out;
}

// Relies on Buffer's own byte order, which the hand-listed frame in the WritePacket test pins
// down.
std::string Length(uint32_t n) {
  Buffer b;
  b.Uint32(n);
  return b.Payload();
}

// The consumed column shows where reading stops: a refused length costs the 5 header bytes and
// nothing after them. The largest accepted packet takes 4 + 1048576 = 1048580 bytes.
TEST(ReadPacket, Framing) {
  struct Case {
    std::string stream;
    std::string error;  // empty: a packet
    size_t payload = 0;
    size_t consumed = 0;
  } cases[] = {
      {Bytes({0, 0, 0, 0, 7, 1, 2}), "sftp: packet length 0 is out of range", 0, 5},
      {Length(1048577) + "x" + std::string(100, 'y'), "sftp: packet length 1048577 is out of range", 0, 5},
      {Length(1048576) + "x" + std::string(1048575, 'y'), "", 1048575, 1048580},
      {Bytes({0, 0, 0, 1, 0x66}), "", 0, 5},
      {"", "EOF", 0, 0},
      {Bytes({0, 0, 0}), "unexpected EOF", 0, 3},
      {Bytes({0, 0, 0, 4, 1, 2}), "unexpected EOF", 0, 6},
  };
  for (const auto& c : cases) {
    Memory m(c.stream, 65536);
    auto p = ReadPacket(m);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->payload.size(), c.payload);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.error);
    }
    EXPECT_EQ(m.consumed(), c.consumed) << c.error;
  }
  // One byte a read, so the header needs five turns of the loop; a length of 1 is the type byte
  // alone.
  Memory m(Bytes({0, 0, 0, 1, 0x66}), 1);
  auto p = ReadPacket(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, 102);
  EXPECT_TRUE(p->payload.empty());
}

// The ceiling counts the type byte, so 1048575 payload bytes still go out, while 1048576 are
// refused before anything is written.
TEST(WritePacket, OneWriteAndTheCeiling) {
  Memory m;
  ASSERT_TRUE(WritePacket(m, 1, Bytes({0, 0, 0, 3})));
  EXPECT_EQ(m.out, Bytes({0, 0, 0, 5, 1, 0, 0, 0, 3}));
  EXPECT_EQ(m.writes, 1);

  Memory big;
  ASSERT_TRUE(WritePacket(big, 6, std::string(1048575, 'z')));
  EXPECT_EQ(big.out.substr(0, 4), Length(1048576));
  EXPECT_EQ(big.writes, 1);

  Memory over;
  auto st = WritePacket(over, 6, std::string(1048576, 'z'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sftp: packet of 1048577 bytes is too large");
  EXPECT_EQ(over.writes, 0);
}

TEST(Reader, ShortPayloadsStick) {
  const std::string three = Bytes({1, 2, 3});
  Reader r(three);
  EXPECT_EQ(r.Uint32(), 0u);
  ASSERT_FALSE(r.Err());
  EXPECT_EQ(r.Err().error().message(), "packet too short");
  EXPECT_TRUE(base::Is(r.Err().error(), kErrShortPacket));
  // A failed fixed-width read consumes nothing, so the three bytes are still there.
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.String(), "");

  const std::string claim = Length(10) + "abc";
  Reader s(claim);
  EXPECT_EQ(s.Bytes(), "");
  EXPECT_FALSE(s.Err());
  EXPECT_EQ(s.Len(), 3u);  // the count was consumed

  Buffer b;
  b.Uint32(7);
  b.Uint64(0x0102030405060708);
  b.String("path");
  b.Bytes(std::string("\0\1", 2));
  // The Reader looks into b's own string, so b must stay alive and unchanged while ok and data are
  // in use.
  Reader ok(b.Payload());
  EXPECT_EQ(ok.Uint32(), 7u);
  EXPECT_EQ(ok.Uint64(), 0x0102030405060708u);
  EXPECT_EQ(ok.String(), "path");
  std::string_view data = ok.Bytes();
  EXPECT_EQ(data, std::string_view("\0\1", 2));
  EXPECT_EQ(data.data(), b.Payload().data() + b.Payload().size() - 2);  // a view, no copy
  EXPECT_TRUE(ok.Err());
  EXPECT_EQ(ok.Len(), 0u);
}

TEST(Attrs, WireOrderAndFlags) {
  FileAttrs all{.Flags = 0, .Size = 9, .UID = 1, .GID = 2, .Perm = 0755, .ATime = 3, .MTime = 4, .Extended = {{"a", "b"}}};
  // Each field has a value but no flag is set, so just the flags word is written.
  Buffer none;
  none.Attrs(all);
  EXPECT_EQ(none.Payload(), Bytes({0, 0, 0, 0}));

  // 0x10 stands for no field known here; it must come back in Flags without adding bytes.
  all.Flags = kAttrSize | kAttrUIDGID | kAttrPermissions | kAttrACModTime | kAttrExtended | 0x10;
  Buffer b;
  b.Attrs(all);
  // In order: flags, size, the two ids, permissions, the two times, the pair count, then two
  // one-letter strings of 4 + 1 bytes each, 46 in all.
  EXPECT_EQ(b.Payload().size(), 4u + 8 + 8 + 4 + 8 + 4 + 5 + 5);
  Reader r(b.Payload());
  FileAttrs back = r.Attrs();
  EXPECT_TRUE(r.Err());
  EXPECT_EQ(back.Flags, all.Flags);
  EXPECT_EQ(back.Size, 9u);
  EXPECT_EQ(back.GID, 2u);
  EXPECT_EQ(back.MTime, 4u);
  EXPECT_EQ(back.Extended, all.Extended);

  Buffer five;
  // 0x5 is size and permissions, so the mode follows the size directly and the 99 is left unread.
  five.Uint32(0x5);
  five.Uint64(42);
  five.Uint32(0100644);
  five.Uint32(99);
  Reader r5(five.Payload());
  FileAttrs a5 = r5.Attrs();
  EXPECT_EQ(a5.Size, 42u);
  EXPECT_EQ(a5.Perm, 0100644u);
  EXPECT_EQ(r5.Len(), 4u);

  const std::string other = Bytes({0, 0, 0, 0x10, 9, 9});
  Reader r10(other);
  EXPECT_EQ(r10.Attrs().Flags, 0x10u);
  EXPECT_EQ(r10.Len(), 2u);

  // A claimed count of four billion pairs with one present: the pair read,
  // then the shortage, and nothing reserved from the count.
  Buffer lying;
  lying.Uint32(kAttrExtended);
  lying.Uint32(0xFFFFFFFF);
  lying.String("t");
  lying.String("d");
  Reader rl(lying.Payload());
  FileAttrs al = rl.Attrs();
  EXPECT_FALSE(rl.Err());
  EXPECT_EQ(al.Extended.size(), 1u);
  EXPECT_LT(al.Extended.capacity(), 16u);
}

// Both the flag and the type bits count: 040700 masked with 0xF000 gives 0x4000, 0100644 gives
// 0x8000, and 040755 without the flag is not taken as a directory.
TEST(Attrs, IsDir) {
  EXPECT_FALSE((FileAttrs{.Flags = 0, .Perm = 040755}).IsDir());
  EXPECT_TRUE((FileAttrs{.Flags = kAttrPermissions, .Perm = 040700}).IsDir());
  EXPECT_FALSE((FileAttrs{.Flags = kAttrPermissions, .Perm = 0100644}).IsDir());
}

}  // namespace
}  // namespace orvanel::sftp::wire
