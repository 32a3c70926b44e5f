// Sourcetype guessing: which sourcetypes (the installation's and the
// library's) could read a few sample lines, ranked. Light decoders of our
// own read the lines in process, close enough to the real ones to tell
// whether a line reads and which field names it gives; Vector is not asked.
//
//   auto ranked = library::Guess(lines, store_sourcetypes);   // best first
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "internal/ingest/library/entry.h"
#include "internal/ingest/sourcetype.h"
#include "internal/json/json.h"

namespace re2 {
class RE2;
}

namespace orvanel::ingest::library {

struct Field {
  std::string Name;
  std::string Value;
};
ORV_JSON(Field, F("name", &Field::Name), F("value", &Field::Value))

struct Candidate {
  std::string Name;
  std::string Title;  // of the library entry behind it
  bool Library = false;  // a library entry offered with its own definition
  std::vector<std::string> CIM;
  double Score = 0;
  int64_t Decoded = 0;
  int64_t Matched = 0;  // lines on which an extraction pattern matched
  int64_t Fields = 0;   // distinct produced names that are expected
  std::string Why;
  std::vector<Field> Preview;
};
ORV_JSON(Candidate, F("name", &Candidate::Name), F("title", &Candidate::Title, kOmitEmpty),
         F("library", &Candidate::Library), F("cim", &Candidate::CIM, kOmitEmpty),
         F("score", &Candidate::Score), F("decoded", &Candidate::Decoded),
         F("extracted", &Candidate::Matched), F("fields", &Candidate::Fields),
         F("why", &Candidate::Why), F("preview", &Candidate::Preview, kOmitEmpty))

// At most the first 200 lines count.
inline constexpr size_t kGuessLines = 200;

std::vector<Candidate> Guess(const std::vector<std::string>& lines,
                             const std::vector<ingest::Sourcetype>& sourcetypes);

// Internals, open to the tests.
using Fields = std::vector<std::pair<std::string, std::string>>;
// One line with one decoder; nullopt when the decoder does not read it.
std::optional<Fields> decode(std::string_view line, std::string_view decoder,
                             const re2::RE2* pattern, const std::vector<std::string>& columns);
Fields syslogFieldsOf(std::string_view line, bool* read);
std::pair<std::string, std::string> priWords(std::string_view pri);
void jsonFields(const json::Value& obj, const std::string& prefix, Fields* out);
std::string valueText(const json::Value& v);
std::optional<Fields> csvFields(std::string_view line, const std::vector<std::string>& columns);
std::optional<Fields> xmlFields(std::string_view line);
bool commonKey(std::string_view name);
// The program name a syslog header gives the line ("app"), or nullopt.
std::optional<std::string> programOf(std::string_view line);
// A program pattern that matches a whole program name, compiled once.
std::shared_ptr<const re2::RE2> compileProgram(std::string_view pattern);
std::shared_ptr<const re2::RE2> compile(std::string_view pattern);
// What the decoders that read a line the same way for every sourcetype (all
// but regex and csv) made of each line, kept for one guess.
struct DecodedLines {
  std::map<std::string, std::vector<std::optional<Fields>>, std::less<>> by_decoder;
  // Which of the known patterns (the library's and the built-ins' decoders
  // and extractions) each line matches at all, found in one pass per line:
  // bit i of hits[line] for pattern i; a line whose pass failed is not known.
  std::vector<std::vector<uint64_t>> hits;
  std::vector<bool> known;
  // Every name seen in the guess, numbered in order of first sight, and
  // by_decoder's field names as those numbers.
  std::vector<std::string> names;
  absl::flat_hash_map<std::string, int> numbers;
  struct Shared {
    std::vector<std::vector<int>> ids;
    std::vector<std::vector<size_t>> fresh;  // fields whose name is first seen there
  };
  std::map<std::string, Shared, std::less<>> ids_by_decoder;
  std::vector<int8_t> common_keys;  // commonKey by number; -1 not asked yet
  // Each line's syslog program, for entries bound to programs; filled once.
  std::vector<std::optional<std::string>> programs;
  bool programs_known = false;
  int id(const std::string& name) {
    auto [it, added] = numbers.try_emplace(name, static_cast<int>(names.size()));
    if (added) names.push_back(name);
    return it->second;
  }
  // The name with its dots as underscores; nullptr when it has no dot.
  const std::string* underscored(int id) {
    if (static_cast<size_t>(id) >= under.size()) under.resize(static_cast<size_t>(id) + 1);
    auto& u = under[id];
    if (!u) {
      std::string s = names[id];
      bool dot = false;
      for (char& ch : s) {
        if (ch == '.') ch = '_', dot = true;
      }
      u = dot ? std::optional<std::string>(std::move(s)) : std::optional<std::string>(std::string());
    }
    return u->empty() ? nullptr : &*u;
  }
  std::vector<std::optional<std::string>> under;
  bool common(int id) {
    if (static_cast<size_t>(id) >= common_keys.size()) common_keys.resize(static_cast<size_t>(id) + 1, -1);
    if (common_keys[id] < 0) common_keys[id] = commonKey(names[id]) ? 1 : 0;
    return common_keys[id] == 1;
  }
};
// One candidate, or nullopt when rejected; n is the number of kept lines.
std::optional<Candidate> score(const ingest::Sourcetype& def, const Entry* entry, bool library,
                               const std::vector<std::string_view>& lines,
                               DecodedLines* decoded = nullptr);

}  // namespace orvanel::ingest::library
