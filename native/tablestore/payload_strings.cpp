#include "tablestore/payload_strings.hpp"

#include <regex>
#include <stdexcept>

namespace velsarin {

std::string sanitize_identifier(const std::string &text) {
    // Compiled on the first call, then shared by every later one.
    static const std::regex not_identifier("[^A-Za-z0-9_]", std::regex::ECMAScript);
    std::string result = std::regex_replace(text, not_identifier, "_");
    if (result.empty()) {
        return "table";
    }
    return result;
}

void refuse_nul_in_path(const std::string &op, const std::string &path) {
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument(op + ": duckdb_path must not contain NUL characters");
    }
}

}  // namespace velsarin
