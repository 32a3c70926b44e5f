// Function sets of an executable and the normal form of their names.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvanel::vuln::calls {

// Function names in normal form: "self.<name>" for what the file defines,
// "<soname>.<name>" for what it imports from a shared library.
using Funcs = std::unordered_set<std::string>;

// A C++ symbol's plain qualified name: demangled (a name that does not
// demangle stays as it is), without "@version", GCC's clone suffixes
// (".cold", ".part.N", ".isra.N", ".constprop.N"), parameters and
// qualifiers, template arguments at every depth, "[abi:...]" tags and a
// template's return type. "_ZSt4swapIiEvRT_S1_" gives "std::swap".
std::string normFunc(std::string_view name);

struct Presence {
  std::vector<std::string> names;  // in the order of the symbols asked
  bool found = false;
};

// With symbols: which of path + "." + symbol the set holds. Without: whether
// some name begins with path + "." and the rest has no "/" and does not begin
// with a digit (so "libssl.so" does not take the names of "libssl.so.3").
Presence Present(const Funcs& funcs, std::string_view path, const std::vector<std::string>& symbols);

}  // namespace orvanel::vuln::calls
