// The text of csv_sink's lines, built from fields already converted to strings. Pure C++ with no
// interpreter types, so that it can be exercised (fuzzed) on its own.
#pragma once

#include <string>
#include <vector>

namespace velsarin {

// Appends field to line as CSV readers expect it: quoted, with inner quotes doubled, when it
// holds a separator, a quote or a line break (",", '"', CR, LF); unchanged otherwise.
void append_csv_field(std::string &line, const std::string &field);

// Appends one line to text: the fields, each by append_csv_field, joined by "," and ended by LF;
// a line of a single empty field is written as "" so that it is not an empty line.
void append_csv_line(std::string &text, const std::vector<std::string> &fields);

}  // namespace velsarin
