// Installing an agent from one pasted line: the engine's trust material and
// addresses, the enrollment-key check of the public install routes, the
// package route GET /api/agent/v1/package/{os}/{arch}, and the line itself.
#include <cctype>

#include "internal/base/text.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/registry.h"
#include "internal/egress/urls/urls.h"
#include "internal/logx/logx.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

namespace {

std::string trimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Gives the CA text for agent.json and whether the engine's certificate is public. With no
// AgentTrust set the certificate counts as public, so callers neither name a CA nor ask for a pin.
std::pair<std::string, bool> agentTrust(const Deps& d) {
  if (!d.AgentTrust) return {"", true};
  return d.AgentTrust();
}

bool loopbackURL(std::string_view text) {
  auto u = egress::ParseURL(text);
  if (!u) return false;
  std::string host = egress::AsciiLower(u->host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = egress::ParseIP(host, true);
  return ip && ip->IsLoopback();
}

std::vector<std::string> agentDownloadServers(const Deps& d, const server::Request& r) {
  std::vector<std::string> list = agentServers(d, r);
  std::string pub = d.PublicURL ? trimSlashes(d.PublicURL()) : "";
  // A PublicURL that is empty or plain http changes nothing; the request's own addresses stand.
  if (pub.starts_with("https://")) {
    std::vector<std::string> with{pub};
    for (auto& s : list) {
      if (s != pub && (r.host.empty() || !s.starts_with("https://" + r.host))) with.push_back(std::move(s));
    }
    list = std::move(with);
  }
  std::vector<std::string> kept;
  for (const auto& s : list) {
    if (!loopbackURL(s)) kept.push_back(s);
  }
  return kept.empty() ? list : kept;
}

// Keeps order and duplicates, skips blank entries, and refuses the whole list at the first bad
// one. A success holds 1 to 16 addresses, which is why callers may take front() without a test.
base::Result<std::vector<std::string>> cleanServers(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string e = trimSlashes(base::TrimSpace(entry));
    if (e.empty()) continue;
    auto u = egress::ParseURL(e);
    // The agent reaches an engine in the clear only on its own machine.
    bool clear = u && u->scheme == "http" && loopbackURL(e);
    if (!u || (u->scheme != "https" && !clear) || u->host.empty() || !u->path.empty() || !u->query.empty() ||
        e.find('?') != std::string::npos || u->has_user) {
      return base::Failf("{}: an engine address is https://host or https://host:port", json::QuoteString(e));
    }
    out.push_back(u->scheme + "://" + u->HostPort());
  }
  if (out.empty()) return base::Fail("at least one engine address");
  if (out.size() > 16) return base::Fail("at most sixteen engine addresses");
  return out;
}

// Takes the spellings of uname and of people to the builds' names: Linux/x86_64 gives linux/amd64,
// MacOS/X64 gives darwin/amd64. A name it does not know keeps the caller's spelling, so the 404
// repeats what was asked.
std::pair<std::string, std::string> platformAlias(std::string_view os, std::string_view arch) {
  std::string o = egress::AsciiLower(os), a = egress::AsciiLower(arch);
  std::string out_os(os), out_arch(arch);
  if (o == "linux" || o == "windows") out_os = o;
  if (o == "macos" || o == "darwin") out_os = "darwin";
  if (a == "amd64" || a == "x86_64" || a == "x64") out_arch = "amd64";
  if (a == "arm64" || a == "aarch64") out_arch = "arm64";
  return {out_os, out_arch};
}

// On nullopt the error response is already written and the caller must just return. The limit is
// tested before the header is read, so calls with a missing, malformed or good key use up tries as
// well.
std::optional<installAuth> installKey(const Deps& d, server::ResponseWriter& w, const server::Request& r) {
  if (!d.Registry) {
    agentError(w, 404, "this engine has no deployment server", "");
    return std::nullopt;
  }
  if (enrollLimited(d, r)) {
    agentError(w, 429, "too many tries from this address; wait a minute", "busy");
    return std::nullopt;
  }
  std::string header = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is matched by case: "bearer qve_..." leaves the text empty and ends in the 401
  // below.
  std::string text =
      header.starts_with(kBearer) ? std::string(base::TrimSpace(std::string_view(header).substr(kBearer.size()))) : "";
  if (!text.starts_with("qve_")) {
    agentError(w, 401, "the package needs an enrollment key: Authorization: Bearer qve_...", "invalid");
    return std::nullopt;
  }
  auto key = d.Registry->CheckKey(text);
  if (!key) {
    // Only ErrBadKey speaks about the key itself. Any other error means the registry could not
    // answer, so the host gets a 503 to retry on and no refusal is audited.
    if (!Is(key.error(), ErrBadKey)) {
      agentError(w, 503, "the keys cannot be read now", "busy");
      return std::nullopt;
    }
    // A refused key has no known name, so the actor is plain "key" and the target is empty.
    if (d.Audit) {
      server::requestActor actor{.User = "key", .Via = "agent", .IP = server::clientIP(r),
                                 .RequestID = server::RequestID(r)};
      d.Audit->auditAs("agent.download", "", &key.error(), {{"one_line", json::Value(true)}}, actor);
    }
    agentError(w, 403, key.error().message(), "invalid");
    return std::nullopt;
  }
  return installAuth{std::move(text), std::move(*key)};
}

base::Result<std::string> agentJSON(const std::vector<std::string>& servers, const std::string& ca, bool public_tls,
                                    const std::string& key, const std::vector<std::string>& tags) {
  // An engine in the clear has no certificate to trust, public or not.
  if (!servers.empty() && servers.front().starts_with("http://")) public_tls = false;
  agentFile f{.Servers = servers, .CA = ca, .PublicTLS = public_tls, .EnrollKey = key, .Tags = tags};
  auto text = json::Marshal(f, {.indent = "  "});
  if (!text) return base::Fail(text.error());
  return *text + "\n";
}

// Must run before sendPackage, which sends the status and with it the headers. The package holds
// the enrollment key, hence no-store.
void packageHeaders(server::ResponseWriter& w, const agentbuilds::Build& b) {
  w.Header().Set("Content-Type", b.OS == "windows" ? "application/zip" : "application/gzip");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + agentbuilds::PackageName(b) + "\"");
  w.Header().Set("Cache-Control", "no-store");
}

