/*
 * Ranks the sourcetypes that could describe a set of log lines, with a score, a preview of fields
 * and a reason for each. Guess cleans the lines, findKnown searches them for the known patterns in
 * one pass, and score then rates the caller's sourcetypes and the library entries they do not
 * already cover. What one guess learns about its lines is kept in a DecodedLines that the calls of
 * score share, so findKnown has to fill it first. Compiled patterns and the entries' expected
 * names live in process-wide caches, guarded by mutexes or built once.
 */
#include "internal/ingest/library/guess.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <libxml/xmlreader.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/ingest/builtins.h"
#include "internal/ingest/pattern.h"

namespace orvanel::ingest::library {

namespace {

// The most that decoding alone can add to a score, reached when all lines decode. A regex weighs
// most since it describes one layout, kv least. A decoder not in the table, such as an empty one,
// adds 0, so its sourcetype has to score through extractions and field names.
double decoderWeight(std::string_view d) {
  static const std::map<std::string_view, double> w = {
      {"regex", 0.45}, {"cef", 0.3}, {"syslog", 0.3}, {"xml", 0.25},
      {"json", 0.2},   {"csv", 0.2}, {"kv", 0.15}};
  auto it = w.find(d);
  return it == w.end() ? 0 : it->second;
}

// These formats name their own fields, so they decode lines of many products. For them score wants
// expected names that are not common ones.
bool selfDescribing(std::string_view d) { return d == "json" || d == "kv"; }
// For such a decoder decode succeeds on any line and gives no fields, so the number of decoded
// lines is no evidence and is left out of the reason.
bool plainDecoder(std::string_view d) { return d.empty() || d == "none"; }

const std::unordered_set<std::string_view>& commonKeys() {
  static const std::unordered_set<std::string_view> keys = {
      "ts",     "time",    "timestamp", "@timestamp", "date",      "datetime", "level",
      "lvl",    "loglevel", "severity", "msg",        "message",   "log",      "type",
      "host",   "hostname", "name",     "id",         "caller",    "error",    "err",
      "event",  "service", "component", "module",     "thread",    "logger",   "path",
      "method", "status",  "duration",  "version",    "source",    "user",     "pid",
      "app"};
  return keys;
}

// These are the names syslogFieldsOf can give; score expects them of any sourcetype with the
// syslog decoder.
const std::vector<std::string> kSyslogKeys = {"app",     "pid",     "severity",       "facility",
                                              "msgid",   "message", "structured_data"};
// Indexed by the priority divided by 8, and kSeverityNames by the remainder, so the order of both
// tables is fixed. Priority 134 is 16 * 8 + 6: local0 and info.
const char* const kFacilityNames[] = {
    "kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",          "news",
    "uucp",   "cron",   "authpriv", "ftp",  "ntp",    "security", "console",    "solaris-cron",
    "local0", "local1", "local2", "local3", "local4", "local5", "local6",       "local7"};
const char* const kSeverityNames[] = {"emerg",   "alert",  "crit", "err",
                                      "warning", "notice", "info", "debug"};

// The cache goes by the pointer and not by the text, so pass only the constants below: a reused
// buffer would get the pattern of its earlier text. The compiled patterns are not freed, which
// keeps the returned references valid.
const RE2& Fixed(const char* pattern) {
  // Each fixed pattern compiles once; they are constants of the program.
  static std::mutex mu;
  static std::map<const char*, const RE2*> cache;
  std::lock_guard lock(mu);
  auto& re = cache[pattern];
  if (!re) re = new RE2(pattern);
  return *re;
}

// Takes "<13>Jan  5 10:00:00 web1 sshd[42]: hi" as pri 13, app sshd, pid 42 and message hi. The
// priority and the pid may be missing; the colon and blank after the program may not.
constexpr const char* kRFC3164Line =
    R"(^(?:<(?P<pri>\d{1,3})>)?(?:[A-Z][a-z]{2} {1,2}\d{1,2} \d{2}:\d{2}:\d{2}|\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?) \S+ (?P<app>[^\s:\[]+)(?:\[(?P<pid>\d+)\])?: (?P<message>.*))";
// Enough to recognise the framing and read the priority. The remaining fields come from
// kRFC5424Line, whose failure does not undo the recognition.
constexpr const char* kRFC5424Header = R"(^(?:<(?P<pri>\d{1,3})>)?1 \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})";
// Structured data is a lone "-" or a run of bracketed blocks, in which a "]" inside quotes does
// not end the block.
constexpr const char* kRFC5424Line =
    R"re(^(?:<\d{1,3}>)?1 \S+ \S+ (?P<app>\S+) (?P<pid>\S+) (?P<msgid>\S+) (?P<structured_data>-|(?:\[(?:[^\]"\\]|\\.|"(?:[^"\\]|\\.)*")*\])+)(?: (?P<message>.*))?$)re";
// A key counts only at the start or after white space, so url=/p?x=1 is one pair and not two. A
// quoted value may hold blanks, and group 2 still has its quotes.
constexpr const char* kKVPair = R"re((?:^|\s)([A-Za-z_][\w.-]*)=("[^"]*"|\S+))re";
constexpr const char* kCEFHeader =
    R"(CEF:\d+\|((?:[^|\\]|\\.)*)\|((?:[^|\\]|\\.)*)\|((?:[^|\\]|\\.)*)\|((?:[^|\\]|\\.)*)\|((?:[^|\\]|\\.)*)\|((?:[^|\\]|\\.)*)\|)";
