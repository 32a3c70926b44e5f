/*
 * Asks the support service about sent cases and posts replies into them. Both calls check their
 * input first, send JSON through postJSON under the endpoint's root, and then judge the status
 * before the body.
 */
#include "internal/support/sync.h"

#include "internal/base/unicode.h"

namespace orvanel::support {

namespace {

// The endpoint without its trailing slashes: the sync and reply addresses
// hang under it.
std::string root(const Sender& s) {
  std::string out = s.endpoint();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string firstChars(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) {
    size_t w = 0;
    base::DecodeRune(s.substr(at), &w);
    // Moves on by the character's full width: "€uro" with n = 1 ends at byte 3. A width of 0
    // counts as one byte, so the loop still advances.
    at += w ? w : 1;
  }
  return std::string(s.substr(0, at));
}

base::Result<std::string> CheckReply(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail("a reply needs a text");
  // Counted after trimming, so blanks around the text do not use up the limit.
  if (size_t n = codePoints(t); n > kReplyMax) {
    return base::Failf("the reply is {} characters; the limit is {}", n, kReplyMax);
  }
  return std::string(t);
}

base::Result<SyncAnswer> Sender::Sync(const base::Context& ctx, const std::vector<Claim>& claims) const {
  // Claims past the first 50 are left out without an error, so callers put the most important
  // first.
  std::vector<Claim> asked(claims.begin(), claims.begin() + std::min(claims.size(), kClaimsMax));
  if (asked.empty()) return base::Fail(kErrNoClaim);
  json::Value req = json::Value::NewObject();
  req.Set("claims", json::ToValue(asked));
  json::Value body;
  auto [status, st] = postJSON(ctx, root(*this) + "/sync", req, &body);
  // Below 400 postJSON fails only on the body; a status the sync does not
  // take says more than that body.
  if (status > 0 && status < 400 && status != 200) {
    return base::Failf("the service answered {} to the sync", status);
  }
  if (!st) return base::Fail(std::move(st).error());
  SyncAnswer answer;
  if (!body.is_object() || !json::FromValue(body, &answer)) {
    return base::Failf("the service answered {} with a body that is not JSON", status);
  }
  for (const Thread& t : answer.cases) {
    // One case without an id fails the whole answer.
    if (t.id.empty()) return base::Fail("the service answered a case without an id");
  }
  return answer;
}

base::Result<ReplyAnswer> Sender::Reply(const base::Context& ctx, std::string_view id, const ReplyMessage& m) const {
  std::string text = ORV_TRY(CheckReply(m.Text));
  // The id goes into the path as it is, and these characters would change which address is called.
  if (id.empty() || id.find_first_of("/?#") != std::string_view::npos) {
    return base::Failf("{} is not a case id", base::Quote(id));
  }
  // A long name is cut to 80 characters, whereas a long text is refused.
  std::string name = firstChars(base::TrimSpace(m.Name), kReplyNameMax);
  if (m.Claim.empty()) return base::Fail(kErrNoClaim);
  json::Value req = json::Value::NewObject();
  req.Set("text", text);
  if (!name.empty()) req.Set("name", name);
  req.Set("claim", m.Claim);
  json::Value body;
  auto [status, st] = postJSON(ctx, root(*this) + "/" + std::string(id) + "/replies", req, &body);
  // Unlike the sync, a reply may also be answered with 201.
  if (status > 0 && status < 400 && status != 200 && status != 201) {
    return base::Failf("the service answered {} to the reply", status);
  }
  if (!st) return base::Fail(std::move(st).error());
  ReplyAnswer answer;
  if (!body.is_object() || !json::FromValue(body, &answer)) {
    return base::Failf("the service answered {} with a body that is not JSON", status);
  }
  return answer;
}

}  // namespace orvanel::support
