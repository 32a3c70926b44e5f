/*
 * Checks the ELF reader by comparing its answers with readings made without it: fixed expected
 * names, readelf's text, a pyelftools script and hand-patched header bytes. The fixtures are
 * compiled into a temporary directory by the host's own tools, read whole into a string and passed
 * to ReadFuncs, ReadBuildInfo or SectionBytes. Both sides of a symbol comparison go through
 * normFunc and end up in sorted sets, so a mismatch points at symbol reading or library placement,
 * not at name spelling. A test skips when a tool, a Python module or the engine binary named by
 * ORVANEL_BINARY is absent, so a run without failures may have checked little on a bare host.
 */
#include "internal/vuln/calls/elf.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/vuln/calls/testing_test.h"

namespace orvanel::vuln::calls {
namespace {

using calltest::Lines;
using calltest::Ran;
using calltest::Exec;
using calltest::Slurp;
using calltest::Write;

// A program with a virtual call, a qsort callback, a std::function, a
// function from a static archive, and libcurl and libssl imports.
constexpr std::string_view kProgram = R"(
#include <cstdlib>
#include <functional>
#include <curl/curl.h>
#include <openssl/ssl.h>
int fromArchive(int);
struct Base { virtual ~Base() = default; virtual int run(int x) { return x; } };
struct Derived : Base { int run(int x) override { return x * 2; } };
static int byValue(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }
int viaFunction(int x) { return x + 7; }
Base* make(int k) { return k ? new Derived : new Base; }
int main(int argc, char**) {
  int v[3] = {3, 1, 2};
  std::qsort(v, 3, sizeof(int), byValue);
  std::function<int(int)> f = viaFunction;
  Base* b = make(argc);
  int r = b->run(v[0]) + f(argc) + fromArchive(argc);
  delete b;
  if (argc > 5) {
    CURL* c = curl_easy_init();
    curl_easy_perform(c);
    char buf[4];
    SSL_read(nullptr, buf, 4);
  }
  return r;
}
)";
// Compiled apart from the program and linked from a .a file, so its function becomes part of the
// executable: the expected name is "self.fromArchive", not an import.
constexpr std::string_view kArchive = "int fromArchive(int x) { return x + 1; }\n";
// The arm64 fixture: no third-party libraries there, the C and C++ ones only.
constexpr std::string_view kArmProgram = R"(
#include <cstdio>
#include <cstdlib>
#include <string>
struct Base { virtual ~Base() = default; virtual int run(int x) { return x; } };
struct Derived : Base { int run(int x) override { return x * 2; } };
int main(int argc, char** argv) {
  Base* b = argc > 1 ? new Derived : new Base;
  std::string s(argv[0]);
  std::printf("%d %zu\n", b->run(argc), s.size());
  delete b;
  return 0;
}
)";

// Goes by the shell's exit status: `command -v` gives 0 when the program is on the PATH. The
// argument becomes part of the shell text, so it must be a plain command name.
bool have(const std::string& program) {
  return Exec({"sh", "-c", "command -v " + program}, "/tmp").status == 0;
}

// Builds the fixture into dir; "" when it could not be built.
std::string buildFixture(const testutil::TempDir& dir) {
  Write(dir / "prog.cpp", kProgram);
  Write(dir / "archive.cpp", kArchive);
  const std::string d = dir.path();
  // A failure in this step or the next, such as a missing g++, returns "" without a test failure,
  // and the callers then skip or do without the fixture.
  if (Exec({"g++", "-O1", "-c", d + "/archive.cpp", "-o", d + "/archive.o"}, d).status != 0) return "";
  if (Exec({"ar", "rcs", d + "/libarchived.a", d + "/archive.o"}, d).status != 0) return "";
  // The order matters to the linker: it takes from an archive just the members that resolve names
  // still undefined at that point, so libarchived.a must follow prog.cpp, which calls fromArchive.
  Ran built = Exec({"g++", "-O1", d + "/prog.cpp", d + "/libarchived.a", "-o", d + "/prog", "-lcurl", "-lssl",
                   "-lcrypto"},
                  d);
  if (built.status != 0) {
    // By now the compiler and ar have worked, so a failed link step is recorded as a test failure
    // with the tool's output, and the caller still gets "".
    ADD_FAILURE() << "the fixture did not build:\n" << built.output;
    return "";
  }
  return d + "/prog";
}