// Tells a syslog priority such as <13> from an XML tag, since both begin with "<".
constexpr const char* kPriPrefix = R"(^<\d{1,3}>)";

// Every match of a pattern, left to right without overlap; an empty match
// moves on by one byte.
template <typename Fn>
void EachMatch(const RE2& re, std::string_view text, Fn fn) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  size_t pos = 0;
  // Equality is allowed so that an empty match at the very end of the text is still found.
  while (pos <= text.size()) {
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) return;
    fn(groups);
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
}

// The named groups of a pattern, in group order.
std::vector<std::pair<int, std::string>> NamedGroups(const RE2& re) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& [idx, name] : re.CapturingGroupNames()) out.emplace_back(idx, name);
  return out;
}

// Named groups that captured non-empty text, in group order; false when no match.
bool NamedMatch(const RE2& re, std::string_view text, Fields* out) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return false;
  for (const auto& [idx, name] : re.CapturingGroupNames()) {
    // A group that took no part in the match has null data and one that matched nothing is empty;
    // neither becomes a field.
    if (groups[idx].data() && !groups[idx].empty()) {
      out->emplace_back(name, std::string(groups[idx]));
    }
  }
  // True even if no group captured text: for the caller the line matched, though it gained no
  // field.
  return true;
}

std::string Underscored(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

// Cuts at 120 bytes or a little before, stepping back over UTF-8 continuation bytes so that no
// character is split. If a character fills bytes 119 to 121, the cut falls at 119.
std::string PreviewValue(std::string_view v) {
  if (v.size() <= 120) return std::string(v);
  size_t cut = 120;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return std::string(v.substr(0, cut)) + "...";
}

// The cached expected names of the library's entries.
struct Caches {
  // Guards keys only. The counts are written inside call_once and just read afterwards, so they
  // need no lock.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const absl::flat_hash_set<std::string>>> keys;
  std::once_flag counts_once;
  std::unordered_map<std::string, int> counts;
};
Caches& caches() {
  static Caches* c = new Caches;
  return *c;
}

// The names an entry is expected to yield: its field list and whatever its decoder finds in its
// own samples. Names from extraction patterns are not added here; score adds those from the
// definition.
std::shared_ptr<const absl::flat_hash_set<std::string>> entryKeys(const Entry& e) {
  auto& c = caches();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.keys.find(e.Sourcetype.Name); it != c.keys.end()) return it->second;
  }
  // Computed outside the lock: two racing callers compute the same set.
  auto keys = std::make_shared<absl::flat_hash_set<std::string>>(e.Fields.begin(), e.Fields.end());
  // Samples of such entries are JSON objects and not raw lines, so running the decoder on them
  // would add keys of the wrapper; the field list has to do.
  if (!e.SampleEvents) {
    const auto& def = e.Sourcetype;
    std::shared_ptr<const RE2> re;
    bool usable = true;
    if (def.Decoder == "regex") {
      re = compile(def.Regex);
      usable = re != nullptr;
    }
    if (usable) {
      for (const auto& s : e.Samples) {
        if (auto f = decode(s, def.Decoder, re.get(), def.Columns)) {
          for (auto& [name, _] : *f) keys->insert(name);
        }
      }
    }
  }
  std::lock_guard lock(c.mu);
  // If another caller stored its set first, emplace keeps that one and this copy is dropped, so
  // all callers share one set.
  auto [it, _] = c.keys.emplace(e.Sourcetype.Name, std::move(keys));
  return it->second;
}

// How many library entries expect each name. The first call works out the names of the whole
// library, decoding its samples, and is much slower than later ones. It must not hold the caches'
// mutex, which entryKeys takes.
const std::unordered_map<std::string, int>& keyCounts() {
  auto& c = caches();
  std::call_once(c.counts_once, [&] {
    for (const auto& e : Loaded()) {
      for (const auto& name : *entryKeys(e)) ++c.counts[name];
    }
  });
  return c.counts;
}

// Every decoder and extraction pattern of the library's entries and the
// built-ins, and the fixed decoders' own, in one set: a line is searched for
// all of them in one pass and only the patterns it matches are run for their
// groups.
struct KnownPatterns {
  // Null when there is nothing to search for or the set does not compile. Lines then stay unknown
  // and the patterns are run one by one.
  std::unique_ptr<RE2::Set> set;
  absl::flat_hash_map<std::string, int> index;  // by the pattern as defined
};

