// Value classes: the fragment inside a generated group that matches every
// highlighted value of a field, and the shape that judges a value captured in
// an unlabelled event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace orvanel::extract {

// The fragment of the first type every value passes; empty when none does.
std::string typedClass(const std::vector<std::string>& values);
// A class of the characters the values use; extra is added when letters are seen.
std::string charClass(const std::vector<std::string>& values, std::string_view extra);
std::string shapeClass(const std::vector<std::string>& values);
bool allMatch(const re2::RE2& re, const std::vector<std::string>& values);

}  // namespace orvanel::extract
