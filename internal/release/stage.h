// Release staging: uploaded releases and their identifiers.
#pragma once

#include <string_view>

namespace orvanel::release {

// An upload's identifier: its UTC time as eight digits, "T", six digits and
// "Z", then "-" and six lower-case hexadecimal digits.
bool ValidUploadID(std::string_view id);

}  // namespace orvanel::release