const KnownPatterns& knownPatterns() {
  static const KnownPatterns* known = [] {
    auto* k = new KnownPatterns;
    RE2::Options opts;
    opts.set_log_errors(false);
    // The one pass over a line runs a DFA of every known pattern at once:
    // with RE2's default budget of 8 MiB its state cache is flushed over and
    // over on a guess of 200 lines, which then takes ten times as long.
    opts.set_max_mem(int64_t{32} << 20);
    auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    auto add = [&](const std::string& pattern) {
      if (pattern.empty() || k->index.contains(pattern)) return;
      // The same text the pattern compiles from, under the same options.
      auto re = compile(pattern);
      // A pattern left out of the set has no index, so knownIndex gives -1 for it and it is run on
      // the lines as usual.
      if (!re) return;
      int i = set->Add(re->pattern(), nullptr);
      if (i >= 0) k->index.emplace(pattern, i);
    };
    auto add_all = [&](const ingest::Sourcetype& st) {
      if (st.Decoder == "regex") add(st.Regex);
      for (const auto& p : st.Extract) add(p);
    };
    for (const char* fixed : {kRFC3164Line, kRFC5424Header, kKVPair, kCEFHeader}) add(fixed);
    for (const auto& e : Loaded()) add_all(e.Sourcetype);
    for (const auto& st : Builtins()) add_all(st);
    // RE2::Set takes no pattern after Compile and matches nothing before it, so this has to follow
    // the last add.
    if (!k->index.empty() && set->Compile()) {
      k->set = std::move(set);
    } else {
      // Indexes without a set behind them would be meaningless; with none, knownIndex answers -1
      // throughout.
      k->index.clear();
    }
    return k;
  }();
  return *known;
}

// Fills decoded->hits for the lines; a line whose pass fails stays unknown.
void findKnown(const std::vector<std::string_view>& lines, DecodedLines* decoded) {
  const KnownPatterns& k = knownPatterns();
  decoded->hits.assign(lines.size(), {});
  decoded->known.assign(lines.size(), false);
  if (!k.set) return;
  // One bit per pattern, rounded up to whole words: 130 patterns need (130 + 63) / 64 = 3 words.
  const size_t words = (k.index.size() + 63) / 64;
  std::vector<int> v;
  for (size_t li = 0; li < lines.size(); ++li) {
    RE2::Set::ErrorInfo err{};
    v.clear();
    // Match returns false both for a line without a match and for a pass that failed, for instance
    // out of memory. Only the first may be recorded as known, or real matches would be lost.
    if (!k.set->Match(lines[li], &v, &err) && err.kind != RE2::Set::kNoError) continue;
    auto& bits = decoded->hits[li];
    bits.assign(words, 0);
    // Pattern 70 is bit 6 of word 1; mayMatch reads it back the same way.
    for (int i : v) bits[static_cast<size_t>(i) / 64] |= uint64_t{1} << (i % 64);
    decoded->known[li] = true;
  }
}

// -1 when the pattern is not among the known ones.
int knownIndex(const std::string& pattern) {
  const KnownPatterns& k = knownPatterns();
  auto it = k.index.find(pattern);
  return it == k.index.end() ? -1 : it->second;
}

// False only when the line is known not to match pattern i.
bool mayMatch(const DecodedLines* decoded, size_t line, int i) {
  // Every doubtful case answers true: running a pattern in vain costs a little time, while a wrong
  // false would hide a match.
  if (!decoded || i < 0 || line >= decoded->known.size() || !decoded->known[line]) return true;
  return (decoded->hits[line][static_cast<size_t>(i) / 64] >> (i % 64)) & 1;
}

// What a decoder that reads every line alike made of the lines, decoded
// once per guess.
std::map<std::string, std::vector<std::optional<Fields>>, std::less<>>::iterator sharedDecode(
    const std::string& decoder, const std::vector<std::string_view>& lines,
    DecodedLines* decoded) {
  // Decoding here gets neither a pattern nor column names, so regex and csv, whose result depends
  // on the definition, must not come this way. Map iterators survive later insertions, which lets
  // score keep pointing at the result.
  auto it = decoded->by_decoder.find(decoder);
  if (it != decoded->by_decoder.end()) return it;
  // Lines known to hold none of what a decoder starts from are not read: it
  // would give nothing for them.
  std::vector<int> needs;
  // Either framing will do for syslog, so a line is passed over just when it is known to match
  // neither.
  if (decoder == "syslog") needs = {knownIndex(kRFC3164Line), knownIndex(kRFC5424Header)};
  if (decoder == "kv") needs = {knownIndex(kKVPair)};
  if (decoder == "cef") needs = {knownIndex(kCEFHeader)};
  std::vector<std::optional<Fields>> all;
  all.reserve(lines.size());
  for (size_t li = 0; li < lines.size(); ++li) {
    bool may = needs.empty();
    for (int i : needs) may = may || mayMatch(decoded, li, i);
    // Passed-over lines get an empty place, so that index li stands for the same line here and in
    // the list of lines.
    all.push_back(may ? decode(lines[li], decoder, nullptr, {}) : std::nullopt);
  }
  return decoded->by_decoder.emplace(decoder, std::move(all)).first;
}

