/*
 * Turns the bytes of a 64-bit little-endian ELF binary into the functions it defines and imports,
 * the address-like words in its data, and its embedded JSON build manifest. File::Open checks the
 * header and section table first, and the later readers lean on those checks. ReadImage then
 * gathers function symbols and ties imports to a library, through the version tables where they
 * name one and otherwise by searching the needed libraries on the host. ReadFuncs flattens that
 * image into names, while ReadBuildInfo goes through SectionBytes alone. Parsed views borrow the
 * caller's buffer, so it must outlive them.
 */
#include "internal/vuln/calls/elf.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::vuln::calls {

// Each string is a JSON key paired with a member, so changing one changes the manifest format,
// while renaming a member does not.
ORV_JSON(BuildPackage, F("source", &BuildPackage::source), F("version", &BuildPackage::version),
         F("package", &BuildPackage::package))
ORV_JSON(RuntimeLibrary, F("soname", &RuntimeLibrary::soname), F("package", &RuntimeLibrary::package))
ORV_JSON(Toolchain, F("source", &Toolchain::source), F("version", &Toolchain::version))
ORV_JSON(OS, F("id", &OS::id), F("version_id", &OS::version_id))
ORV_JSON(BuildInfo, F("format", &BuildInfo::format), F("version", &BuildInfo::version),
         F("toolchain", &BuildInfo::toolchain), F("os", &BuildInfo::os), F("compiled", &BuildInfo::compiled),
         F("runtime", &BuildInfo::runtime), F("revision", &BuildInfo::revision, kOmitEmpty),
         F("modified", &BuildInfo::modified, kOmitEmpty))

namespace {

constexpr uint16_t kMachineX86_64 = 62;
constexpr uint16_t kMachineAArch64 = 183;
constexpr uint32_t kTypeSymtab = 2;
constexpr uint32_t kTypeStrtab = 3;
constexpr uint32_t kTypeDynamic = 6;
constexpr uint32_t kTypeNobits = 8;
constexpr uint32_t kTypeDynsym = 11;
constexpr uint32_t kTypeVerneed = 0x6ffffffe;
constexpr uint32_t kTypeVersym = 0x6fffffff;
constexpr uint32_t kTypeRela = 4;
constexpr uint64_t kFlagAlloc = 2;
constexpr uint64_t kFlagExec = 4;
// Relocation type numbers are specific to a machine, hence one relative type for each supported
// one.
constexpr uint32_t kRelativeX86_64 = 8;
constexpr uint32_t kRelativeAArch64 = 1027;
// An e_shstrndx of this value means the real index is stored elsewhere, which Open refuses rather
// than follows.
constexpr uint16_t kXIndex = 0xffff;
constexpr uint8_t kSymFunc = 2;
constexpr uint8_t kSymIFunc = 10;
constexpr size_t kHeaderSize = 64;
constexpr size_t kSectionSize = 64;
constexpr size_t kSymbolSize = 24;
// A host library larger than this is not read for its symbols.
constexpr std::streamoff kMaxLibrary = std::streamoff(1) << 30;

// Reads are little-endian whatever the host's order, and unchecked: the caller must have shown
// that the bytes at `at` exist. The casts to uint8_t matter because char may be signed, and a byte
// such as 0xff would otherwise spread its sign over the upper bits. Bytes b7 00 give 0xb7, which
// is 183.
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }
uint64_t u64(std::string_view b, size_t at) { return u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32; }

base::Error damaged(std::string why) { return base::Error("the ELF binary is damaged: " + why); }

// A section header in host form. What link and info mean depends on type: for a symbol table link
// is its string table, for the version-need section info is the entry count.
struct Section {
  // Empty until Open's second pass, since the name table may come after the section it names.
  std::string name;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t entsize = 0;
};

// One symbol-table entry. The name is a view into the file's bytes, so a caller that outlives them
// must copy it.
struct Symbol {
  std::string_view name;
  uint8_t type = 0;
  bool defined = false;
  uint64_t value = 0;
  uint64_t size = 0;
};

