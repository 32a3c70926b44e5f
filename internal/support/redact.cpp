#include "internal/support/redact.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/egress/urls/urls.h"
#include "internal/limits/limits.h"
#include "internal/secrets/names.h"
#include "internal/secrets/shapes.h"

namespace orvanel::support {

namespace {

// The context labels of every sealed value the engine stores; a sealed text
// opens under its own label only, so each is tried. Part of the stored format.
constexpr std::array<std::string_view, 16> kSealLabels = {
    "clickhouse.password",   "backup.target_secret", "storage.tier_secret", "egress.proxy.password",
    "alert.webhook_url",     "hec.token",            "connector.secret",    "mail.password",
    "destination.secret",    "lookup.url.header",    "intel-feed-secret",   "agent-ca.key",
    "sso.client_secret",     "sso.bind_password",    "sso.sp_key",          "cluster.secret"};

re2::RE2::Options Bytes() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_max_mem(int64_t{256} << 20);
  return o;
}

// A line of a value broken over lines: the quote or backslash at either
// end belongs to the whole, not to it.
std::string_view PartOfValue(std::string_view line) {
  line = base::TrimASCIISpace(line);
  while (!line.empty() && (line.front() == '"' || line.front() == '\'' || line.front() == '\\')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '"' || line.back() == '\'' || line.back() == '\\')) line.remove_suffix(1);
  return line;
}

std::string Unquote(std::string_view v) {
  v = base::TrimASCIISpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

template <typename List>
std::string Join(const List& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

void Seen(Known* seen, std::string_view v) {
  if (seen) seen->Add(v);
}

// A value a rule named a secret (its variable, key or URL said so): known
// even when short.
void SeenNamed(Known* seen, std::string_view v) {
  if (seen) seen->AddNamed(v);
}

// The engine environment's variables whose values are kept (URL passwords
// and sealed texts in them still go): the installer's own lines, the search
// limits and the runtime settings. Any other variable's value is withheld,
// whatever its name says.
bool SafeEnvName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "ORVANEL_DATA",          "ORVANEL_CH_DSN",         "ORVANEL_CH_URL",         "ORVANEL_CH_NATIVE",
      "ORVANEL_CH_USER",       "ORVANEL_CH_SEARCH_USER", "ORVANEL_ADDR",           "ORVANEL_LISTEN",
      "ORVANEL_TLS_CERT",      "ORVANEL_TLS_KEY",        "ORVANEL_STORE",          "ORVANEL_VECTOR_CONFIG",
      "ORVANEL_VECTOR_DATA",   "ORVANEL_VECTOR_BINARY",  "ORVANEL_VECTOR_API",     "ORVANEL_VECTOR_METRICS",
      "ORVANEL_VECTOR_BUFFER", "ORVANEL_VECTOR_LOG",     "ORVANEL_ACME_DOMAINS",   "ORVANEL_ACME_EMAIL",
      "ORVANEL_ACME_DIR",      "ORVANEL_ACME_HTTP",      "ORVANEL_ACME_DIRECTORY", "ORVANEL_LOG_FORMAT",
      "ORVANEL_HSTS",          "ORVANEL_UPDATE_CHECK",   "ORVANEL_METRICS_INTERVAL",
      "TZ",                    "GLIBC_TUNABLES",         "MALLOC_ARENA_MAX",       "MALLOC_TRIM_THRESHOLD_",
      "SSL_CERT_FILE",         "SSL_CERT_DIR",           "HTTP_PROXY",             "http_proxy",
      "HTTPS_PROXY",           "https_proxy",            "NO_PROXY",               "no_proxy",
      "ORVANEL_TLS_CA"};
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  const auto& limits = limits::Variables();
  return std::find(limits.begin(), limits.end(), name) != limits.end();
}

// Whether bytes read as "user:password", what a bare base64 credential
// decodes to: a user name, a colon and a password of printable ASCII.
bool UserColonPassword(std::string_view plain) {
  static const auto* re = new re2::RE2(R"([A-Za-z0-9._@\-]{1,64}:[!-~]{3,})", Bytes());
  return re2::RE2::FullMatch(plain, *re);
}

