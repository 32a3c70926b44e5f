// Install packages over HTTP: the package route's key check, the package a
// host unpacks, the engine addresses and the one-line install; and the
// administrators' download route with its fresh key.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "internal/agentbuilds/testing_test.h"
#include "internal/auth/api/api.h"
#include "internal/deploy/api/testing_test.h"
#include "internal/fsutil/fsutil.h"
#include "internal/proc/proc.h"
#include "internal/server/proxy.h"
#include "internal/testutil/testutil.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;
namespace ab = agentbuilds;

// What every Linux line does after its curl: the engine's reason on a
// refusal, and the package unpacked and installed only when it came whole.
const std::string kLineTail =
    " || { s=$?; [ $s != 22 ] || { cat orvanel-agent.tar.gz; echo; } >&2; rm -f orvanel-agent.tar.gz; (exit $s); } && "
    "tar xzf orvanel-agent.tar.gz && rm orvanel-agent.tar.gz && if [ \"$(id -u)\" = 0 ]; then sh "
    "./orvanel-agent-*/install.sh; else sudo sh ./orvanel-agent-*/install.sh; fi";
const std::string kCurl = "curl -sSL --fail-with-body -o orvanel-agent.tar.gz ";

struct Installs {
  testutil::TempDir dir{"builds"};
  std::shared_ptr<const ab::Set> set;
  std::unique_ptr<Engine> e;
  explicit Installs(const std::function<void(routes::Areas&)>& more = nullptr) {
    ab::testing::MakeDir(dir.path(), {{"linux", "amd64"}, {"windows", "amd64"}, {"darwin", "arm64"}});
    set = ab::Load(dir.path()).value();
    e = std::make_unique<Engine>(nullptr, [this, more](routes::Areas& a) {
      a.Agents->AgentBuilds = set;
      if (more) more(a);
    });
  }
  hec::Reply Package(const std::string& path, const std::string& auth) {
    std::vector<std::string> h;
    if (!auth.empty()) h.push_back(auth);
    return hec::Call("GET", "http://" + e->addr + "/api/agent/v1/package/" + path, h, "");
  }
};

TEST(AgentInstall, PackageRouteRefusals) {
  Installs in;
  auto key = in.e->reg->CreateKey("hosts", {"web"}, absl::Hours(1), 0, "alice").value();
  auto old = in.e->reg->CreateKey("old", {}, absl::Seconds(10), 0, "alice").value();
  in.e->Advance(absl::Seconds(11));
  struct Case {
    std::string path, auth;
    int status;
    std::string kind, error;
  };
  const Case cases[] = {
      {"linux/amd64", "", 401, "invalid", "the package needs an enrollment key: Authorization: Bearer qve_..."},
      {"linux/amd64", "Authorization: bearer " + key.text, 401, "invalid",
       "the package needs an enrollment key: Authorization: Bearer qve_..."},
      {"linux/amd64", "Authorization: Bearer " + key.text.substr(4), 401, "invalid",
       "the package needs an enrollment key: Authorization: Bearer qve_..."},
      {"linux/amd64", "Authorization: Bearer " + old.text, 403, "invalid",
       "the enrollment key is not valid: unknown, expired, revoked or used up"},
      {"freebsd/amd64", "Authorization: Bearer " + key.text, 404, "invalid",
       "this engine has no agent build for freebsd/amd64"},
      {"Linux/aarch64", "Authorization: Bearer " + key.text, 404, "invalid",
       "this engine has no agent build for linux/arm64"},
  };
  for (const auto& c : cases) {
    auto r = in.Package(c.path, c.auth);
    EXPECT_EQ(r.status, c.status) << c.auth << " " << r.body;
    EXPECT_EQ(Str(Body(r), "kind"), c.kind) << c.auth;
    EXPECT_EQ(Str(Body(r), "error"), c.error) << c.auth;
  }
  bool audited = false;
  for (const auto& ev : in.e->AuditEvents()) {
    if (Str(ev, "event") != "agent.download") continue;
    EXPECT_EQ(Str(ev, "actor"), "key");
    EXPECT_EQ(Str(ev, "via"), "agent");
    audited = true;
  }
  EXPECT_TRUE(audited) << in.e->Audit();
  // Six tries so far; the eleventh of the minute is refused whatever its key.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(in.Package("freebsd/amd64", "Authorization: Bearer " + key.text).status, 404);
  auto r = in.Package("linux/amd64", "Authorization: Bearer " + key.text);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Str(Body(r), "error"), "too many tries from this address; wait a minute");
  in.e->Advance(absl::Seconds(61));
  EXPECT_EQ(in.Package("linux/amd64", "Authorization: Bearer " + key.text).status, 200);
}

