// csv_sink: appends one row of results to the CSV file named by a "csv://" sink handle.
#include "host/payload.hpp"
#include "signal/csv_text.hpp"
#include "signal/signal_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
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

// A sink handle and the payload key it was read from (none when the payload holds none).
struct sink_handle {
    std::string text;
    const char *key = nullptr;
};

// "handleUri", else "handle", else "csv://" + "csvPath", each by the string rule (docs/ops.md,
// "Reading payload values"); empty when none is present.
sink_handle handle_from_payload(const py::dict &payload) {
    for (const char *key : {"handleUri", "handle"}) {
        if (std::optional<py::object> handle = pipeline::value_under(payload, {key})) {
            return {pipeline::text(*handle), key};
        }
    }
    if (std::optional<py::object> path = pipeline::value_under(payload, {"csvPath"})) {
        return {csv_prefix + pipeline::text(*path), "csvPath"};
    }
    return {};
}

// The path reaches the file system as a C string, which a NUL would cut short: the row would go
// to another file than the one "status" names.
void refuse_nul(const std::string &path, const char *key) {
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string("csv_sink_op: ") + key +
                                    " must not contain NUL characters");
    }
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

// Python's str() of the value, asked of every object: pybind11's str handle would take a str
// subclass (an Enum member mixed with str, for one) as the text it holds and never call its
// __str__. A __str__ that raises leaves as the pending Python error.
std::string python_text(py::handle value) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
    if (!text) {
        throw py::error_already_set();
    }
    return py::cast<std::string>(text);
}

// The header line when due, then the data line: every field converted before anything is
// written, so that a key or value that fails to convert leaves the file as it was.
std::string csv_text(const py::dict &row, bool header_due) {
    std::vector<std::string> columns;
    std::vector<py::handle> keys;
    for (auto item : row) {
        columns.push_back(py::cast<std::string>(item.first));
        keys.push_back(item.first);
    }
    // Each value under the key it was given: a bytes key and a str key of the same text are two
    // columns, and a bytes key is no str key.
    std::vector<std::string> fields;
    for (py::handle key : keys) {
        py::object value = row[key];
        fields.push_back(python_text(value));
    }
    std::string text;
    if (header_due) {
        append_csv_line(text, columns);
    }
    append_csv_line(text, fields);
    return text;
}

// An open file descriptor, closed when the scope ends unless close() has been called.
class file_descriptor {
   public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    ~file_descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const {
        return fd_;
    }

    // Closes it now; false when the system reports an error. An interrupted close has closed
    // the descriptor all the same on Linux, and is not retried.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 || errno == EINTR;
    }

   private:
    int fd_;
};

// All of text written through fd, resuming after partial and interrupted writes; false when the
// system takes no more (a full disk, a file-size limit).
bool write_all(int fd, const std::string &text) {
    const char *next = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

void append_row(const py::dict &row, const std::string &path) {
    const fs::path file(path);
    std::error_code ignored;
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ignored);
    }
    const bool header_due = !fs::exists(file) || fs::file_size(file) == 0;

    file_descriptor out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (out.get() < 0) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    const std::string text = csv_text(row, header_due);
    const std::string write_failed = "csv_sink_op: failed to write file: " + path;

    // The length to cut back to, from the open file itself and just before the write: lines that
    // others appended up to now stay, and a file renamed since the open is still the one measured.
    struct stat before{};
    if (::fstat(out.get(), &before) != 0) {
        throw std::runtime_error(write_failed);
    }
    if (!write_all(out.get(), text)) {
        // Leave no partial line behind, in the file written to, whatever now stands at the path.
        // A cut that fails as well leaves nothing more to try.
        [[maybe_unused]] const int cut = ::ftruncate(out.get(), before.st_size);
        throw std::runtime_error(write_failed);
    }
    // Nothing is buffered here; a failed close reports a write that the system could not finish
    // (on a network file system), and the descriptor is gone, so nothing is cut back.
    if (!out.close()) {
        throw std::runtime_error(write_failed);
    }
}

}  // namespace

void csv_sink_op(pipeline::Data &data) {
    py::dict payload = data.payload;
    const sink_handle handle = handle_from_payload(payload);
    if (handle.text.compare(0, csv_prefix_length, csv_prefix) == 0) {
        const std::string path = handle.text.substr(csv_prefix_length);
        refuse_nul(path, handle.key);
        const py::dict row = row_from_payload(payload);
        if (!row.empty()) {
            append_row(row, path);
        }
    }
    payload["status"] = py::str("handled via " + handle.text);
}

}  // namespace velsarin
