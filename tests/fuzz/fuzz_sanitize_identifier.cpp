// sanitize_identifier (tablestore/payload_strings.hpp): byte for byte, a letter, digit or
// underscore stays and every other byte (NUL, line breaks, UTF-8 continuation bytes included)
// becomes one "_"; empty text becomes "table".
#include "tablestore/payload_strings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool is_identifier_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void fail(const char *what) {
    std::fprintf(stderr, "fuzz_sanitize_identifier: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string result = velsarin::sanitize_identifier(text);
    if (text.empty()) {
        if (result != "table") {
            fail("empty text does not give \"table\"");
        }
        return 0;
    }
    if (result.size() != text.size()) {
        fail("the result's length differs from the text's");
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_identifier_byte(result[i])) {
            fail("the result holds a byte outside [A-Za-z0-9_]");
        }
        const char expected = is_identifier_byte(text[i]) ? text[i] : '_';
        if (result[i] != expected) {
            fail("a byte was not kept, or not replaced by \"_\"");
        }
    }
    // Sanitized text is a fixed point: sanitizing it again changes nothing.
    if (velsarin::sanitize_identifier(result) != result) {
        fail("sanitizing a sanitized identifier changed it");
    }
    return 0;
}
