/*
 * Finds a way to run vector, builds the argument list, and turns the output into a status or
 * events. Find sets either Binary or Image, and a non-empty Binary decides the form of later
 * calls. Validate and RunVRL pick paths as the child will see them, have command build the
 * arguments, and hand these to proc::Run. RunVRL passes its program and events through files in a
 * RunDir, which lives until the method returns.
 */
#include "internal/vector/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/proc/proc.h"

namespace orvanel::vector {

namespace {

bool FileNotDir(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Returns the first match made absolute, so it still holds after a change of working directory, or
// "" when nothing matches.
std::string LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string_view::npos) end = p.size();
    std::string dir(p.substr(start, end - start));
    // An empty entry means the current directory, as in POSIX. The <= in the loop condition lets a
    // trailing colon count as one: "/a:" is searched as /a and then the current directory.
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + std::string(name);
    if (FileNotDir(cand) && ::access(cand.c_str(), X_OK) == 0) {
      return std::filesystem::absolute(cand).string();
    }
    start = end + 1;
  }
  return "";
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A fresh private folder for one run, removed with what it holds.
struct RunDir {
  std::string path;
  RunDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/orvanel-vrl-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl is a real name only on success; an empty path
    // marks failure for RunVRL.
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~RunDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::string Runner::Describe() const {
  if (!Binary.empty()) return "vector at " + Binary;
  return "docker image " + Image;
}

// With a Binary the mounts are ignored and args must hold host paths; with docker, args must hold
// container paths. Mounting /a on /work gives docker run --rm -i -v /a:/work, then the image, then
// args.
std::vector<std::string> Runner::command(const std::map<std::string, std::string>& mounts,
                                         const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (!Binary.empty()) {
    argv.push_back(Binary);
  } else {
    argv = {"docker", "run", "--rm", "-i"};
    for (const auto& [host, container] : mounts) {
      argv.push_back("-v");
      argv.push_back(host + ":" + container);
    }
    argv.push_back(Image);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

namespace {
std::vector<std::pair<std::string, std::string>> EnvOf(const Runner& r) {
  if (!r.Binary.empty()) return {};
  // Keeps an MSYS layer on Windows from rewriting container paths such as /etc/vector into host
  // paths.
  return {{"MSYS_NO_PATHCONV", "1"}};
}
}  // namespace

base::Status Runner::Validate(const base::Context& ctx, const std::string& path,
                              const std::string& container_dir) const {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return base::Failf("{}: {}", path, ec.message());
  std::vector<std::string> argv;
  if (!Binary.empty()) {
    argv = command({}, {"validate", "--no-environment", abs});
  } else {
    std::string cdir = container_dir.empty() ? "/etc/vector" : container_dir;
    std::filesystem::path p(abs);
    // Docker reads a relative host part of -v as a volume name, hence the absolute path. The whole
    // parent folder is mounted: /srv/x.yaml with an empty container_dir is validated as
    // /etc/vector/x.yaml.
    argv = command({{p.parent_path().string(), cdir}},
                   {"validate", "--no-environment", cdir + "/" + p.filename().string()});
  }
  auto run = proc::Run(ctx, argv, {.extra_env = EnvOf(*this), .merge_stderr = true});
  if (!run) return base::Failf("vector validate failed:\n{}", run.error().message());
  if (run->status == 0) return base::kOk;
  return base::Failf("vector validate failed:\n{}", Trimmed(run->out));
}

VRLOutput Runner::RunVRL(const base::Context& ctx, std::string_view program,
                         const std::vector<json::Value>& events) const {
  VRLOutput out;
  RunDir dir;
  if (dir.path.empty()) {
    out.status = base::Fail(fsutil::PathError("mkdtemp", "orvanel-vrl-*", errno));
    return out;
  }
  // The vrl command prints the value of the last expression for each event, so encode_json(.) goes
  // last to print the whole event. Trailing newlines are dropped first: ".b = 2\n\n" becomes ".b =
  // 2\nencode_json(.)\n".
  std::string text(program);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += "\nencode_json(.)\n";
  std::string input;
  for (const auto& e : events) {
    // SortKeys changes its argument, so it gets a copy. One event that fails the check ends the
    // call before a process starts.
    json::Value sorted = e;
    json::SortKeys(&sorted);
    if (!json::Valid(json::Encode(sorted))) {
      out.status = base::Fail("an event cannot be encoded");
      return out;
    }
    input += json::Encode(sorted) + "\n";
  }
  std::string prog_path = dir.path + "/program.vrl", input_path = dir.path + "/input.json";
  if (auto st = fsutil::WriteAtomic(prog_path, text, 0600, {.sync = false}); !st) {
    out.status = st;
    return out;
  }
  if (auto st = fsutil::WriteAtomic(input_path, input, 0600, {.sync = false}); !st) {
    out.status = st;
    return out;
  }
  std::vector<std::string> argv =
      Binary.empty()
          ? command({{dir.path, "/work"}},
                    {"vrl", "--program", "/work/program.vrl", "--input", "/work/input.json"})
          : command({}, {"vrl", "--program", prog_path, "--input", input_path});
  auto run = proc::Run(ctx, argv, {.extra_env = EnvOf(*this)});
  if (!run || run->status != 0) {
    std::string why = !run ? run.error().message() : Trimmed(run->err);
    if (run && why.empty()) why = Trimmed(run->out);
    out.status = base::Failf("vector vrl failed:\n{}", why);
    return out;
  }
  std::vector<std::string> errors;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string line = Trimmed(raw);
    if (line.empty()) continue;
    // Printed events are JSON strings and start with a quote. Other lines are kept as runtime
    // errors and reading goes on, so events that passed are still returned.
    if (line[0] != '"') {
      errors.push_back(line);
      continue;
    }
    // Two parses undo two encodings: the line "{\"a\":1}" gives the string {"a":1}, which gives
    // the object. A failure in either returns at once, with the events decoded so far still in
    // out.
    auto str = json::Parse(line);
    if (!str || !str->is_string()) {
      out.status = base::Failf("could not decode vector vrl output line {}: {}", base::Quote(line),
                               str ? "not a string" : str.error().message());
      return out;
    }
    auto obj = json::Parse(str->AsString());
    if (!obj || !obj->is_object()) {
      out.status = base::Failf("could not decode event {}: {}", base::Quote(str->AsString()),
                               obj ? "not an object" : obj.error().message());
      return out;
    }
    out.events.push_back(std::move(*obj));
  }
  if (!errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "\n" : "") + errors[i];
    out.status = base::Failf("vrl runtime error(s):\n{}", joined);
  }
  return out;
}

base::Result<Runner> Installed() {
  std::vector<std::string> places;
  if (const char* b = std::getenv("ORVANEL_VECTOR_BINARY")) places.emplace_back(b);
  places.emplace_back(kInstalledPath);
  for (const auto& p : places) {
    if (FileNotDir(p)) return Runner{.Binary = p};
  }
  return base::Fail("no vector binary at $ORVANEL_VECTOR_BINARY or /opt/orvanel/bin/vector");
}

base::Result<Runner> Find() {
  if (auto r = Installed()) return r;
  if (std::string v = LookPath("vector"); !v.empty()) return Runner{.Binary = v};
  // Only the presence of a docker command is tested; a daemon that is not running shows up at the
  // first run.
  if (!LookPath("docker").empty()) return Runner{.Image = std::string(kImage)};
  return base::Fail("neither a vector binary nor docker is available");
}

}  // namespace orvanel::vector