TEST(AgentInstall, PackageUnpacksForTheHost) {
  Installs in;
  auto key = in.e->reg->CreateKey("hosts", {"web", "eu"}, absl::Hours(1), 0, "alice").value();
  int rc = 0;
  std::string listing = ab::testing::Run("curl -fsS -H 'Authorization: Bearer " + key.text + "' http://" + in.e->addr +
                                  "/api/agent/v1/package/Linux/x86_64 | tar tzv",
                              &rc);
  ASSERT_EQ(rc, 0) << listing;
  std::vector<std::string> lines;
  for (std::string_view rest = listing; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
  }
  ASSERT_EQ(lines.size(), 5u) << listing;
  const char* modes[] = {"drwxr-xr-x", "-rwxr-xr-x", "-rw-------", "-rw-r--r--", "-rwxr-xr-x"};
  const char* names[] = {"/", "/orvanel-agent", "/agent.json", "/README.txt", "/install.sh"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(lines[i].starts_with(modes[i])) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(std::string("orvanel-agent-1.9.0-linux-amd64") + names[i])) << lines[i];
  }
  auto r = in.Package("linux/amd64", "Authorization: Bearer " + key.text);
  EXPECT_EQ(r.headers["content-type"], "application/gzip");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"orvanel-agent-1.9.0-linux-amd64.tar.gz\"");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  std::string pkg = in.dir / "p.tar.gz";
  ab::testing::WriteFile(pkg, r.body);
  // No CA on this engine: the public flag alone, the key as presented.
  std::string agent_json = ab::testing::Run("tar xzOf " + pkg + " orvanel-agent-1.9.0-linux-amd64/agent.json");
  EXPECT_EQ(agent_json, "{\n  \"servers\": [\n    \"https://" + in.e->addr + "\"\n  ],\n  \"public_tls\": true,\n"
                        "  \"enroll_key\": \"" + key.text + "\",\n  \"tags\": [\n    \"web\",\n    \"eu\"\n  ]\n}\n");
  bool audited = false;
  for (const auto& ev : in.e->AuditEvents()) {
    if (Str(ev, "event") == "agent.download" && Str(ev, "actor") == "key:hosts") audited = Str(ev, "target") == "hosts";
  }
  EXPECT_TRUE(audited) << in.e->Audit();
  // A Windows host asks the same route for its zip.
  auto win = in.Package("windows/x64", "Authorization: Bearer " + key.text);
  EXPECT_EQ(win.status, 200);
  EXPECT_EQ(win.headers["content-type"], "application/zip");
}

TEST(AgentInstall, CleanServers) {
  struct Case {
    std::vector<std::string> in;
    std::string want;  // joined by " ", or the error
  };
  std::vector<std::string> seventeen(17, "https://a");
  const Case cases[] = {
      {{" https://192.0.2.10:8443/ ", "", "https://[::1]:9"}, "https://192.0.2.10:8443 https://[::1]:9"},
      {{"https://a", "https://a"}, "https://a https://a"},
      {{"https://192.0.2.10/x"}, "\"https://192.0.2.10/x\": an engine address is https://host or https://host:port"},
      {{"http://192.0.2.10"}, "\"http://192.0.2.10\": an engine address is https://host or https://host:port"},
      {{"https://u@h"}, "\"https://u@h\": an engine address is https://host or https://host:port"},
      {{"https://h?q=1"}, "\"https://h?q=1\": an engine address is https://host or https://host:port"},
      {seventeen, "at most sixteen engine addresses"},
      {{" ", "//", ""}, "at least one engine address"},
  };
  for (const auto& c : cases) {
    auto got = cleanServers(c.in);
    std::string joined;
    if (got) {
      for (const auto& s : *got) joined += (joined.empty() ? "" : " ") + s;
    } else {
      joined = got.error().message();
    }
    EXPECT_EQ(joined, c.want);
  }
  EXPECT_EQ(platformAlias("Darwin", "aarch64"), std::make_pair(std::string("darwin"), std::string("arm64")));
  EXPECT_EQ(platformAlias("MacOS", "X64"), std::make_pair(std::string("darwin"), std::string("amd64")));
  EXPECT_EQ(platformAlias("FreeBSD", "RISCV"), std::make_pair(std::string("FreeBSD"), std::string("RISCV")));
  EXPECT_TRUE(loopbackURL("https://localhost:8443"));
  EXPECT_TRUE(loopbackURL("https://a.localhost"));
  EXPECT_TRUE(loopbackURL("https://127.9.0.1"));
  EXPECT_TRUE(loopbackURL("https://[::1]:8443"));
  EXPECT_FALSE(loopbackURL("https://10.0.0.5"));
  EXPECT_FALSE(loopbackURL("::"));
}

// The names the engine of these tests answers as.
std::vector<std::string> ownNames() { return {"engine.example", "e", "10.0.0.5"}; }

server::Request requestTo(std::string host) {
  server::Request r;
  r.host = std::move(host);
  return r;
}