// Keeps what came from libraries by dropping the "self." names. The sorted set compares directly
// with the one readelfImports returns.
std::set<std::string> imports(const Funcs& funcs) {
  std::set<std::string> out;
  for (const std::string& f : funcs) {
    if (!f.starts_with("self.")) out.insert(f);
  }
  return out;
}

// Whitespace-separated fields of a line.
std::vector<std::string> fields(const std::string& line) {
  // Stream extraction skips runs of blanks and never yields an empty field, which the parsers
  // below rely on when they take the first or last character of a field.
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The order counts: readelfImports stops at the first directory that has a library, so a copy in a
// later one is never read.
const std::vector<std::string> kHostDirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                                            "/usr/lib64", "/lib", "/usr/lib", "/usr/local/lib"};

// The imports as binutils tells them: readelf's dynamic symbols with their
// version index, the version needs for the index's file, and for unversioned
// ones the first needed library whose dynamic symbols define the name.
std::set<std::string> readelfImports(const std::string& file, const std::string& dir) {
  // Maps a version index, as it stands in the dynamic symbol rows, to the soname of the library
  // that version is needed from.
  std::map<int, std::string> version_file;
  {
    bool needs = false;
    std::string current;
    for (const std::string& line : Lines(Exec({"readelf", "-W", "-V", file}, dir).output)) {
      // readelf -V prints several kinds of version section, each opened by a line holding "section
      // '". The flag is set again at every such line, so rows of version symbols and definitions
      // are passed over.
      if (line.find("section '") != std::string::npos) needs = line.find("Version needs") != std::string::npos;
      if (!needs) continue;
      std::vector<std::string> f = fields(line);
      // A need is printed as a file row followed by its version rows. "Version: 1 File:
      // libssl.so.3 Cnt: 1" sets current; "Name: OPENSSL_3.0.0 Flags: none Version: 5" then stores
      // version_file[5] = "libssl.so.3". The file row has a "Version:" too, that of the record
      // format, and the test for "Name:" keeps it out of the map.
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == "File:") current = f[i + 1];
        if (f[i] == "Version:" && line.find("Name:") != std::string::npos) {
          version_file[std::stoi(f[i + 1])] = current;
        }
      }
    }
  }
  std::vector<std::string> needed;
  for (const std::string& line : Lines(Exec({"readelf", "-W", "-d", file}, dir).output)) {
    size_t at = line.find("(NEEDED)");
    if (at == std::string::npos) continue;
    size_t open = line.find('[', at), close = line.find(']', at);
    // Cuts the soname out of the brackets: "(NEEDED) Shared library: [libssl.so.3]" gives
    // "libssl.so.3". The list keeps the file's order, which decides between two libraries defining
    // the same name.
    needed.push_back(line.substr(open + 1, close - open - 1));
  }
  struct Sym {
    std::string name;
    int version = 0;
    bool defined = false;
  };
  const auto dynsyms = [&](const std::string& path) {
    std::vector<Sym> out;
    for (const std::string& line : Lines(Exec({"readelf", "-W", "--dyn-syms", path}, dir).output)) {
      std::vector<std::string> f = fields(line);
      if (f.size() < 8 || f[0].back() != ':' || (f[3] != "FUNC" && f[3] != "IFUNC")) continue;
      Sym s;
      s.defined = f[6] != "UND";
      // Without an '@' find gives npos and substr keeps the whole name.
      s.name = f[7].substr(0, f[7].find('@'));
      // "(5)" becomes "5)", and stoi stops at the bracket, giving 5. A symbol without this field
      // keeps version 0, meaning unversioned.
      if (f.size() >= 9 && f[8].front() == '(') s.version = std::stoi(f[8].substr(1));
      out.push_back(s);
    }
    return out;
  };
  // Runs parallel to needed: defines[i] belongs to needed[i]. A library found in none of the
  // directories still adds an empty set, or the later indexes would name the wrong soname.
  std::vector<std::set<std::string>> defines;
  for (const std::string& lib : needed) {
    std::set<std::string> names;
    for (const std::string& d : kHostDirs) {
      if (!std::filesystem::exists(d + "/" + lib)) continue;
      for (const Sym& s : dynsyms(d + "/" + lib)) {
        if (s.defined) names.insert(s.name);
      }
      // One copy is enough: the first directory holding the library settles it, even if that copy
      // defines nothing useful.
      break;
    }
    defines.push_back(std::move(names));
  }
  std::set<std::string> out;
  for (const Sym& s : dynsyms(file)) {
    if (s.defined || s.name.empty()) continue;
    std::string soname;
    // Indexes 0 and 1 are reserved by the format for local and plain global symbols, so real
    // version needs start at 2.
    if (s.version >= 2 && version_file.contains(s.version)) soname = version_file[s.version];
    // Runs just when the version gave no soname, and ends at the first needed library that defines
    // the name. The lookup uses the raw name; normFunc is applied only on output.
    for (size_t i = 0; soname.empty() && i < needed.size(); ++i) {
      if (defines[i].contains(s.name)) soname = needed[i];
    }
    // An import that neither way could place is left out, matching what ReadFuncs promises for
    // such names.
    if (!soname.empty()) out.insert(soname + "." + normFunc(s.name));
  }
  return out;
}

