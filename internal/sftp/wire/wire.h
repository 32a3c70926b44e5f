// The packets of SFTP version 3 as bytes: the framing (a 4-byte length, a
// type byte, the payload), the two integer widths, strings and file
// attributes. Packet types and request ids are the caller's: the id is just
// the first field it puts into a payload.
//
//   wire::Buffer b;
//   b.Uint32(id);
//   b.String(path);
//   ORV_CHECK(wire::WritePacket(out, kFxpStat, b.Payload()));
//   auto [type, payload] = *wire::ReadPacket(in);
//   wire::Reader r(payload);
//   uint32_t id = r.Uint32();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::sftp::wire {

inline constexpr uint32_t kMaxPacket = 1048576;  // the type byte and the payload

inline constexpr base::Kind kErrShortPacket{"short_packet", "packet too short"};
// A stream that ended before a packet began, and one that ended inside it.
inline constexpr base::Kind kEOF{"eof", "EOF"};
inline constexpr base::Kind kUnexpectedEOF{"unexpected_eof", "unexpected EOF"};

// A byte stream: Read gives the count read (0 only at the end of the
// stream), Write hands over the whole of data or fails.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Status Write(std::string_view data) = 0;
};

inline constexpr uint32_t kAttrSize = 0x1;
inline constexpr uint32_t kAttrUIDGID = 0x2;
inline constexpr uint32_t kAttrPermissions = 0x4;
inline constexpr uint32_t kAttrACModTime = 0x8;
inline constexpr uint32_t kAttrExtended = 0x80000000;

struct FileAttrs {
  uint32_t Flags = 0;
  uint64_t Size = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Perm = 0;
  uint32_t ATime = 0;
  uint32_t MTime = 0;
  std::vector<std::pair<std::string, std::string>> Extended;

  bool IsDir() const { return (Flags & kAttrPermissions) != 0 && (Perm & 0xF000) == 0x4000; }
};

struct Packet {
  uint8_t type = 0;
  std::string payload;
};

// One whole packet; the stream's own error unchanged.
base::Result<Packet> ReadPacket(Stream& in);
// One whole packet in a single Write.
base::Status WritePacket(Stream& out, uint8_t type, std::string_view payload);

class Buffer {
 public:
  void Uint32(uint32_t v);
  void Uint64(uint64_t v);
  void String(std::string_view s);
  void Bytes(std::string_view b) { String(b); }
  void Attrs(const FileAttrs& a);
  const std::string& Payload() const { return buf_; }

 private:
  std::string buf_;
};

// A cursor over a received payload, with a sticky short-packet error.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}

  uint32_t Uint32();
  uint64_t Uint64();
  // A view into the payload: no copy.
  std::string_view Bytes();
  std::string String() { return std::string(Bytes()); }
  FileAttrs Attrs();
  size_t Len() const { return rest_.size(); }
  // Empty while every read has succeeded.
  const base::Status& Err() const { return err_; }

 private:
  bool need(size_t n);

  std::string_view rest_;
  base::Status err_;
};

inline Reader NewReader(std::string_view data) { return Reader(data); }

}  // namespace orvanel::sftp::wire