TEST(AgentInstall, DownloadServersAndTheLinuxLine) {
  std::string public_url;
  Installs in([&](routes::Areas& a) { a.Agents->PublicURL = [&] { return public_url; }; });
  Deps d{.Registry = in.e->reg, .Runtime = in.e->runtime, .AgentBuilds = in.set,
         .PublicURL = [&] { return public_url; }, .OwnNames = ownNames};
  EXPECT_EQ(agentDownloadServers(d, requestTo("localhost:8443")), std::vector<std::string>{"https://localhost:8443"});
  public_url = "https://192.0.2.10/";
  EXPECT_EQ(agentDownloadServers(d, requestTo("10.0.0.5:8443")), std::vector<std::string>{"https://192.0.2.10"});
  public_url = "http://192.0.2.10/";
  EXPECT_EQ(agentDownloadServers(d, requestTo("10.0.0.5:8443")), std::vector<std::string>{"https://10.0.0.5:8443"});
  public_url = "";

  std::string key = "qve_" + std::string(48, 'a');
  EXPECT_EQ(installCommand(d, requestTo("engine.example:8443"), key),
            kCurl + "-H 'Authorization: Bearer " + key +
                "' \"https://engine.example:8443/api/agent/v1/package/$(uname -s)/$(uname -m)\"" + kLineTail);
  // A private certificate puts the pin before -H; without a pin, no line.
  std::string pin = "sha256//" + std::string(43, 'B') + "=";
  d.AgentTrust = [] { return std::make_pair(std::string("CA"), false); };
  d.AgentPin = [&] { return pin; };
  EXPECT_TRUE(installCommand(d, requestTo("e:1"), key).starts_with(kCurl + "-k --pinnedpubkey '" + pin + "' -H "));
  pin = "";
  EXPECT_EQ(installCommand(d, requestTo("e:1"), key), "");
  d.AgentTrust = nullptr;
  EXPECT_EQ(installCommand(d, requestTo("e$(x):1"), key), "");
  EXPECT_EQ(installCommand(d, requestTo(""), key), "");
  EXPECT_EQ(installCommand(d, requestTo("e:1"), "qve_'; rm -rf /"), "");
  Deps none = d;
  none.AgentBuilds = nullptr;
  EXPECT_EQ(installCommand(none, requestTo("e:1"), key), "");
}

// An engine serving in the clear (the dev engine) names http://, and only
// where a collector speaks it: at a loopback address.
TEST(AgentInstall, AnEngineInTheClearNamesHTTPOnLoopback) {
  Installs in([](routes::Areas& a) { a.Agents->ServesTLS = [] { return false; }; });
  Deps d{.Registry = in.e->reg, .Runtime = in.e->runtime, .AgentBuilds = in.set, .ServesTLS = [] { return false; },
         .OwnNames = ownNames};
  std::string key = "qve_" + std::string(48, 'a');
  EXPECT_EQ(agentDownloadServers(d, requestTo("127.0.0.1:8000")), std::vector<std::string>{"http://127.0.0.1:8000"});
  // No certificate to pin, private trust or not.
  d.AgentTrust = [] { return std::make_pair(std::string("CA"), false); };
  d.AgentPin = [] { return std::string(); };
  EXPECT_EQ(installCommand(d, requestTo("127.0.0.1:8000"), key),
            kCurl + "-H 'Authorization: Bearer " + key +
                "' \"http://127.0.0.1:8000/api/agent/v1/package/$(uname -s)/$(uname -m)\"" + kLineTail);
  // Elsewhere a collector would refuse the address: no line.
  EXPECT_EQ(installCommand(d, requestTo("10.0.0.5:8000"), key), "");
  d.AgentTrust = nullptr;
  server::Request over_tls = requestTo("10.0.0.5:8000");
  over_tls.tls = true;
  EXPECT_TRUE(installCommand(d, over_tls, key).find("\"https://10.0.0.5:8000/") != std::string::npos);
  // A trusted proxy in front says which; one that says nothing is taken to end TLS.
  for (auto [proto, want] : std::vector<std::pair<std::string, std::string>>{
           {"http", "http://localhost:8000"}, {"https", "https://localhost:8000"}, {"", "https://localhost:8000"}}) {
    server::Request r = requestTo("localhost:8000");
    r.forwarded = std::make_shared<server::Forwarded>(server::Forwarded{.proto = proto});
    EXPECT_EQ(agentServers(d, r), std::vector<std::string>{want}) << proto;
  }

  // The package from the real route: its agent.json names http:// and no public certificate.
  auto made = in.e->reg->CreateKey("hosts", {}, absl::Hours(1), 0, "alice").value();
  auto r = in.Package("linux/amd64", "Authorization: Bearer " + made.text);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string pkg = in.dir / "plain.tar.gz";
  ab::testing::WriteFile(pkg, r.body);
  EXPECT_EQ(ab::testing::Run("tar xzOf " + pkg + " orvanel-agent-1.9.0-linux-amd64/agent.json"),
            "{\n  \"servers\": [\n    \"http://" + in.e->addr + "\"\n  ],\n  \"enroll_key\": \"" + made.text +
                "\"\n}\n");
}

