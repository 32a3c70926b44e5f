// libFuzzer target over SplitDocuments and ParseYAML. Checks, for every input:
//   - no crash, no hang, no leak (the sanitizers and libFuzzer's limits);
//   - every error carries a YAMLError, and its text begins "line N: " with N
//     a line of the document, or carries no line at all;
//   - the reader agrees with the line-by-line re-reading it replaced.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/yaml/internal_yaml.h"
#include "internal/yaml/yaml.h"

namespace {

using namespace orvanel;

[[noreturn]] void Die(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s\n--- input:\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

void Check(std::string_view doc, int first) {
  auto v = yaml::ParseYAML(doc, first);
  auto ref = yaml::internal::ParseYAMLRereading(doc, first);
  if (v.has_value() != ref.has_value()) Die("the reader and the re-reading disagree", doc);
  if (v) {
    if (yaml::Format(*v) != yaml::Format(*ref)) Die("the reader and the re-reading read apart", doc);
    return;
  }
  const auto* ye = v.error().As<yaml::YAMLError>();
  if (ye == nullptr) Die("an error without a YAMLError", doc);
  if (ye->Msg != ref.error().As<yaml::YAMLError>()->Msg) Die("the reader and the re-reading fail apart", doc);
  int lines = 1;
  for (char c : doc) lines += c == '\n';
  if (ye->Line == 0) {
    if (v.error().message() != ye->Msg) Die("an error without a line has a prefix", doc);
    return;
  }
  if (ye->Line < first || ye->Line >= first + lines) Die("an error names a line outside the document", doc);
  if (v.error().message() != "line " + std::to_string(ye->Line) + ": " + ye->Msg) Die("a bad error text", doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, 1);
  auto docs = yaml::SplitDocuments(text);
  for (size_t i = 0; i < docs.texts.size(); ++i) Check(docs.texts[i], docs.lines[i]);
  return 0;
}
