// The placeholders that duckdb_sql_cpp fills in its SQL. Pure C++ with no interpreter or library
// types, so that it can be exercised (fuzzed) on its own.
#pragma once

#include <string>

namespace velsarin {

// Replaces every occurrence of placeholder in text, left to right; text that a replacement
// inserts is not searched again, so a replacement holding its own placeholder is inserted once.
// An empty placeholder changes nothing.
void fill_placeholder(std::string &text, const std::string &placeholder,
                      const std::string &replacement);

// sql with every "{in_table}" replaced by in_table, then every "{out_table}" by out_table. The
// second pass reads the result of the first, so an in_table holding "{out_table}" has it filled.
std::string fill_table_placeholders(const std::string &sql, const std::string &in_table,
                                    const std::string &out_table);

}  // namespace velsarin