// Once the 200 is flushed, no error status can follow. A later failure can only be returned, and
// the caller has to break the connection.
base::Status sendPackage(server::ResponseWriter& w, fsutil::stream::Stream& agent, std::string_view agent_json,
                         std::string_view first, const agentbuilds::Build& b) {
  w.WriteHeader(200);
  if (auto st = server::Flush(w); !st) return st;
  responseOut out(w);
  return agentbuilds::WritePackage(out, agent, agent_json, first, b);
}

// Whatever can be refused with a status is settled before packageHeaders: key, build, addresses,
// agent.json, and the opened agent program.
void handleAgentPackage(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  auto auth = installKey(d, w, r);
  if (!auth) return;
  auto [os, arch] = platformAlias(r.PathValue("os"), r.PathValue("arch"));
  auto [b, found] = agentbuilds::Find(d.AgentBuilds.get(), os, arch);
  if (!found) return agentError(w, 404, fmt::format("this engine has no agent build for {}/{}", os, arch), "invalid");
  if (!buildChecks(d, b)) return agentError(w, 503, "the build does not match its manifest", "busy");
  auto servers = cleanServers(agentDownloadServers(d, r));
  if (!servers) return agentError(w, 503, "no engine address for agent.json: " + servers.error().message(), "busy");
  auto [ca, is_public] = agentTrust(d);
  auto text = agentJSON(*servers, ca, is_public, auth->text, auth->key.tags);
  if (!text) return agentError(w, 500, text.error().message(), "");
  auto in = d.AgentBuilds->Open(b);
  if (!in) return agentError(w, 503, in.error().message(), "busy");
  // Written before the first byte goes out, so a download that is cut short is still on record.
  if (d.Audit) {
    server::requestActor actor = agentActor(r, auth->key.name);
    actor.User = "key:" + auth->key.name;
    d.Audit->auditAs("agent.download", auth->key.name, nullptr,
                     {{"os", json::Value(b.OS)},
                      {"arch", json::Value(b.Arch)},
                      {"version", json::Value(b.Version)},
                      {"servers", json::ToValue(*servers)},
                      {"one_line", json::Value(true)}},
                     actor);
  }
  packageHeaders(w, b);
  auto sent = sendPackage(w, **in, *text, servers->front(), b);
  in->reset();
  if (!sent) {
    d.Log->Error("agent package cut short", {{"os", b.OS}, {"arch", b.Arch}, {"key", auth->key.name},
                                             {"err", sent.error().message()}});
    // No chunk terminator: the client sees the cut.
    throw server::AbortHandler{};
  }
}