// A checked view of an ELF file that does not own its bytes. Once Open succeeds, every section's
// offset and size lie within bytes_, and data() relies on that. Section pointers handed out point
// into sections_, so they last no longer than the File.
class File {
 public:
  static base::Result<File> Open(std::string_view bytes) {
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF would be read as part of it.
    if (bytes.size() < 4 || bytes.substr(0, 4) != "\x7f" "ELF") return base::Fail("not an ELF binary");
    if (bytes.size() < kHeaderSize) return base::Fail(damaged("the header is cut short"));
    if (bytes[4] != 2) return base::Fail(damaged("it is not a 64-bit file"));
    if (bytes[5] != 1) return base::Fail(damaged("it is not little-endian"));
    File f;
    f.bytes_ = bytes;
    f.machine_ = u16(bytes, 18);
    f.entry_ = u64(bytes, 24);
    if (f.machine_ != kMachineX86_64 && f.machine_ != kMachineAArch64) {
      return base::Failf("the ELF binary is for machine {}, not x86-64 or arm64", f.machine_);
    }
    const uint64_t shoff = u64(bytes, 40);
    const uint16_t shentsize = u16(bytes, 58);
    const uint16_t shnum = u16(bytes, 60);
    const uint16_t shstrndx = u16(bytes, 62);
    // A file without a section table still opens, with no sections. ReadImage then reports a
    // missing symbol table and SectionBytes finds nothing.
    if (shoff == 0) return f;
    if (shnum == 0) return base::Fail(damaged("its section count is in an extended header (SHN_XINDEX)"));
    if (shstrndx == kXIndex) {
      return base::Fail(damaged("its section-name index is in an extended header (SHN_XINDEX)"));
    }
    if (shentsize != kSectionSize) return base::Fail(damaged(fmt::format("section headers of {} bytes", shentsize)));
    // Testing shoff first keeps the subtraction from wrapping. With 1000 bytes and shoff 900, two
    // headers need 128 bytes but 100 remain, so the file is refused.
    if (shoff > bytes.size() || uint64_t(shnum) * kSectionSize > bytes.size() - shoff) {
      return base::Fail(damaged("the section headers lie past the end of the file"));
    }
    if (shstrndx >= shnum) return base::Fail(damaged(fmt::format("e_shstrndx {} names no section", shstrndx)));
    for (uint16_t i = 0; i < shnum; ++i) {
      const size_t h = shoff + size_t(i) * kSectionSize;
      Section s;
      s.type = u32(bytes, h + 4);
      s.flags = u64(bytes, h + 8);
      s.addr = u64(bytes, h + 16);
      s.offset = u64(bytes, h + 24);
      s.size = u64(bytes, h + 32);
      s.link = u32(bytes, h + 40);
      s.info = u32(bytes, h + 44);
      s.entsize = u64(bytes, h + 56);
      // Such a section takes up memory but no file space, so its stated size may exceed the file.
      // Zeroing it before the range check lets the section pass and makes data() return an empty
      // view.
      if (s.type == kTypeNobits) s.size = 0;
      // Written as a subtraction because offset + size could wrap past 64 bits and look small.
      if (s.offset > bytes.size() || s.size > bytes.size() - s.offset) {
        return base::Fail(damaged(fmt::format("section {} lies past the end of the file", i)));
      }
      f.name_offsets_.push_back(u32(bytes, h));
      f.sections_.push_back(std::move(s));
    }
    const Section& names = f.sections_[shstrndx];
    if (names.type != kTypeStrtab) return base::Fail(damaged("e_shstrndx names no string table"));
    // Names are resolved only now, when every section has been range-checked and the name table is
    // known to be a string table.
    for (size_t i = 0; i < f.sections_.size(); ++i) {
      auto n = f.cstr(names, f.name_offsets_[i]);
      if (!n) return base::Fail(damaged("a section name lies outside the section-name table"));
      f.sections_[i].name = std::string(*n);
    }
    return f;
  }

  uint16_t machine() const { return machine_; }
  uint64_t entry() const { return entry_; }
  const std::vector<Section>& sections() const { return sections_; }

  std::string_view data(const Section& s) const { return bytes_.substr(s.offset, s.size); }