// The curl and SSL calls sit behind `argc > 5` and the program is never run: an import has to be
// found because it is linked, not because it is reached.
TEST(ReadFuncs, TheFixturesFunctionsAndImports) {
  testutil::TempDir dir("elf");
  const std::string prog = buildFixture(dir);
  if (prog.empty()) GTEST_SKIP() << "no g++ with libcurl and libssl headers";
  auto funcs = ReadFuncs(Slurp(prog));
  ASSERT_TRUE(funcs) << funcs.error().message();
  for (const char* name : {"self.main", "self.Derived::run", "self.Base::run", "self.viaFunction", "self.fromArchive",
                           "self.make", "libcurl.so.4.curl_easy_perform", "libcurl.so.4.curl_easy_init",
                           "libssl.so.3.SSL_read", "libc.so.6.qsort"}) {
    EXPECT_TRUE(funcs->contains(name)) << name;
  }
  // A stripped copy keeps only the dynamic symbols: imports, no own functions.
  ASSERT_EQ(Exec({"strip", "-o", dir / "stripped", prog}, dir.path()).status, 0);
  auto stripped = ReadFuncs(Slurp(dir / "stripped"));
  ASSERT_TRUE(stripped) << stripped.error().message();
  EXPECT_FALSE(stripped->contains("self.Derived::run"));
  // Symbol stripping must leave the dynamic symbols, which the loader needs, so losing .symtab may
  // change the "self." names but not a single import.
  EXPECT_EQ(imports(*stripped), imports(*funcs));
}