// Which lines an entry bound to programs may read: those whose syslog
// program it names, and those that carry no program at all. Empty when the
// entry takes every line.
std::vector<uint8_t> ownLines(const Entry* entry, const std::vector<std::string_view>& lines,
                              DecodedLines* decoded) {
  // The empty result means no restriction, and a program pattern that does not compile is treated
  // the same way.
  if (!entry || entry->Program.empty()) return {};
  auto re = compileProgram(entry->Program);
  if (!re) return {};
  // Worked out for the first entry bound to programs and reused by the others in the same guess.
  if (!decoded->programs_known) {
    auto it = sharedDecode("syslog", lines, decoded);
    decoded->programs.assign(lines.size(), std::nullopt);
    for (size_t li = 0; li < lines.size(); ++li) {
      if (!it->second[li]) continue;
      for (const auto& [name, value] : *it->second[li]) {
        if (name == "app") decoded->programs[li] = value;
      }
    }
    decoded->programs_known = true;
  }
  std::vector<uint8_t> own(lines.size(), 1);
  for (size_t li = 0; li < lines.size(); ++li) {
    const auto& p = decoded->programs[li];
    // With the program pattern sshd, a line from sshd, one from cron and one without syslog
    // framing give 1, 0, 1.
    if (p && !RE2::FullMatch(*p, *re)) own[li] = 0;
  }
  return own;
}

}  // namespace

// Compiled patterns are kept by their text: the same definitions are scored
// on every guess. Bounded, so pasted definitions cannot grow it for ever.
std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>>;
  {
    std::lock_guard lock(mu);
    // A pattern that failed to compile is stored as null, so it is not tried again on later
    // guesses.
    if (auto it = cache->find(pattern); it != cache->end()) return it->second;
  }
  auto re = CompilePattern(pattern);
  std::shared_ptr<const re2::RE2> out = re ? *re : nullptr;
  std::lock_guard lock(mu);
  // The whole cache goes at once. Patterns in use elsewhere live on through their shared pointers.
  if (cache->size() >= 4096) cache->clear();
  cache->emplace(std::string(pattern), out);
  return out;
}

// Priorities 0 to 191 give names, 191 being local7 and debug. Anything else, such as 200, is
// returned as its own text for both.
std::pair<std::string, std::string> priWords(std::string_view pri) {
  auto p = base::Atoi(pri);
  if (p && *p >= 0 && *p / 8 < 24) return {kFacilityNames[*p / 8], kSeverityNames[*p % 8]};
  return {std::string(pri), std::string(pri)};
}

std::optional<std::string> programOf(std::string_view line) {
  bool read = false;
  // The flag is not looked at, because a line that is not syslog gives no fields and so ends in
  // nullopt too.
  for (auto& [name, value] : syslogFieldsOf(line, &read)) {
    if (name == "app") return std::move(value);
  }
  return std::nullopt;
}

std::shared_ptr<const re2::RE2> compileProgram(std::string_view pattern) {
  if (pattern.empty()) return nullptr;
  // The group makes the anchors hold for the whole pattern: without it cron|crond would become
  // ^cron|crond$ and match cronie as well.
  return compile("^(?:" + std::string(pattern) + ")$");
}

// Tries the older line form, then the newer header. *read says whether the framing was recognised,
// which is not the same as having found fields.
Fields syslogFieldsOf(std::string_view line, bool* read) {
  Fields out;
  auto add = [&](const std::string& name, re2::StringPiece v) {
    // "-" is how RFC 5424 writes an absent value, so it gives no field.
    if (!v.data() || v.empty() || v == "-") return;
    if (name == "pri") {
      auto [facility, severity] = priWords(v);
      out.emplace_back("facility", facility);
      out.emplace_back("severity", severity);
      return;
    }
    out.emplace_back(name, std::string(v));
  };
  auto named = [&](const RE2& re, std::string_view text, const std::vector<std::string>& order) {
    int n = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(n);
    if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n)) return false;
    const auto& idx = re.NamedCapturingGroups();
    // The fields come out in the order asked for, which decides the order of the previews later.
    for (const auto& name : order) {
      if (auto it = idx.find(name); it != idx.end()) add(name, groups[it->second]);
    }
    return true;
  };
  *read = true;
  if (named(Fixed(kRFC3164Line), line, {"pri", "app", "pid", "message"})) return out;
  if (!named(Fixed(kRFC5424Header), line, {"pri"})) {
    *read = false;
    return {};
  }
  // The result is ignored on purpose: a line with a good header and a malformed rest still counts
  // as syslog, with just its facility and severity if it has a priority.
  named(Fixed(kRFC5424Line), line, {"app", "pid", "msgid", "structured_data", "message"});
  return out;
}

std::string valueText(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return v.AsString();
  // Sorted keys give equal objects the same text whatever order they arrived in.
  return json::Encode(v, {.escape_html = true, .sort_keys = true});
}

