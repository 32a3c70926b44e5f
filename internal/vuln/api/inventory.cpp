/*
 * Collects what the platform runs as components, function tables and call graphs, and turns most
 * things that do not read into warnings instead of failing. vulnBinaries takes the engine from a
 * mapping and each agent build from a decompressed copy in memory. hostComponents asks the
 * ClickHouse nodes, reads the recorded Vector version and looks up distribution packages. It needs
 * the runtime package names found in the engine's build information, so the executables must be
 * read first. PlatformComponents chains both over a fresh vulnBinaries.
 */
#include "internal/vuln/api/inventory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <streambuf>

#include <fmt/format.h>

#include "embedded/web.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/json/json.h"
#include "internal/vuln/calls/elf.h"
#include "internal/vuln/calls/graph.h"

namespace orvanel::vuln::api {
namespace {

// A read-only view of a whole file, unmapped when it goes: the engine's own
// executable is large, and only its tables are looked at.
class Mapped {
 public:
  // Any failure leaves data_ empty, which ok() reports. An empty file counts as a failure too,
  // since mmap refuses a length of zero. The descriptor can be closed at once because the mapping
  // outlives it.
  explicit Mapped(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) data_ = {static_cast<const char*>(p), static_cast<size_t>(st.st_size)};
    }
    ::close(fd);
  }
  ~Mapped() {
    if (!data_.empty()) ::munmap(const_cast<char*>(data_.data()), data_.size());
  }
  // A copy would unmap the same pages twice.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  bool ok() const { return !data_.empty(); }
  std::string_view data() const { return data_; }

 private:
  std::string_view data_;
};

// A gzip (or plain) file as a stream.
class GzBuf : public std::streambuf {
 public:
  // Takes ownership of f, which must not be null, and closes it in the destructor.
  explicit GzBuf(gzFile f) : f_(f) {}
  ~GzBuf() override { gzclose(f_); }

 protected:
  // Called when the buffer is used up; each call replaces its whole content with up to 64 KiB of
  // decompressed bytes.
  int_type underflow() override {
    int n = gzread(f_, buf_, sizeof buf_);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  gzFile f_;
  char buf_[64 * 1024];
};
class GzStream : public std::istream {
 public:
  // The istream base is built before buf_ exists, so it starts without a buffer and in a bad
  // state; rdbuf then attaches the buffer and clears that state.
  explicit GzStream(gzFile f) : std::istream(nullptr), buf_(f) { rdbuf(&buf_); }

 private:
  GzBuf buf_;
};

struct BuildEntry {
  std::string os, arch, version, file;
};
ORV_JSON(BuildEntry, F("os", &BuildEntry::os), F("arch", &BuildEntry::arch), F("version", &BuildEntry::version),
         F("file", &BuildEntry::file))
struct BuildManifest {
  std::vector<BuildEntry> builds;
};
ORV_JSON(BuildManifest, F("builds", &BuildManifest::builds))

class DirBuilds : public AgentBuilds {
 public:
  DirBuilds(std::string dir, std::vector<AgentBuild> builds) : dir_(std::move(dir)), builds_(std::move(builds)) {}
  const std::vector<AgentBuild>& Manifest() const override { return builds_; }
  base::Result<std::unique_ptr<std::istream>> Open(const AgentBuild& b) const override {
    // The name comes from manifest.json, so it is checked before it is joined to the folder:
    // something like "../x" must not lead out of it.
    if (!fsutil::IsLocal(b.File)) return base::Failf("the build file {} is outside the build folder", b.File);
    std::string path = dir_ + "/" + b.File;
    // gzopen also reads a file that is not compressed, passing its bytes through unchanged.
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return base::Failf("open {}: {}", path, std::strerror(errno));
    return std::unique_ptr<std::istream>(std::make_unique<GzStream>(f));
  }

 private:
  std::string dir_;
  std::vector<AgentBuild> builds_;
};

std::string label(const AgentBuild& b) { return "agent " + b.OS + "/" + b.Arch; }

}  // namespace

std::optional<calls::BuildInfo> ExecutableBuildInfo(std::string_view exe) {
  Mapped file{std::string(exe)};
  if (!file.ok()) return std::nullopt;
  auto bi = calls::ReadBuildInfo(file.data());
  if (!bi) return std::nullopt;
  return std::move(*bi);
}

