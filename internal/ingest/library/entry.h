// The sourcetype library: ready definitions that the executable carries, one
// folder per entry under entries/ (entry.json, parse.vrl, samples.log,
// expect.json). Read and checked once per process, then only read.
//
//   for (const auto& e : library::All()) ...      // by category, then name
//   auto samples = entry.SampleList();            // ready for a sample run
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/ingest/sourcetype.h"
#include "internal/json/json.h"

namespace orvanel::ingest::library {

struct Change {
  int64_t Version = 0;
  std::string Note;
  bool operator==(const Change&) const = default;
};
ORV_JSON(Change, F("version", &Change::Version), F("note", &Change::Note))

// What one sample becomes after a sample run.
struct Expect {
  json::Value Fields;  // every field of the finished event
  std::string Time;    // RFC 3339, UTC
  std::string Host;
  std::string Raw;     // where the parser program replaces the sample line
  std::string Source;  // handed to the event by sample runs
};
ORV_JSON(Expect, F("fields", &Expect::Fields), F("time", &Expect::Time, kOmitEmpty),
         F("host", &Expect::Host, kOmitEmpty), F("raw", &Expect::Raw, kOmitEmpty),
         F("source", &Expect::Source, kOmitEmpty))

// One sample event ready for a run.
struct Sample {
  std::string Line;
  std::optional<json::Value> Event;  // the sample as an object, for entries of events
  std::string Source;
};

struct Entry {
  ingest::Sourcetype Sourcetype;  // what an import copies
  int64_t Version = 0;
  std::string Title;
  std::string Category;
  std::vector<std::string> Docs;
  std::vector<std::string> Fields;
  std::vector<Change> Changes;  // newest first
  bool Shipped = false;         // documents a built-in sourcetype ("builtin")
  std::string Input;            // the input type it suits ("file", "journald")
  // The syslog program names its lines come from, as a pattern that matches
  // a whole name; empty for entries of any program or of no syslog framing.
  std::string Program;
  bool SampleEvents = false;    // each sample is a JSON object, not a raw line
  std::vector<std::string> Samples;
  std::vector<library::Expect> Expect;  // not written
  std::string Dir;                      // not written: "entries/<folder>"

  // One Sample per sample event, in order: "%s sample %d: %w".
  base::Result<std::vector<Sample>> SampleList() const;
};
// The JSON form: the sourcetype's keys at the top level, then the entry's.
json::Value ToJSON(const Entry& e);
base::Status FromJSON(const json::Value& v, Entry* e);

// Every entry, by category and then name (byte order). The first call loads
// the library; a library that does not load stops the process with
// "sourcetype library: " and the error.
std::vector<Entry> All();
// The loaded library itself, for readers that only look.
const std::vector<Entry>& Loaded();
// The entry of that name, or nullptr.
const Entry* Find(std::string_view name);

// Checks an entry that an app carries and clears its built-in mark and
// library reference in place.
base::Status CheckEntry(Entry& e);

// Lines joined into events: a line the pattern matches (anywhere) starts one,
// any other is added to the one before after a "\n".
base::Result<std::vector<std::string>> SplitEvents(std::string_view pattern,
                                                   const std::vector<std::string>& lines);

// Where the loader reads entry folders from: the carried files, or a folder
// on disk (fixtures).
struct Source {
  // The entry folders' names, sorted.
  std::function<std::vector<std::string>()> Folders;
  // A file of an entry folder ("name/entry.json"): its bytes, or the read error.
  std::function<base::Result<std::string>(const std::string& path)> Read;
};
Source CarriedSource();
Source DirSource(std::string dir);
// Loads and checks every entry of a source, sorted; "%s: %w" names the entry.
base::Result<std::vector<Entry>> Load(const Source& src);
// Reads one entry folder ("entries/<folder>" is its recorded path).
base::Result<Entry> ReadEntry(const Source& src, const std::string& folder);

}  // namespace orvanel::ingest::library
