/*
 * Turns the JSON text of a DuckDB exception into a readable message with Python's own json module,
 * so the caller must hold the GIL; a failure on the way gives back the input.
 */
#include "tablestore/readable_errors.hpp"

#include <cstddef>
#include <exception>

namespace py = pybind11;

namespace velsarin {

std::string readable_message(const char *text) {
    // Ordinary messages, and empty text, leave here without touching Python.
    if (text[0] != '{') {
        return text;
    }
    try {
        py::object parsed = py::module_::import("json").attr("loads")(py::bytes(text));
        if (!py::isinstance<py::dict>(parsed)) {
            return text;
        }
        py::dict fields = parsed;
        if (!fields.contains("exception_type") || !fields.contains("exception_message")) {
            return text;
        }
        const auto type = py::cast<std::string>(fields["exception_type"]);
        auto message = py::cast<std::string>(fields["exception_message"]);
        // Stepping by 2 passes the backslash and the zero just written.
        for (std::size_t at = 0; (at = message.find('\0', at)) != std::string::npos; at += 2) {
            message.replace(at, 1, "\\0");
        }
        return (type == "Unknown" ? "" : type + " ") + "Error: " + message;
    } catch (const std::exception &) {
        // Not UTF-8, not JSON, or fields that are not strings: not a DuckDB error.
        return text;
    }
}

}  // namespace velsarin