// Flattens an object into dotted names down to three levels; deeper objects stay as JSON text.
// {"a":{"b":{"c":{"d":1}}}} gives a.b.c with the value {"d":1}.
void jsonFields(const json::Value& obj, const std::string& prefix, Fields* out) {
  std::vector<const json::Value::Member*> members;
  for (const auto& m : obj.members()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  // The depth is read off the dots of the prefix, so a key that contains a dot itself uses up a
  // level.
  size_t dots = std::count(prefix.begin(), prefix.end(), '.');
  for (const auto* m : members) {
    const auto& [key, v] = *m;
    // An empty object is kept as a field with the value {}, since descending into it would lose
    // its name.
    if (v.is_object() && v.size() > 0 && dots < 2) {
      jsonFields(v, prefix + key + ".", out);
    } else {
      out->emplace_back(prefix + key, valueText(v));
    }
  }
}

std::optional<Fields> csvFields(std::string_view line, const std::vector<std::string>& columns) {
  std::string_view t = base::TrimSpace(line);
  // These first characters point to JSON, to a bracketed line or to XML or a syslog priority,
  // which commas alone would let pass as CSV.
  if (t.empty() || t[0] == '{' || t[0] == '[' || t[0] == '<') return std::nullopt;
  // One record with lazy quotes: a quote may stand inside an unquoted field,
  // and a lone quote inside a quoted one.
  std::vector<std::string> record;
  size_t i = 0;
  const size_t n = line.size();
  bool done = false;
  while (!done) {
    std::string field;
    if (i < n && line[i] == '"') {
      ++i;
      while (true) {
        size_t q = line.find('"', i);
        // A quote that is not closed takes the rest of the text as its field and ends the record.
        if (q == std::string_view::npos) {
          field.append(line.substr(i));
          i = n;
          done = true;
          break;
        }
        field.append(line.substr(i, q - i));
        i = q + 1;
        // A doubled quote stands for one: "a ""b"" c",2,3 starts with the field a "b" c.
        if (i < n && line[i] == '"') {
          field += '"';
          ++i;
        } else if (i < n && line[i] == ',') {
          ++i;
          break;
        } else if (i >= n || line[i] == '\n' || line[i] == '\r') {
          done = true;
          break;
        } else {
          // Neither a comma nor the end follows, so the quote is part of the text and the field
          // goes on: "a"b",2,3 starts with a"b.
          field += '"';
        }
      }
    } else {
      size_t end = i;
      while (end < n && line[end] != ',' && line[end] != '\n') ++end;
      field.append(line.substr(i, end - i));
      if (end < n && line[end] == ',') {
        // After a trailing comma the loop runs once more at the end of the line and adds an empty
        // field, so "a,b," has three.
        i = end + 1;
      } else {
        i = end;
        done = true;
      }
      if (!field.empty() && field.back() == '\r' && done) field.pop_back();
    }
    record.push_back(std::move(field));
  }
  // The rest of the text must hold no second record.
  if (i < n && !base::TrimSpace(line.substr(i)).empty()) return std::nullopt;
  // Ordinary sentences often hold a comma, so fewer than three fields are not taken as CSV.
  if (record.size() < 3) return std::nullopt;
  Fields out;
  for (size_t k = 0; k < record.size(); ++k) {
    // Fields beyond the named columns are numbered from 1 by position: with two names, the third
    // field is column3.
    std::string name = k < columns.size() ? columns[k] : fmt::format("column{}", k + 1);
    out.emplace_back(std::move(name), std::move(record[k]));
  }
  return out;
}

std::optional<Fields> xmlFields(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t[0] != '<') return std::nullopt;
  if (RE2::PartialMatch(t, Fixed(kPriPrefix))) return std::nullopt;
  // XML_PARSE_NONET keeps the parser from fetching anything over the network, and the other two
  // flags keep libxml2 from printing errors for lines that are not XML.
  xmlTextReaderPtr r = xmlReaderForMemory(line.data(), static_cast<int>(line.size()), nullptr,
                                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                           XML_PARSE_NOWARNING);
  if (!r) return std::nullopt;
  Fields out;
  std::vector<std::string> path;
  std::string text;
  int top = 0;
  bool ok = true;
  auto joined = [&] {
    std::string s;
    for (size_t k = 0; k < path.size(); ++k) {
      if (k) s += '.';
      s += path[k];
    }
    return s;
  };
  auto str = [](const xmlChar* c) { return c ? std::string(reinterpret_cast<const char*>(c)) : ""; };
  // Closes the innermost element: the name is built before the path is shortened, and the text is
  // dropped so it does not run into the parent's. In <a>x<b>y</b>z</a> the fields are a.b = y and
  // a = z; x went when b opened.
  auto end_element = [&] {
    std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty() && path.size() <= 4) out.emplace_back(joined(), std::string(trimmed));
    if (!path.empty()) path.pop_back();
    text.clear();
  };
  int rc;
  while ((rc = xmlTextReaderRead(r)) == 1) {
    switch (xmlTextReaderNodeType(r)) {
      case XML_READER_TYPE_ELEMENT: {
        if (path.empty()) ++top;
        path.push_back(str(xmlTextReaderConstLocalName(r)));
        // Has to be asked before moving to the attributes, because on an attribute the reader no
        // longer answers for the element.
        bool empty = xmlTextReaderIsEmptyElement(r) == 1;
        if (path.size() <= 4) {
          std::string base = joined();
          while (xmlTextReaderMoveToNextAttribute(r) == 1) {
            std::string prefix = str(xmlTextReaderConstPrefix(r));
            std::string local = str(xmlTextReaderConstLocalName(r));
            // Namespace declarations arrive as attributes but say nothing about the event.
            if (prefix == "xmlns" || local == "xmlns") continue;
            out.emplace_back(base + ".@" + local, str(xmlTextReaderConstValue(r)));
          }
          xmlTextReaderMoveToElement(r);
        }
        text.clear();
        // The reader reports no end for an element written as <a/>, so it is closed here or the
        // path would never shrink.
        if (empty) end_element();
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        end_element();
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        text += str(xmlTextReaderConstValue(r));
        break;
      default:
        break;
    }
  }
  // The loop ends with 0 at the end of the document and a negative value on an error; text that
  // breaks off half way is not taken as XML.
  if (rc != 0) ok = false;
  xmlFreeTextReader(r);
  if (!ok || top != 1 || !path.empty()) return std::nullopt;
  return out;
}

