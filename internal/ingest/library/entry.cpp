/*
 * Reads library entries from a source of folders, checks them and serves the finished list. Each
 * folder holds entry.json, samples.log and expect.json, with an optional parse.vrl; ReadEntryWith
 * joins them into one Entry, and Load does so for all folders, refuses a name defined twice and
 * sorts the result. Library loads the carried entries once per process, and Find, All and Loaded
 * answer from that list. CheckEntry applies the shared checks to an entry that is to be written
 * out.
 */
#include "internal/ingest/library/entry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "embedded/ingest_library_entries.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/ingest/builtins.h"
#include "internal/ingest/library/guess.h"
#include "internal/ingest/pattern.h"

namespace orvanel::ingest::library {

namespace {

constexpr size_t kMaxSampleLine = 1 << 20;

// The keys each object of an entry may hold; anything else is refused, as
// a decoder that disallows unknown fields would.
const std::vector<std::string_view> kEntryKeys = {
    "name",    "description", "decoder",  "regex",   "columns", "extract",
    "numeric", "multiline",   "timestamp", "cim",    "vrl",     "search_time",
    "library", "version",     "title",    "category", "docs",   "fields",
    "changes", "builtin",     "input",    "program", "sample_events", "samples"};
// Checked one level down, by parent key. A new key inside one of these objects must be added here,
// or entries that use it are refused.
const std::map<std::string_view, std::vector<std::string_view>> kNestedKeys = {
    {"timestamp", {"field", "format", "timezone"}},
    {"cim", {"models", "map", "static"}},
    {"library", {"name", "version", "kept"}},
    {"search_time", {"extract", "aliases", "calculated", "lookups"}},
};

base::Status StrictKeys(const json::Value& v) {
  ORV_CHECK(json::KnownKeys(v, kEntryKeys));
  for (const auto& [key, val] : v.members()) {
    for (const auto& [nested, keys] : kNestedKeys) {
      if (base::EqualFold(nested, key)) ORV_CHECK(json::KnownKeys(val, keys));
    }
    if (base::EqualFold("changes", key)) {
      for (const auto& c : val.items()) ORV_CHECK(json::KnownKeys(c, {"version", "note"}));
    }
  }
  return base::kOk;
}

// A missing key leaves out as it was, so the defaults in Entry hold.
template <typename T>
base::Status Member(const json::Value& v, std::string_view key, T* out) {
  const json::Value* m = v.FindFold(key);
  if (!m) return base::kOk;
  return json::FromValue(*m, out);
}

// Sample lines: trailing carriage returns cut, blank lines skipped.
base::Result<std::vector<std::string>> SampleLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0, n = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++n;
    if (line.size() > kMaxSampleLine) return base::Failf("line {} is longer than 1 MiB", n);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::TrimSpace(line).empty()) continue;
    out.emplace_back(line);
  }
  return out;
}

// The checks an entry passes whether carried or written out by an app.
base::Status CheckDescription(const Entry& e) {
  if (e.Version < 1) return base::Fail("version must be 1 or more");
  if (e.Title.empty() || e.Category.empty() || e.Sourcetype.Description.empty()) {
    return base::Fail("title, category and description are required");
  }
  if (e.Docs.empty()) {
    return base::Fail("docs must link the public format documentation the entry was written from");
  }
  // Only the front note is compared, so an entry at version 3 whose first note is for version 2
  // fails: raising the version takes a new note at the front.
  if (e.Changes.empty() || e.Changes.front().Version != e.Version) {
    return base::Fail("changes must start with a note for the current version");
  }
  return base::kOk;
}