  const Section* find(std::string_view name) const {
    for (const Section& s : sections_) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
  const Section* findType(uint32_t type) const {
    for (const Section& s : sections_) {
      if (s.type == type) return &s;
    }
    return nullptr;
  }
  // The pointer must come from this File's sections_, as those from find and findType do. The
  // result is comparable with another section's link.
  size_t index(const Section* s) const { return static_cast<size_t>(s - sections_.data()); }

  // A NUL-terminated string at offset `at` of a string table.
  std::optional<std::string_view> cstr(const Section& table, uint64_t at) const {
    // An offset at or past the end has no string, which also covers an empty table. A string that
    // runs to the end without a NUL is refused too, so a name never extends into the next section.
    std::string_view d = data(table);
    if (at >= d.size()) return std::nullopt;
    size_t end = d.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    return d.substr(at, end - at);
  }

  // The string table a section links to.
  base::Result<const Section*> linked(const Section& s) const {
    // Index 0 is the reserved null section, so a link of 0 means that there is none.
    if (s.link == 0 || s.link >= sections_.size() || sections_[s.link].type != kTypeStrtab) {
      return base::Fail(damaged(fmt::format("section {} has a bad sh_link {}", s.name, s.link)));
    }
    return &sections_[s.link];
  }

  // Returns every entry in table order, including unnamed and undefined ones, because the version
  // table is matched to the dynamic symbols by position. Filtering is left to the callers.
  base::Result<std::vector<Symbol>> symbols(const Section& s) const {
    // The whole-multiple check is what lets the loop below read 24 bytes at each step without
    // testing the end again.
    if (s.entsize != kSymbolSize || s.size % kSymbolSize != 0) {
      return base::Fail(damaged(fmt::format("symbol table {} has entries of {} bytes", s.name, s.entsize)));
    }
    auto strings = linked(s);
    if (!strings) return base::Fail(strings.error());
    std::string_view d = data(s);
    std::vector<Symbol> out;
    out.reserve(d.size() / kSymbolSize);
    for (size_t at = 0; at < d.size(); at += kSymbolSize) {
      auto name = cstr(**strings, u32(d, at));
      if (!name) return base::Fail(damaged(fmt::format("a symbol name of {} lies outside its string table", s.name)));
      // The low four bits of the info byte are the type and the high four the binding: 0x12 is a
      // global function, type 2. A section index of 0 marks a symbol that is defined elsewhere.
      out.push_back(Symbol{*name, static_cast<uint8_t>(d[at + 4] & 0xf), u16(d, at + 6) != 0, u64(d, at + 8),
                           u64(d, at + 16)});
    }
    return out;
  }

  // The libraries named by DT_NEEDED, in order.
  base::Result<std::vector<std::string>> needed() const {
    std::vector<std::string> out;
    const Section* dyn = findType(kTypeDynamic);
    if (!dyn) return out;
    auto strings = linked(*dyn);
    if (!strings) return base::Fail(strings.error());
    std::string_view d = data(*dyn);
    // Entries are pairs of 8-byte tag and value. Tag 0 ends the list even if the section goes on,
    // and tag 1 is DT_NEEDED, whose value is a string-table offset.
    for (size_t at = 0; at + 16 <= d.size(); at += 16) {
      const uint64_t tag = u64(d, at);
      if (tag == 0) break;
      if (tag != 1) continue;
      auto name = cstr(**strings, u64(d, at + 8));
      if (!name) return base::Fail(damaged("a needed library's name lies outside its string table"));
      out.emplace_back(*name);
    }
    return out;
  }

  // Version index to the soname that its version-need entry names.
  base::Result<std::unordered_map<uint16_t, std::string>> versionFiles() const {
    std::unordered_map<uint16_t, std::string> out;
    const Section* vn = findType(kTypeVerneed);
    if (!vn) return out;
    auto strings = linked(*vn);
    if (!strings) return base::Fail(strings.error());
    std::string_view d = data(*vn);
    const auto bad = [] { return base::Fail(damaged("the version-need entries run past their section")); };
    size_t at = 0;
    // sh_info counts the entries; a chain longer than the section holds is damaged.
    for (uint32_t n = 0; n < vn->info; ++n) {
      if (at > d.size() || d.size() - at < 16) return bad();
      const uint16_t count = u16(d, at + 2);
      auto file = cstr(**strings, u32(d, at + 4));
      if (!file) return base::Fail(damaged("a version-need file name lies outside its string table"));
      // Offsets in this table are relative to the record that holds them, not to the section. An
      // entry at 32 with an offset of 16 has its first version record at 48, and a next of 16
      // there leads to 64.
      size_t aux = at + u32(d, at + 8);
      for (uint16_t k = 0; k < count; ++k) {
        // The comparison with `at` catches a sum that wrapped where size_t is 32 bits. A nonzero
        // next moves forward, so this bound also ends a chain that keeps going.
        if (aux < at || aux > d.size() || d.size() - aux < 16) return bad();
        // The top bit is a hidden flag, not part of the index, and ReadImage masks it in the same
        // way so that the two match. If an index repeats, emplace keeps the first library.
        out.emplace(static_cast<uint16_t>(u16(d, aux + 6) & 0x7fff), std::string(*file));
        const uint32_t next = u32(d, aux + 12);
        if (next == 0) break;
        aux += next;
      }
      const uint32_t next = u32(d, at + 12);
      if (next == 0) break;
      at += next;
    }
    return out;
  }

 private:
  std::string_view bytes_;
  uint16_t machine_ = 0;
  uint64_t entry_ = 0;
  std::vector<Section> sections_;
  std::vector<uint32_t> name_offsets_;
};

// Indirect functions count as functions as well: their symbol names a resolver that picks the
// implementation at load time, yet callers use it like any other.
bool isFunc(uint8_t type) { return type == kSymFunc || type == kSymIFunc; }

std::vector<std::string> defaultDirs(uint16_t machine) {
  if (machine == kMachineAArch64) {
    return {"/usr/aarch64-linux-gnu/lib", "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu"};
  }
  return {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib",
          "/usr/local/lib"};
}

// Returns the first candidate that can be read in full; a missing, empty, oversized or unreadable
// one passes the search on to the next directory. A name with a slash is a path rather than a bare
// library name and is not looked up.
std::optional<std::string> readLibrary(const std::vector<std::string>& dirs, const std::string& soname) {
  if (soname.find('/') != std::string::npos) return std::nullopt;
  for (const std::string& dir : dirs) {
    std::ifstream in(dir + "/" + soname, std::ios::binary | std::ios::ate);
    if (!in) continue;
    // The stream was opened at its end, so the position is the file size. A failed tellg gives -1,
    // which the next test drops along with empty files.
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > kMaxLibrary) continue;
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), size)) continue;
    return bytes;
  }
  return std::nullopt;
}