// Compares the complete import sets, so a name too many fails as well as one missing. The inputs
// are whichever exist of the fixture, the host's libcurl and the engine; libcurl adds a shared
// library to the executables.
TEST(ReadFuncs, ImportsMatchReadelf) {
  if (!have("readelf")) GTEST_SKIP() << "no readelf";
  testutil::TempDir dir("elf");
  std::vector<std::string> files;
  if (std::string prog = buildFixture(dir); !prog.empty()) files.push_back(prog);
  for (const std::string& d : kHostDirs) {
    if (std::filesystem::exists(d + "/libcurl.so.4")) {
      files.push_back(d + "/libcurl.so.4");
      break;
    }
  }
  if (std::string engine = testutil::Env("ORVANEL_BINARY"); !engine.empty()) files.push_back(engine);
  if (files.empty()) GTEST_SKIP() << "nothing to read";
  for (const std::string& file : files) {
    auto funcs = ReadFuncs(Slurp(file));
    ASSERT_TRUE(funcs) << file << ": " << funcs.error().message();
    std::set<std::string> want = readelfImports(file, dir.path());
    // Two empty sets would compare equal, so a readelf whose output could not be parsed has to
    // fail here.
    EXPECT_FALSE(want.empty()) << file;
    EXPECT_EQ(imports(*funcs), want) << file;
  }
}

TEST(ReadFuncs, TheEngineHoldsItsLibraries) {
  const std::string engine = testutil::Env("ORVANEL_BINARY");
  if (engine.empty()) GTEST_SKIP() << "ORVANEL_BINARY is not set";
  auto funcs = ReadFuncs(Slurp(engine));
  ASSERT_TRUE(funcs) << funcs.error().message();
  EXPECT_TRUE(funcs->contains("libssl.so.3.SSL_read"));
  EXPECT_TRUE(funcs->contains("libcurl.so.4.curl_easy_perform"));
  EXPECT_TRUE(funcs->contains("self.main"));
}

// The oracle: pyelftools over the same file, naming as ReadFuncs does
// (before the names' normal form, which the C++ side applies).
constexpr std::string_view kPyOracle = R"(
import os, sys
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection, GNUVerSymSection
from elftools.elf.dynamic import DynamicSection
dirs = sys.argv[2].split(':')
def funcs(elf, name):
    s = elf.get_section_by_name(name)
    return [] if s is None else list(s.iter_symbols())
def isfunc(sym):
    return sym['st_info']['type'] in ('STT_FUNC', 'STT_LOOS')
with open(sys.argv[1], 'rb') as f:
    elf = ELFFile(f)
    for name in ('.symtab', '.dynsym'):
        for sym in funcs(elf, name):
            if isfunc(sym) and sym['st_shndx'] != 'SHN_UNDEF' and sym.name:
                print('self\t' + sym.name)
    files = {}
    needed = []
    for sec in elf.iter_sections():
        if isinstance(sec, GNUVerNeedSection):
            for verneed, auxs in sec.iter_versions():
                for aux in auxs:
                    files[aux['vna_other']] = verneed.name
        if isinstance(sec, DynamicSection):
            needed += [t.needed for t in sec.iter_tags() if t.entry.d_tag == 'DT_NEEDED']
    versym = elf.get_section_by_name('.gnu.version')
    defines = []
    for lib in needed:
        names = set()
        for d in dirs:
            p = os.path.join(d, lib)
            if os.path.exists(p):
                with open(p, 'rb') as g:
                    for sym in funcs(ELFFile(g), '.dynsym'):
                        if isfunc(sym) and sym['st_shndx'] != 'SHN_UNDEF':
                            names.add(sym.name)
                break
        defines.append(names)
    for i, sym in enumerate(funcs(elf, '.dynsym')):
        if not isfunc(sym) or sym['st_shndx'] != 'SHN_UNDEF' or not sym.name:
            continue
        v = versym.get_symbol(i)['ndx'] if versym is not None else 0
        v = v if isinstance(v, int) else 0
        soname = files.get(v & 0x7fff) if v >= 2 else None
        if soname is None:
            soname = next((needed[k] for k in range(len(needed)) if sym.name in defines[k]), None)
        if soname is not None:
            print(soname + '\t' + sym.name)
)";