// Runs of base64 that decode to "user:password" become REDACTED.
std::string RedactBareBasic(std::string text) {
  static const auto* re = new re2::RE2(R"((?:^|[^A-Za-z0-9+/=])([A-Za-z0-9+/]{8,}={0,2}))", Bytes());
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece run;
  size_t copied = 0;
  while (re2::RE2::FindAndConsume(&in, *re, &run)) {
    std::string_view r(run.data(), run.size());
    if (r.size() % 4 != 0) continue;
    auto plain = base::Base64Decode(r);
    if (!plain || !UserColonPassword(*plain)) continue;
    size_t start = static_cast<size_t>(run.data() - text.data());
    out.append(text, copied, start - copied);
    out += kRedacted;
    copied = start + run.size();
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
}

// The one element set of ClickHouse's XML files: RE2 has no back-references,
// so the closing name is a group of its own, as the opening one.
constexpr const char* kXMLNames =
    "password|password_sha256_hex|password_double_sha1_hex|password_bcrypt_hash|secret|"
    "secret_access_key|private_key|key|server_side_encryption_customer_key_base64";

const re2::RE2& XMLPattern() {
  static const auto* re = new re2::RE2(
      std::string("<(") + kXMLNames + ")(\\s[^<>]*)?>([^<]*)</(" + kXMLNames + ")\\s*>", Bytes());
  return *re;
}

// What a value found by a name's rule may be and still say nothing: a
// reference the configuration resolves elsewhere, a YAML block indicator, an
// empty or already withheld value, a literal.
bool Placeholder(std::string_view v) {
  static const auto* re = new re2::RE2(
      R"((?i)|REDACTED.*|SECRET\[[^\]]*\]|\$\{[A-Za-z_][A-Za-z0-9_]*\}|[|>][+\-]?[0-9]?[+\-]?|null|~|true|false|none|\*+|)"
      R"(basic|bearer|digest|oauth2?|plain|md5|scram-sha-(?:256|512)|kerberos|ldap)",
      Bytes());
  return re2::RE2::FullMatch(base::TrimASCIISpace(v), *re);
}

// What a flag's value may be without being one: a placeholder, the next
// flag; after "-p" also a word of lower-case letters (find's -print), a
// port or a path (ssh -p 22, mkdir -p /var/x).
bool FlagPlaceholder(std::string_view v) { return Placeholder(v) || v.starts_with("-"); }
bool ShortFlagPlaceholder(std::string_view v) {
  static const auto* re = new re2::RE2(R"([a-z]+|[0-9:.]+|[/.~].*)", Bytes());
  return FlagPlaceholder(v) || re2::RE2::FullMatch(v, *re);
}
bool LooksRandom(std::string_view w);
bool NotRandom(std::string_view v) { return !LooksRandom(v); }
// A number under a secret name is kept while it is short enough to be a
// count or a size.
bool ShortNumber(std::string_view v) { return v.size() <= 5; }

// A cookie header's pairs, each value withheld (all of them, or only a
// Set-Cookie's first: the rest are its attributes).
std::string CookiePairs(std::string_view v, bool first_only) {
  std::string out;
  size_t i = 0;
  bool first = true;
  while (i <= v.size()) {
    size_t semi = std::min(v.find(';', i), v.size());
    std::string_view pair = v.substr(i, semi - i);
    size_t eq = pair.find('=');
    if ((first || !first_only) && eq != std::string_view::npos && !Placeholder(pair.substr(eq + 1))) {
      // A cookie's value holds no blank: what follows one is the line's.
      size_t blank = pair.find_first_of(" \t", eq + 1);
      out.append(pair.substr(0, eq + 1));
      out += kRedacted;
      if (blank != std::string_view::npos) out.append(pair.substr(blank));
    } else if ((first || !first_only) && eq == std::string_view::npos && !base::TrimASCIISpace(pair).empty()) {
      out.append(pair.substr(0, pair.find_first_not_of(" \t")));
      out += kRedacted;
    } else {
      out.append(pair);
    }
    first = false;
    if (semi >= v.size()) break;
    out += ';';
    i = semi + 1;
  }
  return out;
}
std::string CookieValues(std::string_view v) { return CookiePairs(v, false); }
// htpasswd's arguments: with -b the password is the last of "[file] user
// password", the file left out with -n.
std::string HtpasswdArguments(std::string_view v) {
  std::string out(v);
  bool batch = false, no_file = false;
  int positional = 0;
  size_t i = 0;
  while (i < out.size()) {
    size_t b = out.find_first_not_of(" \t", i);
    if (b == std::string::npos) break;
    size_t e = std::min(out.find_first_of(" \t", b), out.size());
    std::string_view w = std::string_view(out).substr(b, e - b);
    if (positional == 0 && w.starts_with("-")) {
      batch = batch || w.find('b') != std::string_view::npos;
      no_file = no_file || w.find('n') != std::string_view::npos;
    } else if (++positional == (no_file ? 2 : 3) && batch) {
      out.replace(b, e - b, kRedacted);
      break;
    }
    i = e;
  }
  return out;
}

bool LooksRandom(std::string_view w);
// AUTH's arguments: "password", or "user password" where the first word is
// a name; when it is not, it is the password and the next word is the
// line's own.
std::string AuthArguments(std::string_view v) {
  size_t gap = v.find_first_of(" \t");
  if (gap == std::string_view::npos) return std::string(kRedacted);
  std::string_view first = v.substr(0, gap), second = base::TrimASCIISpace(v.substr(gap));
  std::string_view ws = v.substr(gap, v.size() - gap - second.size());
  if (LooksRandom(first)) return std::string(kRedacted) + std::string(ws) + std::string(second);
  return std::string(first) + std::string(ws) + std::string(kRedacted);
}
std::string SetCookieValues(std::string_view v) { return CookiePairs(v, true); }

struct Shape {
  re2::RE2 re;
  std::string_view rewrite;
  int value = 0;                           // the group a placeholder is looked for in
  bool (*keep)(std::string_view) = nullptr;  // the match stays when its value is one
  std::string_view kept = "\\0";            // what is written then
  // Rewrites the value group in place of writing it as it stands.
  std::string (*rewrite_value)(std::string_view) = nullptr;
  Shape(const std::string& pattern, std::string_view r, int v = 0, bool (*k)(std::string_view) = nullptr,
        std::string_view alt = "\\0")
      : re(pattern, Bytes()), rewrite(r), value(v), keep(k), kept(alt) {}
};

// A name that says its value is a secret, however a key, a variable, a
// header or a member is written: some words anywhere in it, some only at its
// end, "auth" and "sig" only as its last part ("X-Custom-Auth", not "author").
constexpr const char* kSecretName =
    R"((?i:\b[A-Za-z0-9_.\-]*(?:password|passwd|passphrase|pwd|secret|token|api[_\-]?key|apikey|access[_\-]?key|)"
    R"(private[_\-]?key|account[_\-]?key|credentials?|cookie|signature)[A-Za-z0-9_.\-]*|)"
    R"(\b[A-Za-z0-9_.\-]*(?:pass|_pw|[_\-]key|authorization|session[_\-]?id|sessid)|)"
    R"(\b(?:[A-Za-z0-9_.\-]*[_.\-])?(?:key|auth)[_.\-][A-Za-z0-9_.\-]*|)"
    R"(\b(?:[A-Za-z0-9_.\-]*[_.\-])?(?:auth|sig)))";
// An element whose name holds a secret's word, and what its text may be
// and say nothing: a reference, a path (privateKeyFile), empty.
constexpr const char* kSecretElement =
    R"((?i:(?:[A-Za-z_][A-Za-z0-9_.\-]*)?(?:pass|secret|token|key|auth|credential|signature)[A-Za-z0-9_.\-]*))";
bool ElementPlaceholder(std::string_view v) {
  v = base::TrimASCIISpace(v);
  return Placeholder(v) || v.starts_with("/") || v.starts_with("<!--");
}
// The key's closing quote (escaped once or more inside a JSON text), then
// "=" or ":" with blanks around.
constexpr const char* kSeparator = R"((?:\\*["'])?[ \t]*[:=][ \t]*)";
// A value without quotes: an authentication scheme's word may lead it.
constexpr const char* kBareValue =
    R"((?:(?i:bearer|basic|token|digest)[ \t]+)?[^\s"'\\,;&<>(){}\[\]=:][^\s"'\\,;&<>(){}\[\]]*)";

