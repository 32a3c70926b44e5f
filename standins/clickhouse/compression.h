// The HTTP content encodings ClickHouse's clients send and ask for: gzip,
// deflate (zlib), zstd and lz4 (frames), both ways, through Debian's zlib,
// libzstd and liblz4; and ClickHouse's own compressed blocks (decompress=1
// bodies, compress=1 answers): a CityHash128 checksum, a method byte (LZ4,
// ZSTD or none), the compressed and the plain size, the data.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvanel::chstandin {

enum class Encoding { kGzip, kDeflate, kZstd, kLz4, kBlocks };

// The encoding a Content-Encoding value names; nullopt for one not served
// (kBlocks has no name: it comes from the decompress and compress parameters).
std::optional<Encoding> EncodingOf(std::string_view name);
std::string_view NameOf(Encoding e);

// What an Accept-Encoding header lets an answer be sent in, when the client
// turned compression on; nullopt for none of ours.
std::optional<Encoding> ChooseAnswerEncoding(std::string_view accept);

// Decompresses a request body piece by piece.
class Decoder {
 public:
  static std::unique_ptr<Decoder> For(Encoding e);
  virtual ~Decoder() = default;
  // Appends what `in` decodes to; false with `error` set on bad data (a
  // ClickHouse error text for kBlocks).
  virtual bool Feed(std::string_view in, std::string& out, std::string& error) = 0;
  // False when the data ended inside a compressed frame.
  virtual bool Finished() const = 0;
};

// Compresses an answer piece by piece.
class Encoder {
 public:
  static std::unique_ptr<Encoder> For(Encoding e);
  virtual ~Encoder() = default;
  // Appends the compressed form of `in`; Flush also makes what was given so
  // far decodable by the client (for streamed answers).
  virtual void Write(std::string_view in, std::string& out) = 0;
  virtual void Flush(std::string& out) = 0;
  virtual void Finish(std::string& out) = 0;
};

}  // namespace orvanel::chstandin
