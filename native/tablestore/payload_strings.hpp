// The fragments of the table store's table names that are made from free text.
#pragma once

#include <string>

namespace velsarin {

// text with every byte other than an ASCII letter, digit or underscore replaced by "_", so
// that it can stand unquoted in an SQL table name; "table" for empty text.
std::string sanitize_identifier(const std::string &text);

}  // namespace velsarin