const std::vector<std::unique_ptr<Shape>>& Shapes() {
  static const auto* shapes = [] {
    auto* v = new std::vector<std::unique_ptr<Shape>>;
    auto add = [&](const std::string& p, std::string_view r, int value = 0,
                   bool (*keep)(std::string_view) = nullptr, std::string_view kept = "\\0") {
      v->push_back(std::make_unique<Shape>(p, r, value, keep, kept));
    };
    const std::string name = kSecretName, sep = kSeparator;
    // A URL's password, also one holding a "/" no one escaped (a port is
    // digits, so "host:8080/a@b" is no password), and its user with it when
    // that is a token written as the user ("https://ghp_...:x-oauth-basic@").
    add(R"(([A-Za-z][A-Za-z0-9+.\-]*:(?:\\?/){2})([^\s/?#@:"'<>\\]*):([^\s/?"'<>\\@]*[^\s/?"'<>\\@0-9][^\s/?"'<>\\@]*(?:/[^\s/?"'<>\\@]*)+)@([A-Za-z0-9\[]))",
        "\\1REDACTED:REDACTED@\\4", 2, &NotRandom, "\\1\\2:REDACTED@\\4");
    add(R"(([A-Za-z][A-Za-z0-9+.\-]*:(?:\\?/){2})([^\s/?#@:"'<>\\]*):([^\s/?"'<>\\]+)@)", "\\1REDACTED:REDACTED@", 2,
        &NotRandom, "\\1\\2:REDACTED@");
    // A URL's user alone may be the secret: a token written as the user, or
    // "user:" and a password that starts with "//" (a base64 text's "/"
    // included), which reads as a URL. Withheld when it looks random.
    add(R"(([A-Za-z][A-Za-z0-9+.\-]*:(?:\\?/){2})([^\s/?#@:"'<>\\]+|[A-Za-z0-9+/=]+)@([A-Za-z0-9\[]))",
        "\\1REDACTED@\\3", 2, &NotRandom);
    // A chat webhook's secret is its path: the host stays.
    add(R"((https?:(?:\\?/){2}[A-Za-z0-9.\-]*(?i:hook)[A-Za-z0-9.\-]*(?::[0-9]+)?)\\?/[^\s"'<>]+)", "\\1/REDACTED");
    add(R"((https?:(?:\\?/){2}[A-Za-z0-9.\-]+(?::[0-9]+)?)\\?/[^\s"'<>]*?(?i:hook)[^\s"'<>]*)", "\\1/REDACTED");
    // A scheme and its credentials, on one line: the next is another's.
    add(R"((?i)(authorization\\?["']?[ \t]*[:=][ \t]*\\?["']?[A-Za-z][A-Za-z0-9_\-]*[ \t]+)[^\s"',;\\]+)", "\\1REDACTED");
    add(R"(\b((?:Basic|Bearer|bearer)[ \t]+)[A-Za-z0-9+/_.~\-]{8,}=*)", "\\1REDACTED");
    // A cookie header: every pair's value is the session's, and a
    // Set-Cookie's first; their names and a Set-Cookie's attributes stay.
    add(R"(((?i:\bset-cookie)(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?)([^\r\n"'\\]+))", "\\1\\2", 2, &Placeholder);
    v->back()->rewrite_value = &SetCookieValues;
    add(R"(((?i:\bcookie)(?:\\*["'])?[ \t]*[:=][ \t]*(?:\\*["'])?)([^\r\n"'\\]+))", "\\1\\2", 2, &Placeholder);
    v->back()->rewrite_value = &CookieValues;
    // Command lines: --password VALUE, --token=VALUE, -p'VALUE', -pVALUE.
    constexpr const char* kFlagValue = R"(('[^'\n]*'|"[^"\n\\]*"|[^\s"'\\]+))";
    add(std::string(R"(((?:^|[\s"'])--?(?i:[a-z0-9\-]*(?:password|passwd|pass|secret|token|api-?key|access-?key|credentials?))(?:=|[ \t]+)))") +
            kFlagValue,
        "\\1REDACTED", 2, &FlagPlaceholder);
    add(std::string(R"(((?:^|[\s"'])-p[ \t]*))") + kFlagValue, "\\1REDACTED", 2, &ShortFlagPlaceholder);
    // A user and password given together: curl -u user:pw, --user=user:pw.
    add(R"(((?:^|[\s"'])(?:-u|--user|--proxy-user|-U)(?:=|[ \t]+)['"]?[^\s:'"\\]*:)([^\s'"\\]+))", "\\1REDACTED", 2,
        &Placeholder);
    // Redis: AUTH [user] password as a client echoes it, requirepass and
    // masterauth as its configuration holds them, redis-cli -a password.
    add(R"((\bAUTH[ \t]+)([^\s"'\\]+(?:[ \t]+[^\s"'\\]+)?))", "\\1\\2", 2, &Placeholder);
    v->back()->rewrite_value = &AuthArguments;
    add(R"(((?i:\b(?:requirepass|masterauth))[ \t]+["']?)([^\s"'\\]+))", "\\1REDACTED", 2, &Placeholder);
    add(R"((\bredis-cli\b[^\n|;&"']*?[ \t]-a[ \t]+)([^\s"'\\]+))", "\\1REDACTED", 2, &Placeholder);
    // htpasswd -b takes the password as its last word.
    add(R"((\bhtpasswd)([ \t]+-[A-Za-z]*b[^\n;&|"'\\]*))", "\\1\\2", 2, &Placeholder);
    v->back()->rewrite_value = &HtpasswdArguments;
    // An XML element named a secret, as ClickHouse's configuration writes
    // them (<sasl_password>, <account_key>, <key_hex>, <bind_password>,
    // <token>): its text, but not a file's path.
    add(std::string(R"((<)") + kSecretElement + R"((?:\s[^<>]*)?>)([^<]+)(</))", "\\1REDACTED\\3", 2, &ElementPlaceholder);
    // A .netrc entry, on one line or several.
    add(R"(((?i:\bmachine[ \t]+[^\s\\]+|\bdefault)(?:(?:\s|\\[nrt])+(?i:login|account|port|protocol)[ \t]+[^\s\\]+)*(?:\s|\\[nrt])+(?i:password|passwd)[ \t]+)([^\s"'\\]+))",
        "\\1REDACTED", 2, &Placeholder);
    // A table's keys are columns, not secrets: kept as they stand, before the
    // rule below would read "sorting_key" as a secret's name.
    add(R"((?i:\b(?:sorting|primary|partition|order|sort|foreign|unique|cache|group|join)[_\-]key)[ \t]*[:=][^\s,;]*)", "\\0");
    // A secret name and its value: quoted as a JSON text inside a JSON text
    // (an event's _raw), quoted plainly or singly, a number, or bare.
    add("(" + name + sep + R"()(\\+")((?:[^"\\]|\\+[^"\\])*)(\\+"))", "\\1\\2REDACTED\\4", 3, &Placeholder);
    add("(" + name + sep + R"()(")((?:[^"\\\n]|\\.)*)("))", "\\1\\2REDACTED\\4", 3, &Placeholder);
    add("(" + name + sep + R"()(')([^'\n]*)('))", "\\1\\2REDACTED\\4", 3, &Placeholder);
    // After a JSON member's name a number is quoted, so the document stays one.
    add("(" + name + R"("[ \t]*:[ \t]*)(-?[0-9][0-9.eE+\-]*))", "\\1\"REDACTED\"", 2, &ShortNumber);
    add("(" + name + sep + ")(" + kBareValue + ")", "\\1REDACTED", 2, &Placeholder);
    add(R"((?i)(\bIDENTIFIED\b[^'\n]{0,200}?\bBY\s+)'(?:[^'\\\n]|\\.|'')*')", "\\1'REDACTED'");
    // Credentials known by their form alone, as the configuration scan
    // knows them too.
    for (const auto& t : secrets::kTokenShapes) add(std::string(t.pattern), "REDACTED");
    // "user:password@host" without a scheme, as a client's address is written.
    // Its password may start with "/", not "//": that is a URL's, above.
    add(R"(((?:^|[\s"'=(,;])[A-Za-z0-9._~%+\-]+):(/?[^\s/"'<>\\@][^\s"'<>\\]*)@([A-Za-z0-9\[]))", "\\1:REDACTED@\\3");
    return v;
  }();
  return *shapes;
}

// Every shape in one pattern: a text is scanned once, whatever the count of
// shapes. Each shape's groups are numbered from its own first group.
struct AllShapes {
  std::unique_ptr<re2::RE2> re;
  struct Part {
    int first;
    const Shape* shape;
  };
  std::vector<Part> parts;
  int groups = 0;
};

const AllShapes& Combined() {
  static const auto* all = [] {
    auto* c = new AllShapes;
    std::string pattern;
    int next = 1;
    for (const auto& s : Shapes()) {
      if (!pattern.empty()) pattern += "|";
      pattern += "(" + s->re.pattern() + ")";
      c->parts.push_back({next, s.get()});
      next += 1 + s->re.NumberOfCapturingGroups();
    }
    c->re = std::make_unique<re2::RE2>(pattern, Bytes());
    c->groups = next - 1;
    return c;
  }();
  return *all;
}

