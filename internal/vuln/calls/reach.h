// Building an executable's call graph when it is linked: the names its code
// reaches from its roots, written as the carried call-graph file.
//
//   objdump -d --no-show-raw-insn -w orvanel > dis.txt
//   auto names = calls::Reach(Slurp("orvanel"), Slurp("dis.txt"));
//   auto gz = calls::GraphFile(*names, "1.9.0", "engine");
//   auto tar = calls::CarriedArchive({{"engine", gz}});   // -> section .orvanel.reach
//
// Edges are direct calls and jumps, a call through the PLT or the GOT naming
// the import. Roots are the entry point, main, and every function whose
// address is taken anywhere (loaded by lea, adrp+add or an immediate, or
// standing in data: vtables, function tables, init and fini arrays), so a
// virtual call, a std::function or a callback handed to a library is never
// missed. The graph may reach too far, never too short.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/vuln/calls/elf.h"

namespace orvanel::vuln::calls {

// Sorted, unique; the engine's own "self.orvanel::" functions left out.
base::Result<std::vector<std::string>> Reach(std::string_view file, std::string_view disassembly,
                                             const ReadOptions& options = {});

// text as one gzip stream.
std::string Gzip(std::string_view text);

// The gzip file: the header line, then one name a line.
std::string GraphFile(const std::vector<std::string>& names, std::string_view version, std::string_view label);

// A ustar of (label, gzip file) pairs, each under FileName(label).
std::string CarriedArchive(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace orvanel::vuln::calls