// nullopt means that the decoder cannot read the line, while an empty list means that it read it
// and found no fields. score counts the second as decoded.
std::optional<Fields> decode(std::string_view line, std::string_view decoder,
                             const re2::RE2* pattern, const std::vector<std::string>& columns) {
  if (decoder == "kv") {
    Fields out;
    EachMatch(Fixed(kKVPair), line, [&](const std::vector<re2::StringPiece>& g) {
      std::string_view v = g[2];
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      out.emplace_back(std::string(g[1]), std::string(v));
    });
    // One name=value can turn up in any prose, so a line needs two pairs to count as kv.
    if (out.size() < 2) return std::nullopt;
    return out;
  }
  if (decoder == "cef") {
    const RE2& re = Fixed(kCEFHeader);
    std::vector<re2::StringPiece> g(7);
    if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, g.data(), 7)) return std::nullopt;
    static const char* const names[] = {"deviceVendor",       "deviceProduct", "deviceVersion",
                                        "deviceEventClassId", "name",          "severity"};
    Fields out;
    for (int k = 0; k < 6; ++k) out.emplace_back(names[k], std::string(g[k + 1]));
    // Pairs are looked for after the header alone, so an "=" within a header field does not become
    // a field.
    size_t after = static_cast<size_t>(g[0].data() - line.data()) + g[0].size();
    EachMatch(Fixed(kKVPair), line.substr(after), [&](const std::vector<re2::StringPiece>& m) {
      out.emplace_back(std::string(m[1]), std::string(m[2]));
    });
    return out;
  }
  if (decoder == "csv") return csvFields(line, columns);
  if (decoder == "xml") return xmlFields(line);
  if (decoder == "json") {
    // Checking the first character first spares a full parse of lines that cannot be an object.
    std::string_view t = base::TrimSpace(line);
    if (t.empty() || t[0] != '{') return std::nullopt;
    auto v = json::Parse(line);
    if (!v || !v->is_object()) return std::nullopt;
    Fields out;
    jsonFields(*v, "", &out);
    return out;
  }
  if (decoder == "regex") {
    if (!pattern) return std::nullopt;
    Fields out;
    if (!NamedMatch(*pattern, line, &out)) return std::nullopt;
    return out;
  }
  if (decoder == "syslog") {
    bool read = false;
    Fields out = syslogFieldsOf(line, &read);
    if (!read) return std::nullopt;
    return out;
  }
  return Fields{};
}

// Tells names too widespread to point to one product: those in the fixed list in any letter case,
// and those that four or more library entries expect, also with dots read as underscores.
bool commonKey(std::string_view name) {
  const auto& keys = commonKeys();
  if (keys.contains(name)) return true;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (keys.contains(lower)) return true;
  const auto& counts = keyCounts();
  auto count = [&](const std::string& k) {
    auto it = counts.find(k);
    return it == counts.end() ? 0 : it->second;
  };
  return count(std::string(name)) >= 4 || count(Underscored(name)) >= 4;
}

