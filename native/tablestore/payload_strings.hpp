// The fragments of the table store's table names that are made from free text.
#pragma once

#include <string>

namespace velsarin {

// text with every byte other than an ASCII letter, digit or underscore replaced by "_", so
// that it can stand unquoted in an SQL table name; "table" for empty text.
std::string sanitize_identifier(const std::string &text);

// Throws std::invalid_argument "<op>: duckdb_path must not contain NUL characters" when path
// holds one: DuckDB would stop at the NUL and open another file than the one the payload names.
void refuse_nul_in_path(const std::string &op, const std::string &path);

}  // namespace velsarin
