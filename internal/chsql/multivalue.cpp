// Multivalue reads: a JSON document or a dynamic value as an array of texts.
#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

std::string jsonValues(const std::string& s) {
  return "arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), "
         "arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(" +
         s + ") = 'Array', JSONExtractArrayRaw(" + s + "), [" + s + "])))";
}

std::string dynamicValues(const std::string& x) {
  return jsonValues("ifNull(toJSONString(" + x + "), '')");
}

}  // namespace orvanel::chsql