// Rates one definition against the lines, or gives nullopt when it is no candidate. The score adds
// up three signals: lines decoded, lines matched by extractions, and agreement between expected
// and found names. The lines must not be empty, as their number is a divisor.
std::optional<Candidate> score(const ingest::Sourcetype& def, const Entry* entry, bool library,
                               const std::vector<std::string_view>& lines,
                               DecodedLines* decoded) {
  Candidate c{.Name = def.Name, .Library = library};
  if (entry) c.Title = entry->Title;
  if (def.CIM) c.CIM = def.CIM->Models;

  // E is the entry's cached names and the definition's own, kept apart so
  // that the cached set is not copied for every candidate.
  std::shared_ptr<const absl::flat_hash_set<std::string>> cached;
  if (entry) cached = entryKeys(*entry);
  absl::flat_hash_set<std::string> E;
  E.insert(def.Numeric.begin(), def.Numeric.end());
  if (def.Timestamp && !def.Timestamp->Field.empty()) E.insert(def.Timestamp->Field);
  if (def.Decoder == "syslog") E.insert(kSyslogKeys.begin(), kSyslogKeys.end());
  std::shared_ptr<const RE2> decoder_re;
  size_t k = 0;
  if (def.Decoder == "regex") {
    decoder_re = compile(def.Regex);
    if (!decoder_re) return std::nullopt;
    for (auto& [_, name] : NamedGroups(*decoder_re)) E.insert(name);
    // The number of named groups, against which the groups that really captured something are
    // measured further down.
    k = decoder_re->CapturingGroupNames().size();
  }
  std::vector<std::shared_ptr<const RE2>> extract;
  std::vector<int> extract_known;
  for (const auto& p : def.Extract) {
    if (auto re = compile(p)) {
      for (auto& [_, name] : NamedGroups(*re)) E.insert(name);
      extract.push_back(std::move(re));
      // Pushed together with the pattern, so that both lists keep the same index when a pattern
      // that does not compile is left out.
      extract_known.push_back(decoded ? knownIndex(p) : -1);
    }
  }
  const int decoder_known = decoder_re && decoded ? knownIndex(def.Regex) : -1;

  // Names are numbered once per guess (decoded->names): P and D are flags
  // by number, kept in P's order of first offer.
  DecodedLines local;
  // Without shared state an empty local one is used. It knows no line, so mayMatch lets all
  // patterns run.
  if (!decoded) decoded = &local;
  std::vector<int> P;
  std::vector<uint8_t> in_p, in_d;
  size_t d_size = 0;
  // Returns true the first time a number is marked, which lets callers count distinct names.
  auto mark = [](std::vector<uint8_t>& flags, int id) {
    if (static_cast<size_t>(id) >= flags.size()) flags.resize(static_cast<size_t>(id) + 1, 0);
    if (flags[id]) return false;
    flags[id] = 1;
    return true;
  };
  // The first value seen for a name is the one previewed, and the preview stops at 16 names while
  // P goes on growing.
  auto offer = [&](int id, std::string_view value) {
    if (!mark(in_p, id)) return;
    P.push_back(id);
    if (c.Preview.size() < 16) c.Preview.push_back({decoded->names[id], PreviewValue(value)});
  };
  const double n = static_cast<double>(lines.size());
  const DecodedLines::Shared* shared = nullptr;
  const std::vector<std::optional<Fields>>* shared_fields = nullptr;
  if (def.Decoder != "regex" && def.Decoder != "csv") {
    auto it = sharedDecode(def.Decoder, lines, decoded);
    auto& ids = decoded->ids_by_decoder[def.Decoder];
    if (ids.ids.empty()) {
      // Only a name's first place among the decoder's lines is kept: an
      // offer of a name already offered changes nothing.
      ids.ids.resize(it->second.size());
      ids.fresh.resize(it->second.size());
      std::vector<uint8_t> seen;
      for (size_t li = 0; li < it->second.size(); ++li) {
        if (!it->second[li]) continue;
        const Fields& fields = *it->second[li];
        for (size_t i = 0; i < fields.size(); ++i) {
          int id = decoded->id(fields[i].first);
          ids.ids[li].push_back(id);
          if (static_cast<size_t>(id) >= seen.size()) seen.resize(static_cast<size_t>(id) + 1, 0);
          if (!seen[id]) {
            seen[id] = 1;
            ids.fresh[li].push_back(i);
          }
        }
      }
    }
    shared = &ids;
    shared_fields = &it->second;
  }
  // An entry of named programs reads no other program's lines: neither its
  // decoder nor its extractions are credited there.
  const std::vector<uint8_t> own_lines = ownLines(entry, lines, decoded);
  const bool bound = !own_lines.empty();
  std::vector<int> own_ids;
  for (size_t li = 0; li < lines.size(); ++li) {
    // Lines of other programs still count in n: if 4 of 10 lines are the entry's own, its decoded
    // share is 0.4 at most.
    if (bound && !own_lines[li]) continue;
    std::string_view line = lines[li];
    std::optional<Fields> own;
    const std::optional<Fields>* f = &own;
    const std::vector<int>* ids = &own_ids;
    if (shared) {
      f = &(*shared_fields)[li];
      ids = &shared->ids[li];
    } else if (!decoder_re || mayMatch(decoded, li, decoder_known)) {
      // Reached for a regex that may match the line, and for csv. Otherwise own stays empty and
      // the line counts as not decoded.
      own = decode(line, def.Decoder, decoder_re.get(), def.Columns);
      own_ids.clear();
      if (own) {
        for (const auto& [name, _] : *own) own_ids.push_back(decoded->id(name));
      }
    }
    if (*f) {
      ++c.Decoded;
      const Fields& fields = **f;
      // A name's first place may lie on a line this entry does not read.
      if (shared && !bound) {
        for (size_t i : shared->fresh[li]) {
          offer((*ids)[i], fields[i].second);
          if (mark(in_d, (*ids)[i])) ++d_size;
        }
      } else {
        for (size_t i = 0; i < fields.size(); ++i) {
          offer((*ids)[i], fields[i].second);
          if (mark(in_d, (*ids)[i])) ++d_size;
        }
      }
    }
    bool any = false;
    for (size_t x = 0; x < extract.size(); ++x) {
      if (!mayMatch(decoded, li, extract_known[x])) continue;
      Fields groups;
      if (NamedMatch(*extract[x], line, &groups)) {
        any = true;
        for (auto& [name, value] : groups) offer(decoded->id(name), value);
      }
    }
    // A line counts once however many extractions match it, which keeps the matched share at 1 or
    // below.
    if (any) ++c.Matched;
  }
  auto in_e = [&](const std::string& p) { return E.contains(p) || (cached && cached->contains(p)); };
  size_t e_size = cached ? cached->size() : 0;
  // Gives the size of the union without building it: 10 cached names and 4 of the definition, 3 of
  // them shared, make 11.
  for (const auto& x : E) e_size += cached && cached->contains(x) ? 0 : 1;
  std::vector<uint8_t> p_expected(P.size());
  for (size_t i = 0; i < P.size(); ++i) {
    // Expected: in E, or in E with its dots as underscores (made once per guess).
    const std::string& name = decoded->names[P[i]];
    const std::string* under = decoded->underscored(P[i]);
    p_expected[i] = in_e(name) || (under && in_e(*under)) ? 1 : 0;
    c.Fields += p_expected[i];
  }

  double b = c.Decoded / n;
  if (def.Decoder == "regex" && k > 0) {
    // The share of named groups filled on some line, squared, so that a loose pattern that matches
    // much but captures little falls back. With 3 of 6 groups filled on all lines the decoder adds
    // 0.25 * 0.45, about 0.11.
    double r = static_cast<double>(d_size) / static_cast<double>(k);
    b *= r * r;
  }
  double s = b * decoderWeight(def.Decoder);
  if (!extract.empty()) {
    s += 0.3 * c.Matched / n;
    // Extractions that match nowhere speak against the definition, so the decoder's share is
    // halved as well.
    if (c.Matched == 0) s /= 2;
  }
  int64_t j = c.Fields;
  // With no extraction to vouch for it, a json or kv definition gets credit only for expected
  // names that are not common. A line with just level and msg would otherwise fit them all.
  if (selfDescribing(def.Decoder) && c.Matched == 0) {
    j = 0;
    for (size_t i = 0; i < P.size(); ++i) j += p_expected[i] && !decoded->common(P[i]) ? 1 : 0;
  }
  if (e_size > 0 && j == 0) {
    // Names were expected and none that counts turned up. That halves the score, and rules out
    // json and kv, where decoding alone proves little.
    s /= 2;
    if (selfDescribing(def.Decoder)) return std::nullopt;
  }
  if (e_size > 0 && !P.empty() && j > 0) {
    // Geometric mean of the share of expected names found and the share of found names expected,
    // so a long field list or a line full of strange names lowers it. 8 matches among 16 expected
    // and 16 found add 0.25 * 0.5 = 0.125.
    s += 0.25 * std::sqrt((static_cast<double>(c.Fields) / static_cast<double>(e_size)) *
                          (static_cast<double>(c.Fields) / static_cast<double>(P.size())));
  }
  if (!plainDecoder(def.Decoder) && c.Decoded == 0) return std::nullopt;
  // A layout of its own that reads the lines (at least half of those it
  // takes) is offered whatever the other signals add up to.
  size_t read = lines.size();
  if (bound) read = static_cast<size_t>(std::count(own_lines.begin(), own_lines.end(), 1));
  const bool reads_lines = def.Decoder == "regex" && c.Decoded > 0 && 2 * static_cast<size_t>(c.Decoded) >= read;
  // A regex that takes 5 of 10 lines but fills 2 of 8 groups gets about 0.014 from its decoder,
  // far below 0.1, and still stays in the list.
  if (s < 0.1 && !reads_lines) return std::nullopt;
  c.Score = s;

  std::vector<std::string> why;
  if (!plainDecoder(def.Decoder)) {
    why.push_back(fmt::format("the {} decoder takes {} of {} lines", def.Decoder, c.Decoded,
                              lines.size()));
  }
  if (!extract.empty()) why.push_back(fmt::format("extractions match {}", c.Matched));
  if (e_size > 0) why.push_back(fmt::format("{} of its {} fields appear", c.Fields, e_size));
  // Joins the parts into one sentence, such as "the json decoder takes 9 of 10 lines; 6 of its 14
  // fields appear".
  for (size_t w = 0; w < why.size(); ++w) {
    if (w) c.Why += "; ";
    c.Why += why[w];
  }
  return c;
}

