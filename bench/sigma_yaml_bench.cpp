// The YAML reader: a 256 KiB document whose one value is a double-quoted
// scalar over 20,000 lines, and one whose value is a flow list over as many,
// each against a document of the same bytes written as single-line keys;
// then the rule corpus repeated to about 25 MB through sigma::ReadFile
// against libyaml's event parser over the same bytes.
//
//   build/bench/sigma_yaml_bench      # from the checkout (or ORVANEL_SOURCE_DIR)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifdef ORVANEL_HAVE_LIBYAML
#include <yaml.h>
#endif

#include "internal/sigma/rule.h"
#include "internal/yaml/yaml.h"

namespace {

using namespace orvanel;
namespace fs = std::filesystem;

// The best of a few runs, in seconds.
double Time(const std::function<void()>& f, int runs = 5) {
  // Starts above any real run, so the first one replaces it. The minimum is kept because other
  // load on the machine can only make a run slower.
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::string Pad(std::string s, size_t n) {
  while (s.size() < n) s += "  k" + std::to_string(s.size()) + ": v\n";
  return s.substr(0, n);
}

// Runs inside the timed lambdas too, so a measurement covers the parse, the check and the freeing
// of the parsed value.
void Must(std::string_view doc) {
  auto v = yaml::ParseYAML(doc);
  if (!v) {
    std::fprintf(stderr, "does not read: %s\n", v.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const size_t size = 256 * 1024 - 64;
  std::string quoted = "v: \"";
  std::string flow = "v: [";
  // Both loops stop 16 bytes early to leave room for the closing lines. The longest item, such as
  // f20000 with its comma, adds 10 bytes and the flow ending 5, so neither document passes size.
  for (int i = 0; quoted.size() < size - 16; ++i) quoted += "\n  q" + std::to_string(i);
  for (int i = 0; flow.size() < size - 16; ++i) flow += "\n  f" + std::to_string(i) + ",";
  quoted += "\"\n";
  // The last item leaves a comma before the bracket, which YAML allows in a flow list.
  flow += "\n  ]\n";
  std::string flat = "a: 1\n";
  // The last key adds 15 bytes at most, so this document ends 10 to 24 bytes short of the quoted
  // one and the times compare as equal input.
  for (int i = 0; flat.size() < quoted.size() - 24; ++i) flat += "k" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
  // One untimed pass over each, so a document that fails to parse ends the run before any figure
  // is printed.
  Must(quoted);
  Must(flow);
  Must(flat);
  double tq = Time([&] { Must(quoted); });
  double tf = Time([&] { Must(flow); });
  double tk = Time([&] { Must(flat); });
  std::printf("quoted over %zu lines: %.2f ms; flow over %zu lines: %.2f ms; single-line keys: %.2f ms\n",
              static_cast<size_t>(std::count(quoted.begin(), quoted.end(), '\n')), tq * 1e3,
              static_cast<size_t>(std::count(flow.begin(), flow.end(), '\n')), tf * 1e3, tk * 1e3);
  std::printf("ratio quoted/keys %.2fx (goal <= 2x), flow/keys %.2fx (goal <= 2x)\n", tq / tk, tf / tk);

  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  fs::path root = fs::path(src ? src : ".") / "internal/sigma/testdata/rules";
  std::vector<std::string> files;
  size_t one = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Only the name of the immediate parent directory is tested; a file in a folder below hostile
    // would still be read.
    if (e.path().extension() != ".yml" || e.path().parent_path().filename() == "hostile") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files.push_back(ss.str());
    one += files.back().size();
  }
  // Without a file the repeat loop below would never reach its byte count.
  if (files.empty()) {
    std::fprintf(stderr, "no corpus under %s\n", root.c_str());
    return 1;
  }
  // Pointers into files, which must not grow or shrink from here on.
  std::vector<const std::string*> all;
  size_t bytes = 0;
  // The size is tested between whole passes, so each file is repeated equally often and the total
  // may overshoot: a 4 MB corpus takes 7 passes, 28 MB.
  while (bytes < 25'000'000) {
    for (const auto& f : files) {
      all.push_back(&f);
      bytes += f.size();
    }
  }
  size_t rules = 0;
  double ours = Time(
      [&] {
        // Reset in each run, so the printed count is that of one pass and not of three.
        rules = 0;
        for (const auto* f : all) rules += sigma::ReadFile(*f).size();
      },
      3);
  std::printf("corpus: %zu files, %zu bytes, repeated to %zu files, %.1f MB: ReadFile %.0f ms (%zu documents)\n",
              files.size(), one, all.size(), bytes / 1e6, ours * 1e3, rules);
#ifdef ORVANEL_HAVE_LIBYAML
  size_t events = 0;
  double lib = Time(
      [&] {
        events = 0;
        for (const auto* f : all) {
          yaml_parser_t p;
          yaml_parser_initialize(&p);
          // The parser reads from this buffer without copying it, so the string has to outlive the
          // parser.
          yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(f->data()), f->size());
          for (;;) {
            yaml_event_t ev;
            if (!yaml_parser_parse(&p, &ev)) break;
            // Read before the delete below, which clears the event.
            bool end = ev.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&ev);
            ++events;
            if (end) break;
          }
          yaml_parser_delete(&p);
        }
      },
      3);
  std::printf("libyaml events: %.0f ms (%zu events); ratio ReadFile/libyaml %.2fx (goal <= 3x)\n", lib * 1e3, events,
              ours / lib);
#else
  std::printf("libyaml not found: no ratio\n");
#endif
  return 0;
}
