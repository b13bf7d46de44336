// Node id texts that open62541's parser would misread: see node_id_text.hpp.
#include "opcua/node_id_text.hpp"

#include <cstddef>
#include <cstdint>

namespace velsarin {

namespace {

constexpr std::uint64_t max_namespace_index = 65535;
constexpr std::uint64_t max_numeric_identifier = 4294967295;

bool starts_with(const std::string &text, std::size_t at, const char *prefix) {
    return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value of the run of decimal digits from at, which is moved past the run. Once the value
// passes limit it is no longer added to: it stays above limit and cannot overflow, however long
// the run.
std::uint64_t digits_value(const std::string &text, std::size_t &at, std::uint64_t limit) {
    std::uint64_t value = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        if (value <= limit) {
            value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        }
    }
    return value;
}

// Where the identifier ("i=", "s=", ...) begins after an "nsu=" namespace URI: past the first
// ';' that no '&' escapes; npos when there is none. open62541 1.4 refuses every "nsu=" form, but
// the identifier behind one is judged all the same, so that a parser that maps namespace URIs
// cannot wrap it either.
std::size_t after_namespace_uri(const std::string &text, std::size_t at) {
    for (; at < text.size(); ++at) {
        if (text[at] == '&') {
            ++at;
        } else if (text[at] == ';') {
            return at + 1;
        }
    }
    return std::string::npos;
}

}  // namespace

node_id_text_fault node_id_text_fault_of(const std::string &text) {
    if (text.find('\0') != std::string::npos) {
        return node_id_text_fault::nul_character;
    }
    std::size_t at = 0;
    if (starts_with(text, 0, "ns=")) {
        at = 3;
        const std::size_t digits = at;
        if (digits_value(text, at, max_namespace_index) > max_namespace_index) {
            return node_id_text_fault::namespace_out_of_range;
        }
        if (at == digits || at == text.size() || text[at] != ';') {
            return node_id_text_fault::none;  // not a namespace prefix: the parser refuses it
        }
        ++at;
    } else if (starts_with(text, 0, "nsu=")) {
        at = after_namespace_uri(text, 4);
        if (at == std::string::npos) {
            return node_id_text_fault::none;
        }
    }
    if (!starts_with(text, at, "i=")) {
        return node_id_text_fault::none;  // string, GUID and byte string identifiers hold no number
    }
    at += 2;
    if (at == text.size()) {
        return node_id_text_fault::identifier_empty;
    }
    if (digits_value(text, at, max_numeric_identifier) > max_numeric_identifier) {
        return node_id_text_fault::identifier_out_of_range;
    }
    return node_id_text_fault::none;
}

}  // namespace velsarin
