// The support service's client: a case is checked before anything leaves the
// host, opened at the service, its bundle streamed from disk to the upload
// address the service gives and the upload confirmed with the bundle's hash.
//
//   support::Sender s{.Version = version};               // endpoint by the rule
//   auto [receipt, st] = s.Send(ctx, {.Kind = "bundle", .Subject = "x", .Text = "y", .Bundle = path});
//   if (!st && base::As<support::UploadError>(st.error())) ...   // open, no bundle
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/egress/manager.h"
#include "internal/json/json.h"

namespace orvanel::support {

inline constexpr int64_t kBundleMax = int64_t{64} << 20;
inline constexpr size_t kSubjectMax = 200;
inline constexpr size_t kTextMax = 20000;

struct Case {
  std::string Kind;  // "bundle", "bug" or "message"
  std::string Subject;
  std::string Text;
  std::vector<std::string> Parts;
  std::string Bundle;  // a bundle file's path; empty: none
};

struct Receipt {
  std::string id;
  std::string url;
  std::string claim;
};
ORV_JSON(Receipt, F("id", &Receipt::id), F("url", &Receipt::url), F("claim", &Receipt::claim, json::kOmitEmpty))

// A refusal by the service (status 400 or above); the error's text is Message.
struct ServerError : base::Detail {
  int Status = 0;
  std::string Message;
  base::Duration RetryAfter{0};  // for 429 only
};

// The case opened but its bundle did not reach it. The error's text is "case
// <id> is open, but the bundle did not reach it: <err>"; err is the cause.
struct UploadError : base::Detail {
  Receipt receipt;
  base::Error err;
};

struct Claim;
struct SyncAnswer;
struct ReplyMessage;
struct ReplyAnswer;

struct Sender {
  std::string Endpoint;  // empty: ORVANEL_SUPPORT_SERVER, else kSupportServer
  std::shared_ptr<egress::HttpClient> HTTPClient;  // none: egress purpose "support", 300 s
  std::string Version;

  // The endpoint rule, applied afresh at each use.
  std::string endpoint() const;
  // The receipt is filled in once the case opened; the error is then none or
  // an UploadError.
  std::pair<Receipt, base::Status> Send(const base::Context& ctx, const Case& c) const;
  // The reported cases of the first 50 claims, in the service's order, and
  // the poll period it asks for (sync.h).
  base::Result<SyncAnswer> Sync(const base::Context& ctx, const std::vector<Claim>& claims) const;
  // One message into a case, as the service stored it (sync.h).
  base::Result<ReplyAnswer> Reply(const base::Context& ctx, std::string_view id, const ReplyMessage& m) const;
  // The status, and the decoded answer below 400 or a ServerError from 400.
  std::pair<int, base::Status> postJSON(const base::Context& ctx, const std::string& url, const json::Value& req,
                                        json::Value* answer) const;
  base::Status putFile(const base::Context& ctx, const std::string& method, const std::string& url,
                       const std::map<std::string, std::string>& headers, const std::string& path, int64_t size) const;

 private:
  std::shared_ptr<egress::HttpClient> client() const;
};

// The case checked; the bundle's size (0 without one).
base::Result<int64_t> Validate(const Case& c);
// The number of code points of s, an invalid byte counting as one.
size_t codePoints(std::string_view s);
base::Error serverError(int status, std::string_view body);
base::Result<std::string> fileSHA256(const std::string& path);
// Retry-After as whole seconds or an HTTP date; 0 when absent, negative or
// unreadable.
base::Duration retryAfter(std::string_view value, base::Time now);
// Whether the bundle may go to upload: never in clear from an https service.
bool uploadAllowed(std::string_view endpoint, std::string_view upload);

}  // namespace orvanel::support
