// The SAML peers of the tests: pysaml2 (in the build's Python environment,
// signing through xmlsec1) as a scripted identity provider, and a metadata
// host on 127.0.0.1.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso::testing {

inline std::string pysaml2Python() {
  std::string py = testutil::SourcePath(".deps/venv/bin/python3").string();
  if (!std::filesystem::exists(py)) py = "python3";
  return py;
}

// Empty when pysaml2 or xmlsec1 is missing.
inline std::string pysaml2Missing() {
  if (std::system(("'" + pysaml2Python() + "' -c 'import saml2' >/dev/null 2>&1").c_str()) != 0) {
    return "pysaml2 is needed for the scripted identity provider";
  }
  if (std::system("command -v xmlsec1 >/dev/null 2>&1") != 0) return "xmlsec1 is needed to sign responses";
  return "";
}

// The scripts of testdata/saml run in one Python process for the whole test
// binary (testdata/saml/scripts.py): pysaml2's import is most of a run's
// cost. Started at the first request, ended with the binary.
class ScriptRunner {
 public:
  static ScriptRunner& get() {
    static ScriptRunner r;
    return r;
  }

  // What the script prints for args, the trailing line breaks cut.
  std::string run(std::string_view script, const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    if (!from_) start();
    std::string req = std::to_string(args.size() + 1) + "\n";
    const auto add = [&req](std::string_view w) { req += std::to_string(w.size()) + "\n" + std::string(w); };
    add(script);
    for (const auto& a : args) add(a);
    // A runner that died is an error here, not a SIGPIPE for the binary.
    for (size_t at = 0; at < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + at, req.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error(std::string(script) + " failed: the script runner is gone");
      at += static_cast<size_t>(n);
    }
    char head[64];
    std::string kind;
    size_t n = 0;
    if (!std::fgets(head, sizeof head, from_)) throw std::runtime_error(std::string(script) + " failed: no answer");
    std::string_view h(head);
    const size_t sp = h.find(' ');
    if (sp == std::string_view::npos) throw std::runtime_error(std::string(script) + " failed: " + std::string(h));
    kind = h.substr(0, sp);
    n = std::stoul(std::string(h.substr(sp + 1)));
    std::string out(n, '\0');
    if (n > 0 && std::fread(out.data(), 1, n, from_) != n) throw std::runtime_error(std::string(script) + " failed");
    if (kind != "ok" || out.empty()) throw std::runtime_error(std::string(script) + " failed: " + out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  ScriptRunner() = default;
  ~ScriptRunner() {
    // Its end of the socket closed, the runner reads the end of its input.
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  void start() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("no socket for the script runner");
    }
    const std::string py = pysaml2Python();
    const std::string path = testutil::SourcePath("internal/sso/testdata/saml/scripts.py").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("the script runner did not start");
    if (pid_ == 0) {
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      ::execl(py.c_str(), py.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    fd_ = sv[0];
    from_ = ::fdopen(fd_, "r");
  }

  std::mutex mu_;
  pid_t pid_ = -1;
  int fd_ = -1;
  FILE* from_ = nullptr;
};

// What a Python script of testdata/saml prints, run now with args under
// the build's Python, the trailing line breaks cut.
inline std::string runScript(std::string_view script, const std::vector<std::string>& args) {
  return ScriptRunner::get().run(script, args);
}

// A signed Response in base64, made now by testdata/saml/idp.py with args
// (--acs, --audience, --in-response-to, --ttl, --no-expiry, --id, --encrypt).
inline std::string scriptedResponse(const std::vector<std::string>& args) { return runScript("idp.py", args); }

// The bytes of a raw DEFLATE stream (the HTTP-Redirect binding's), up to 64 KiB.
inline std::string inflateRaw(std::string_view in) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool whole = inflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(whole ? z.total_out : 0);
  inflateEnd(&z);
  return out;
}

// A Python script of testdata/saml serving on 127.0.0.1 on a port it picks
// and writes to the file named by its first argument; stopped on scope exit.
class ScriptHost {
 public:
  ScriptHost(std::string_view script, std::vector<std::string> args = {}) {
    const std::string portFile = dir_.path() + "/port";
    std::vector<std::string> argv = {"python3",
                                     testutil::SourcePath("internal/sso/testdata/saml/" + std::string(script)).string(),
                                     portFile};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = testutil::Spawn(argv, {.out = dir_.path() + "/log"});
    if (pid_ < 0 || !testutil::WaitFile(portFile)) throw std::runtime_error(std::string(script) + " did not start");
    std::ifstream in(portFile);
    in >> port_;
  }
  ~ScriptHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  testutil::TempDir dir_{"orvanel-scripthost"};
  pid_t pid_ = -1;
  int port_ = 0;
};

// testdata/saml/mdserver.py.
class MetadataHost : public ScriptHost {
 public:
  MetadataHost() : ScriptHost("mdserver.py") {}
};

// testdata/saml/arserver.py, recording what it receives in dir/seen.
class ArtifactService {
 public:
  std::string url(std::string_view kase) const { return host_.url("/" + std::string(kase)); }
  size_t requests() const {
    size_t n = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.path() + "/seen")) {
      n += f.path().filename().string().starts_with("req-");
    }
    return n;
  }
  std::string request(size_t i) const {
    std::ifstream in(dir.path() + "/seen/req-" + std::to_string(i));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testutil::TempDir dir{"orvanel-arserver"};

 private:
  bool made_ = std::filesystem::create_directories(dir.path() + "/seen");
  ScriptHost host_{"arserver.py", {dir.path() + "/seen"}};
};

inline std::string sha1(std::string_view s) {
  unsigned char d[20];
  ::SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), 20);
}

// A SAML 2.0 artifact (type 4 unless told) from the entity id, in base64.
inline std::string artifactFor(std::string_view entityID, size_t size = 44, char type = 4) {
  std::string raw = std::string("\0", 1) + type + "\x01\x02" + sha1(entityID) + std::string(20, 'h');
  raw.resize(size, 'h');
  return orvanel::base::Base64Encode(raw);
}

}  // namespace orvanel::sso::testing