// Every shape's match rewritten. In place while what is written ends no
// further than where the next read begins, a journal holding one copy, not
// two; past a rewrite that would reach beyond it, the rest is written into
// a copy. The byte before the read is put back until the next write: the
// pattern looks at it for its own start.
void ReplaceShapes(std::string* text) {
  const AllShapes& all = Combined();
  std::vector<re2::StringPiece> m(all.groups + 1);
  const size_t size = text->size();
  re2::StringPiece in(text->data(), size);
  std::optional<std::string> copy;  // once writing in place would overtake the read
  size_t pos = 0, w = 0;            // read and (in place) write positions
  std::optional<char> held;         // ours at w - 1, while the text's own byte stands there
  auto settle = [&] {
    if (held) (*text)[w - 1] = *held;
    held.reset();
  };
  std::string piece;
  auto emit = [&](size_t from, size_t to, size_t next) {
    // text[from, to) and then piece; next is where reading goes on.
    settle();
    if (!copy && w + (to - from) + piece.size() > std::min(next, size)) {
      copy.emplace(*text, 0, w);
      copy->reserve(size);
    }
    if (copy) {
      copy->append(*text, from, to - from);
      copy->append(piece);
      return;
    }
    const char before = next > 0 ? (*text)[next - 1] : 0;
    std::memmove(text->data() + w, text->data() + from, to - from);
    w += to - from;
    std::memcpy(text->data() + w, piece.data(), piece.size());
    w += piece.size();
    if (w == next && w > 0 && (*text)[w - 1] != before) {
      held = (*text)[w - 1];
      (*text)[w - 1] = before;
    }
  };
  while (pos <= size && all.re->Match(in, pos, size, re2::RE2::UNANCHORED, m.data(), all.groups + 1)) {
    size_t start = static_cast<size_t>(m[0].data() - text->data());
    size_t end = start + m[0].size();
    const AllShapes::Part* part = nullptr;
    for (const auto& p : all.parts) {
      if (m[p.first].data() != nullptr) {
        part = &p;
        break;
      }
    }
    piece.clear();
    std::string_view rewrite = part ? part->shape->rewrite : std::string_view();
    if (part && part->shape->keep) {
      const auto& v = m[part->first + part->shape->value];
      if (part->shape->keep(std::string_view(v.data(), v.size()))) rewrite = part->shape->kept;
    }
    for (size_t i = 0; i < rewrite.size(); ++i) {
      char c = rewrite[i];
      if (c == '\\' && i + 1 < rewrite.size() && rewrite[i + 1] >= '0' && rewrite[i + 1] <= '9') {
        const int n = rewrite[i + 1] - '0';
        const auto& g = m[part->first + n];
        if (n != 0 && n == part->shape->value && part->shape->rewrite_value && rewrite != part->shape->kept) {
          piece += part->shape->rewrite_value(std::string_view(g.data(), g.size()));
        } else {
          piece.append(g.data(), g.size());
        }
        ++i;
      } else {
        piece.push_back(c);
      }
    }
    if (end == start) {
      if (start < size) piece.push_back((*text)[start]);
      emit(pos, start, end + 1);
      pos = end + 1;
    } else {
      emit(pos, start, end);
      pos = end;
    }
  }
  settle();
  if (copy) {
    if (pos < size) copy->append(*text, pos, std::string::npos);
    *text = std::move(*copy);
    return;
  }
  if (pos < size) {
    std::memmove(text->data() + w, text->data() + pos, size - pos);
    w += size - pos;
  }
  text->resize(w);
}

// "user:password@host" without a scheme, as a client's address is written.
const re2::RE2& BareUserinfo() {
  static const auto* re = new re2::RE2(R"(([^\s:@/]+):([^\s@/]+)@(\S+))", Bytes());
  return *re;
}

// A URL's user information without a password, or a base64 run up to an "@".
const re2::RE2& LoneUserinfo() {
  static const auto* re = new re2::RE2(R"(([A-Za-z][A-Za-z0-9+.\-]*://)([^\s/?#@:]+|[A-Za-z0-9+/=]+)@(.*))", Bytes());
  return *re;
}

bool SecretQueryName(std::string_view name) { return secrets::WithheldName(name); }

// The query with secret-named values REDACTED; *changed when any was.
std::string RedactQuery(std::string_view query, Known* seen, bool* changed) {
  std::vector<std::string> parts;
  for (std::string_view pair : egress::SplitBy(query, '&')) {
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && SecretQueryName(pair.substr(0, eq)) && eq + 1 < pair.size()) {
      std::string_view v = pair.substr(eq + 1);
      auto plain = egress::QueryUnescape(v);
      Seen(seen, plain ? std::string_view(*plain) : v);
      Seen(seen, v);
      parts.push_back(std::string(pair.substr(0, eq + 1)) + std::string(kRedacted));
      *changed = true;
    } else {
      parts.emplace_back(pair);
    }
  }
  return Join(parts, "&");
}

void Leaves(json::Value& v, Known* seen) {
  switch (v.type()) {
    case json::Type::kString:
      if (!v.AsString().empty()) {
        Seen(seen, v.AsString());
        v = json::Value(std::string(kRedacted));
      }
      return;
    case json::Type::kNumber:
      Seen(seen, v.number_text());
      v = json::Value(std::string(kRedacted));
      return;
    case json::Type::kArray:
      for (auto& el : v.items()) Leaves(el, seen);
      return;
    case json::Type::kObject:
      for (auto& [k, el] : v.members()) Leaves(el, seen);
      return;
    default:
      return;
  }
}

// Texts under names that only look secret stay in the document (its own
// rule is the fixed key set) but are known, so they go wherever else they
// appear. "url" is left to the URL rules: most hold no secret.
void Collect(const json::Value& v, Known* seen) {
  switch (v.type()) {
    case json::Type::kString:
      seen->Add(v.AsString());
      return;
    case json::Type::kNumber:
      seen->Add(v.number_text());
      return;
    case json::Type::kArray:
      for (const auto& el : v.items()) Collect(el, seen);
      return;
    case json::Type::kObject:
      for (const auto& [k, el] : v.members()) Collect(el, seen);
      return;
    default:
      return;
  }
}

}  // namespace

const std::string& RedactionSentence() {
  static const std::string* s = [] {
    std::vector<std::string_view> keys(secrets::kSensitiveKeys.begin(), secrets::kSensitiveKeys.end());
    std::sort(keys.begin(), keys.end());
    return new std::string("values under the keys " + Join(keys, ", ") +
                           " and every password hash in users.xml are REDACTED; known secrets and credential "
                           "shapes in the logs, the doctor's report and the query results are REDACTED too");
  }();
  return *s;
}

Known::Known() = default;
Known::~Known() = default;
Known::Known(Known&&) noexcept = default;
Known& Known::operator=(Known&&) noexcept = default;

void Known::Add(std::string_view value) {
  if (sealed_ || value.empty()) return;
  if (value.find("-----BEGIN ") != std::string_view::npos || value.find("-----END ") != std::string_view::npos) {
    // A key's body lines, not its armour: known, that would hide the key's
    // start from the text pass wherever another key is written.
    for (std::string_view line : Lines(value)) {
      line = PartOfValue(line);
      if (!line.empty() && line.find("-----") == std::string_view::npos) Add(line);
    }
    return;
  }
  if (secrets::IsSealed(value)) {
    bool opened = false;
    for (size_t i = 0; key_.present() && !opened && i < kSealLabels.size(); ++i) {
      if (auto plain = key_.Open(kSealLabels[i], value); plain && *plain != value) {
        AddNamed(*plain);
        opened = true;
      }
    }
    if (!opened) unopened_.emplace(value);
  }
  if (value.find("://") != std::string_view::npos) {
    if (auto u = egress::ParseURL(value); u && u->has_password && u->password != value) AddNamed(u->password);
  }
  if (value.size() >= kKnownMin) values_.emplace_back(value);
}

void Known::AddNamed(std::string_view value) {
  if (sealed_) return;
  if (value.size() >= kKnownMin || secrets::IsSealed(value) || value.find("://") != std::string_view::npos) {
    return Add(value);
  }
  if (value.size() >= kShortMin) short_.emplace_back(value);
}