// An entry bound to programs must compile its pattern and name the program
// of every sample that comes with a syslog header.
base::Status CheckProgram(const Entry& e) {
  if (e.Program.empty()) return base::kOk;
  // Compiled alone first, so a broken pattern is reported with its own error; compileProgram then
  // builds the form used to match the whole name.
  if (auto re = CompilePattern(e.Program); !re) return base::Wrap(re.error(), "program");
  auto re = compileProgram(e.Program);
  if (!re) return base::Fail("program: does not compile as a whole-name pattern");
  // Here the samples are JSON events and not raw lines, so there is no syslog header to compare.
  if (e.SampleEvents) return base::kOk;
  for (size_t i = 0; i < e.Samples.size(); ++i) {
    auto p = programOf(e.Samples[i]);
    if (p && !RE2::FullMatch(*p, *re)) {
      return base::Failf("sample {} comes from {}, which the program pattern does not match", i + 1,
                         base::Quote(*p));
    }
  }
  return base::kOk;
}

const ingest::Sourcetype* BuiltinNamed(const std::vector<ingest::Sourcetype>& builtins,
                                       std::string_view name) {
  for (const auto& b : builtins) {
    if (b.Name == name) return &b;
  }
  return nullptr;
}

// The order matters: the VRL file is merged before the built-in check so that the check sees it,
// the built-in definition is copied in before Validate, and the samples are split only once the
// final multiline pattern is known.
base::Result<Entry> ReadEntryWith(const Source& src, const std::string& folder,
                                  const std::vector<ingest::Sourcetype>& builtins) {
  Entry e;
  {
    auto text = src.Read(folder + "/entry.json");
    if (!text) return base::Wrap(text.error(), "entry.json");
    auto v = json::Parse(*text);
    if (!v) return base::Wrap(v.error(), "entry.json");
    if (auto st = FromJSON(*v, &e); !st) return base::Wrap(st.error(), "entry.json");
  }
  // Optional file. The VRL may live in one place only, so neither text silently wins over the
  // other.
  if (auto vrl = src.Read(folder + "/parse.vrl")) {
    if (!e.Sourcetype.VRL.empty()) return base::Fail("the VRL is in both entry.json and parse.vrl");
    e.Sourcetype.VRL = std::string(base::TrimSpace(*vrl));
  }
  const ingest::Sourcetype* builtin = BuiltinNamed(builtins, e.Sourcetype.Name);
  if (e.Shipped) {
    if (!builtin) return base::Failf("{} is marked built in but is not one", e.Sourcetype.Name);
    const auto& s = e.Sourcetype;
    // Anything set here would be lost when the built-in definition replaces e.Sourcetype just
    // below.
    if (!s.Decoder.empty() || !s.Regex.empty() || !s.Extract.empty() || !s.VRL.empty() ||
        s.CIM || s.Timestamp) {
      return base::Fail(
          "a built-in entry takes its definition from the built-in sourcetype; leave it out");
    }
    e.Sourcetype = *builtin;
    e.Sourcetype.Builtin = false;
  } else if (builtin) {
    return base::Failf("{} is a built-in sourcetype; mark the entry builtin", e.Sourcetype.Name);
  }
  ORV_CHECK(e.Sourcetype.Validate());
  ORV_CHECK(CheckDescription(e));

  auto samples_text = ORV_TRY(src.Read(folder + "/samples.log"));
  auto lines = SampleLines(samples_text);
  if (!lines) return base::Wrap(lines.error(), "samples.log");
  if (lines->empty()) return base::Fail("samples.log has no samples");
  if (!e.Sourcetype.Multiline.empty()) {
    auto events = SplitEvents(e.Sourcetype.Multiline, *lines);
    if (!events) return base::Wrap(events.error(), "samples.log");
    e.Samples = std::move(*events);
  } else {
    e.Samples = std::move(*lines);
  }

  auto expect_text = ORV_TRY(src.Read(folder + "/expect.json"));
  if (auto st = json::Unmarshal(expect_text, &e.Expect); !st) {
    return base::Wrap(st.error(), "expect.json");
  }
  ORV_CHECK(CheckProgram(e));
  e.Dir = "entries/" + folder;
  // Expectations pair with samples by index, after multiline splitting: five lines joined into two
  // events need two expectations.
  if (e.Samples.size() != e.Expect.size()) {
    return base::Failf("{} samples but {} expectations", e.Samples.size(), e.Expect.size());
  }
  return e;
}

