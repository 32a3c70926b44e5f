// The shapes of credentials known by their form alone (a service's prefix,
// a PEM header, a hash's marker): one table for every place that looks for
// them in text. The support bundle's redaction replaces each match; the
// configuration history's scan refuses a commit holding one of the shapes it
// may refuse, naming the shape. Patterns are RE2, over bytes.
//
//   for (const auto& s : secrets::kTokenShapes)
//     if (s.refuse && RE2::PartialMatch(file, RE2(s.pattern))) return s.name;
#pragma once

#include <cstddef>
#include <string_view>

namespace orvanel::secrets {

struct TokenShape {
  std::string_view name;     // "a Slack token", as a refusal names it
  std::string_view pattern;
  // Whether a configuration commit holding it is refused: not where
  // ordinary configuration holds the same shape, which is redacted only.
  bool refuse = true;
};

// Every match of a shape the scan refuses holds "$", "enc:v1:", "-----BEGIN"
// or a run of kTokenRun bytes of [A-Za-z0-9_+/-]: the scan passes a file
// with none of them without reading it through the patterns.
inline constexpr size_t kTokenRun = 11;

// In the order the scan tries them: its first match names the refusal.
inline constexpr TokenShape kTokenShapes[] = {
    // The engine's own: API tokens, enrollment keys, and an agent's
    // credential, its id and secret in hex.
    {"an API token", R"(\bqv_[A-Za-z0-9_\-]{16,})"},
    {"an enrollment key", R"(\bqve_[A-Za-z0-9_\-]{16,})"},
    {"an agent credential", R"(\b[0-9a-f]{16}\.[0-9a-f]{32,}\b)"},
    {"a password hash", R"(\$argon2(?:id|i|d)\$[A-Za-z0-9+/=$,.\-]*)"},
    {"a password hash", R"(\$2[abxy]\$[0-9]{2}\$[./A-Za-z0-9]{53})"},
    // crypt(3)'s schemes (MD5, SHA-256, SHA-512, yescrypt, scrypt), LDAP's
    // {SSHA} and kin, and the PBKDF2 forms web frameworks store.
    {"a password hash", R"(\$(?:1|5|6|md5|apr1|sha1)\$(?:rounds=[0-9]+\$)?[./A-Za-z0-9]{1,16}\$[./A-Za-z0-9]{22,})"},
    {"a password hash", R"(\$(?:y|gy|7)\$[./A-Za-z0-9]+\$(?:[./A-Za-z0-9]+\$)?[./A-Za-z0-9]{43})"},
    {"a password hash",
     R"((?i:\{(?:SSHA|SHA|SSHA256|SSHA384|SSHA512|SHA256|SHA384|SHA512|SMD5|MD5|CRYPT|ARGON2|PBKDF2[A-Z0-9\-]*)\})[A-Za-z0-9+/=.$\-]{8,})"},
    {"a password hash", R"(\b(?:pbkdf2_sha(?:1|256|512)|bcrypt_sha256|scrypt)\$[A-Za-z0-9+/=$.]{16,})"},
    {"a password hash", R"(\$(?:pbkdf2(?:-sha(?:1|256|512))?|scrypt)\$[A-Za-z0-9+/=$,.]{16,})"},
    // Without its end line, the key's body runs on while it reads as base64
    // (an escaped line break in a JSON text too, never a lone backslash,
    // which would close the text around it).
    {"a private key",
     R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----(?:[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----|(?:[A-Za-z0-9+/=\s]|\\[nrt])*))"},
    {"an AWS access key", R"(\bAKIA[A-Z0-9]{16}\b)"},
    // A temporary key's prefix begins upper-case words too ("ASIAPACIFIC...").
    {"an AWS access key", R"(\bASIA[A-Z0-9]{16}\b)", false},
    {"a sealed secret", R"(enc:v1:[A-Za-z0-9_\-+/=]*)"},
    // Other services' tokens, by their prefixes.
    {"a GitHub token", R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}))"},
    {"a Slack token", R"(\bxox[abposre]-[A-Za-z0-9\-]{10,}|\bxapp-[A-Za-z0-9\-]{10,})"},
    {"a Stripe key", R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{10,}|\bwhsec_[A-Za-z0-9]{16,})"},
    {"a GitLab token", R"(\bgl(?:pat|dt|rt|ptt|cbt|imt|oas|soat|ft|agent)-[A-Za-z0-9_\-]{16,})"},
    {"an npm token", R"(\bnpm_[A-Za-z0-9]{20,})"},
    {"a SendGrid key", R"(\bSG\.[A-Za-z0-9_\-]{16,}\.[A-Za-z0-9_\-]{16,})"},
    {"a Google OAuth token", R"(\bya29\.[A-Za-z0-9_\-]{20,})"},
    {"an OpenAI key", R"(\bsk-(?:proj|ant|svcacct)-[A-Za-z0-9_\-]{20,})"},
    // The older form, "sk-" and a long word, is also a name's slug.
    {"an OpenAI key", R"(\bsk-[A-Za-z0-9_\-]{20,})", false},
    {"a Hugging Face token", R"(\bhf_[A-Za-z0-9]{30,})"},
    {"a PyPI token", R"(\bpypi-[A-Za-z0-9_\-]{40,})"},
    {"a DigitalOcean token", R"(\bdop_v1_[a-f0-9]{64})"},
    {"a Shopify token", R"(\bshp(?:at|ss|ca|pa)_[a-fA-F0-9]{32})"},
    {"an age key", R"(\bAGE-SECRET-KEY-1[0-9A-Z]{50,})"},
    {"a Vault token", R"(\bhv[sbr]\.[A-Za-z0-9_\-]{24,})"},
    {"a Google OAuth client secret", R"(\bGOCSPX-[A-Za-z0-9_\-]{20,})"},
    {"an Atlassian token", R"(\bATATT[A-Za-z0-9_\-=]{20,})"},
    {"a New Relic key", R"(\bNRAK-[A-Z0-9]{20,})"},
    {"a Grafana token", R"(\b(?:glsa|glc)_[A-Za-z0-9_+/=\-]{24,})"},
    {"a Mailgun key", R"(\bkey-[0-9a-f]{32}\b)"},
    {"a Mailchimp key", R"(\b[0-9a-f]{32}-us[0-9]{1,2}\b)"},
    {"a Linear key", R"(\blin_api_[A-Za-z0-9]{32,})"},
    {"a Databricks token", R"(\bdapi[0-9a-f]{32}\b)"},
    {"a Tailscale key", R"(\btskey-[A-Za-z0-9\-]{20,})"},
    {"a Square token", R"(\bsq0(?:csp|atp)-[A-Za-z0-9_\-]{22,})"},
    {"a Groq key", R"(\bgsk_[A-Za-z0-9]{32,})"},
    {"a Figma token", R"(\bfig[dou]_[A-Za-z0-9_\-]{32,})"},
    {"a Discord bot token", R"(\b[MNO][A-Za-z0-9_\-]{23,25}\.[A-Za-z0-9_\-]{6}\.[A-Za-z0-9_\-]{27,})"},
    // A Telegram bot's token: its numeric id, ":" and the secret, also
    // in a bot's URL path (".../bot123456789:AA...").
    {"a Telegram bot token", R"((?:\b|bot)[0-9]{8,10}:[A-Za-z0-9_\-]{35})"},
    {"an Artifactory token", R"(\bAKCp[0-9][A-Za-z0-9]{60,})"},
    {"a Notion token", R"(\bntn_[0-9]{11}[A-Za-z0-9]{32,})"},
    {"a 1Password service token", R"(\bops_eyJ[A-Za-z0-9_\-]{20,})"},
    // A PEM private key in base64, as a Kubernetes Secret's tls.key holds
    // it: "-----BEGIN " and, at any of its three alignments, "PRIVATE KEY".
    {"a private key",
     R"(\bLS0tLS1CRUdJTi[A-Za-z0-9+/]*?(?:UFJJVkFURSBLRVk|SSVZBVEUgS0VZ|QUklWQVRFIEtFW)[A-Za-z0-9+/=]*)"},
    {"a PuTTY key", R"(PuTTY-User-Key-File-[0-9]+:[ \t]*[A-Za-z0-9\-]+)"},
    // Twilio's SK and AC are the key's and the account's ids, which a
    // notification's settings and its service's address hold.
    {"a Twilio id", R"(\b(?:SK|AC)[0-9a-fA-F]{32}\b)", false},
    // A JSON web token: a signed (or unsigned) header and claims.
    // Its header's JSON may be spaced ("{ \"alg\"" is eyAi) or broken over lines (ewo).
    {"a JSON web token",
     R"(\b(?:eyJ|eyAi|ewo)[A-Za-z0-9_\-]{8,}\.(?:eyJ|eyAi|ewo)[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]*)"},
    {"a Google API key", R"(\bAIza[0-9A-Za-z_\-]{35})"},
    {"an Azure storage key", R"(\bAccountKey=[A-Za-z0-9+/]{86}==)"},
    {"an AWS secret key",
     R"((?i:\baws_secret_access_key)(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?[A-Za-z0-9/+]{40})"},
};

}  // namespace orvanel::secrets