base::Result<std::shared_ptr<const AgentBuilds>> LoadAgentBuilds(std::string_view dir) {
  // Success with a null pointer, so callers must test the pointer as well as the result.
  if (dir.empty()) return std::shared_ptr<const AgentBuilds>();
  std::string d(dir);
  auto text = fsutil::ReadFile(d + "/manifest.json");
  if (!text) return base::Wrap(text.error(), "agent builds");
  BuildManifest m;
  if (auto st = json::Unmarshal(*text, &m); !st) return base::Wrap(st.error(), "agent builds: manifest.json");
  std::vector<AgentBuild> builds;
  for (auto& e : m.builds) builds.push_back({e.os, e.arch, e.version, e.file});
  return std::shared_ptr<const AgentBuilds>(std::make_shared<DirBuilds>(d, std::move(builds)));
}

base::Result<std::string> readAgent(std::istream& in) {
  std::string out;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the fail bit, yet gcount still tells how many
    // bytes arrived, so the tail is kept.
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    // Tested before the append, so out never grows past the limit, however far a small compressed
    // file expands.
    if (static_cast<int64_t>(out.size() + n) > kMaxAgentBuild) {
      return base::Failf("the build is larger than {} MiB", kMaxAgentBuild >> 20);
    }
    out.append(buf, n);
  }
  if (in.bad()) return base::Fail("the build does not read");
  return out;
}

// The arguments count only on the first call; later ones are ignored, so another version or
// executable needs a new object. The fields have no lock of their own and may be read only after
// this has returned.
void vulnBinaries::Ensure(std::string_view version, const AgentBuilds* builds, std::string_view exe) {
  std::call_once(once_, [&] { read(version, builds, exe); });
}

void vulnBinaries::readCalls(std::string_view label, std::string_view version) {
  // Before "::" only namespaces and types are looked up, so this names the namespace although the
  // class has a member called calls.
  auto set = calls::Read(label, version);
  if (set) {
    calls[std::string(label)] = std::move(*set);
    return;
  }
  // Having no call graph is a normal state and gives no warning; other errors do, and the label
  // then has no entry in calls.
  if (base::Is(set.error(), calls::kErrNoCallGraph)) return;
  warn.push_back(set.error().message() + "; the function table answers instead");
}

void vulnBinaries::read(std::string_view version, const AgentBuilds* builds, std::string_view exe) {
  funcs.clear();
  calls.clear();
  readCalls("engine", version);
  Mapped self{std::string(exe)};
  std::optional<calls::BuildInfo> info;
  if (self.ok()) {
    if (auto bi = calls::ReadBuildInfo(self.data())) info = std::move(*bi);
  }
  // Without build information there are no engine components, and runtime gets no names, so the
  // host part then looks for its fixed packages only.
  if (info) {
    for (auto& c : FromBuildInfo(info, "orvanel", version, "engine")) comps.push_back(std::move(c));
    for (const auto& r : info->runtime) {
      if (!r.package.empty() && std::find(runtime.begin(), runtime.end(), r.package) == runtime.end()) {
        runtime.push_back(r.package);
      }
    }
  } else {
    warn.push_back("the engine binary carries no build information");
  }
  // Independent of the build information: either can be missing while the other is still used.
  if (self.ok()) {
    auto set = calls::ReadFuncs(self.data());
    if (set) {
      funcs["engine"] = std::move(*set);
    } else {
      warn.push_back(
          "the engine's function table does not read, so whether its vulnerable code is linked is not known: " +
          set.error().message());
    }
  }
  // A build that does not open, read or carry build information adds a warning under its label,
  // such as "agent linux/amd64", and the loop goes on to the next.
  if (!builds) return;
  for (const auto& b : builds->Manifest()) {
    std::string l = label(b);
    auto in = builds->Open(b);
    if (!in) {
      warn.push_back(l + ": " + in.error().message());
      continue;
    }
    auto bytes = readAgent(**in);
    // Closes the file and frees the decompressor before the parsing starts; bytes holds its own
    // copy.
    in->reset();
    if (!bytes) {
      warn.push_back(l + ": " + bytes.error().message());
      continue;
    }
    auto bi = calls::ReadBuildInfo(*bytes);
    if (!bi) {
      warn.push_back(l + ": no build information: " + bi.error().message());
      continue;
    }
    for (auto& c : FromBuildInfo(*bi, "orvanel-agent " + b.OS + "/" + b.Arch, b.Version, l)) {
      comps.push_back(std::move(c));
    }
    if (auto set = calls::ReadFuncs(*bytes)) funcs[l] = std::move(*set);
    readCalls(l, b.Version);
  }
}