void SortEntries(std::vector<Entry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if (a.Category != b.Category) return a.Category < b.Category;
    return a.Sourcetype.Name < b.Sourcetype.Name;
  });
}

// Loaded on first use; C++ initialises a local static once even with several threads. The vector
// is never freed, so references and pointers into it, such as those from Find, stay valid for the
// whole process.
const std::vector<Entry>& Library() {
  static const std::vector<Entry>* lib = [] {
    auto loaded = Load(CarriedSource());
    if (!loaded) {
      std::fprintf(stderr, "sourcetype library: %s\n", loaded.error().message().c_str());
      std::fflush(stderr);
      // A carried entry that fails to load ends the process. _Exit runs no destructors or exit
      // handlers and need not flush streams, hence the fflush before it.
      std::_Exit(1);
    }
    return new std::vector<Entry>(std::move(*loaded));
  }();
  return *lib;
}

}  // namespace

// Writes the sourcetype's fields and the entry's own into one flat object, the shape FromJSON
// reads. Expect and Dir are not written, and builtin, input, program and sample_events only when
// set.
json::Value ToJSON(const Entry& e) {
  json::Value v = json::ToValue(e.Sourcetype);
  v.Set("version", e.Version);
  v.Set("title", e.Title);
  v.Set("category", e.Category);
  v.Set("docs", json::ToValue(e.Docs));
  v.Set("fields", json::ToValue(e.Fields));
  v.Set("changes", json::ToValue(e.Changes));
  if (e.Shipped) v.Set("builtin", true);
  if (!e.Input.empty()) v.Set("input", e.Input);
  if (!e.Program.empty()) v.Set("program", e.Program);
  if (e.SampleEvents) v.Set("sample_events", true);
  v.Set("samples", json::ToValue(e.Samples));
  return v;
}

base::Status FromJSON(const json::Value& v, Entry* e) {
  if (!v.is_object()) {
    return base::Failf("json: cannot unmarshal {} into Go value of type library.Entry",
                       json::TypeName(v.type()));
  }
  // Comes first, so a misspelt key is an error and not a value silently left at its default.
  ORV_CHECK(StrictKeys(v));
  ORV_CHECK(json::FromValue(v, &e->Sourcetype));
  ORV_CHECK(Member(v, "version", &e->Version));
  ORV_CHECK(Member(v, "title", &e->Title));
  ORV_CHECK(Member(v, "category", &e->Category));
  ORV_CHECK(Member(v, "docs", &e->Docs));
  ORV_CHECK(Member(v, "fields", &e->Fields));
  ORV_CHECK(Member(v, "changes", &e->Changes));
  ORV_CHECK(Member(v, "builtin", &e->Shipped));
  ORV_CHECK(Member(v, "input", &e->Input));
  ORV_CHECK(Member(v, "program", &e->Program));
  ORV_CHECK(Member(v, "sample_events", &e->SampleEvents));
  ORV_CHECK(Member(v, "samples", &e->Samples));
  return base::kOk;
}

base::Result<std::vector<Sample>> Entry::SampleList() const {
  std::vector<Sample> out;
  out.reserve(Samples.size());
  for (size_t i = 0; i < Samples.size(); ++i) {
    Sample s{.Line = Samples[i]};
    if (SampleEvents) {
      auto v = json::Parse(Samples[i]);
      // Valid JSON that is not an object is turned into an error too, so both failures leave
      // through the one return below with the sample's number.
      if (v && !v->is_object()) {
        v = base::Fail(fmt::format("json: cannot unmarshal {} into Go value of type "
                                   "map[string]interface {{}}",
                                   json::TypeName(v->type())));
      }
      if (!v) return base::Wrapf(v.error(), "{} sample {}", Sourcetype.Name, i + 1);
      s.Event = std::move(*v);
    }
    // ReadEntry ensures equal counts, but an Entry filled another way may have fewer expectations;
    // its later samples then get no source.
    if (i < Expect.size()) s.Source = Expect[i].Source;
    out.push_back(std::move(s));
  }
  return out;
}