TEST(ReadFuncs, Arm64MatchesPyelftools) {
  std::string python = testutil::Env("ORVANEL_TEST_VENV");
  // The variable names a virtual environment's directory, with one under HOME as the fallback;
  // "/bin/python" is added to either.
  python = (python.empty() ? testutil::Env("HOME") + "/.cache/orvanel-venv/test" : python) + "/bin/python";
  if (!have("aarch64-linux-gnu-g++")) GTEST_SKIP() << "no aarch64-linux-gnu-g++";
  testutil::TempDir dir("elf-arm64");
  Write(dir / "check.py", "import elftools\n");
  // Running a one-line import tests the interpreter and the module together, so lacking either one
  // skips the test.
  if (Exec({python, dir / "check.py"}, dir.path()).status != 0) GTEST_SKIP() << "no pyelftools in " << python;
  Write(dir / "arm.cpp", kArmProgram);
  Ran built = Exec({"aarch64-linux-gnu-g++", "-O1", dir / "arm.cpp", "-o", dir / "arm"}, dir.path());
  // The cross compiler is known to exist here, so a build that fails is a failure and no reason to
  // skip.
  ASSERT_EQ(built.status, 0) << built.output;
  // The same directory goes to the oracle and to ReadOptions. Unversioned imports are placed by
  // looking into the libraries, so both sides must search the same arm64 copies, not the host's
  // own.
  const std::string libs = "/usr/aarch64-linux-gnu/lib";
  Write(dir / "oracle.py", kPyOracle);
  Ran oracle = Exec({python, dir / "oracle.py", dir / "arm", libs}, dir.path());
  ASSERT_EQ(oracle.status, 0) << oracle.output;
  Funcs want;
  for (const std::string& line : Lines(oracle.output)) {
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    // The oracle prints raw names after a tab: "self\t_ZN7Derived3runEi" becomes
    // "self.Derived::run" once normFunc has demangled it and taken off the parameters.
    want.insert(line.substr(0, tab) + "." + normFunc(line.substr(tab + 1)));
  }
  ReadOptions opts;
  opts.library_dirs = {libs};
  auto got = ReadFuncs(Slurp(dir / "arm"), opts);
  ASSERT_TRUE(got) << got.error().message();
  // Here the file's own functions are compared too, not just the imports as in the readelf test.
  EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), std::set<std::string>(want.begin(), want.end()));
  // These fixed names guard against both sides agreeing on too little.
  EXPECT_TRUE(got->contains("self.Derived::run"));
  EXPECT_TRUE(got->contains("libc.so.6.printf"));
}

// Offsets of a fixture's headers, read here on their own so the damaged
// cases do not lean on the reader they test.
struct Layout {
  // Holds where headers stand, not what they describe, so a case can patch one field by adding its
  // offset within the 64-byte ELF64 section header: 4 for the type, 24 for the file offset, 32 for
  // the size, 40 for sh_link and 56 for the entry size.
  uint64_t shoff = 0;
  uint16_t shnum = 0;
  std::map<std::string, size_t> header;  // section name to its header's offset
};