TEST(AgentInstall, AdministratorDownloads) {
  Installs in;
  auto post = [&](const std::string& body) {
    return hec::Call("POST", "http://" + in.e->addr + "/api/agent-downloads",
                     {"Cookie: orvanel_session=" + in.e->cookies["alice"], "X-Orvanel-Client: web",
                      "Content-Type: application/json"},
                     body);
  };
  auto r = post(R"({"os":"Linux","arch":"amd64"})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_NE(r.body.find("there is no agent build for Linux/amd64 in the directory "), std::string::npos) << r.body;
  r = post(R"({"os":"linux","arch":"amd64","servers":["http://192.0.2.10"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("http://192.0.2.10"), std::string::npos) << r.body;
  EXPECT_TRUE(in.e->reg->Keys()->empty());
  r = post(R"({"os":"linux","arch":"amd64","days":400})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("366"), std::string::npos) << r.body;
  for (std::string days : {"0", "-1"}) {
    r = post(R"({"os":"linux","arch":"amd64","days":)" + days + "}");
    EXPECT_EQ(r.status, 400) << days << ": " << r.body;
    EXPECT_NE(r.body.find("days is 1 to 366, or left out for 7"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(in.e->reg->Keys()->empty());

  r = post(R"({"os":"linux","arch":"amd64","servers":[" https://192.0.2.10:8443/ "],"tags":["web"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string name = r.headers["x-orvanel-agent-key"];
  EXPECT_TRUE(name.starts_with("download-linux-amd64-")) << name;
  auto keys = in.e->reg->Keys().value();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, name);
  EXPECT_EQ(keys[0].created_by, "alice");
  EXPECT_EQ(keys[0].expires - keys[0].created, absl::Hours(24 * 7));
  std::string pkg = in.dir / "d.tar.gz";
  ab::testing::WriteFile(pkg, r.body);
  std::string agent_json = ab::testing::Run("tar xzOf " + pkg + " orvanel-agent-1.9.0-linux-amd64/agent.json");
  EXPECT_NE(agent_json.find("\"https://192.0.2.10:8443\""), std::string::npos) << agent_json;
  EXPECT_NE(agent_json.find("\"enroll_key\": \"qve_"), std::string::npos);
  EXPECT_EQ(agent_json.find(name), std::string::npos);
  // The same second, no name given: the made-up name repeats and is refused.
  r = post(R"({"os":"linux","arch":"amd64","servers":["https://e"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("exists"), std::string::npos) << r.body;
  bool audited = false;
  for (const auto& ev : in.e->AuditEvents()) {
    if (Str(ev, "event") == "agent.download" && Str(ev, "target") == name) audited = Str(ev, "actor") == "alice";
  }
  EXPECT_TRUE(audited) << in.e->Audit();

  // Without builds the route says how to get them.
  Engine bare;
  auto b = bare.Do("POST", "/api/agent-downloads", R"({"os":"linux","arch":"amd64"})");
  EXPECT_EQ(b.status, 404);
  EXPECT_NE(b.body.find("this engine carries no agent builds (a release build does; ORVANEL_AGENT_DIR names a "
                        "directory of them)"),
            std::string::npos)
      << b.body;
}

}  // namespace
}  // namespace orvanel::deploy::api

namespace orvanel::deploy::api {
namespace {

// Linux builds whose agent program is a stub noting in mark how the
// installer ran it.
std::shared_ptr<const ab::Set> stubBuilds(const std::string& dir, const std::string& mark) {
  std::string stub = "#!/bin/sh\necho \"$@\" > '" + mark + "'\n";
  ab::testing::MakeDir(dir, {{"linux", "amd64"}, {"linux", "arm64"}}, 1000, true,
                       {{"linux/amd64", stub}, {"linux/arm64", stub}});
  return ab::Load(dir).value();
}

// An engine in the clear with stub builds, and fresh host folders to paste
// its lines in: each a sudo that runs its command, the line, and after it
// what the line left there.
struct LineHosts {
  testutil::TempDir builds{"builds"};
  std::string mark = builds / "ran";
  std::shared_ptr<const ab::Set> set = stubBuilds(builds.path(), mark);
  Engine e{nullptr, [this](routes::Areas& a) {
             a.Agents->AgentBuilds = set;
             a.Agents->ServesTLS = [] { return false; };
           }};
  Deps d{.Registry = e.reg, .Runtime = e.runtime, .AgentBuilds = set, .ServesTLS = [] { return false; }};
  testutil::TempDir hosts{"hosts"};
  int n = 0;

  struct Pasted {
    int rc = -1;
    std::string out, names, ran;  // names: the folder's, sorted, each and a space
  };
  // sudo: whether the host has one (a stand-in that runs its command).
  Pasted Paste(const std::string& line, bool sudo = true) {
    std::string dir = hosts / ("host-" + std::to_string(++n));
    std::filesystem::create_directories(dir);
    if (sudo) {
      ab::testing::WriteFile(dir + "/sudo", "#!/bin/sh\nexec \"$@\"\n");
      ::chmod((dir + "/sudo").c_str(), 0755);
    }
    ab::testing::WriteFile(dir + "/line", line);
    std::filesystem::remove(mark);
    Pasted p;
    p.out = ab::testing::Run("cd '" + dir + "' && PATH='" + dir + "':$PATH sh -c \"$(cat line)\" 2>&1", &p.rc);
    std::set<std::string> sorted;
    for (const auto& f : std::filesystem::directory_iterator(dir)) sorted.insert(f.path().filename().string());
    for (const auto& f : sorted) p.names += f + " ";
    p.ran = fsutil::ReadFile(mark).value_or("");
    std::filesystem::remove_all(dir);
    return p;
  }
};

// An engine serving a certificate of its own CA: the tokens page tells the
// pin, and the printed Linux line, run verbatim, fetches the package over
// the pinned key and runs what it unpacked.
TEST(AgentInstall, OwnCALineRunsVerbatim) {
  testutil::TempDir certs("certs");
  ASSERT_TRUE(ab::testing::MakeOwnCA(certs.path()));
  std::string ca = certs / "ca.crt", chain = certs / "chain.pem";
  testutil::TempDir builds("builds");
  std::string mark = builds / "ran";
  auto set = stubBuilds(builds.path(), mark);
  auto trust = [ca, chain] { return ab::Trust(ca, chain, false); };
  auto pin = [chain] { return ab::Pin(chain); };
  Engine e(nullptr,
           [&](routes::Areas& a) {
             a.Agents->AgentBuilds = set;
             a.Agents->AgentTrust = trust;
             a.Agents->AgentPin = pin;
             a.Accounts->AgentTrust = [trust] { return trust().second; };
             a.Accounts->AgentPin = pin;
             a.Accounts->AgentCAFile = [ca] { return ca; };
           },
           {chain, certs / "leaf.key"});
  std::string port = e.addr.substr(e.addr.rfind(':') + 1);

  std::string tokens = ab::testing::Run("curl -fsS --cacert '" + ca + "' -H 'Cookie: orvanel_session=" + e.cookies["alice"] +
                             "' -H 'X-Orvanel-Client: web' https://127.0.0.1:" + port + "/api/tokens");
  auto tv = json::Parse(tokens);
  ASSERT_TRUE(tv) << tokens;
  const json::Value* tls = tv->Find("tls");
  ASSERT_TRUE(tls) << tokens;
  EXPECT_EQ(json::Encode(*tls), "{\"ca_file\":\"" + ca + "\",\"pin\":\"" + pin() + "\",\"public\":false}");

  auto key = e.reg->CreateKey("hosts", {}, absl::Hours(1), 0, "alice").value();
  server::Request r;
  r.host = "127.0.0.1:" + port;
  Deps d{.Registry = e.reg, .Runtime = e.runtime, .AgentBuilds = set, .AgentTrust = trust, .AgentPin = pin};
  std::string line = installCommand(d, r, key.text);
  ASSERT_TRUE(line.starts_with(kCurl + "-k --pinnedpubkey '" + pin() + "' ")) << line;
  // No sudo on the test machine: a stand-in that runs its command.
  testutil::TempDir host("host");
  ab::testing::WriteFile(host / "sudo", "#!/bin/sh\nexec \"$@\"\n");
  ::chmod((host / "sudo").c_str(), 0755);
  ab::testing::WriteFile(host / "line", line);
  int rc = 0;
  std::string out = ab::testing::Run("cd '" + host.path() + "' && PATH='" + host.path() + "':$PATH sh -c \"$(cat line)\" 2>&1",
                          &rc);
  EXPECT_EQ(rc, 0) << out;
  std::string ran = fsutil::ReadFile(mark).value_or("");
  EXPECT_EQ(ran, "install --config ./agent.json\n") << out;
  auto cfg = fsutil::ReadFile(ab::testing::Run("ls -d '" + host.path() + "'/orvanel-agent-1.9.0-linux-*/ | tr -d '\\n'") +
                              "agent.json");
  ASSERT_TRUE(cfg) << out;
  EXPECT_NE(cfg->find("\"ca\": \"-----BEGIN CERTIFICATE-----"), std::string::npos) << *cfg;
  EXPECT_EQ(cfg->find("public_tls"), std::string::npos) << *cfg;
  // Another key pinned: curl refuses before anything is sent.
  std::string wrong = line;
  wrong.replace(wrong.find("sha256//") + 8, 4, "AAAA");
  ab::testing::WriteFile(host / "line", wrong);
  ab::testing::Run("cd '" + host.path() + "' && PATH='" + host.path() + "':$PATH sh -c \"$(cat line)\" 2>&1", &rc);
  EXPECT_NE(rc, 0);
}

// The line pasted on a host whose key the engine refuses, or whose engine
// is away, says why in the engine's words (or curl's) and stops: no tar or
// gzip complaint, no package left, nothing unpacked or run. A key good for
// one host is spent by the first host's enrollment.
TEST(AgentInstall, ARefusedLineSaysWhyAndStops) {
  LineHosts h;
  Engine& e = h.e;
  auto onHost = [&](const std::string& key, const std::string& addr, bool sudo = true) {
    std::string line = installCommand(h.d, requestTo(addr), key);
    EXPECT_FALSE(line.empty()) << addr;
    return h.Paste(line, sudo);
  };

  // The first host, as root, has no sudo: the line runs the script itself.
  const bool root = ::geteuid() == 0 && !proc::LookPath("sudo");
  auto once = e.reg->CreateKey("once", {}, absl::Hours(1), 1, "alice").value();
  auto first = onHost(once.text, e.addr, !root);
  ASSERT_EQ(first.rc, 0) << first.out;
  EXPECT_EQ(first.ran, "install --config ./agent.json\n") << first.out;
  EXPECT_EQ(first.names.find("orvanel-agent.tar.gz"), std::string::npos) << first.names;
  agent::Facts facts;
  facts.hostname = "host-1";
  ASSERT_TRUE(e.reg->Enroll({.key = once.text, .facts = facts}));

  auto revoked = e.reg->CreateKey("revoked", {}, absl::Hours(1), 0, "alice").value();
  ASSERT_TRUE(e.reg->RevokeKey("revoked"));
  auto expired = e.reg->CreateKey("expired", {}, absl::Seconds(10), 0, "alice").value();
  e.Advance(absl::Seconds(11));
  std::string away = "127.0.0.1:" + std::to_string(testutil::FreePort());
  const std::string refused = "the enrollment key is not valid: unknown, expired, revoked or used up";
  struct Case {
    std::string name, key, addr, says;
  };
  const Case cases[] = {
      {"used up on a second host", once.text, e.addr, refused},
      {"revoked", revoked.text, e.addr, refused},
      {"expired", expired.text, e.addr, refused},
      {"unknown", "qve_" + std::string(48, 'b'), e.addr, refused},
      {"engine away", once.text, away, "curl: (7) "},
  };
  for (const auto& c : cases) {
    auto got = onHost(c.key, c.addr);
    EXPECT_NE(got.rc, 0) << c.name;
    EXPECT_NE(got.out.find(c.says), std::string::npos) << c.name << ": " << got.out;
    for (const char* noise : {"tar", "gzip", "sudo", "install.sh"}) {
      EXPECT_EQ(got.out.find(noise), std::string::npos) << c.name << " says " << noise << ": " << got.out;
    }
    EXPECT_EQ(got.names, "line sudo ") << c.name << ": " << got.out;
    EXPECT_EQ(got.ran, "") << c.name;
  }
}

}  // namespace
}  // namespace orvanel::deploy::api

namespace orvanel::deploy::api {
namespace {

// The line's forms for a certificate the usual roots do not know: on the
// host with the file agents trust, from elsewhere by the pin or, with no
// pin, with the check off and the advice to copy that file.
TEST(AgentInstall, VariantsWhereTheCertificateIsNotPublic) {
  testutil::TempDir builds("builds");
  ab::testing::MakeDir(builds.path(), {{"linux", "amd64"}});
  auto set = ab::Load(builds.path()).value();
  server::Request r;
  r.host = "127.0.0.1:8443";
  auto private_cert = [] { return std::pair<std::string, bool>{"PEM", false}; };
  auto public_cert = [] { return std::pair<std::string, bool>{"", true}; };
  auto pin = [] { return std::string("sha256//") + std::string(43, 'A') + "="; };
  auto file = [] { return std::string("/etc/orvanel/tls/ca.crt"); };
  const std::string tail =
      "-H 'Authorization: Bearer qve_1' \"https://127.0.0.1:8443/api/agent/v1/package/$(uname -s)/$(uname -m)\"" +
      kLineTail;
  struct Case {
    std::string name;
    Deps d;
    std::vector<std::string> want;  // where, then line, for each
  };
  const Case cases[] = {
      {"public", {.AgentBuilds = set, .AgentTrust = public_cert, .AgentPin = pin, .AgentCAFile = file}, {}},
      {"pinned",
       {.AgentBuilds = set, .AgentTrust = private_cert, .AgentPin = pin, .AgentCAFile = file},
       {"host", kCurl + "--cacert '/etc/orvanel/tls/ca.crt' " + tail, "other",
        kCurl + "-k --pinnedpubkey '" + pin() + "' " + tail}},
      {"no pin", {.AgentBuilds = set, .AgentTrust = private_cert, .AgentCAFile = file},
       {"host", kCurl + "--cacert '/etc/orvanel/tls/ca.crt' " + tail, "other", kCurl + "-k " + tail}},
      {"no file", {.AgentBuilds = set, .AgentTrust = private_cert, .AgentPin = pin},
       {"other", kCurl + "-k --pinnedpubkey '" + pin() + "' " + tail}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& v : installVariants(c.d, r, "qve_1")) {
      got.push_back(v.where);
      got.push_back(v.line);
      // The file is named for what it holds: a CA or the certificate itself.
      if (v.where == "host") {
        EXPECT_EQ(v.label, "On the engine's host, trusting the file /etc/orvanel/tls/ca.crt, which the engine's "
                           "certificate chains to:");
      }
      if (v.line.find(" -k -H") != std::string::npos) {
        EXPECT_NE(v.label.find("copy /etc/orvanel/tls/ca.crt"), std::string::npos) << v.label;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(AgentInstall, WindowsScriptRoute) {
  Installs in;
  auto key = in.e->reg->CreateKey("win", {}, absl::Hours(1), 0, "alice").value();
  auto get = [&](const std::string& auth) {
    return hec::Call("GET", "http://" + in.e->addr + "/api/agent/v1/install.ps1", {auth}, "");
  };
  auto r = get("Authorization: Bearer " + key.text);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("$OrvanelKey = '" + key.text + "'\r\n"), std::string::npos);
  EXPECT_NE(r.body.find("$OrvanelPin = ''\r\n"), std::string::npos);
  EXPECT_EQ(get("Authorization: Bearer qve_nope").status, 403);

  // A private certificate with no pin to give: no line, and the route says why.
  Deps d{.Registry = in.e->reg, .Log = logx::Default(), .Runtime = in.e->runtime, .AgentBuilds = in.set,
         .AgentTrust = [] { return std::make_pair(std::string("CA"), false); },
         .AgentPin = [] { return std::string(); }, .OwnNames = ownNames};
  server::Request req;
  req.host = "engine.example:8443";
  EXPECT_EQ(installCommandWindows(d, req, key.text), "");
  auto why = windowsInstall(d, req, key.text);
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().message(), "the engine's certificate cannot be pinned");
  d.AgentTrust = nullptr;
  EXPECT_TRUE(installCommandWindows(d, req, key.text).starts_with("&{$h='engine.example';"));
  EXPECT_NE(installCommandWindowsViaProxy(d, req, key.text).find("__PROXY__"), std::string::npos);
  d.AgentBuilds = nullptr;
  EXPECT_EQ(installCommandWindows(d, req, key.text), "");
  EXPECT_EQ(windowsInstall(d, req, key.text).error().message(), "this engine has no agent build for windows/amd64");

  testutil::TempDir only("builds");
  ab::testing::MakeDir(only.path(), {{"linux", "amd64"}});
  auto set = ab::Load(only.path()).value();
  Engine e(nullptr, [&](routes::Areas& a) { a.Agents->AgentBuilds = set; });
  auto k = e.reg->CreateKey("w", {}, absl::Hours(1), 0, "alice").value();
  auto none = hec::Call("GET", "http://" + e.addr + "/api/agent/v1/install.ps1", {"Authorization: Bearer " + k.text}, "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Str(Body(none), "error"), "this engine has no agent build for windows/amd64");
}

}  // namespace
}  // namespace orvanel::deploy::api

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace orvanel::deploy::api {
namespace {

// What may answer at the address a line names: the engine's refusal (a
// status and its reason), a package cut short (plain or chunked), a
// connection closed with no answer, or the whole package.
struct LineAnswer {
  enum Kind { kRefusal, kCut, kClosed, kWhole } kind = kWhole;
  int status = 403;
  std::string why;
  size_t cut = 0;
  bool chunked = false;

  // A refusal's body, as the engine writes its errors.
  std::string Body() const {
    json::Value body = json::Value::NewObject();
    body.Set("error", why);
    body.Set("kind", "invalid");
    return json::Encode(body) + "\n";
  }

  std::string Describe() const {
    switch (kind) {
      case kRefusal:
        return fmt::format("a refusal {} {}", status, json::Encode(json::Value(why)));
      case kCut:
        return fmt::format("the package cut after {} bytes{}", cut, chunked ? ", chunked" : "");
      case kClosed:
        return "the connection closed with no answer";
      case kWhole:
        return std::string("the whole package") + (chunked ? ", chunked" : "");
    }
    return "";
  }
};

// A peer on 127.0.0.1 that answers each request with the current answer.
class LinePeer {
 public:
  explicit LinePeer(std::string package) : package_(std::move(package)) {
    EXPECT_TRUE(listening_.ok()) << listening_.error();
    thread_ = std::thread([this] { Serve(); });
  }
  ~LinePeer() {
    stop_ = true;
    listening_.Shutdown();
    thread_.join();
  }
  int port() const { return listening_.port(); }
  void Set(const LineAnswer& a) {
    std::lock_guard lock(mu_);
    answer_ = a;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      LineAnswer a;
      {
        std::lock_guard lock(mu_);
        a = answer_;
      }
      Send(c, a);
      ::close(c);
    }
  }
  static void Put(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Send(int c, const LineAnswer& a) const {
    if (a.kind == LineAnswer::kClosed) return;
    if (a.kind == LineAnswer::kRefusal) {
      std::string text = a.Body();
      Put(c, fmt::format("HTTP/1.1 {} No\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                         "Connection: close\r\n\r\n{}",
                         a.status, text.size(), text));
      return;
    }
    std::string_view body = package_;
    if (a.kind == LineAnswer::kCut) body = body.substr(0, std::min(a.cut, body.size() - 1));
    if (a.chunked) {
      Put(c, "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nTransfer-Encoding: chunked\r\n"
             "Connection: close\r\n\r\n");
      for (size_t at = 0; at < body.size(); at += 1000) {
        std::string_view part = body.substr(at, 1000);
        Put(c, fmt::format("{:x}\r\n", part.size()));
        Put(c, part);
        Put(c, "\r\n");
      }
      if (a.kind == LineAnswer::kWhole) Put(c, "0\r\n\r\n");
      return;
    }
    Put(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n",
                       package_.size()));
    Put(c, body);
  }

  std::string package_;
  testutil::Listening listening_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  LineAnswer answer_;  // guarded by mu_
  std::thread thread_;
};

// What a line must do on an answer: the whole package unpacked and its
// install run; anything else stops with no tar or gzip complaint, nothing
// left or unpacked, nothing run, the engine's answer shown whole for a
// refusal and curl's complaint for a cut or a silent close. "" when it held.
std::string LineHolds(const LineAnswer& a, int rc, const std::string& out, const std::string& names,
                      const std::string& ran) {
  if (a.kind == LineAnswer::kWhole) {
    if (rc != 0) return fmt::format("exits {}", rc);
    if (ran != "install --config ./agent.json\n") return "the package's install did not run";
    if (names.find("orvanel-agent.tar.gz") != std::string::npos) return "the package file is left";
    return "";
  }
  if (rc == 0) return "exits 0";
  if (!ran.empty()) return "the package's install ran";
  if (names != "line sudo ") return "left " + names;
  for (const char* noise : {"tar", "gzip", "install.sh", "sudo"}) {
    if (out.find(noise) != std::string::npos) return std::string("says ") + noise + ": " + out;
  }
  if (a.kind == LineAnswer::kRefusal && out.find(a.Body()) == std::string::npos) return "hides the reason: " + out;
  if (a.kind != LineAnswer::kRefusal && out.find("curl: (") == std::string::npos) return "says nothing: " + out;
  return "";
}

LineAnswer RandomAnswer(std::mt19937_64& rng, size_t package_size) {
  LineAnswer a;
  a.kind = static_cast<LineAnswer::Kind>(rng() % 4);
  static const int kStatuses[] = {400, 401, 403, 404, 409, 429, 500, 502, 503};
  a.status = kStatuses[rng() % std::size(kStatuses)];
  static const std::string_view kWords[] = {"the", "enrollment", "key", "is", "not", "valid:", "used", "up",
                                            "'quoted'", "\"double\"", "$HOME", "`tick`", "a;b", "é", "\\n"};
  for (size_t n = 1 + rng() % 8; n > 0; --n) a.why += std::string(kWords[rng() % std::size(kWords)]) + " ";
  a.why.pop_back();
  a.cut = rng() % package_size;
  a.chunked = rng() % 2 == 0;
  return a;
}

// The smaller answers of the same kind, for a failure to shrink to.
std::vector<LineAnswer> Smaller(const LineAnswer& a) {
  std::vector<LineAnswer> out;
  if (a.why.size() > 1) {
    LineAnswer b = a;
    b.why = a.why.substr(0, a.why.size() / 2);
    if (b.why.empty() || b.why.back() == ' ') b.why = a.why.substr(0, 1);
    out.push_back(b);
  }
  if (a.cut > 0) {
    LineAnswer b = a;
    b.cut = a.cut / 2;
    out.push_back(b);
  }
  if (a.chunked) {
    LineAnswer b = a;
    b.chunked = false;
    out.push_back(b);
  }
  if (a.status != 403) {
    LineAnswer b = a;
    b.status = 403;
    out.push_back(b);
  }
  return out;
}

// The install line over answers drawn from a seed: the invariant of
// LineHolds on each, a failure shrunk to the smallest answer that still
// breaks it and printed with its seed. CI runs a fixed seed on a small
// budget; ORVANEL_GEN_SEED and ORVANEL_GEN_SECONDS run it long.
TEST(AgentInstall, TheLineOnAnyAnswer) {
  LineHosts h;
  auto key = h.e.reg->CreateKey("gen", {}, absl::Hours(1), 0, "alice").value();
  auto whole = hec::Call("GET", "http://" + h.e.addr + "/api/agent/v1/package/linux/amd64",
                         {"Authorization: Bearer " + key.text}, "");
  ASSERT_EQ(whole.status, 200) << whole.body;
  // The package asked for is the host's own; the peer answers the same to any.
  LinePeer peer(whole.body);
  std::string line = installCommand(h.d, requestTo("127.0.0.1:" + std::to_string(peer.port())), key.text);
  ASSERT_FALSE(line.empty());
  auto run = [&](const LineAnswer& a) {
    peer.Set(a);
    auto got = h.Paste(line);
    return LineHolds(a, got.rc, got.out, got.names, got.ran);
  };
  const auto gen = testutil::GenFromEnv(20270101, 48);
  const uint64_t seed = gen.seed;
  std::mt19937_64 rng(seed);
  for (int i = 0; gen.More(i); ++i) {
    LineAnswer a = RandomAnswer(rng, whole.body.size());
    std::string why = run(a);
    if (why.empty()) continue;
    // Shrink: take a smaller answer while it still breaks the line.
    for (bool smaller = true; smaller;) {
      smaller = false;
      for (const auto& b : Smaller(a)) {
        if (std::string w = run(b); !w.empty()) {
          a = b;
          why = w;
          smaller = true;
          break;
        }
      }
    }
    FAIL() << "seed " << seed << ", answer " << i << ": " << a.Describe() << ": the line " << why;
  }
}

}  // namespace
}  // namespace orvanel::deploy::api
