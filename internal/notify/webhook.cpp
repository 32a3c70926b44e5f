#include "internal/notify/webhook.h"

#include <chrono>

#include "internal/base/text.h"
#include "internal/egress/egress.h"
#include "internal/egress/manager.h"
#include "internal/egress/outcome.h"

namespace orvanel::notify {

namespace {

constexpr auto kWebhookLimit = std::chrono::seconds(15);

// The error with no part of the URL in it, in any encoding (the client's
// error carries it redacted, or a redirect's); a policy refusal stays itself.
base::Error Hidden(const base::Error& cause, std::string_view url, const std::string& shown) {
  if (const auto* pe = egress::AsPolicy(cause)) return egress::policyError(*pe).Wrapped(shown);
  return base::Error(egress::Redact(cause.message(), url)).Wrapped(shown);
}

}  // namespace

base::Status Webhook(const base::Context& ctx, std::string_view url, const json::Value& body) {
  std::string data = json::Encode(body);
  std::string shown = Redact(url);
  if (auto u = egress::ParseURL(url); !u) {
    // The parser quotes the URL, escaped; no part of it may show.
    return base::Fail(base::Error(egress::Redact(u.error().message(), url)));
  }
  base::Context call = ctx.WithTimeout(kWebhookLimit);
  auto client = egress::Client("webhook", std::chrono::milliseconds(0));
  egress::Request req{.method = "POST",
                      .url = std::string(url),
                      .headers = {{"Content-Type", "application/json"}, {"User-Agent", "orvanel-alert"}},
                      .body = std::move(data)};
  auto resp = client->Do(call, req);
  if (!resp) return base::Fail(Hidden(resp.error(), url, shown));
  if (resp->status >= 200 && resp->status <= 299) return base::kOk;
  // The answer may echo the URL (a proxy's error page): its parts out first.
  std::string hint = AnswerHint(egress::Redact(std::string_view(resp->body).substr(0, 4096), url));
  return base::Failf("{} answered {}{}", shown, resp->status, hint.empty() ? "" : ": " + hint);
}

std::string WebhookRefused(const base::Context& ctx, std::string_view url) {
  auto u = egress::ParseURL(url);
  if (!u || u->host.empty()) return "";
  egress::Manager& m = egress::Default();
  // Through the proxy a name is resolved there; the policy judges it only
  // when written as an address.
  if (m.RouteOf(url).Via == "proxy" && !egress::ParseIP(u->host, true)) return "";
  egress::Verdict v = m.Judge(ctx, "webhook", egress::HostKey(*u), false);
  if (v.Result != "refused") return "";
  std::string why = std::move(v.Reason);
  if (why.starts_with("egress: ")) why.erase(0, 8);
  return why;
}

}  // namespace orvanel::notify
