// Build-time program: the call graph of a linked executable, as the ustar
// the engine carries in its section .orvanel.reach.
//
//   objdump -d --no-show-raw-insn -w orvanel > dis.txt
//   orvanel_reachgraph --binary orvanel --disassembly dis.txt --version 1.9.0 --label engine --out reach.tar
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/vuln/calls/graph.h"
#include "internal/vuln/calls/reach.h"

namespace {

// Reads the whole file as raw bytes into *out, which stays untouched when the file cannot be
// opened. An empty file counts as read and gives an empty string.
bool slurp(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvanel::vuln::calls;
  std::map<std::string, std::string> flags;
  // Arguments are taken in pairs, so a last flag without a value is dropped and, if it is
  // required, reported as missing below. A repeated flag keeps its later value, and an unknown one
  // is stored but not looked at.
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  for (const char* need : {"--binary", "--disassembly", "--version", "--label", "--out"}) {
    if (!flags.contains(need)) {
      std::fprintf(stderr,
                   "usage: orvanel_reachgraph --binary FILE --disassembly FILE --version V --label L --out TAR\n");
      return 2;
    }
  }
  std::string binary, disassembly;
  if (!slurp(flags["--binary"], &binary) || !slurp(flags["--disassembly"], &disassembly)) {
    std::fprintf(stderr, "reachgraph: cannot read %s or %s\n", flags["--binary"].c_str(),
                 flags["--disassembly"].c_str());
    return 1;
  }
  // Reach yields either the names or an error. The output file is opened only after this has
  // succeeded, so a failure here leaves an earlier archive as it was.
  auto names = Reach(binary, disassembly);
  if (!names) {
    std::fprintf(stderr, "reachgraph: %s\n", names.error().message().c_str());
    return 1;
  }
  const std::string tar =
      CarriedArchive({{flags["--label"], GraphFile(*names, flags["--version"], flags["--label"])}});
  std::ofstream out(flags["--out"], std::ios::binary | std::ios::trunc);
  out.write(tar.data(), static_cast<std::streamsize>(tar.size()));
  if (!out) {
    std::fprintf(stderr, "reachgraph: cannot write %s\n", flags["--out"].c_str());
    return 1;
  }
  std::fprintf(stderr, "reachgraph: %zu names reached in %s\n", names->size(), flags["--binary"].c_str());
  return 0;
}
