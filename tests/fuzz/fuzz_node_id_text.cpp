// node_id_text_fault_of (opcua/node_id_text.hpp) against a parser written here: when a text is
// said to be usable, it holds no NUL and its namespace index and numeric identifier are in
// range; when it is refused, the fault named is the first one of the text. Numbers are compared
// here as digit strings, without arithmetic, so that a wrapping accumulator cannot hide.
#include "opcua/node_id_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using velsarin::node_id_text_fault;

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string digit_run(const std::string &text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    return text.substr(at, end - at);
}

// Whether the decimal digits name a number above limit: without leading zeros, a longer run is
// larger, and runs of equal length compare as text.
bool above(const std::string &digits, const std::string &limit) {
    const std::size_t first = digits.find_first_not_of('0');
    const std::string value = first == std::string::npos ? "" : digits.substr(first);
    if (value.size() != limit.size()) {
        return value.size() > limit.size();
    }
    return value > limit;
}

// The text after an "nsu=" prefix: past the first ';' that no '&' escapes; npos when none.
std::size_t after_uri(const std::string &text) {
    bool escaped = false;
    for (std::size_t i = 4; i < text.size(); ++i) {
        if (escaped) {
            escaped = false;
        } else if (text[i] == '&') {
            escaped = true;
        } else if (text[i] == ';') {
            return i + 1;
        }
    }
    return std::string::npos;
}

// [ "ns=" digits ";" | "nsu=" uri ";" ] "i=" digits ..., the only forms that carry numbers;
// anything else is the client library's parser's to refuse or take.
node_id_text_fault expected_fault(const std::string &text) {
    if (text.find('\0') != std::string::npos) {
        return node_id_text_fault::nul_character;
    }
    std::string identifier = text;
    if (starts_with(text, "ns=")) {
        const std::string index = digit_run(text, 3);
        if (above(index, "65535")) {
            return node_id_text_fault::namespace_out_of_range;
        }
        const std::size_t semicolon = 3 + index.size();
        if (index.empty() || semicolon >= text.size() || text[semicolon] != ';') {
            return node_id_text_fault::none;
        }
        identifier = text.substr(semicolon + 1);
    } else if (starts_with(text, "nsu=")) {
        const std::size_t rest = after_uri(text);
        if (rest == std::string::npos) {
            return node_id_text_fault::none;
        }
        identifier = text.substr(rest);
    }
    if (!starts_with(identifier, "i=")) {
        return node_id_text_fault::none;
    }
    if (identifier.size() == 2) {
        return node_id_text_fault::identifier_empty;
    }
    if (above(digit_run(identifier, 2), "4294967295")) {
        return node_id_text_fault::identifier_out_of_range;
    }
    return node_id_text_fault::none;
}

void fail(const char *what, const std::string &text) {
    std::fprintf(stderr, "fuzz_node_id_text: %s (text of %zu bytes)\n", what, text.size());
    std::abort();
}

void check(const std::string &text) {
    const node_id_text_fault fault = velsarin::node_id_text_fault_of(text);
    if (fault != expected_fault(text)) {
        fail("the fault differs from the one this parser finds", text);
    }
    if (velsarin::node_id_text_is_usable(text) != (fault == node_id_text_fault::none)) {
        fail("node_id_text_is_usable disagrees with node_id_text_fault_of", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    check(text);
    // Numbers count by value: a leading zero more changes no verdict.
    for (const char *prefix : {"ns=", "i="}) {
        const std::size_t at = std::char_traits<char>::length(prefix);
        if (starts_with(text, prefix) && at < text.size() && text[at] >= '0' && text[at] <= '9') {
            const std::string padded = text.substr(0, at) + "0" + text.substr(at);
            if (velsarin::node_id_text_fault_of(padded) != velsarin::node_id_text_fault_of(text)) {
                fail("a leading zero changed the verdict", text);
            }
        }
    }
    return 0;
}
