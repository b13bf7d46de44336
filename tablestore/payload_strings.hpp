// Text settings of the table store ops: optional payload strings and the fragments of table
// names made from free text.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace velsarin {

// The payload's value under key by pybind11's string conversion (a str as UTF-8, bytes and
// bytearray as they are); fallback only when the key is absent. A present value that does not
// convert, None included, throws pybind11::cast_error.
std::string get_str_or(pybind11::dict payload, const char *key, const std::string &fallback);

// text with every byte other than an ASCII letter, digit or underscore replaced by "_", so
// that it can stand unquoted in an SQL table name; "table" for empty text.
std::string sanitize_identifier(const std::string &text);

}  // namespace velsarin