namespace {

// The package URL's base for the line, "" when there is no line to make.
std::string installBase(const Deps& d, const server::Request& r, std::string_view key) {
  auto servers = agentDownloadServers(d, r);
  if (servers.empty()) return "";
  // A source or at least one listed build is enough; with neither, the line would lead to a 404.
  if (agentbuilds::Source(d.AgentBuilds.get()).empty() && agentbuilds::List(d.AgentBuilds.get()).empty()) return "";
  // The key stands in a shell word; the engine's keys are plain.
  for (char c : key) {
    // A quote in the key would end the shell word: "qve_'; rm -rf /" gives no line.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return "";
  }
  std::string base = trimSlashes(servers.front());
  if (!cleanServers({base})) return "";
  for (char c : base) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-:/[]").find(c) == std::string_view::npos) {
      return "";
    }
  }
  return base;
}

// opts: curl's options for the proxy and the engine's certificate, each
// followed by a space; args: install.sh's own, each after a space. The
// package goes to a file first: a refusal (curl's 22) prints the engine's
// reason from the body, and only a whole package is unpacked; a root shell
// without sudo runs the script itself.
std::string installLine(std::string_view opts, std::string_view key, std::string_view base, std::string_view args) {
  std::string script = "sh ./orvanel-agent-*/install.sh" + std::string(args);
  // The key is in single quotes, while the URL is in double quotes so that uname runs on the host.
  // curl's exit code is kept in s because cat and rm would overwrite it; (exit $s) brings it back,
  // which stops the && chain before tar and makes the line fail.
  return "curl -sSL --fail-with-body -o orvanel-agent.tar.gz " + std::string(opts) + "-H 'Authorization: Bearer " +
         std::string(key) + "' \"" + std::string(base) +
         "/api/agent/v1/package/$(uname -s)/$(uname -m)\" || { s=$?; [ $s != 22 ] || { cat orvanel-agent.tar.gz; "
         "echo; } >&2; rm -f orvanel-agent.tar.gz; (exit $s); } && tar xzf orvanel-agent.tar.gz && rm "
         "orvanel-agent.tar.gz && if [ \"$(id -u)\" = 0 ]; then " +
         script + "; else sudo " + script + "; fi";
}

}  // namespace

// Returns "" when no line can be offered. A proxy is named twice, since curl and install.sh each
// make their own connections.
std::string installCommand(const Deps& d, const server::Request& r, std::string_view key, std::string_view proxy) {
  std::string base = installBase(d, r, key);
  if (base.empty()) return "";
  std::string opts, args;
  if (!proxy.empty()) {
    opts = "-x " + std::string(proxy) + " ";
    args = " --proxy " + std::string(proxy);
  }
  // -k turns off the chain check, so the pin alone identifies the engine. An empty pin therefore
  // gives no line. A plain http address has no certificate to pin.
  if (base.starts_with("https://") && !agentTrust(d).second && d.AgentPin) {
    std::string pin = d.AgentPin();
    if (pin.empty()) return "";
    opts += "-k --pinnedpubkey '" + pin + "' ";
  }
  return installLine(opts, key, base, args);
}

