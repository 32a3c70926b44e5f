// The layout of a handful of sample events, guessed before an extraction is
// built: columns split by one delimiter, key=value pairs, a JSON object or
// an XML document, with what is needed to prefill the extraction. Pure
// computation, bounded whatever the samples hold.
//
//   Detection d = Detect(samples);
//   d.Suggested   // "json", "xml", "kv", "delimited" or "highlight"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

namespace orvanel::extract {

struct DelimitedGuess {
  std::string Delimiter;
  bool Quoted = false;
  std::string After;
  int64_t Columns = 0;
  double Consistency = 0;
  std::vector<std::vector<std::string>> Rows;
  std::vector<std::string> Names;
  bool operator==(const DelimitedGuess&) const = default;
};
ORV_JSON(DelimitedGuess, F("delimiter", &DelimitedGuess::Delimiter), F("quoted", &DelimitedGuess::Quoted, kOmitEmpty),
         F("after", &DelimitedGuess::After, kOmitEmpty), F("columns", &DelimitedGuess::Columns),
         F("consistency", &DelimitedGuess::Consistency), F("rows", &DelimitedGuess::Rows),
         F("names", &DelimitedGuess::Names, kOmitEmpty))

struct KeyGuess {
  std::string Key;
  std::string Field;
  int64_t Count = 0;
  std::vector<std::string> Examples;
  bool operator==(const KeyGuess&) const = default;
};
ORV_JSON(KeyGuess, F("key", &KeyGuess::Key), F("field", &KeyGuess::Field), F("count", &KeyGuess::Count),
         F("examples", &KeyGuess::Examples))

struct KVGuess {
  std::string Separator;
  std::vector<KeyGuess> Keys;
  bool operator==(const KVGuess&) const = default;
};
ORV_JSON(KVGuess, F("separator", &KVGuess::Separator), F("keys", &KVGuess::Keys))

struct PathFound {
  std::string Path;
  std::string Field;
  int64_t Count = 0;
  std::vector<std::string> Examples;
  bool operator==(const PathFound&) const = default;
};
ORV_JSON(PathFound, F("path", &PathFound::Path), F("field", &PathFound::Field), F("count", &PathFound::Count),
         F("examples", &PathFound::Examples))

struct PathGuess {
  bool Embedded = false;
  int64_t Count = 0;
  std::vector<PathFound> Paths;
  bool operator==(const PathGuess&) const = default;
};
ORV_JSON(PathGuess, F("embedded", &PathGuess::Embedded, kOmitEmpty), F("count", &PathGuess::Count),
         F("paths", &PathGuess::Paths))

struct Detection {
  std::optional<DelimitedGuess> Delimited;
  std::optional<KVGuess> KV;
  std::optional<PathGuess> JSON;
  std::optional<PathGuess> XML;
  std::string Suggested;
  bool operator==(const Detection&) const = default;
};
ORV_JSON(Detection, F("delimited", &Detection::Delimited, kOmitEmpty), F("kv", &Detection::KV, kOmitEmpty),
         F("json", &Detection::JSON, kOmitEmpty), F("xml", &Detection::XML, kOmitEmpty),
         F("suggested", &Detection::Suggested))

Detection Detect(const std::vector<std::string>& samples);

// The columns of a line; empty when after is set and not in the line.
std::vector<std::string> SplitColumns(std::string_view line, std::string_view delimiter, bool quoted,
                                      std::string_view after);
// From the first "{" to the last "}"; empty when there is no such span.
std::string_view JSONText(std::string_view line);
// The first JSON value of the line's JSON text, when it is an object.
std::optional<json::Value> firstJSONObject(std::string_view line);

std::optional<DelimitedGuess> detectDelimited(const std::vector<std::string>& samples);
std::optional<KVGuess> detectKV(const std::vector<std::string>& samples);
std::optional<PathGuess> detectJSON(const std::vector<std::string>& samples);
std::optional<PathGuess> detectXML(const std::vector<std::string>& samples);
// Field names for paths: the last segment where no other path has it, the
// long name otherwise, then made unique.
void shortFieldNames(std::vector<PathFound>& paths, char separator);

}  // namespace orvanel::extract