std::vector<Candidate> Guess(const std::vector<std::string>& given,
                             const std::vector<ingest::Sourcetype>& sourcetypes) {
  std::vector<std::string_view> lines;
  // The limit counts the lines as given, so blank ones use it up although they are skipped below.
  for (size_t i = 0; i < given.size() && i < kGuessLines; ++i) {
    std::string_view l = given[i];
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (base::TrimSpace(l).empty()) continue;
    // The views point into given, which therefore has to stay unchanged until the scoring is done.
    lines.push_back(l);
  }
  std::vector<Candidate> out;
  if (lines.empty()) return out;
  std::set<std::string> seen;
  DecodedLines decoded;
  findKnown(lines, &decoded);
  for (const auto& st : sourcetypes) {
    seen.insert(st.Name);
    const Entry* entry = nullptr;
    if (st.Library) {
      // The entry a sourcetype was copied from is marked as well, so the library does not offer it
      // again beside the caller's copy, even if that was renamed.
      seen.insert(st.Library->Name);
      entry = Find(st.Library->Name);
    } else if (const Entry* e = Find(st.Name); e && e->Shipped) {
      // Without a library reference, an equal name is enough only for entries that document a
      // built-in; another sourcetype may share a name by chance and is scored on its definition
      // alone.
      entry = e;
    }
    if (auto c = score(st, entry, false, lines, &decoded)) out.push_back(std::move(*c));
  }
  for (const auto& e : Loaded()) {
    // What remains are the entries the caller does not have yet; they are scored with the library
    // flag set.
    if (seen.contains(e.Sourcetype.Name)) continue;
    if (auto c = score(e.Sourcetype, &e, true, lines, &decoded)) out.push_back(std::move(*c));
  }
  // Best score first, and by name on a tie, so the same input gives the same order.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Name < b.Name;
  });
  return out;
}

}  // namespace orvanel::ingest::library
