/*
 * Plain substring replacement, one pass per placeholder on a copy of the SQL; nothing is quoted or
 * parsed as SQL.
 */
#include "tablestore/placeholders.hpp"

#include <cstddef>

namespace velsarin {

void fill_placeholder(std::string &text, const std::string &placeholder,
                      const std::string &replacement) {
    // An empty string is found at every position, so the loop below would never reach npos.
    if (placeholder.empty()) {
        return;
    }
    std::size_t position = 0;
    while ((position = text.find(placeholder, position)) != std::string::npos) {
        text.replace(position, placeholder.size(), replacement);
        position += replacement.size();
    }
}

std::string fill_table_placeholders(const std::string &sql, const std::string &in_table,
                                    const std::string &out_table) {
    std::string statement = sql;
    fill_placeholder(statement, "{in_table}", in_table);
    fill_placeholder(statement, "{out_table}", out_table);
    return statement;
}

}  // namespace velsarin