namespace {

// The forms a value takes where it is written: as is, in a URL, in JSON
// (once or twice, with "/" escaped or not).
std::set<std::string> FormsOf(const std::string& v) {
  std::set<std::string> forms{v, egress::QueryEscape(v), egress::PathEscape(v), secrets::EscapeUserinfo(v)};
  for (bool html : {false, true}) {
    std::string q = json::QuoteString(v, html);
    std::string once = q.substr(1, q.size() - 2);
    // Twice escaped: a JSON text inside a JSON text (an event's _raw).
    std::string qq = json::QuoteString(once, html);
    std::string twice = qq.substr(1, qq.size() - 2);
    forms.insert(once);
    forms.insert(twice);
    // Other writers escape "/" as "\/".
    for (const std::string& f : {once, twice}) {
      if (f.find('/') == std::string::npos) continue;
      std::string slashed;
      for (char c : f) {
        if (c == '/') slashed += '\\';
        slashed += c;
      }
      forms.insert(slashed);
    }
  }
  return forms;
}

std::string Alternation(std::vector<std::string> forms) {
  // The longest form first, so a value holding another goes whole.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  return Join(forms, "|");
}

bool WordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

void Known::Seal() {
  if (sealed_) return;
  std::set<std::string> forms;
  for (const auto& v : values_) forms.merge(FormsOf(v));
  std::vector<std::string> quoted;
  for (const auto& f : forms) {
    if (f.size() >= kKnownMin) {
      quoted.push_back(re2::RE2::QuoteMeta(f));
      longest_ = std::max(longest_, f.size());
    }
  }
  // A short secret only as a whole word: inside another it is mostly chance.
  std::set<std::string> short_forms;
  for (const auto& v : short_) short_forms.merge(FormsOf(v));
  std::vector<std::string> words;
  for (const auto& f : short_forms) {
    if (f.size() < kShortMin) continue;
    words.push_back((WordByte(f.front()) ? "\\b" : "") + re2::RE2::QuoteMeta(f) + (WordByte(f.back()) ? "\\b" : ""));
  }
  sealed_ = true;
  if (!quoted.empty()) re_ = std::make_unique<re2::RE2>(Alternation(std::move(quoted)), Bytes());
  if (!words.empty()) short_re_ = std::make_unique<re2::RE2>(Alternation(std::move(words)), Bytes());
}

void Known::Replace(std::string* text) const {
  // The long values first: a short one may stand as a word inside one.
  if (re_ && re_->ok()) {
    re2::RE2::GlobalReplace(text, *re_, kRedacted);
    ReplaceBroken(text);
  }
  if (short_re_ && short_re_->ok()) re2::RE2::GlobalReplace(text, *short_re_, kRedacted);
}

void Known::ReplaceBroken(std::string* text) const {
  // A value broken over two lines (a wrapped line, a continuation indented):
  // each line break is looked at with the bytes either side of it.
  std::vector<std::pair<size_t, size_t>> cut;
  const size_t reach = longest_ > 0 ? longest_ - 1 : 0;
  for (size_t nl = text->find('\n'); nl != std::string::npos; nl = text->find('\n', nl + 1)) {
    size_t left_end = nl > 0 && (*text)[nl - 1] == '\r' ? nl - 1 : nl;
    size_t left = left_end > reach ? left_end - reach : 0;
    size_t right = nl + 1;
    while (right < text->size() && ((*text)[right] == ' ' || (*text)[right] == '\t')) ++right;
    std::string window = text->substr(left, left_end - left);
    const size_t join = window.size();
    window += text->substr(right, std::min(reach, text->size() - right));
    re2::StringPiece in(window), m;
    size_t pos = 0;
    while (pos < join && re_->Match(in, pos, window.size(), re2::RE2::UNANCHORED, &m, 1)) {
      size_t s = static_cast<size_t>(m.data() - window.data()), e = s + m.size();
      if (s >= join) break;
      if (e > join) {
        cut.emplace_back(left + s, right + (e - join));
        break;
      }
      pos = s + 1;
    }
  }
  if (cut.empty()) return;
  std::string out;
  size_t at = 0;
  for (const auto& [s, e] : cut) {
    if (s < at) continue;
    out.append(*text, at, s - at);
    out += kRedacted;
    at = e;
  }
  out.append(*text, at, std::string::npos);
  *text = std::move(out);
}

std::string redactEnvValue(std::string_view name, std::string_view value, Known* seen) {
  std::string key(base::TrimASCIISpace(name));
  std::string v = Unquote(value);
  // The known-safe names first: ORVANEL_TLS_KEY is a path.
  if (SafeEnvName(key)) return redactLooseValue(value, seen);
  if (secrets::WithheldName(key)) {
    SeenNamed(seen, v);
    return std::string(kRedacted);
  }
  if (v.empty()) return std::string(value);
  Seen(seen, v);
  return std::string(kRedacted);
}

std::string redactLooseValue(std::string_view value, Known* seen) {
  std::string v = Unquote(value);
  if (secrets::IsSealed(v)) {
    Seen(seen, v);
    return std::string(kRedacted);
  }
  size_t scheme = v.find("://");
  if (scheme == std::string::npos) {
    std::string user, pw, host;
    if (re2::RE2::FullMatch(v, BareUserinfo(), &user, &pw, &host)) {
      SeenNamed(seen, pw);
      return user + ":" + std::string(kRedacted) + "@" + host;
    }
    return std::string(value);
  }
  // As in a log line: a random-looking user alone, or a base64 password
  // after "user:" that starts with "//".
  std::string head, user, tail;
  bool lone = re2::RE2::FullMatch(v, LoneUserinfo(), &head, &user, &tail) && LooksRandom(user);
  if (lone) {
    SeenNamed(seen, user);
    v = head + std::string(kRedacted) + "@" + tail;
  }
  std::string_view rest = std::string_view(v).substr(scheme + 3);
  bool at_in_authority = rest.substr(0, rest.find_first_of("/?")).find('@') != std::string_view::npos;
  auto u = egress::ParseURL(v);
  if (!u || (at_in_authority && !u->has_user)) {
    if (!at_in_authority) return lone ? v : std::string(value);
    // An "@" that did not read as user information may hide a password.
    Seen(seen, v);
    return std::string(kRedacted);
  }
  bool changed = lone;
  if (u->has_password && !u->password.empty()) {
    SeenNamed(seen, u->password);
    u->password = std::string(kRedacted);
    changed = true;
  }
  if (!u->query.empty()) u->query = RedactQuery(u->query, seen, &changed);
  return changed ? u->String() : std::string(value);
}

namespace {

// Whether a line goes on in the next: an odd run of backslashes ends it.
bool Continued(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Whether a value opens a quote it does not close: it goes on over lines.
bool OpenQuote(std::string_view v) {
  v = base::TrimASCIISpace(v);
  if (v.empty() || (v[0] != '"' && v[0] != '\'')) return false;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[0] == '"' && v[i] == '\\') {
      ++i;
    } else if (v[i] == v[0]) {
      return false;
    }
  }
  return true;
}

// A word no one writes: long, with letters and digits mixed, capitals
// inside its words more than once ("X-Custom-Auth" is written), three
// kinds of letters, digits and symbols, or letters among three symbols.
bool LooksRandom(std::string_view w) {
  if (w.size() < 12) return false;
  size_t digits = 0, lower = 0, upper = 0, symbols = 0, humps = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c >= '0' && c <= '9') ++digits;
    if (c >= 'a' && c <= 'z') ++lower;
    if (c >= 'A' && c <= 'Z') {
      ++upper;
      if (i > 0 && w[i - 1] >= 'a' && w[i - 1] <= 'z') ++humps;
    }
    if (std::strchr("!#$%^&*+=?@~|<>", c) != nullptr) ++symbols;
  }
  size_t kinds = (digits > 0) + (lower > 0) + (upper > 0) + (symbols > 0);
  return (lower + upper > 0) && (digits > 0 || humps >= 2 || kinds >= 3 || symbols >= 3);
}

// A comment's free text, a word at a time: a word that looks random is
// withheld, and after one that speaks of a secret, the rest.
std::string RedactFreeText(std::string_view text, Known* seen) {
  static const auto* word = new re2::RE2(
      R"((?i)(password|passwd|passphrase|secret|token|api[ _\-]?key|credential|cookie|\bauth\w*|\bkey\b|\bpwd?\b))",
      Bytes());
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t b = text.find_first_not_of(" \t", at);
    if (b == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    size_t e = std::min(text.find_first_of(" \t", b), text.size());
    out.append(text.substr(at, b - at));
    std::string_view w = text.substr(b, e - b);
    at = e;
    if (LooksRandom(w)) {
      SeenNamed(seen, w);
      out += kRedacted;
      continue;
    }
    re2::StringPiece in(w.data(), w.size()), m;
    if (!word->Match(in, 0, w.size(), re2::RE2::UNANCHORED, &m, 1)) {
      out.append(w);
      continue;
    }
    size_t end = static_cast<size_t>(m.data() - w.data()) + m.size();
    std::string_view rest = text.substr(b + end);
    std::string_view left = base::TrimASCIISpace(rest);
    out.append(w.substr(0, end));
    if (left.empty() || Placeholder(left)) {
      out.append(rest);
      break;
    }
    for (size_t r = left.find_first_not_of(" \t"); r != std::string_view::npos; r = left.find_first_not_of(" \t", r)) {
      size_t re = std::min(left.find_first_of(" \t", r), left.size());
      if (LooksRandom(left.substr(r, re - r))) SeenNamed(seen, left.substr(r, re - r));
      r = re;
    }
    std::string_view gap = rest.substr(0, rest.find_first_not_of(" \t:="));
    out.append(gap.empty() ? " " : gap);
    out += kRedacted;
    break;
  }
  return out;
}

