/*
 * Builds insertion-ordered maps of typed values and renders them as YAML text appended to a
 * caller's string. writeYAML walks a map and hands each value to writeYAMLValue, which calls back
 * one level deeper for a nested map. String values and list items go out quoted, while keys may go
 * out bare and block text is copied as it is. The secrets file is rendered on its own path, from a
 * sorted map, with the same quoting.
 */
#include "internal/ingest/yaml.h"

#include "internal/json/json.h"

namespace orvanel::ingest {

void omap::set(std::string key, yvalue val) {
  for (auto& e : entries) {
    if (e.key == key) {
      e.val = std::move(val);
      return;
    }
  }
  // Appending may reallocate entries, so a pointer obtained earlier from get must not be used
  // after this.
  entries.push_back(kv{std::move(key), std::move(val)});
}

const yvalue* omap::get(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return &e.val;
  }
  return nullptr;
}

yvalue* omap::get(std::string_view key) {
  for (auto& e : entries) {
    if (e.key == key) return &e.val;
  }
  return nullptr;
}

namespace {
void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// A key stays unquoted when it starts with a letter or underscore and goes on with letters,
// digits, '_', '.' or '-': api.port-1 passes, while 1st, "a b" and the empty key get quotes.
bool PlainKey(std::string_view k) {
  if (k.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(k[0])) return false;
  for (char c : k.substr(1)) {
    if (!head(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  }
  return true;
}
}  // namespace

std::string yamlString(std::string_view s) { return json::QuoteString(s, true); }

std::string yamlKey(std::string_view key) {
  return PlainKey(key) ? std::string(key) : yamlString(key);
}

std::string secretRef(std::string_view key) { return "SECRET[orvanel." + std::string(key) + "]"; }

void writeYAML(std::string& out, const yvalue& v, int depth) {
  if (const auto* m = std::get_if<omap>(&v)) {
    if (m->empty()) {
      out += " {}\n";
      return;
    }
    for (const auto& e : m->entries) {
      Indent(out, depth);
      out += yamlKey(e.key);
      out += ':';
      writeYAMLValue(out, e.val, depth);
    }
    return;
  }
  writeYAMLValue(out, v, depth);
}

// Continues a line that already holds "key:", so each form brings its own leading space or newline
// and ends the line. depth is the key's own level; nested lines go two spaces further in.
void writeYAMLValue(std::string& out, const yvalue& v, int depth) {
  if (const auto* b = std::get_if<bool>(&v)) {
    out += *b ? " true\n" : " false\n";
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out += ' ';
    out += std::to_string(*i);
    out += '\n';
  } else if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
    if (l->empty()) {
      out += " []\n";
      return;
    }
    out += '\n';
    for (const auto& item : *l) {
      Indent(out, depth);
      out += "  - ";
      out += yamlString(item);
      out += '\n';
    }
  } else if (const auto* m = std::get_if<omap>(&v)) {
    if (m->empty()) {
      out += " {}\n";
      return;
    }
    out += '\n';
    writeYAML(out, v, depth + 1);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    out += ' ';
    out += yamlString(*s);
    out += '\n';
  } else if (const auto* bl = std::get_if<block>(&v)) {
    out += " |\n";
    // Trailing newlines are cut because the loop ends each line itself: "a\n\nb\n" gives the lines
    // a, empty and b, and the empty one gets no indent.
    std::string_view text = bl->text;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty()) {
        Indent(out, depth);
        out += "  ";
        out += line;
      }
      out += '\n';
      start = end + 1;
      if (end == text.size()) break;
    }
  }
}

std::string SecretsFileText(const std::map<std::string, std::string>& secrets) {
  std::string out = "{\n";
  size_t n = 0;
  for (const auto& [k, v] : secrets) {
    out += "  ";
    out += yamlString(k);
    out += ": ";
    out += yamlString(v);
    // n counts the pair just written: with two secrets the comma follows the first (1 < 2) but not
    // the second, as JSON allows no trailing comma.
    if (++n < secrets.size()) out += ',';
    out += '\n';
  }
  out += "}\n";
  return out;
}

}  // namespace orvanel::ingest
