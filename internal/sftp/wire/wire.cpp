/*
 * Turns SFTP packets and their fields into bytes and back, with integers in big-endian order.
 * ReadPacket and WritePacket move one framed packet over a Stream; Buffer builds a payload by
 * appending, and Reader walks one by shrinking its view from the front. The two Attrs methods must
 * keep the same field order, since the flags word alone tells which fields follow. After a first
 * shortage Reader gives zeros and empty values, so a caller may read several fields and test Err
 * once.
 */
#include "internal/sftp/wire/wire.h"

#include <fmt/format.h>

namespace orvanel::sftp::wire {
namespace {

uint32_t Get32(const char* p) {
  // A plain char may be signed, and 0x80 or more would then be sign-extended over the higher
  // bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void Put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Exactly n bytes, or the stream's error; an end of stream after some bytes
// (or after none, when partial is set) is an unexpected end.
base::Status ReadFull(Stream& in, char* buf, size_t n, bool partial) {
  size_t got = 0;
  while (got < n) {
    auto r = in.Read(buf + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(got == 0 && !partial ? kEOF : kUnexpectedEOF);
    got += *r;
  }
  return base::kOk;
}

}  // namespace

base::Result<Packet> ReadPacket(Stream& in) {
  char head[5];
  ORV_CHECK(ReadFull(in, head, 5, false));
  uint32_t length = Get32(head);
  // Must come before the resize: a length of 0 would make length - 1 wrap round to 4294967295.
  if (length == 0 || length > kMaxPacket) return base::Failf("sftp: packet length {} is out of range", length);
  Packet p;
  p.type = static_cast<uint8_t>(head[4]);
  p.payload.resize(length - 1);
  // The header is already in, so an end of stream here is unexpected even before the first payload
  // byte.
  ORV_CHECK(ReadFull(in, p.payload.data(), p.payload.size(), true));
  return p;
}

base::Status WritePacket(Stream& out, uint8_t type, std::string_view payload) {
  if (payload.size() + 1 > kMaxPacket) return base::Failf("sftp: packet of {} bytes is too large", payload.size() + 1);
  std::string frame(payload.size() + 5, '\0');
  Put32(frame.data(), static_cast<uint32_t>(payload.size() + 1));
  frame[4] = static_cast<char>(type);
  payload.copy(frame.data() + 5, payload.size());
  return out.Write(frame);
}

void Buffer::Uint32(uint32_t v) {
  char b[4];
  Put32(b, v);
  buf_.append(b, 4);
}

void Buffer::Uint64(uint64_t v) {
  Uint32(static_cast<uint32_t>(v >> 32));
  Uint32(static_cast<uint32_t>(v));
}

void Buffer::String(std::string_view s) {
  Uint32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
}

void Buffer::Attrs(const FileAttrs& a) {
  // The word goes out as given, unknown bits included; a field whose bit is clear is left out
  // whatever its value.
  Uint32(a.Flags);
  if (a.Flags & kAttrSize) Uint64(a.Size);
  if (a.Flags & kAttrUIDGID) {
    Uint32(a.UID);
    Uint32(a.GID);
  }
  if (a.Flags & kAttrPermissions) Uint32(a.Perm);
  if (a.Flags & kAttrACModTime) {
    Uint32(a.ATime);
    Uint32(a.MTime);
  }
  if (a.Flags & kAttrExtended) {
    Uint32(static_cast<uint32_t>(a.Extended.size()));
    for (const auto& [type, data] : a.Extended) {
      String(type);
      String(data);
    }
  }
}

bool Reader::need(size_t n) {
  // Once failed, a Reader stays failed, even if enough bytes remain for a smaller read.
  if (!err_) return false;
  if (rest_.size() < n) {
    err_ = base::Fail(kErrShortPacket);
    return false;
  }
  return true;
}

uint32_t Reader::Uint32() {
  if (!need(4)) return 0;
  uint32_t v = Get32(rest_.data());
  rest_.remove_prefix(4);
  return v;
}

uint64_t Reader::Uint64() {
  // Asking for all 8 at once means that a rest of 5 bytes fails with nothing consumed.
  if (!need(8)) return 0;
  uint64_t hi = Get32(rest_.data()), lo = Get32(rest_.data() + 4);
  rest_.remove_prefix(8);
  return (hi << 32) | lo;
}

std::string_view Reader::Bytes() {
  uint32_t n = Uint32();
  if (!err_) return {};
  if (rest_.size() < n) {
    err_ = base::Fail(kErrShortPacket);
    return {};
  }
  std::string_view out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

FileAttrs Reader::Attrs() {
  FileAttrs a;
  // A short payload gives 0 here, so no optional field is then tried.
  a.Flags = Uint32();
  if (a.Flags & kAttrSize) a.Size = Uint64();
  if (a.Flags & kAttrUIDGID) {
    a.UID = Uint32();
    a.GID = Uint32();
  }
  if (a.Flags & kAttrPermissions) a.Perm = Uint32();
  if (a.Flags & kAttrACModTime) {
    a.ATime = Uint32();
    a.MTime = Uint32();
  }
  if (a.Flags & kAttrExtended) {
    // The count is the sender's claim: nothing is reserved from it, each pair
    // must be there to be kept.
    uint32_t count = Uint32();
    for (uint32_t i = 0; i < count && err_; ++i) {
      std::string type = String();
      std::string data = String();
      // A pair cut off halfway is dropped; the whole pairs before it stay.
      if (!err_) break;
      a.Extended.emplace_back(std::move(type), std::move(data));
    }
  }
  return a;
}

}  // namespace orvanel::sftp::wire