// A commented-out assignment, "export" or not, of a variable named as
// variables are: in other comments an "=" may stand inside a password.
const re2::RE2& EnvAssignment() {
  static const auto* re = new re2::RE2(R"(\s*(?:export\s+)?[A-Z_][A-Z0-9_]*\s*=.*)", Bytes());
  return *re;
}

std::string EnvName(std::string_view head) {
  std::string_view n = base::TrimASCIISpace(head);
  if (n.starts_with("export") && n.size() > 6 && (n[6] == ' ' || n[6] == '\t')) n = base::TrimASCIISpace(n.substr(6));
  return std::string(n);
}

}  // namespace

base::Result<std::string> redactEnv(std::string_view text, Known* seen) {
  std::vector<std::string> out;
  std::vector<std::string_view> lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = base::TrimASCIISpace(line);
    if (t.starts_with("#")) {
      // A commented-out assignment is judged as one; other text as words.
      size_t hash = line.find('#');
      std::string_view body = line.substr(hash + 1);
      if (re2::RE2::FullMatch(body, EnvAssignment())) {
        out.push_back(std::string(line.substr(0, hash + 1)) + *redactEnv(body, seen));
      } else {
        out.push_back(std::string(line.substr(0, hash + 1)) + RedactFreeText(body, seen));
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(line);
      continue;
    }
    // The value goes on over the lines a backslash or an open quote joins,
    // but a kept variable's only over its own: a stray quote or backslash
    // there must not join the next assignment to it, which is judged alone.
    std::string name = EnvName(line.substr(0, eq));
    size_t last = i;
    std::string value(line.substr(eq + 1));
    while (!SafeEnvName(name) && last + 1 < lines.size() && (Continued(lines[last]) || OpenQuote(value))) {
      value += "\n";
      value += lines[++last];
    }
    std::string v = redactEnvValue(name, value, seen);
    if (v == value) {
      for (size_t j = i; j <= last; ++j) out.emplace_back(lines[j]);
    } else {
      out.push_back(std::string(line.substr(0, eq + 1)) + v);
      // Each line of it is known, wherever a log wraps it.
      for (size_t j = i; last > i && j <= last; ++j) {
        SeenNamed(seen, PartOfValue(j == i ? std::string_view(line).substr(eq + 1) : lines[j]));
      }
    }
    i = last;
  }
  return Join(out, "\n");
}

void redactValue(json::Value& v, Known* seen) {
  switch (v.type()) {
    case json::Type::kObject:
      for (auto& [k, el] : v.members()) {
        if (secrets::IsSensitiveKey(k)) {
          Leaves(el, seen);
        } else {
          if (seen && secrets::WithheldName(k)) Collect(el, seen);
          redactValue(el, seen);
        }
      }
      return;
    case json::Type::kArray:
      for (auto& el : v.items()) redactValue(el, seen);
      return;
    case json::Type::kString:
      if (secrets::IsSealed(v.AsString())) {
        Seen(seen, v.AsString());
        v = json::Value(std::string(kRedacted));
      }
      return;
    default:
      return;
  }
}

base::Result<std::string> redactJSON(std::string_view text, Known* seen) {
  auto doc = json::Parse(text);
  if (!doc) return base::Fail(std::move(doc).error().Wrapped("not JSON"));
  redactValue(*doc, seen);
  return json::Encode(*doc, {.indent = "  ", .sort_keys = true}) + "\n";
}

base::Result<std::string> redactXML(std::string_view text, Known* seen) {
  if (seen) {
    re2::StringPiece in(text.data(), text.size());
    std::string value;
    while (re2::RE2::FindAndConsume(&in, XMLPattern(), (void*)nullptr, (void*)nullptr, &value)) seen->AddNamed(value);
  }
  std::string out(text);
  re2::RE2::GlobalReplace(&out, XMLPattern(), "<\\1\\2>REDACTED</\\4>");
  return out;
}

namespace {

// A YAML key whose scalar is withheld: a secret's name, or a header or
// setting ending in "auth" ("X-Custom-Auth").
bool SecretYAMLKey(std::string_view key) {
  if (secrets::WithheldName(key)) return true;
  std::string folded = secrets::FoldedName(key);
  return folded == "auth" || folded.ends_with("_auth");
}

// The value beside a "name:" in a list of variables: by the environment
// rule where the name is a variable's (only the known-safe keep theirs),
// by the secret names otherwise.
bool SecretPairName(std::string_view name) {
  static const auto* var = new re2::RE2(R"([A-Z][A-Z0-9_]*)", Bytes());
  if (re2::RE2::FullMatch(name, *var)) return !SafeEnvName(name);
  return SecretYAMLKey(name);
}

size_t Indent(std::string_view line) {
  size_t n = line.find_first_not_of(" \t");
  return n == std::string_view::npos ? line.size() : n;
}

// A flow mapping ("{strategy: bearer, token: t}") with its secret members'
// values withheld, and the value of a "name:" and "value:" pair whose name
// says so.
std::string RedactFlow(std::string_view flow, Known* seen) {
  static const auto* member = new re2::RE2(
      R"(([{,]\s*["']?([A-Za-z0-9_.\-]+)["']?\s*:\s*)("(?:[^"\\]|\\.)*"|'[^']*'|[^,{}\[\]]*[^,{}\[\]\s]))", Bytes());
  struct Member {
    size_t start, end;
    std::string key, value;
  };
  std::vector<Member> members;
  re2::StringPiece in(flow.data(), flow.size()), head, key, value;
  while (re2::RE2::FindAndConsume(&in, *member, &head, &key, &value)) {
    size_t start = static_cast<size_t>(value.data() - flow.data());
    members.push_back({start, start + value.size(), std::string(key.data(), key.size()),
                       std::string(value.data(), value.size())});
  }
  std::string name;
  for (const auto& m : members) {
    if (m.key == "name") name = Unquote(m.value);
  }
  std::string out(flow);
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    bool secret = SecretYAMLKey(it->key) || (it->key == "value" && !name.empty() && SecretPairName(name));
    if (!secret || Placeholder(Unquote(it->value))) continue;
    SeenNamed(seen, Unquote(it->value));
    out.replace(it->start, it->end - it->start, kRedacted);
  }
  return out;
}

}  // namespace