// The functions each needed library defines, read on the first unversioned
// import and only as far as needed.
class Libraries {
 public:
  Libraries(std::vector<std::string> dirs, std::vector<std::string> needed)
      : dirs_(std::move(dirs)), needed_(std::move(needed)) {}

  // The first needed library that defines name, or "".
  std::string place(std::string_view name) {
    for (size_t i = 0; i < needed_.size(); ++i) {
      if (defines(i).contains(std::string(name))) return needed_[i];
    }
    return "";
  }

 private:
  const std::unordered_set<std::string>& defines(size_t i) {
    auto it = loaded_.find(i);
    if (it != loaded_.end()) return it->second;
    // The empty set is stored before anything is read, so a library that is absent or does not
    // parse is remembered as defining nothing and is not tried again. References into a std::map
    // stay valid as other libraries are added.
    std::unordered_set<std::string>& names = loaded_[i];
    auto bytes = readLibrary(dirs_, needed_[i]);
    if (!bytes) return names;
    auto file = File::Open(*bytes);
    if (!file) return names;
    const Section* dynsym = file->findType(kTypeDynsym);
    if (!dynsym) return names;
    auto syms = file->symbols(*dynsym);
    if (!syms) return names;
    for (const Symbol& s : *syms) {
      // The names are copied because the views point into `bytes`, which goes away when this
      // function returns.
      if (s.defined && isFunc(s.type) && !s.name.empty()) names.emplace(s.name);
    }
    return names;
  }

  std::vector<std::string> dirs_;
  std::vector<std::string> needed_;
  std::map<size_t, std::unordered_set<std::string>> loaded_;
};

}  // namespace

// An error means the file did not open as ELF, while an empty optional means it opened but has no
// such section. The returned view points into `file` itself, so it survives the local File.
base::Result<std::optional<std::string_view>> SectionBytes(std::string_view file, std::string_view name) {
  auto f = File::Open(file);
  if (!f) return base::Fail(f.error());
  const Section* s = f->find(name);
  if (!s) return std::optional<std::string_view>();
  return std::optional<std::string_view>(f->data(*s));
}

