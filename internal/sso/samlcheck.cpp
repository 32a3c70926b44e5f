// The metadata fetch and the settings check of a SAML provider.
#include "internal/sso/samlcheck.h"

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/egress/egress.h"
#include "internal/egress/manager.h"
#include "internal/egress/urls/urls.h"
#include "internal/sso/metadata.h"

namespace orvanel::sso {

namespace {

constexpr std::string_view kNotHTTPS = "the metadata URL must use https (http is allowed for localhost only); or paste the metadata XML";
constexpr std::string_view kAccept = "application/samlmetadata+xml, application/xml, text/xml";

// Whether the metadata may come from u: a signing certificate planted on
// the way would be believed on save, so plain http only on this machine.
bool safeScheme(const egress::URL& u) {
  return u.scheme == "https" || (u.scheme == "http" && localHost(u.host));
}

std::string day(base::Time t) { return absl::FormatTime("%Y-%m-%d", t, absl::UTCTimeZone()); }

}  // namespace

base::Result<std::string> FetchIdPMetadata(const base::Context& ctx, std::string_view url,
                                           std::chrono::milliseconds timeout) {
  const std::string_view trimmed = base::TrimSpace(url);
  auto u = egress::ParseURL(trimmed);
  // Rules out unreadable URLs, other schemes and an empty host first, so kNotHTTPS below is only
  // the answer to a well-formed http URL.
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty()) {
    return base::Fail("the metadata URL must be https://...");
  }
  if (!safeScheme(*u)) return base::Fail(std::string(kNotHTTPS));
  const base::Context call = ctx.WithTimeout(timeout);
  egress::RedirectPolicy policy;
  // The check above saw the first URL only. A redirect could still lead from https to plain http
  // on another host, so the target of the hop is held to the same rule.
  policy.Check = [](int, const egress::URL&, const egress::URL& to) -> base::Status {
    if (!safeScheme(to)) return base::Fail(std::string(kNotHTTPS));
    return base::kOk;
  };
  // The caller's time limit travels in the context made above; the client itself is given 0.
  auto client = egress::NewClient(egress::Default().Transport("sso"), std::chrono::milliseconds(0), std::move(policy));
  egress::Request req;
  req.url = std::string(trimmed);
  req.headers = {{"Accept", std::string(kAccept)}};
  // One byte over the limit is let in, so a body of exactly 1048576 bytes passes while one of
  // 1048577 can be told apart and refused below.
  req.max_body = kMaxMetadata + 1;
  auto res = client->Do(call, req);
  if (!res) return base::Wrap(res.error(), "fetching the metadata");
  if (res->status != 200) return base::Fail("fetching the metadata: the server answered " + res->status_text);
  if (res->cut || res->body.size() > kMaxMetadata) return base::Fail("the metadata is larger than 1 MiB");
  return std::move(res->body);
}

// Fills the result step by step and returns it even on failure, so the caller keeps what was
// gathered up to then. A finding an administrator should act on becomes a warning; only unreadable
// certificates, a failed fetch or unreadable metadata set the status.
samlChecked CheckSAML(const base::Context& ctx, const Provider& p, const SAMLEndpoints& e) {
  samlChecked out;
  SAMLCheck& c = out.check;
  c.EntityID = p.IdPEntityID;
  c.SSOURL = p.IdPSSOURL;
  c.NameIDFormat = p.NameIDFormat;
  c.MetadataURL = p.IdPMetadataURL;
  c.Endpoints = e;
  auto certs = p.IdPCerts();
  if (!certs) {
    out.status = base::Fail(certs.error());
    return out;
  }
  auto& warn = out.warnings;
  const base::Time now = absl::Now();
  // Made only once the certificates have been read: an early return above leaves it null, which
  // differs from an empty list.
  c.Certificates.emplace();
  for (const auto& cert : *certs) {
    CertInfo info = certInfo(cert).value_or(CertInfo{});
    // Zero must be tested first, or it would read as a weak RSA key. EC keys skip the size tests,
    // since a P-256 key has 256 bits.
    if (info.KeyBits == 0) {
      warn.push_back(fmt::format(
          "the certificate {} has neither an RSA nor an EC key; signatures made with it will not verify", info.Subject));
    } else if (!info.EC && info.KeyBits < 1024) {
      warn.push_back(fmt::format("the certificate {} has an RSA key of {} bits, too weak: signatures made with it will "
                                 "not verify; ask the provider for a key of 2048 bits or more",
                                 info.Subject, info.KeyBits));
    } else if (!info.EC && info.KeyBits < 2048) {
      warn.push_back(fmt::format("the certificate {} has an RSA key of only {} bits; ask the provider for a key of "
                                 "2048 bits or more",
                                 info.Subject, info.KeyBits));
    }
    // Judged apart from the key, so one certificate can draw two warnings.
    if (now > info.NotAfter) {
      warn.push_back(fmt::format("the certificate {} expired on {}; signatures made with it still verify, but the "
                                 "provider has probably rotated it",
                                 info.Subject, day(info.NotAfter)));
    } else if (now + absl::Hours(30 * 24) > info.NotAfter) {
      // With 10 days left, now plus 30 days lies past NotAfter and this is reached; with 400 days
      // left it is not.
      warn.push_back(fmt::format("the certificate {} expires on {}; take the provider's new one in time", info.Subject,
                                 day(info.NotAfter)));
    }
    c.Certificates->push_back(std::move(info));
  }
  if (auto sso = egress::ParseURL(p.IdPSSOURL); sso && sso->scheme == "http" && !localHost(sso->host)) {
    warn.push_back("the single sign-on URL is http: passwords typed at the provider travel in the clear");
  }
  if (p.AllowSHA1) {
    warn.push_back("SHA-1 signatures are allowed for this provider; turn that off once the provider signs with SHA-256");
  }
  // Comes last so that a failing fetch still leaves the certificates and warnings in place. With
  // no URL, MetadataFresh keeps its default of true.
  if (!p.IdPMetadataURL.empty()) {
    auto fetched = FetchIdPMetadata(ctx, p.IdPMetadataURL, std::chrono::duration_cast<std::chrono::milliseconds>(p.Timeout()));
    if (!fetched) {
      out.status = base::Fail(fetched.error());
      return out;
    }
    auto md = ParseIdPMetadata(*fetched);
    if (!md) {
      out.status = base::Fail(md.error());
      return out;
    }
    // The certificates are compared as joined PEM text, so the same ones in another order count as
    // a difference.
    const bool fresh = md->EntityID == p.IdPEntityID && md->SSOURL == p.IdPSSOURL &&
                       absl::StrJoin(md->Certificates, "") == absl::StrJoin(pemList(p.IdPCertPEM), "");
    if (!fresh) {
      c.MetadataFresh = false;
      warn.push_back(
          "the metadata at the URL differs from what is stored (a new certificate or endpoint); save the provider "
          "again to take it");
    }
  }
  return out;
}

}  // namespace orvanel::sso
