#include "tablestore/payload_strings.hpp"

#include <regex>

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

}  // namespace velsarin