base::Result<std::string> redactYAML(std::string_view text, Known* seen) {
  static const auto* re = new re2::RE2(R"((\s*(?:-\s+)?["']?([A-Za-z0-9_.\-]+)["']?\s*:(?:[ \t]+|$))(.*?)\s*)", Bytes());
  std::vector<std::string> out;
  std::vector<std::string_view> lines = Lines(text);
  // The column below which a withheld scalar's further lines stand (a block,
  // a folded or a continued scalar): each is withheld whole.
  std::optional<size_t> block;
  // The list item being read: its "name:" and where its "value:" went.
  struct Pair {
    size_t column = 0;
    std::string name;
    std::optional<size_t> value_at;
    std::string head, value;
  } pair;
  auto settle = [&] {
    if (!pair.value_at || pair.name.empty() || !SecretPairName(pair.name) || Placeholder(Unquote(pair.value))) return;
    SeenNamed(seen, Unquote(pair.value));
    out[*pair.value_at] = pair.head + std::string(kRedacted);
    pair.value_at.reset();
  };
  for (std::string_view line : lines) {
    std::string_view t = base::TrimASCIISpace(line);
    size_t indent = Indent(line);
    if (block) {
      if (t.empty()) {
        out.emplace_back(line);
        continue;
      }
      if (indent > *block) {
        // A key's armour lines are no secret, and known they would hide
        // where other keys begin from the text pass.
        if (!t.starts_with("-----")) SeenNamed(seen, t);
        out.push_back(std::string(line.substr(0, indent)) + std::string(kRedacted));
        continue;
      }
      block.reset();
    }
    if (t.starts_with("#")) {
      size_t hash = line.find('#');
      out.push_back(std::string(line.substr(0, hash + 1)) + RedactFreeText(line.substr(hash + 1), seen));
      continue;
    }
    std::string head, key, value;
    if (!re2::RE2::FullMatch(line, *re, &head, &key, &value)) {
      out.emplace_back(line);
      continue;
    }
    size_t column = head.find(key);
    if (t.starts_with("-") || column < pair.column) pair = Pair{.column = column};
    std::string plain = Unquote(value);
    if (column == pair.column && key == "name") {
      pair.name = plain;
    } else if (column == pair.column && key == "value") {
      pair.value_at = out.size();
      pair.head = head;
      pair.value = value;
    }
    if (!SecretYAMLKey(key) || (plain.starts_with("{") && plain.ends_with("}"))) {
      // A flow mapping goes by its members' names, under any name.
      // A URL or a sealed text under any name still loses its secret.
      std::string v = plain.starts_with("{") ? RedactFlow(value, seen) : redactLooseValue(value, seen);
      out.push_back(v == value ? std::string(line) : head + v);
      settle();
      continue;
    }
    bool indicator = !plain.empty() && (plain[0] == '|' || plain[0] == '>');
    if (plain.empty() || (Placeholder(plain) && !indicator)) {
      // A nested mapping goes by its own names; an empty value, a reference.
      out.emplace_back(line);
      continue;
    }
    block = column;
    if (indicator) {
      out.emplace_back(line);
      continue;
    }
    SeenNamed(seen, plain);
    out.push_back(head + std::string(kRedacted));
  }
  return Join(out, "\n");
}

base::Result<std::string> redactUnit(std::string_view text, Known* seen) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    std::string_view t = base::TrimASCIISpace(line);
    if (!t.starts_with("Environment=")) {
      out.emplace_back(line);
      continue;
    }
    // Assignments split at blanks outside quotes, each kept in its quotes.
    std::string_view rest = t.substr(std::string_view("Environment=").size());
    std::vector<std::string> words;
    bool changed = false;
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      if (i >= rest.size()) break;
      size_t start = i;
      char quote = 0;
      while (i < rest.size() && (quote || (rest[i] != ' ' && rest[i] != '\t'))) {
        if (!quote && (rest[i] == '"' || rest[i] == '\'')) {
          quote = rest[i];
        } else if (quote && rest[i] == quote) {
          quote = 0;
        }
        ++i;
      }
      std::string word(rest.substr(start, i - start));
      std::string q;
      std::string inner = word;
      if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front()) {
        q = word.substr(0, 1);
        inner = word.substr(1, word.size() - 2);
      }
      size_t eq = inner.find('=');
      if (eq != std::string::npos) {
        std::string value = inner.substr(eq + 1);
        std::string v = redactEnvValue(inner.substr(0, eq), value, seen);
        if (v != value) {
          word = q + inner.substr(0, eq + 1) + v + q;
          changed = true;
        }
      }
      words.push_back(std::move(word));
    }
    out.push_back(changed ? std::string(line.substr(0, line.find("Environment="))) + "Environment=" +
                                Join(words, " ")
                          : std::string(line));
  }
  return Join(out, "\n");
}

