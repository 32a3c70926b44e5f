// The writer of Vector's YAML configuration and of its secrets file. The
// configuration is built as ordered maps (keys keep the order first set) and
// always written as the same bytes, so a rendering can be compared with the
// file on disk.
//
//   omap top;
//   top.set("data_dir", "/var/lib/vector");
//   top.set("source", block{"if .a { .b = 1 }\n"});
//   std::string text;
//   writeYAML(text, top, 0);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvanel::ingest {

struct kv;

// An ordered map; set replaces a key's value in place or appends it.
struct omap {
  std::vector<kv> entries;

  void set(std::string key, struct yvalue val);
  // The value of key, or null.
  const struct yvalue* get(std::string_view key) const;
  struct yvalue* get(std::string_view key);
  bool empty() const { return entries.empty(); }
};

// A program text, written as a YAML literal block.
struct block {
  std::string text;
};

using yvalue_base = std::variant<bool, int64_t, std::vector<std::string>, omap, std::string, block>;
struct yvalue : yvalue_base {
  yvalue(bool b) : yvalue_base(b) {}                   // NOLINT
  yvalue(int i) : yvalue_base(int64_t{i}) {}           // NOLINT
  yvalue(int64_t i) : yvalue_base(i) {}                // NOLINT
  yvalue(std::vector<std::string> l) : yvalue_base(std::move(l)) {}  // NOLINT
  yvalue(omap m) : yvalue_base(std::move(m)) {}        // NOLINT
  yvalue(std::string s) : yvalue_base(std::move(s)) {}  // NOLINT
  yvalue(const char* s) : yvalue_base(std::string(s)) {}  // NOLINT
  yvalue(std::string_view s) : yvalue_base(std::string(s)) {}  // NOLINT
  yvalue(block b) : yvalue_base(std::move(b)) {}       // NOLINT
};

struct kv {
  std::string key;
  yvalue val;
};

void writeYAML(std::string& out, const yvalue& v, int depth);
void writeYAMLValue(std::string& out, const yvalue& v, int depth);
std::string yamlKey(std::string_view key);
// JSON's string form, which YAML reads as a double-quoted scalar.
std::string yamlString(std::string_view s);

// "SECRET[orvanel.<key>]", resolved by the configuration's file backend.
std::string secretRef(std::string_view key);
// The secrets file: keys sorted, one "key": "value" line each.
std::string SecretsFileText(const std::map<std::string, std::string>& secrets);

}  // namespace orvanel::ingest