// Starts an event at each line the pattern matches and joins the others to the event before. With
// the pattern ^\d the lines "1 a", " b" and "2 c" give two events, "1 a\n b" and "2 c". The match
// is unanchored, so a pattern needs its own ^ to bind to the line start.
base::Result<std::vector<std::string>> SplitEvents(std::string_view pattern,
                                                   const std::vector<std::string>& lines) {
  auto re = ORV_TRY(CompilePattern(pattern));
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::PartialMatch(lines[i], *re)) {
      out.push_back(lines[i]);
    } else if (out.empty()) {
      return base::Failf("line {} does not match the multiline pattern {}, and no line before it did",
                         i + 1, base::Quote(pattern));
    } else {
      out.back() += '\n';
      out.back() += lines[i];
    }
  }
  return out;
}

// Changes e as well as checking it: the built-in flag and the library link are cleared before
// Validate, so the caller writes out what was checked.
base::Status CheckEntry(Entry& e) {
  if (e.Shipped) return base::Fail("an entry written out cannot be a built-in's");
  if (BuiltinNamed(Builtins(), e.Sourcetype.Name)) {
    return base::Failf("{} is a built-in sourcetype", e.Sourcetype.Name);
  }
  e.Sourcetype.Builtin = false;
  e.Sourcetype.Library.reset();
  ORV_CHECK(e.Sourcetype.Validate());
  ORV_CHECK(CheckDescription(e));
  if (e.Samples.empty()) return base::Fail("samples: at least one");
  return CheckProgram(e);
}

Source CarriedSource() {
  return Source{
      .Folders =
          [] {
            // A set, so a folder with several files is listed once and in sorted order.
            std::set<std::string> folders;
            for (const auto& f : entries::All()) {
              auto slash = f.path.find('/');
              if (slash != std::string_view::npos) folders.emplace(f.path.substr(0, slash));
            }
            return std::vector<std::string>(folders.begin(), folders.end());
          },
      .Read = [](const std::string& path) -> base::Result<std::string> {
        const auto* f = entries::Find(path);
        if (!f) return base::Failf("open entries/{}: file does not exist", path);
        return std::string(f->data);
      }};
}

Source DirSource(std::string dir) {
  return Source{
      .Folders =
          [dir] {
            std::vector<std::string> out;
            std::error_code ec;
            for (const auto& d : std::filesystem::directory_iterator(dir, ec)) {
              if (d.is_directory()) out.push_back(d.path().filename().string());
            }
            // directory_iterator gives no fixed order; sorting makes Load take folders, and report
            // the first error, in the same order each time.
            std::sort(out.begin(), out.end());
            return out;
          },
      .Read = [dir](const std::string& path) { return fsutil::ReadFile(dir + "/" + path); }};
}

base::Result<Entry> ReadEntry(const Source& src, const std::string& folder) {
  return ReadEntryWith(src, folder, Builtins());
}

base::Result<std::vector<Entry>> Load(const Source& src) {
  auto builtins = Builtins();
  std::vector<Entry> out;
  std::map<std::string, std::string> seen;  // name -> path
  for (const auto& folder : src.Folders()) {
    std::string path = "entries/" + folder;
    auto e = ReadEntryWith(src, folder, builtins);
    if (!e) return base::Wrap(e.error(), path);
    // emplace keeps the first path on a duplicate, so the error can name both folders.
    auto [it, fresh] = seen.emplace(e->Sourcetype.Name, path);
    if (!fresh) {
      return base::Failf("{} and {} both define {}", it->second, path, e->Sourcetype.Name);
    }
    out.push_back(std::move(*e));
  }
  SortEntries(out);
  return out;
}

std::vector<Entry> All() { return Library(); }

const std::vector<Entry>& Loaded() { return Library(); }

// Exact, case-sensitive match; null when there is none. The pointer goes into the shared list, so
// callers must not free it.
const Entry* Find(std::string_view name) {
  for (const auto& e : Library()) {
    if (e.Sourcetype.Name == name) return &e;
  }
  return nullptr;
}

}  // namespace orvanel::ingest::library