HostResult hostComponents(const base::Context& ctx, const std::vector<geoip::Node>& nodes, std::string_view root,
                          const std::vector<std::string>& runtime) {
  HostResult out;
  if (const auto* table = web::files::Find("vendor/README.md")) out.components = FromVendorTable(table->data);

  // Version text to the nodes that answered it, in node order.
  std::map<std::string, std::vector<std::string>> versions;
  // The nodes are asked one after another, each with its own limit of ten seconds, so several
  // silent nodes add up.
  for (const auto& n : nodes) {
    if (!n.Client) {
      // A data node without a client here still runs a ClickHouse.
      if (!n.Unopened.empty()) {
        out.warnings.push_back(fmt::format("ClickHouse on {} was not asked its version: {}", n.Name, n.Unopened));
      }
      continue;
    }
    auto v = n.Client->Ping(ctx.WithTimeout(kNodeVersionTimeout));
    if (!v) {
      out.warnings.push_back(fmt::format("ClickHouse on {} did not say its version: {}", n.Name, v.error().message()));
      continue;
    }
    versions[std::string(base::TrimSpace(*v))].push_back("clickhouse " + n.Name);
  }
  // With no answer at all the pinned version stands in, so ClickHouse is never absent from the
  // inventory.
  if (versions.empty()) {
    out.components.push_back(ClickHouse(kPinnedClickHouse, "pinned by this release; no server answered", {}));
  }
  for (auto& [v, used] : versions) out.components.push_back(ClickHouse(v, "the server's own answer", used));

  std::string vector;
  // A versions file that is missing, does not parse or has no "vector" entry leaves the text
  // empty, and the pinned version is used.
  if (auto text = fsutil::ReadFile(hostpaths::Paths{std::string(root.empty() ? "/" : root)}.Versions())) {
    std::map<std::string, std::string> m;
    if (json::Unmarshal(*text, &m)) vector = m["vector"];
  }
  out.components.push_back(vector.empty() ? Vector(kPinnedVector, "pinned by this release")
                                          : Vector(vector, "versions.json"));

  WantedPackages wanted;
  for (const auto& p : kHostPackages) wanted[p].push_back("host");
  for (const auto& p : runtime) {
    auto& used = wanted[p];
    // A package can be wanted by both: git in the runtime list ends up used by "host" and
    // "engine", and a repeated name adds "engine" only once.
    if (std::find(used.begin(), used.end(), "engine") == used.end()) used.push_back("engine");
  }
  auto pkgs = FromDpkg(root, wanted);
  // Packages that were found are kept even when an error is reported beside them.
  for (auto& c : pkgs.components) out.components.push_back(std::move(c));
  if (pkgs.error) out.warnings.push_back("the distribution's packages do not read: " + pkgs.error->message());
  return out;
}

Platform PlatformComponents(const base::Context& ctx, std::string_view version, const AgentBuilds* builds,
                            const std::optional<ch::Client>& client, std::string_view root, std::string_view exe) {
  vulnBinaries bins;
  // Calls read directly, not Ensure, as this object is local and no other thread can see it.
  bins.read(version, builds, exe);
  std::vector<geoip::Node> nodes;
  if (client) nodes.push_back({"local", client, std::nullopt});
  // Must come before bins is taken apart below, and after read, which fills the runtime list.
  auto host = hostComponents(ctx, nodes, root, bins.runtime);
  Platform out;
  out.components = std::move(bins.comps);
  for (auto& c : host.components) out.components.push_back(std::move(c));
  out.warnings = std::move(bins.warn);
  for (auto& w : host.warnings) out.warnings.push_back(std::move(w));
  out.funcs = std::move(bins.funcs);
  return out;
}

}  // namespace orvanel::vuln::api
