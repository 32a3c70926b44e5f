#include "internal/notify/webhook.h"

#include <chrono>

#include "internal/base/text.h"
#include "internal/egress/egress.h"
#include "internal/egress/manager.h"
#include "internal/egress/outcome.h"

namespace orvanel::notify {

namespace {

constexpr auto kWebhookLimit = std::chrono::seconds(15);
constexpr size_t kHintBytes = 64;

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The error with the URL nowhere in it; a policy refusal stays itself.
base::Error Hidden(const base::Error& cause, std::string_view url, const std::string& shown) {
  if (const auto* pe = egress::AsPolicy(cause)) return egress::policyError(*pe).Wrapped(shown);
  return base::Error(ReplaceAll(cause.message(), url, shown)).Wrapped(shown);
}

}  // namespace

base::Status Webhook(const base::Context& ctx, std::string_view url, const json::Value& body) {
  std::string data = json::Encode(body);
  std::string shown = Redact(url);
  if (auto u = egress::ParseURL(url); !u) {
    // The parser quotes the URL; neither form may show.
    std::string text = ReplaceAll(u.error().message(), base::Quote(url), base::Quote(shown));
    return base::Fail(base::Error(ReplaceAll(std::move(text), url, shown)));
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
  std::string hint = AnswerHint(std::string_view(resp->body).substr(0, kHintBytes));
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
