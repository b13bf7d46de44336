// The placeholder filling of duckdb_sql_cpp (tablestore/placeholders.hpp) against a reference
// made of split and join: the text cut at every occurrence found left to right, each starting
// after the one before, and the pieces joined with the replacement. A filler that searched
// inserted text again would differ from it (or never end) when the replacement holds the
// placeholder, which the inputs here make common.
#include "tablestore/placeholders.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string &text, const std::string &placeholder) {
    std::vector<std::string> pieces(1);
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, placeholder.size(), placeholder) == 0) {
            pieces.emplace_back();
            i += placeholder.size();
        } else {
            pieces.back() += text[i++];
        }
    }
    return pieces;
}

std::string join(const std::vector<std::string> &pieces, const std::string &separator) {
    std::string text = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        text += separator;
        text += pieces[i];
    }
    return text;
}

std::string reference_fill(const std::string &text, const std::string &placeholder,
                           const std::string &replacement) {
    if (placeholder.empty()) {
        return text;
    }
    return join(split(text, placeholder), replacement);
}

void fail(const char *what) {
    std::fprintf(stderr, "fuzz_placeholders: %s\n", what);
    std::abort();
}

// A placeholder: one of the two the op fills, or a short text of the input's.
std::string consume_placeholder(FuzzedDataProvider &input) {
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            return "{in_table}";
        case 1:
            return "{out_table}";
        default:
            return input.ConsumeRandomLengthString(6);
    }
}

// A replacement: a text of the input's, often with the placeholder (or a part of it) inside.
std::string consume_replacement(FuzzedDataProvider &input, const std::string &placeholder) {
    const std::string before = input.ConsumeRandomLengthString(8);
    const std::string after = input.ConsumeRandomLengthString(8);
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return before;
        case 1:
            return before + placeholder + after;
        case 2:
            return before + placeholder.substr(0, placeholder.size() / 2) + after;
        default:
            return placeholder + before + placeholder;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);

    const std::string placeholder = consume_placeholder(input);
    const std::string replacement = consume_replacement(input, placeholder);
    const std::string in_table = consume_replacement(input, "{in_table}");
    const std::string out_table = consume_replacement(input, "{out_table}");
    const std::string text = input.ConsumeRemainingBytesAsString();

    std::string filled = text;
    velsarin::fill_placeholder(filled, placeholder, replacement);
    if (filled != reference_fill(text, placeholder, replacement)) {
        fail("fill_placeholder differs from split and join");
    }

    // The op's two passes: "{in_table}" first, then "{out_table}" over the result of the first.
    const std::string expected =
        reference_fill(reference_fill(text, "{in_table}", in_table), "{out_table}", out_table);
    if (velsarin::fill_table_placeholders(text, in_table, out_table) != expected) {
        fail("fill_table_placeholders differs from split and join, {in_table} then {out_table}");
    }
    return 0;
}
