#include "signal/csv_text.hpp"

#include <cstddef>

namespace velsarin {

void append_csv_field(std::string &line, const std::string &field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        line += field;
        return;
    }
    line += '"';
    for (char c : field) {
        if (c == '"') {
            line += '"';
        }
        line += c;
    }
    line += '"';
}

void append_csv_line(std::string &text, const std::vector<std::string> &fields) {
    // A line of one empty field would be an empty line, which CSV readers skip: quote it, as
    // Python's csv writer does.
    if (fields.size() == 1 && fields[0].empty()) {
        text += "\"\"\n";
        return;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        append_csv_field(text, fields[i]);
    }
    text += '\n';
}

}  // namespace velsarin
