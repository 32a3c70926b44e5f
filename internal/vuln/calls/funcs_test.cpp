/*
 * Checks normFunc and Present against tables. The NormCase rows serve two tests: one compares
 * normFunc's result with the wanted name, the other feeds the mangled symbols to c++filt and
 * compares its output with the demangled column, so that column can't drift from what the tool
 * prints. The second test is skipped where c++filt does not run, while the first needs no outside
 * tool. Present is checked against a small set of names that lie close to one another.
 */
#include "internal/vuln/calls/funcs.h"


#include <gtest/gtest.h>

#include "internal/vuln/calls/testing_test.h"

namespace orvanel::vuln::calls {
namespace {

struct NormCase {
  std::string symbol;
  std::string demangled;  // as c++filt prints it; empty where it reads none
  std::string want;
};

// The demangled column is c++filt's (checked below), so the table also shows
// what each rule takes off.
const std::vector<NormCase> kNormCases = {
    {"_ZSt4swapIiEvRT_S1_", "void std::swap<int>(int&, int&)", "std::swap"},
    {"_ZN3foo3barEv", "foo::bar()", "foo::bar"},
    {"_ZNK3foo3barEi", "foo::bar(int) const", "foo::bar"},
    {"_ZN3foo3barEv.cold", "foo::bar() [clone .cold]", "foo::bar"},
    {"_ZN3foo3barEv.part.0", "foo::bar() [clone .part.0]", "foo::bar"},
    {"_ZN3foo3barEi.isra.0", "foo::bar(int) [clone .isra.0]", "foo::bar"},
    {"_ZN3foo3barEi.constprop.0.isra.0", "foo::bar(int) [clone .constprop.0] [clone .isra.0]", "foo::bar"},
    {"_ZNSt6vectorIiSaIiEE9push_backEOi", "std::vector<int, std::allocator<int> >::push_back(int&&)",
     "std::vector::push_back"},
    {"_ZN12_GLOBAL__N_13fooEv", "(anonymous namespace)::foo()", "(anonymous namespace)::foo"},
    {"_ZNKSt8functionIFvvEEclEv", "std::function<void ()>::operator()() const", "std::function::operator()"},
    {"_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKc",
     "std::basic_ostream<char, std::char_traits<char> >& std::operator<< <std::char_traits<char> "
     ">(std::basic_ostream<char, std::char_traits<char> >&, char const*)",
     "std::operator<<"},
    {"_ZN4base3absB5cxx11Ev", "base::abs[abi:cxx11]()", "base::abs"},
    {"_ZZ4mainENKUlvE_clEv", "main::{lambda()#1}::operator()() const", "main::{lambda()#1}::operator()"},
    {"_ZN1AcviEv", "A::operator int()", "A::operator int"},
    {"_Znwm", "operator new(unsigned long)", "operator new"},
    {"_ZdaPv", "operator delete[](void*)", "operator delete[]"},
    {"_ZNSt3mapIiiSt4lessIiESaISt4pairIKiiEEEixEOi",
     "std::map<int, int, std::less<int>, std::allocator<std::pair<int const, int> > >::operator[](int&&)",
     "std::map::operator[]"},
    {"_ZN1AltERKS_", "A::operator<(A const&)", "A::operator<"},
    {"_ZThn8_N1B1fEv", "non-virtual thunk to B::f()", "B::f"},
    {"_ZN2ns5outerIN6detail5innerIiEEE3getIlEET_v",
     "long ns::outer<detail::inner<int> >::get<long>()", "ns::outer::get"},
    {"SSL_read@OPENSSL_3.0.0", "", "SSL_read"},
    {"memcpy@@GLIBC_2.14", "", "memcpy"},
    {"helper.part.0", "", "helper"},
    {"helper.cold", "", "helper"},
    {"version.2.1", "", "version.2.1"},
    {"_Zbroken", "", "_Zbroken"},
    {"main", "", "main"},
};

// What c++filt prints for each name, in one run.
std::vector<std::string> cxxfilt(const std::vector<std::string>& names) {
  // The names go through a file and the shell's redirection, one a line, so line i of c++filt's
  // answer belongs to name i.
  testutil::TempDir dir("cxxfilt");
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  calltest::Write(dir / "names.txt", text);
  calltest::Ran r = calltest::Exec({"sh", "-c", "c++filt < " + (dir / "names.txt")}, dir.path());
  // The shell's status is non-zero when c++filt is missing; the empty result then makes the caller
  // skip.
  if (r.status != 0) return {};
  return calltest::Lines(r.output);
}

TEST(NormFunc, Table) {
  for (const NormCase& c : kNormCases) EXPECT_EQ(normFunc(c.symbol), c.want) << c.symbol;
}

TEST(NormFunc, DemangledColumnIsCxxFilts) {
  // The two vectors grow together, so index i means the same row in both. Rows such as
  // "helper.cold" are left out, as they have no demangled text to compare.
  std::vector<std::string> mangled;
  std::vector<const NormCase*> cases;
  for (const NormCase& c : kNormCases) {
    if (c.demangled.empty()) continue;
    mangled.push_back(c.symbol);
    cases.push_back(&c);
  }
  std::vector<std::string> got = cxxfilt(mangled);
  if (got.empty()) GTEST_SKIP() << "no c++filt on this machine";
  // A different line count would shift the pairs and could let the loop index past cases, so the
  // test stops here.
  ASSERT_EQ(got.size(), mangled.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i]->demangled) << mangled[i];
}

TEST(Present, Table) {
  // "lib/yaml.v3/internal.Foo" is there to be refused for the path "lib/yaml": after "lib/yaml."
  // comes "v3/internal.Foo", which holds a "/".
  const Funcs funcs = {"libssl.so.3.SSL_read", "libssl.so.3.SSL_write", "self.main", "lib/yaml.v3/internal.Foo"};
  struct Case {
    std::string path;
    std::vector<std::string> symbols;
    std::vector<std::string> names;
    bool found;
  };
  // names follows the order of the request: asked for SSL_write and then SSL_read, Present gives
  // them back that way. With no symbols, names stays empty and found alone carries the answer.
  const std::vector<Case> cases = {
      {"libssl.so.3", {"SSL_read", "SSL_connect"}, {"libssl.so.3.SSL_read"}, true},
      {"libssl.so.3", {"SSL_write", "SSL_read"}, {"libssl.so.3.SSL_write", "libssl.so.3.SSL_read"}, true},
      {"libssl.so.3", {"SSL_connect"}, {}, false},
      {"libssl.so.3", {}, {}, true},
      // "3.SSL_read" begins with a digit: another library's names.
      {"libssl.so", {}, {}, false},
      {"libss", {}, {}, false},
      {"self", {"main"}, {"self.main"}, true},
      {"lib/yaml", {}, {}, false},
      {"lib/yaml.v3/internal", {}, {}, true},
  };
  for (const Case& c : cases) {
    Presence p = Present(funcs, c.path, c.symbols);
    EXPECT_EQ(p.names, c.names) << c.path;
    EXPECT_EQ(p.found, c.found) << c.path;
  }
  // The counterpart of the refused "lib/yaml" row: the rest is "Unmarshal", with no "/" and no
  // leading digit, so the prefix alone is enough.
  EXPECT_TRUE(Present({"lib/yaml.Unmarshal"}, "lib/yaml", {}).found);
}

}  // namespace
}  // namespace orvanel::vuln::calls
