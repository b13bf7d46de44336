// csv_sink: appends one row of results to the CSV file named by a "csv://" sink handle.
#include "payload.hpp"
#include "signal_ops.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace py = pybind11;
namespace fs = std::filesystem;

namespace velsarin {

namespace {

constexpr char csv_prefix[] = "csv://";
constexpr std::size_t csv_prefix_length = sizeof(csv_prefix) - 1;

// "handleUri", else "handle", else "csv://" + "csvPath", each by the string rule (docs/ops.md,
// "Reading payload values"); empty when none is present.
std::string handle_from_payload(const py::dict &payload) {
    if (std::optional<py::object> handle =
            pipeline::value_under(payload, {"handleUri", "handle"})) {
        return pipeline::text(*handle);
    }
    if (std::optional<py::object> path = pipeline::value_under(payload, {"csvPath"})) {
        return csv_prefix + pipeline::text(*path);
    }
    return {};
}

// A dict (or dict subclass) as it is; anything else as dict() converts it, or nothing when
// dict() refuses it.
std::optional<py::dict> as_dict(py::handle value) {
    if (PyDict_Check(value.ptr())) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    PyObject *converted =
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), value.ptr());
    if (converted == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::dict>(converted);
}

// The row: "data" as a dict, else "stats" as a dict, else a new row of the column "value"
// (the "data" value) or of the columns "mean" and, when present, "se".
py::dict row_from_payload(py::dict payload) {
    const bool has_data = payload.contains("data");
    if (has_data) {
        if (auto row = as_dict(payload["data"])) {
            return *row;
        }
    }
    if (payload.contains("stats")) {
        if (auto row = as_dict(payload["stats"])) {
            return *row;
        }
    }
    py::dict row;
    if (has_data) {
        row["value"] = payload["data"];
    } else if (payload.contains("mean")) {
        row["mean"] = payload["mean"];
        if (payload.contains("se")) {
            row["se"] = payload["se"];
        }
    }
    return row;
}

// A field as CSV readers expect it: quoted, with inner quotes doubled, when it holds a
// separator, a quote or a line break; unchanged otherwise.
void append_field(std::string &line, const std::string &field) {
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

// The header line when due, then the data line: every field converted before anything is
// written, so that a key or value that fails to convert leaves the file as it was.
std::string csv_text(const py::dict &row, bool header_due) {
    std::vector<std::string> columns;
    for (auto item : row) {
        columns.push_back(py::cast<std::string>(item.first));
    }
    std::string text;
    if (header_due) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) {
                text += ',';
            }
            append_field(text, columns[i]);
        }
        text += '\n';
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        py::object value = row[py::str(columns[i])];
        append_field(text, py::str(value).cast<std::string>());
    }
    text += '\n';
    return text;
}

void append_row(const py::dict &row, const std::string &path) {
    const fs::path file(path);
    std::error_code ignored;
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ignored);
    }
    const bool header_due = !fs::exists(file) || fs::file_size(file) == 0;

    std::ofstream out(file, std::ios::out | std::ios::app);
    if (!out.is_open()) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    std::error_code size_error;
    const std::uintmax_t length_before = fs::file_size(file, size_error);

    const std::string text = csv_text(row, header_due);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    const bool written = out.good();
    out.close();
    if (!written || out.fail()) {
        // Leave no partial line behind: cut the file back to what it held before this call.
        if (!size_error) {
            fs::resize_file(file, length_before, ignored);
        }
        throw std::runtime_error("csv_sink_op: failed to write file: " + path);
    }
}

}  // namespace

void csv_sink_op(pipeline::Data &data) {
    py::dict payload = data.payload;
    const std::string handle = handle_from_payload(payload);
    if (handle.compare(0, csv_prefix_length, csv_prefix) == 0) {
        const py::dict row = row_from_payload(payload);
        if (!row.empty()) {
            append_row(row, handle.substr(csv_prefix_length));
        }
    }
    payload["status"] = py::str("handled via " + handle);
}

}  // namespace velsarin