namespace {

std::string RedactOne(std::string text, const Known& known, int depth);

// How deep a text's encodings are opened: a DSN URL-encoded in a JSON text
// in a query string is three.
constexpr int kLayers = 4;

bool Printable(std::string_view s) {
  if (s.size() < 8) return false;
  size_t bad = 0;
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) ++bad;
  }
  return bad * 20 <= s.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each match of re in text by what judge makes of it (nullopt:
// the match stays).
template <typename Judge>
void EachMatch(std::string* text, const re2::RE2& re, Judge judge) {
  re2::StringPiece in(text->data(), text->size()), m;
  std::string out;
  size_t copied = 0, pos = 0;
  while (pos < text->size() && re.Match(in, pos, text->size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text->data());
    size_t end = start + m.size();
    if (end == start) {
      pos = start + 1;
      continue;
    }
    if (auto r = judge(std::string_view(m.data(), m.size()))) {
      out.append(*text, copied, start - copied);
      out += *r;
      copied = end;
    }
    pos = end;
  }
  if (copied == 0) return;
  out.append(*text, copied, std::string::npos);
  *text = std::move(out);
}

// A run holding %XX: opened, redacted as a text of its own and, where that
// changed it, encoded again: what stayed before and after the change keeps
// its bytes, the change is escaped as the run escaped.
std::optional<std::string> PercentLayer(std::string_view run, const Known& known, int depth) {
  std::string plain;
  std::vector<size_t> at;  // where each byte of plain starts in run
  bool escaped[256] = {};
  for (size_t i = 0; i < run.size(); ++i) {
    at.push_back(i);
    if (run[i] == '%' && i + 2 < run.size() && HexValue(run[i + 1]) >= 0 && HexValue(run[i + 2]) >= 0) {
      unsigned char c = static_cast<unsigned char>(HexValue(run[i + 1]) * 16 + HexValue(run[i + 2]));
      plain += static_cast<char>(c);
      escaped[c] = true;
      i += 2;
    } else {
      plain += run[i];
    }
  }
  at.push_back(run.size());
  auto encode = [&](std::string_view s, bool plus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (plus && c == ' ') {
        out += '+';
      } else if (std::isalnum(c) || (!escaped[c] && c != '%' && c > ' ' && c < 0x7f)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  auto rejoin = [&](const std::string& from, const std::string& to, bool plus) {
    size_t head = 0, tail = 0;
    while (head < from.size() && head < to.size() && from[head] == to[head]) ++head;
    while (tail < from.size() - head && tail < to.size() - head &&
           from[from.size() - 1 - tail] == to[to.size() - 1 - tail]) {
      ++tail;
    }
    return std::string(run.substr(0, at[head])) + encode(std::string_view(to).substr(head, to.size() - head - tail), plus) +
           std::string(run.substr(at[from.size() - tail]));
  };
  std::string redacted = RedactOne(plain, known, depth + 1);
  if (redacted != plain) return rejoin(plain, redacted, false);
  // A form's "+" is a blank: "Basic+dXNl..." reads as the header it is.
  if (run.find('+') != std::string_view::npos) {
    std::string spaced = plain;
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    std::string r = RedactOne(spaced, known, depth + 1);
    if (r != spaced) return rejoin(spaced, r, true);
  }
  return std::nullopt;
}

// A JSON text holding escapes: unescaped, redacted as a text of its own,
// quoted again where that changed it.
std::optional<std::string> JSONLayer(std::string_view literal, const Known& known, int depth) {
  auto v = json::Parse(literal);
  if (!v || v->type() != json::Type::kString) return std::nullopt;
  const std::string& plain = v->AsString();
  std::string redacted = RedactOne(plain, known, depth + 1);
  if (redacted == plain) return std::nullopt;
  std::string q = json::QuoteString(redacted);
  // As its writer escaped "/", so what stays reads as it did.
  if (literal.find("\\/") == std::string_view::npos) return q;
  std::string slashed;
  for (char c : q) {
    if (c == '/') slashed += '\\';
    slashed += c;
  }
  return slashed;
}

// A run of base64 that opens to text: withheld whole when that text holds
// a secret (a Kubernetes Secret's data, .dockerconfigjson, a key's PEM).
std::optional<std::string> Base64Layer(std::string_view run, const Known& known, int depth) {
  std::string_view body = run;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  if (body.size() < 16) return std::nullopt;
  bool url = body.find_first_of("-_") != std::string_view::npos;
  if (url && body.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  auto plain = base::Base64Decode(body, url ? base::Base64::kRawURL : base::Base64::kRawStd);
  if (!plain || !Printable(*plain)) return std::nullopt;
  if (RedactOne(*plain, known, depth + 1) == *plain && !UserColonPassword(*plain)) return std::nullopt;
  return std::string(kRedacted);
}

// A Kubernetes Secret written as JSON: its data's values, whatever their
// names.
void RedactKubernetesSecret(std::string* text) {
  static const auto* kind = new re2::RE2(R"(\\*"kind\\*"\s*:\s*\\*"Secret\\*")", Bytes());
  static const auto* data = new re2::RE2(R"(\\*"(?:data|stringData)\\*"\s*:\s*\{[^{}]*\})", Bytes());
  static const auto* value = new re2::RE2(R"((:\s*\\*")(?:[^"\\]|\\[^"])*(\\*"))", Bytes());
  if (!re2::RE2::PartialMatch(*text, *kind)) return;
  EachMatch(text, *data, [&](std::string_view m) -> std::optional<std::string> {
    std::string d(m.substr(m.find('{')));
    re2::RE2::GlobalReplace(&d, *value, "\\1REDACTED\\2");
    return std::string(m.substr(0, m.find('{'))) + d;
  });
}

// Whether a run is a secret of no known shape: long, of letters mixed with
// digits or of both cases, changing between them as chance does, and of
// high entropy. The engine's own identifiers stay: hex (job ids, commit
// hashes, certificate fingerprints, UUIDs) and digits.
bool HighEntropy(std::string_view run) {
  while (!run.empty() && (run.back() == '=' || run.back() == '/' || run.back() == '-' || run.back() == '_')) {
    run.remove_suffix(1);
  }
  while (!run.empty() && (run.front() == '/' || run.front() == '-' || run.front() == '_')) run.remove_prefix(1);
  if (run.size() < 20) return false;
  size_t lower = 0, upper = 0, digits = 0, hex_letters = 0, alnum = 0, switches = 0;
  int counts[256] = {};
  int last = -1;
  for (unsigned char c : run) {
    ++counts[c];
    int cls = -1;
    if (c >= '0' && c <= '9') {
      ++digits;
      cls = 0;
    } else if (c >= 'a' && c <= 'z') {
      ++lower;
      cls = 1;
      hex_letters += c <= 'f';
    } else if (c >= 'A' && c <= 'Z') {
      ++upper;
      cls = 2;
      hex_letters += c <= 'F';
    }
    if (cls >= 0) {
      ++alnum;
      if (last >= 0 && cls != last) ++switches;
    }
    last = cls;
  }
  if (hex_letters == lower + upper || lower + upper == 0) return false;
  double h = 0;
  for (int n : counts) {
    if (n == 0) continue;
    double p = static_cast<double>(n) / static_cast<double>(run.size());
    h -= p * std::log2(p);
  }
  if (h < 3.5) return false;
  if (digits > 0 && switches * 5 >= alnum) return true;
  return upper > 0 && lower > 0 && switches * 3 >= alnum;
}

void RedactHighEntropy(std::string* text) {
  static const auto* re = new re2::RE2(R"((?:SHA256:|sha256-|sha512-)?[A-Za-z0-9+/_\-]{20,}={0,2})", Bytes());
  EachMatch(text, *re, [](std::string_view run) -> std::optional<std::string> {
    // An SSH key's fingerprint as the engine prints it, an integrity hash.
    if (run.starts_with("SHA256:") || run.starts_with("sha256-") || run.starts_with("sha512-")) return std::nullopt;
    if (run.find("REDACTED") != std::string_view::npos || !HighEntropy(run)) return std::nullopt;
    return std::string(kRedacted);
  });
}

std::string RedactOne(std::string text, const Known& known, int depth) {
  known.Replace(&text);
  if (depth < kLayers) {
    // A run with %XX, or a query value with "+" for its blanks.
    static const auto* percent =
        new re2::RE2(R"([^\s"'<>\\]*(?:%[0-9A-Fa-f]{2}|=[^\s"'<>\\&=]*\+)[^\s"'<>\\]*)", Bytes());
    static const auto* literal = new re2::RE2(R"("(?:[^"\\\n]|\\[^\n])*")", Bytes());
    static const auto* base64 = new re2::RE2(R"([A-Za-z0-9+/_\-]{16,}={0,2})", Bytes());
    if (text.find('%') != std::string::npos || text.find('+') != std::string::npos) {
      EachMatch(&text, *percent, [&](std::string_view r) { return PercentLayer(r, known, depth); });
    }
    if (text.find('\\') != std::string::npos) {
      EachMatch(&text, *literal, [&](std::string_view l) -> std::optional<std::string> {
        if (l.find('\\') == std::string_view::npos) return std::nullopt;
        return JSONLayer(l, known, depth);
      });
    }
    EachMatch(&text, *base64, [&](std::string_view r) { return Base64Layer(r, known, depth); });
  }
  ReplaceShapes(&text);
  RedactKubernetesSecret(&text);
  RedactHighEntropy(&text);
  return RedactBareBasic(std::move(text));
}

}  // namespace

std::string redactText(std::string text, const Known& known) { return RedactOne(std::move(text), known, 0); }

namespace {

// Where a journal's entry begins: its timestamp (short-iso, or the
// classic "Jan  2 15:04:05"). Other lines continue the entry above.
bool EntryStart(std::string_view line) {
  static const auto* re = new re2::RE2(R"((?:[0-9]{4}-[0-9]{2}-[0-9]{2}T|[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:|-- ).*)", Bytes());
  return re2::RE2::FullMatch(line, *re);
}

bool OpensKey(std::string_view s) {
  size_t b = s.rfind("-----BEGIN ");
  if (b == std::string_view::npos) return false;
  size_t k = s.find("PRIVATE KEY", b);
  return k != std::string_view::npos && s.find("-----END ", b) == std::string_view::npos;
}

}  // namespace

std::string redactRecords(std::string_view text, const Known& known, Records kind) {
  if (kind == Records::kWhole) return redactText(std::string(text), known);
  static const auto* body = new re2::RE2(R"([A-Za-z0-9+/]{16,}={0,2})", Bytes());
  std::string out;
  out.reserve(text.size());
  bool key_open = false;  // a private key begun in an earlier record, one line an entry
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end;
    if (kind == Records::kJournal) {
      while (end < text.size()) {
        size_t next = text.find('\n', end + 1);
        std::string_view line = text.substr(end + 1, (next == std::string_view::npos ? text.size() : next) - end - 1);
        if (EntryStart(line)) break;
        end = next == std::string_view::npos ? text.size() : next;
      }
    }
    std::string record(text.substr(at, end - at));
    bool opens = OpensKey(record);
    if (key_open && !opens) {
      // The key's body lines, each an entry of its own: their base64 goes,
      // until its end line or an entry that holds none.
      bool ends = record.find("-----END ") != std::string::npos;
      std::string cut = record;
      if (re2::RE2::GlobalReplace(&cut, *body, kRedacted) == 0 && !ends) key_open = false;
      record = std::move(cut);
      if (ends) key_open = false;
    }
    if (opens) key_open = true;
    out += redactText(std::move(record), known);
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace orvanel::support
