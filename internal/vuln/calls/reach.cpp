/*
 * Works out which functions an executable can reach and packs their names for carrying. Reach
 * takes symbols, imports and stored pointers from ReadImage, then makes one pass over the objdump
 * text, adding edges for branches and roots for addresses that are taken, and at last walks the
 * graph from the roots. Functions and imports share one index space in Graph, functions first, so
 * the function list must be final before an import gets a node. GraphFile turns the names into the
 * gzip text that parse in graph.cpp accepts, and CarriedArchive puts such files into one ustar.
 */
#include "internal/vuln/calls/reach.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/fsutil/stream.h"
#include "internal/vuln/calls/graph.h"

namespace orvanel::vuln::calls {
namespace {

// The whole of s must be a hex number: "0x401126" and "401126" give the same value, while an empty
// string, trailing text or a number over 64 bits gives none. from_chars takes no "0x" itself,
// hence the cut.
std::optional<uint64_t> hex(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool isBranch(std::string_view m) {
  // x86: call, jmp and the conditional jumps; arm64: bl, b, b.cond, cbz, tbz.
  return m == "call" || m == "callq" || m.starts_with("j") || m == "bl" || m == "b" || m.starts_with("b.") ||
         m == "cbz" || m == "cbnz" || m == "tbz" || m == "tbnz";
}

// Words objdump prints ahead of the real mnemonic. If "bnd jmp" were read as "bnd", the jump would
// not count as a branch and its edge would be lost.
bool isPrefix(std::string_view w) {
  return w == "bnd" || w == "notrack" || w == "rep" || w == "repz" || w == "repnz" || w == "lock" || w == "data16" ||
         w == "cs" || w == "ds";
}

struct Graph {
  std::vector<FuncSymbol> funcs;  // sorted by address
  std::unordered_map<uint64_t, size_t> by_start;
  std::unordered_map<std::string, std::string> imports;
  std::vector<std::set<size_t>> edges;            // node: funcs, then imports
  std::vector<std::string> import_names;          // node index - funcs.size()
  std::unordered_map<std::string, size_t> import_node;
  std::set<size_t> roots;

  // The function holding addr, or none.
  std::optional<size_t> at(uint64_t addr) const {
    auto it = std::upper_bound(funcs.begin(), funcs.end(), addr,
                               [](uint64_t a, const FuncSymbol& f) { return a < f.addr; });
    if (it == funcs.begin()) return std::nullopt;
    --it;
    const size_t i = static_cast<size_t>(it - funcs.begin());
    // With a function at 0x1000 of size 0x20, 0x101f is inside and 0x1020 is not. A symbol of size
    // 0 is treated as one byte long, so its own start still finds it.
    if (addr >= it->addr + std::max<uint64_t>(it->size, 1)) return std::nullopt;
    return i;
  }

  // The node an objdump reference names: "puts@plt" or "x@VERSION" an
  // import, otherwise the function at the address.
  std::optional<size_t> target(uint64_t addr, std::string_view name) {
    // A "+" marks an offset from the symbol, so such a name is resolved by address. A name that is
    // not among the imports falls back to the address too.
    size_t at_sign = name.find('@');
    if (at_sign != std::string_view::npos && name.find('+') == std::string_view::npos) {
      auto it = imports.find(std::string(name.substr(0, at_sign)));
      if (it != imports.end()) return importNode(it->second);
    }
    return at(addr);
  }

  size_t importNode(const std::string& full) {
    // The new index is the count of nodes so far, and a fresh import gets a row in edges at once,
    // so edges stays as long as the node list. Those rows stay empty: an import is an end point.
    auto [it, fresh] = import_node.emplace(full, funcs.size() + import_names.size());
    if (fresh) {
      import_names.push_back(full);
      edges.emplace_back();
    }
    return it->second;
  }
};

// "401030 <puts@plt>" at the end of an operand list, or in a "# ..." comment.
std::optional<std::pair<uint64_t, std::string_view>> reference(std::string_view ops) {
  // The last " <" is taken, so a "# ..." comment wins over earlier operands. For "401030
  // <puts@plt>" lt is 6, start is 0, and the pair is 0x401030 and "puts@plt".
  size_t lt = ops.rfind(" <");
  if (lt == std::string_view::npos) return std::nullopt;
  size_t gt = ops.find('>', lt);
  if (gt == std::string_view::npos) return std::nullopt;
  size_t start = ops.find_last_of(" \t#,", lt - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  auto addr = hex(ops.substr(start, lt - start));
  if (!addr) return std::nullopt;
  return std::make_pair(*addr, ops.substr(lt + 2, gt - lt - 2));
}

}  // namespace

base::Result<std::vector<std::string>> Reach(std::string_view file, std::string_view disassembly,
                                             const ReadOptions& options) {
  auto im = ReadImage(file, options, true);
  if (!im) return base::Fail(im.error());
  Graph g;
  g.imports = std::move(im->imports);
  g.funcs = std::move(im->defined);
  // at searches by address, and symbols sharing a start are merged so that a target has one node.
  std::sort(g.funcs.begin(), g.funcs.end(), [](const FuncSymbol& a, const FuncSymbol& b) { return a.addr < b.addr; });
  g.funcs.erase(std::unique(g.funcs.begin(), g.funcs.end(),
                            [](const FuncSymbol& a, const FuncSymbol& b) { return a.addr == b.addr; }),
                g.funcs.end());
  g.edges.resize(g.funcs.size());
  for (size_t i = 0; i < g.funcs.size(); ++i) {
    g.by_start.emplace(g.funcs[i].addr, i);
    if (g.funcs[i].name == "main") g.roots.insert(i);
  }
  // A value counts just when it is the exact start of a function; other constants and data words
  // are passed over.
  const auto takeAddress = [&](uint64_t addr) {
    auto it = g.by_start.find(addr);
    if (it != g.by_start.end()) g.roots.insert(it->second);
  };
  takeAddress(im->entry);
  for (uint64_t p : im->pointers) takeAddress(p);

  std::unordered_map<std::string, uint64_t> pages;  // arm64 register to its adrp page
  size_t pos = 0;
  while (pos < disassembly.size()) {
    size_t end = disassembly.find('\n', pos);
    std::string_view line = disassembly.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? disassembly.size() : end + 1;
    // "  401126:\tmnemonic operands"
    size_t colon = line.find(":\t");
    if (colon == std::string_view::npos) continue;
    std::string_view a = line.substr(0, colon);
    while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
    auto addr = hex(a);
    if (!addr) continue;
    std::string_view rest = line.substr(colon + 2);
    std::string_view mnemonic;
    for (;;) {
      size_t sp = rest.find_first_of(" \t");
      mnemonic = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      if (!isPrefix(mnemonic) || rest.empty()) break;
    }
    auto from = g.at(*addr);
    if (mnemonic == "adrp") {
      // "x1, 411000 <sym>": the page a following add completes.
      size_t comma = rest.find(',');
      if (comma != std::string_view::npos) {
        std::string_view page = rest.substr(comma + 1);
        while (!page.empty() && page.front() == ' ') page.remove_prefix(1);
        if (auto v = hex(page.substr(0, page.find(' ')))) pages[std::string(rest.substr(0, comma))] = *v;
      }
      continue;
    }
    if (mnemonic == "add") {
      // "xD, xN, #0x123" after "adrp xN, page".
      size_t c1 = rest.find(", "), c2 = c1 == std::string_view::npos ? c1 : rest.find(", ", c1 + 2);
      if (c2 != std::string_view::npos) {
        auto base = pages.find(std::string(rest.substr(c1 + 2, c2 - c1 - 2)));
        std::string_view imm = rest.substr(c2 + 2);
        if (base != pages.end() && imm.starts_with("#")) {
          if (auto v = hex(imm.substr(1, imm.find_first_of(" \t") == std::string_view::npos
                                             ? std::string_view::npos
                                             : imm.find_first_of(" \t") - 1))) {
            takeAddress(base->second + *v);
          }
        }
      }
      continue;
    }
    // Immediates ("$0x401126"): a function's address in a file that is not
    // position-independent.
    for (size_t d = rest.find('$'); d != std::string_view::npos; d = rest.find('$', d + 1)) {
      size_t e = rest.find_first_of(",) \t", d + 1);
      if (auto v = hex(rest.substr(d + 1, e == std::string_view::npos ? std::string_view::npos : e - d - 1))) {
        takeAddress(*v);
      }
    }
    auto ref = reference(rest);
    if (!ref) continue;
    auto to = g.target(ref->first, ref->second);
    if (!to) continue;
    if (isBranch(mnemonic)) {
      // Loops and other jumps inside a function give the same node twice and add nothing. A jump
      // into the middle of another function still makes an edge, as at finds the function that
      // holds the address.
      if (from && *from != *to) g.edges[*from].insert(*to);
    } else if (*to >= g.funcs.size()) {
      // An import's address loaded: reached wherever it is loaded from.
      if (from) g.edges[*from].insert(*to);
      else g.roots.insert(*to);
    } else if (g.funcs[*to].addr == ref->first) {
      // A root whether or not the loading function is reached itself. An address inside a function
      // but past its start is left out by the test above.
      g.roots.insert(*to);
    }
  }

  // Sized here because the scan may have added import nodes. Marking a node when it is queued
  // keeps it from being queued twice, so the walk ends even where functions call each other in a
  // circle.
  std::vector<bool> seen(g.edges.size(), false);
  std::deque<size_t> queue(g.roots.begin(), g.roots.end());
  for (size_t r : g.roots) seen[r] = true;
  while (!queue.empty()) {
    size_t n = queue.front();
    queue.pop_front();
    for (size_t m : g.edges[n]) {
      if (!seen[m]) {
        seen[m] = true;
        queue.push_back(m);
      }
    }
  }
  std::set<std::string> names;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) continue;
    if (i >= g.funcs.size()) {
      names.insert(g.import_names[i - g.funcs.size()]);
      continue;
    }
    std::string n = normFunc(g.funcs[i].name);
    // Dropped from the list after the walk, so what these functions call is still reported.
    if (n.starts_with("orvanel::")) continue;
    names.insert("self." + n);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::string Gzip(std::string_view text) { return fsutil::stream::GzipText(text, Z_BEST_COMPRESSION).value_or(std::string()); }

std::string GraphFile(const std::vector<std::string>& names, std::string_view version, std::string_view label) {
  // parse compares this line as a whole, so the spacing and order here must match its own.
  std::string text = fmt::format("{}{} {}\n", kReachHeader, version, label);
  for (const std::string& n : names) text += n + "\n";
  return Gzip(text);
}

std::string CarriedArchive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_set_format_ustar(a.get());
  // One byte as the last block's size keeps libarchive from padding the output to a full block.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [label, body] : files) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
    const std::string name = FileName(label);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(body.size()));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_write_header(a.get(), e.get());
    archive_write_data(a.get(), body.data(), body.size());
  }
  // Closing writes the end marker and flushes what is buffered into out, so it must come before
  // the return.
  archive_write_close(a.get());
  return out;
}

}  // namespace orvanel::vuln::calls
