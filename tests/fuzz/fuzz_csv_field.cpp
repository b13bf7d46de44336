// csv_sink's field quoting and line building (signal/csv_text.hpp), read back by a small CSV
// parser written here: every line must parse back into the fields it was built from, a field
// is quoted exactly when it needs to be, and a field that is not quoted holds none of , " CR LF.
#include "signal/csv_text.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

struct record {
    std::vector<std::string> fields;
    std::vector<bool> quoted;
};

// Reads one line of text from at, which is moved past its LF: fields joined by ",", each either
// plain (no , " CR LF) or quoted ("..." with "" for a quote, anything else as it is, line breaks
// included). Nothing when the text from at is no such line.
std::optional<record> parse_line(const std::string &text, std::size_t &at) {
    record line;
    for (;;) {
        std::string field;
        const bool quoted = at < text.size() && text[at] == '"';
        if (quoted) {
            ++at;
            for (;;) {
                if (at >= text.size()) {
                    return std::nullopt;  // no closing quote
                }
                const char c = text[at++];
                if (c != '"') {
                    field += c;
                } else if (at < text.size() && text[at] == '"') {
                    field += '"';
                    ++at;
                } else {
                    break;
                }
            }
        } else {
            for (; at < text.size() && text[at] != ',' && text[at] != '\n'; ++at) {
                if (text[at] == '"' || text[at] == '\r') {
                    return std::nullopt;
                }
                field += text[at];
            }
        }
        line.fields.push_back(field);
        line.quoted.push_back(quoted);
        if (at >= text.size()) {
            return std::nullopt;  // no line end
        }
        const char separator = text[at++];
        if (separator == '\n') {
            return line;
        }
        if (separator != ',') {
            return std::nullopt;  // text between a closing quote and the next separator
        }
    }
}

bool needs_quotes(const std::string &field) {
    for (char c : field) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            return true;
        }
    }
    return false;
}

void fail(const char *what) {
    std::fprintf(stderr, "fuzz_csv_field: %s\n", what);
    std::abort();
}

// built_as_line: the text came from append_csv_line, which quotes a line of one empty field
// (it would be an empty line otherwise); append_csv_field leaves an empty field as it is.
void check_line(const std::optional<record> &parsed, const std::vector<std::string> &fields,
                bool built_as_line) {
    if (!parsed || parsed->fields != fields) {
        fail("a line does not parse back into its fields");
    }
    const bool lone_empty = built_as_line && fields.size() == 1 && fields[0].empty();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (parsed->quoted[i] != (needs_quotes(fields[i]) || lone_empty)) {
            fail("a field is quoted without need, or left plain although it needs quotes");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string prefix = input.ConsumeRandomLengthString(8);

    // One field appended to a line that already holds text: the text stays, the field reads back.
    const std::string field = input.ConsumeRandomLengthString(64);
    std::string line = prefix;
    velsarin::append_csv_field(line, field);
    if (line.compare(0, prefix.size(), prefix) != 0) {
        fail("appending a field changed the text before it");
    }
    const std::string quoted = line.substr(prefix.size());
    if (!needs_quotes(field) && quoted != field) {
        fail("a field that needs no quotes was changed");
    }
    const std::string alone = quoted + "\n";
    std::size_t at = 0;
    check_line(parse_line(alone, at), {field}, false);
    if (at != alone.size()) {
        fail("text follows a one-field line");
    }

    // A header line and a data line in one text, as csv_sink writes them: each line reads back,
    // and the second begins where the first ends, however many line breaks the fields hold.
    std::vector<std::string> header;
    std::vector<std::string> values;
    const int columns = input.ConsumeIntegralInRange<int>(1, 6);
    for (int i = 0; i < columns; ++i) {
        header.push_back(input.ConsumeRandomLengthString(16));
        values.push_back(input.ConsumeRandomLengthString(16));
    }
    std::string text = prefix;
    const std::size_t start = text.size();
    velsarin::append_csv_line(text, header);
    velsarin::append_csv_line(text, values);
    if (text.compare(0, prefix.size(), prefix) != 0) {
        fail("appending a line changed the text before it");
    }
    at = start;
    check_line(parse_line(text, at), header, true);
    check_line(parse_line(text, at), values, true);
    if (at != text.size()) {
        fail("text follows the data line");
    }
    return 0;
}
