// The client of the maker's release service: a release's manifest (or the
// newest one), verified before it is given back, and a release file streamed
// to a writer through one buffer. Every call goes out through the egress
// manager under the purpose "release" unless the caller hands in a client.
// Errors come back as they are, for Explain: ServerError (any status other
// than 200), TruncatedError, the manifest's verification errors, and the
// egress client's transport failures.
//
//   release::Client c{.AgentVersion = std::string(release::Version())};
//   auto m = c.Manifest(ctx, "latest");
//   auto got = c.Download(ctx, m->Version, release::BinaryName("amd64"), writer, nullptr);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/manager.h"
#include "internal/release/manifest.h"

namespace orvanel::release {

inline constexpr size_t kMaxManifestAnswer = size_t{4} << 20;
inline constexpr size_t kMaxErrorAnswer = size_t{64} << 10;
inline constexpr int64_t kMaxReleaseFile = int64_t{1} << 30;
inline constexpr size_t kDownloadPiece = size_t{256} << 10;

// An answer with a status other than 200.
struct ServerError : base::Detail {
  std::string Host;  // of the request's URL, with its port when it names one
  int Status = 0;
  std::string Message;
  std::string message() const;
};
// A download whose body ended before the announced length.
struct TruncatedError : base::Detail {
  std::string Name;
  int64_t Got = 0, Want = 0;
  std::string message() const;
};

// What a download wrote, and how it ended.
struct Downloaded {
  int64_t Bytes = 0;
  base::Status Status;
};

struct Client {
  std::string BaseURL;  // empty: Server()
  std::shared_ptr<egress::HttpClient> HTTPClient;  // none: the egress client for "release"
  std::string AgentVersion;  // after "orvanel/" in the User-Agent

  // BaseURL without trailing "/", else Server().
  std::string base() const;
  // A release version or "latest"; verified.
  base::Result<release::Manifest> Manifest(const base::Context& ctx, std::string_view version) const;
  // Each piece goes to write whole; progress (when given) after each with
  // the bytes so far and the announced length (-1 when none). A failed
  // download leaves what was written; the caller removes its partial file.
  using Writer = std::function<base::Status(std::string_view piece)>;
  using Progress = std::function<void(int64_t got, int64_t announced)>;
  Downloaded Download(const base::Context& ctx, std::string_view version, std::string_view name,
                      const Writer& write, const Progress& progress = nullptr) const;

 private:
  std::shared_ptr<egress::HttpClient> http() const;
};

}  // namespace orvanel::release