// Empty for a public certificate or an http address. Otherwise "other" is always there, with
// "host" before it when a CA file is known.
std::vector<installVariant> installVariants(const Deps& d, const server::Request& r, std::string_view key) {
  std::string base = installBase(d, r, key);
  if (base.empty() || !base.starts_with("https://") || agentTrust(d).second) return {};
  std::vector<installVariant> out;
  std::string file = d.AgentCAFile ? d.AgentCAFile() : "";
  // The path stands in single quotes.
  if (file.find('\'') != std::string::npos) file.clear();
  if (!file.empty()) {
    // The file may be the CA or, without --tls-ca, the engine's own
    // certificate: named for what it holds, not called a CA.
    out.push_back({"host", "On the engine's host, trusting the file " + file + ", which the engine's certificate chains to:",
                   installLine("--cacert '" + file + "' ", key, base, "")});
  }
  if (std::string pin = d.AgentPin ? d.AgentPin() : ""; !pin.empty()) {
    out.push_back({"other", "From another machine, trusting the engine's key by its pin:",
                   installLine("-k --pinnedpubkey '" + pin + "' ", key, base, "")});
  } else {
    std::string copy = file.empty() ? "what the engine's certificate chains to" : file;
    out.push_back({"other",
                   "From another machine, with the certificate check off: better, copy " + copy +
                       " to that machine and give it to curl with --cacert instead of -k.",
                   installLine("-k ", key, base, "")});
  }
  return out;
}

}  // namespace orvanel::deploy::api

namespace orvanel::deploy::api {

// Each failure carries its reason: the script route shows it to the caller, while the line makers
// turn it into "". The Build is returned too, so that the route can check it against its manifest.
base::Result<std::pair<agentbuilds::WindowsInstall, agentbuilds::Build>> windowsInstall(const Deps& d,
                                                                                       const server::Request& r,
                                                                                       std::string_view key) {
  auto [b, found] = agentbuilds::Find(d.AgentBuilds.get(), "windows", "amd64");
  if (!found) return base::Fail("this engine has no agent build for windows/amd64");
  auto servers = cleanServers(agentDownloadServers(d, r));
  if (!servers) return base::Wrap(servers.error(), "no engine address");
  // The PowerShell line fetches over HTTPS alone.
  if (servers->front().starts_with("http://")) return base::Fail("the engine serves no HTTPS for a Windows line");
  std::string pin;
  // A certificate that is not public must have a pin here, and a missing AgentPin fails like an
  // empty one. For a public certificate the pin stays empty.
  if (d.AgentTrust && !d.AgentTrust().second) {
    if (d.AgentPin) pin = d.AgentPin();
    if (pin.empty()) return base::Fail("the engine's certificate cannot be pinned");
  }
  agentbuilds::WindowsInstall w{.EngineURL = servers->front(),
                                .EnrollmentKey = std::string(key),
                                .EnginePin = pin,
                                .AgentVersion = b.Version,
                                .AgentSHA256 = b.SHA256};
  return std::make_pair(std::move(w), b);
}

// An install that cannot be described gives "" without a log entry; a failure in making the line
// itself is logged.
std::string installCommandWindows(const Deps& d, const server::Request& r, std::string_view key) {
  auto w = windowsInstall(d, r, key);
  if (!w) return "";
  auto line = w->first.Command();
  if (!line) {
    d.Log->Warn("no Windows one-line install", {{"err", line.error().message()}});
    return "";
  }
  return *line;
}

std::string installCommandWindowsViaProxy(const Deps& d, const server::Request& r, std::string_view key) {
  auto w = windowsInstall(d, r, key);
  if (!w) return "";
  auto line = w->first.CommandViaProxy();
  return line ? *line : "";
}

// Passes the same key check and try limit as the package route. The script contains the presented
// key, hence no-store.
void handleAgentInstallScript(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  auto auth = installKey(d, w, r);
  if (!auth) return;
  auto win = windowsInstall(d, r, auth->text);
  if (!win) return agentError(w, 404, win.error().message(), "invalid");
  if (!buildChecks(d, win->second)) return agentError(w, 503, "the build does not match its manifest", "busy");
  auto script = win->first.Script();
  if (!script) return agentError(w, 503, "no install script: " + script.error().message(), "busy");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(*script);
}

}  // namespace orvanel::deploy::api