// Fills the image with defined functions, imports by raw symbol name and, if `pointers` is set,
// candidate code addresses. Either symbol table is enough, so a binary stripped of its full one
// still reads through the dynamic one.
base::Result<Image> ReadImage(std::string_view bytes, const ReadOptions& options, bool pointers) {
  auto file = File::Open(bytes);
  if (!file) return base::Fail(file.error());
  const Section* symtab = file->findType(kTypeSymtab);
  const Section* dynsym = file->findType(kTypeDynsym);
  if (!symtab && !dynsym) return base::Fail("the ELF binary has no symbol table");
  Image im;
  im.machine = file->machine();
  im.entry = file->entry();
  // A function listed in both tables is added twice, so users of im.defined must accept repeats.
  for (const Section* table : {symtab, dynsym}) {
    if (!table) continue;
    auto syms = file->symbols(*table);
    if (!syms) return base::Fail(syms.error());
    for (const Symbol& s : *syms) {
      if (s.defined && isFunc(s.type) && !s.name.empty()) im.defined.push_back({std::string(s.name), s.value, s.size});
    }
  }
  if (dynsym) {
    auto syms = file->symbols(*dynsym);
    if (!syms) return base::Fail(syms.error());
    std::string_view versym;
    if (const Section* vs = file->findType(kTypeVersym)) {
      // The version table runs parallel to the dynamic symbols with two bytes for each, so 100
      // symbols need exactly 200 bytes. The loop below indexes it by symbol number and depends on
      // this.
      if (vs->link != file->index(dynsym) || vs->size != syms->size() * 2) {
        return base::Fail(damaged("the symbol version table does not match the dynamic symbols"));
      }
      versym = file->data(*vs);
    }
    auto files = file->versionFiles();
    if (!files) return base::Fail(files.error());
    auto needed = file->needed();
    if (!needed) return base::Fail(needed.error());
    Libraries libs(options.library_dirs.empty() ? defaultDirs(file->machine()) : options.library_dirs,
                   std::move(*needed));
    for (size_t i = 0; i < syms->size(); ++i) {
      const Symbol& s = (*syms)[i];
      if (s.defined || !isFunc(s.type) || s.name.empty()) continue;
      std::string soname;
      // Without a version table every symbol counts as unversioned. A stored 0x8003 becomes 3 once
      // the hidden flag is masked off.
      const uint16_t v = versym.empty() ? 0 : static_cast<uint16_t>(u16(versym, i * 2) & 0x7fff);
      // Indexes 0 and 1 are reserved for local and unversioned global symbols, so they name no
      // library.
      if (v >= 2) {
        auto it = files->find(v);
        if (it != files->end()) soname = it->second;
      }
      // Reached for unversioned imports and for versions with no entry in `files`. This may read
      // libraries from disk, so the result can depend on the host; an import that is still
      // unplaced is left out.
      if (soname.empty()) soname = libs.place(s.name);
      if (soname.empty()) continue;
      im.imports.emplace(std::string(s.name), soname + "." + normFunc(s.name));
    }
  }
  if (pointers) {
    for (const Section& s : file->sections()) {
      std::string_view d = file->data(s);
      if (s.type == kTypeRela) {
        // The addends of relative relocations: vtables, function tables and
        // init arrays of a position-independent file.
        for (size_t at = 0; at + 24 <= d.size(); at += 24) {
          // The low 32 bits of the info word are the relocation type and the high 32 the symbol
          // index, so the cast keeps just the type. The addend follows at offset 16.
          const uint32_t type = static_cast<uint32_t>(u64(d, at + 8));
          if (type == kRelativeX86_64 || type == kRelativeAArch64) im.pointers.push_back(u64(d, at + 16));
        }
        continue;
      }
      // Every aligned word of data that is loaded: absolute addresses of a
      // file that is not position-independent. Taking more is harmless.
      if ((s.flags & kFlagAlloc) == 0 || (s.flags & kFlagExec) != 0 || s.type == kTypeNobits) continue;
      // Alignment is judged by load address, not by position in the section. For a section at
      // 0x2004 the scan starts at offset 4, which is address 0x2008; at 0x2000 it starts at 0. A
      // tail shorter than eight bytes is ignored.
      for (size_t at = (8 - s.addr % 8) % 8; at + 8 <= d.size(); at += 8) im.pointers.push_back(u64(d, at));
    }
  }
  return im;
}

// Passes false for `pointers`, as names alone are wanted here. The binary's own functions get the
// prefix "self." where imports carry their library's soname, which keeps equal names from
// different places apart.
base::Result<Funcs> ReadFuncs(std::string_view bytes, const ReadOptions& options) {
  auto im = ReadImage(bytes, options, false);
  if (!im) return base::Fail(im.error());
  Funcs out;
  for (const FuncSymbol& f : im->defined) out.insert("self." + normFunc(f.name));
  for (const auto& [raw, name] : im->imports) out.insert(name);
  if (out.empty()) return base::Fail("the binary's function table is empty");
  return out;
}

base::Result<BuildInfo> ReadBuildInfo(std::string_view file) {
  auto section = SectionBytes(file, kBuildInfoSection);
  if (!section) return base::Fail(section.error());
  // The outer test above covers a file that is not readable ELF; this one covers a readable file
  // built without a manifest.
  if (!*section) return base::Fail("the ELF binary has no .orvanel.buildinfo section");
  BuildInfo info;
  if (auto st = json::Unmarshal(**section, &info); !st) {
    return base::Fail("the build information does not read: " + st.error().message());
  }
  // Checked after parsing, since the format is itself a field of the manifest. JSON that parses
  // well but states another format is still refused.
  if (info.format != kBuildInfoFormat) {
    return base::Failf("the build information does not read: its format is {}, not {}", base::Quote(info.format),
                       kBuildInfoFormat);
  }
  return info;
}

}  // namespace orvanel::vuln::calls