template <typename T>
T get(const std::string& b, size_t at) {
  // memcpy allows a field at an unaligned address. There is no range check: the caller must know
  // that all of T lies inside b.
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <typename T>
void put(std::string& b, size_t at, T v) {
  // The width written is that of T, so the callers spell it out: put<uint16_t>(b, 18, 8) changes
  // two bytes, whereas a T deduced from the literal 8 would be int and overwrite the next field
  // too.
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Expects an intact ELF64 file, since no offset is checked; it is given the freshly built fixture
// and not a patched copy.
Layout layout(const std::string& b) {
  Layout l;
  l.shoff = get<uint64_t>(b, 40);
  l.shnum = get<uint16_t>(b, 60);
  // Finds the section-name table through the header that e_shstrndx picks: with index 30 that
  // header starts at shoff + 1920, and its file offset is the 8 bytes 24 further on.
  const size_t names = get<uint64_t>(b, l.shoff + get<uint16_t>(b, 62) * 64 + 24);
  for (uint16_t i = 0; i < l.shnum; ++i) {
    const size_t h = l.shoff + i * 64;
    // The header's first four bytes are an offset into the name table, where the name ends at its
    // NUL. Should two sections share a name, the later header replaces the earlier.
    l.header[std::string(b.c_str() + names + get<uint32_t>(b, h))] = h;
  }
  return l;
}

TEST(ReadFuncs, DamagedAndForeignFiles) {
  testutil::TempDir dir("elf");
  const std::string prog = buildFixture(dir);
  if (prog.empty()) GTEST_SKIP() << "no g++ with libcurl and libssl headers";
  const std::string good = Slurp(prog);
  const Layout l = layout(good);
  // The cases look these headers up with at(), which throws on a missing name, so their presence
  // is settled first.
  ASSERT_TRUE(l.header.contains(".dynsym"));
  ASSERT_TRUE(l.header.contains(".symtab"));
  struct Case {
    std::string name;
    // A function and not the bytes themselves, so a full copy of the fixture is made when its case
    // runs and not for the whole table at once.
    std::function<std::string()> bytes;
    std::string want;
  };
  // Makes a case from an edit applied to a fresh copy, so no damage carries over into the next
  // case. The edit is captured by value because the lambda passed in is a temporary; good is held
  // by reference and outlives the table.
  const auto patched = [&](auto&& edit) {
    return [&good, edit] {
      std::string b = good;
      edit(b);
      return b;
    };
  };
  // The patched cases change as little as they can, so that the expected message can come from
  // that damage alone. The huge size is chosen near the top of 64 bits: an offset of 0x3000 plus
  // that size wraps round to 0x2ff7, which would pass a range check made by plain addition.
  // Cutting the file in half loses the section headers, which the linker puts at the end, hence
  // the same message as for a bad header offset.
  const std::vector<Case> cases = {
      {"text", [] { return std::string("#!/bin/sh\necho hello\n"); }, "not an ELF binary"},
      {"empty", [] { return std::string(); }, "not an ELF binary"},
      {"header cut", [&] { return good.substr(0, 40); }, "the ELF binary is damaged: the header is cut short"},
      {"32-bit", patched([](std::string& b) { b[4] = 1; }), "the ELF binary is damaged: it is not a 64-bit file"},
      {"big-endian", patched([](std::string& b) { b[5] = 2; }), "the ELF binary is damaged: it is not little-endian"},
      {"another machine", patched([](std::string& b) { put<uint16_t>(b, 18, 8); }),
       "the ELF binary is for machine 8, not x86-64 or arm64"},
      {"section headers past the end", patched([&](std::string& b) { put<uint64_t>(b, 40, good.size() - 100); }),
       "the ELF binary is damaged: the section headers lie past the end of the file"},
      {"cut in half", [&] { return good.substr(0, good.size() / 2); },
       "the ELF binary is damaged: the section headers lie past the end of the file"},
      {"SHN_XINDEX count", patched([](std::string& b) { put<uint16_t>(b, 60, 0); }),
       "the ELF binary is damaged: its section count is in an extended header (SHN_XINDEX)"},
      {"SHN_XINDEX names", patched([](std::string& b) { put<uint16_t>(b, 62, 0xffff); }),
       "the ELF binary is damaged: its section-name index is in an extended header (SHN_XINDEX)"},
      {"bad e_shstrndx", patched([&](std::string& b) { put<uint16_t>(b, 62, l.shnum + 3); }),
       "the ELF binary is damaged: e_shstrndx " + std::to_string(l.shnum + 3) + " names no section"},
      {"section past the end",
       patched([&](std::string& b) { put<uint64_t>(b, l.header.at(".dynsym") + 24, good.size() + 1); }),
       "the ELF binary is damaged: section "},
      {"huge section size",
       patched([&](std::string& b) { put<uint64_t>(b, l.header.at(".symtab") + 32, ~uint64_t(0) - 8); }),
       "the ELF binary is damaged: section "},
      {"bad sh_link", patched([&](std::string& b) { put<uint32_t>(b, l.header.at(".dynsym") + 40, 60000); }),
       "the ELF binary is damaged: section .dynsym has a bad sh_link 60000"},
      {"sh_link to a non-string section",
       patched([&](std::string& b) { put<uint32_t>(b, l.header.at(".symtab") + 40, 0); }),
       "the ELF binary is damaged: section .symtab has a bad sh_link 0"},
      {"no symbol table", patched([&](std::string& b) {
         // Retypes both tables as ordinary data while their names stay, so the reader must go by
         // section type. Both have to change, as either one alone is enough to read from: the
         // stripped copy above has just .dynsym.
         put<uint32_t>(b, l.header.at(".dynsym") + 4, 1);
         put<uint32_t>(b, l.header.at(".symtab") + 4, 1);
       }),
       "the ELF binary has no symbol table"},
      {"odd symbol size", patched([&](std::string& b) { put<uint64_t>(b, l.header.at(".symtab") + 56, 16); }),
       "the ELF binary is damaged: symbol table .symtab has entries of 16 bytes"},
  };
  for (const Case& c : cases) {
    auto r = ReadFuncs(c.bytes());
    ASSERT_FALSE(r) << c.name;
    // Compares the start of the message, so cases whose text goes on with details of the section
    // can stop at "section ".
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }
}

TEST(BuildInfo, ReadFromItsSection) {
  testutil::TempDir dir("elf");
  const std::string prog = buildFixture(dir);
  if (prog.empty()) GTEST_SKIP() << "no g++ with libcurl and libssl headers";
  // The linked fixture has no such section yet. For ReadBuildInfo that is an error, while
  // SectionBytes reports it as an empty optional.
  auto none = ReadBuildInfo(Slurp(prog));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the ELF binary has no .orvanel.buildinfo section");

  // Writes the JSON to a file and has objcopy put it into a copy of the fixture, so prog itself
  // stays without the section for later calls. EXPECT is used since ASSERT returns without a
  // value, which a lambda returning a string does not allow.
  const auto withSection = [&](const std::string& name, std::string_view json) {
    Write(dir / (name + ".json"), json);
    Ran r = Exec({"objcopy", "--add-section", ".orvanel.buildinfo=" + (dir / (name + ".json")), prog, dir / name},
                dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    return Slurp(dir / name);
  };
  const std::string with = withSection(
      "with", R"({"format":"orvanel-buildinfo/1","version":"1.9.0","toolchain":{"source":"gcc-12","version":"12.2.0-14"},)"
              R"("os":{"id":"debian","version_id":"12"},"compiled":[{"source":"boost1.81","version":"1.81.0-5",)"
              R"("package":"libboost1.81-dev"}],"runtime":[{"soname":"libssl.so.3","package":"libssl3"}],)"
              R"("revision":"9e8b80b7a5c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5","modified":true})");
  auto info = ReadBuildInfo(with);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->version, "1.9.0");
  EXPECT_EQ(info->toolchain.source, "gcc-12");
  EXPECT_EQ(info->os.version_id, "12");
  ASSERT_EQ(info->compiled.size(), 1u);
  EXPECT_EQ(info->compiled[0].package, "libboost1.81-dev");
  ASSERT_EQ(info->runtime.size(), 1u);
  EXPECT_EQ(info->runtime[0].soname, "libssl.so.3");
  EXPECT_EQ(info->revision, "9e8b80b7a5c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5");
  EXPECT_TRUE(info->modified);
  // The section adds bytes, not code: .text stays the same.
  const std::string plain = Slurp(prog);
  auto text_before = SectionBytes(plain, ".text");
  auto text_after = SectionBytes(with, ".text");
  // Two layers are checked for each file before the double dereference: the read succeeded, and
  // the section exists.
  ASSERT_TRUE(text_before && *text_before && text_after && *text_after);
  EXPECT_EQ(**text_before, **text_after);

  // The text ends where a value is due, so this covers the parser's own error being passed on
  // after the common prefix.
  auto broken = ReadBuildInfo(withSection("broken", "{\"format\":"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "the build information does not read: unexpected end of JSON input");
  // Valid JSON with nothing but a foreign format: the format has to be refused before the absent
  // fields matter.
  auto other = ReadBuildInfo(withSection("other", R"({"format":"orvanel-buildinfo/2"})"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "the build information does not read: its format is \"orvanel-buildinfo/2\", not orvanel-buildinfo/1");
}

}  // namespace
}  // namespace orvanel::vuln::calls

namespace orvanel::vuln::calls {
namespace {

// Asks for the source package's version, which can differ from the binary package's, for instance
// after a rebuild that adds "+b1". The format string has no line break, so the output compares
// without trimming.
std::string dpkgVersion(const std::string& pkg, const std::string& dir) {
  return Exec({"dpkg-query", "-W", "-f=${source:Version}", pkg}, dir).output;
}

// The boost version is checked against the packages installed here, so the engine must have been
// built with the same ones as this host has.
TEST(BuildInfo, TheEngineCarriesItsManifest) {
  const std::string engine = testutil::Env("ORVANEL_BINARY");
  if (engine.empty()) GTEST_SKIP() << "ORVANEL_BINARY is not set";
  if (!have("dpkg-query")) GTEST_SKIP() << "not a Debian host";
  testutil::TempDir dir("buildinfo");
  const std::string bytes = Slurp(engine);
  auto info = ReadBuildInfo(bytes);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->format, kBuildInfoFormat);
  EXPECT_EQ(info->os.id, "debian");
  // rfind with position 0 tests for a prefix: "gcc-12" gives 0, and a name starting otherwise
  // gives npos.
  EXPECT_EQ(info->toolchain.source.rfind("gcc", 0), 0u) << info->toolchain.source;
  // Records that the entry was met, as a loop over a list without it would check nothing and still
  // pass.
  bool boost = false;
  for (const BuildPackage& p : info->compiled) {
    EXPECT_NE(p.package, "libssl-dev") << "a -dev package whose library is linked is runtime only";
    if (p.package == "libboost1.81-dev") {
      boost = true;
      EXPECT_EQ(p.source, "boost1.81");
      EXPECT_EQ(p.version, dpkgVersion(p.package, dir.path()));
    }
  }
  EXPECT_TRUE(boost);
  bool ssl = false;
  // The soname and the package must match in the same entry; two entries with one half each do not
  // count.
  for (const RuntimeLibrary& r : info->runtime) ssl = ssl || (r.soname == "libssl.so.3" && r.package == "libssl3");
  EXPECT_TRUE(ssl);
  // Not allocated: the section adds no bytes to the running image.
  Ran sections = Exec({"readelf", "-S", "-W", engine}, dir.path());
  bool seen = false;
  for (const std::string& line : Lines(sections.output)) {
    if (line.find(".orvanel.buildinfo") == std::string::npos) continue;
    seen = true;
    // Starting at the section name drops the number column, which readelf pads as "[ 7]" and which
    // would split into two fields. Blank flags leave 9 fields and nothing to check; with 10, f[6]
    // holds the flags, where 'A' marks a section loaded into memory.
    std::vector<std::string> f = fields(line.substr(line.find(".orvanel.buildinfo")));
    // Name Type Address Off Size ES [Flg] Lk Inf Al: no flags, or none with A.
    if (f.size() == 10) {
      EXPECT_EQ(f[6].find('A'), std::string::npos) << line;
    }
  }
  // Without this, a listing that lacks the section would pass unchecked.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace orvanel::vuln::calls
