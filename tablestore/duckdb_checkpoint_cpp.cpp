// duckdb_checkpoint_cpp: stores the step's values as rows of a per-run, per-step table of a
// DuckDB database file and records one pipeline_state row holding the payload as JSON.
//
// A checkpoint is all or nothing: everything that can fail on the Python side (the reads and
// the JSON text) happens before the database is opened, and the data rows and the state row
// are written in one transaction. On any failure the database keeps neither and the payload
// is left as it was, so a retry does not store the rows twice. Once committed, the rows are
// kept in the write-ahead log even when DuckDB cannot move them into the file as it closes (a
// full disk): they are stored, and read back from there. A file cut short, which could then
// never take them, is refused before anything is written.
#include "database_file.hpp"
#include "open_in_process.hpp"
#include "payload.hpp"
#include "payload_strings.hpp"
#include "tablestore_ops.hpp"

#include <pybind11/stl.h>
#include <duckdb.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velsarin {

namespace {

constexpr char state_table_create[] =
    "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
    "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);";

constexpr char state_row_insert[] =
    "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) "
    "VALUES (?, ?, ?, ?, ?);";

// Everything a checkpoint writes, read from the payload before the database is touched.
struct checkpoint {
    std::string run_id;
    std::string step;
    std::string duckdb_path;
    std::vector<double> values;
    std::int64_t sample_id;
    std::string data_table;
    std::string payload_json;
};

// A Python error as "<type>: <message>", as Python prints its last line. pybind11's own text
// adds the traceback ("\n\nAt:\n" and a line per frame), which names the caller's files.
std::string python_error_text(const py::error_already_set &error) {
    std::string text = reinterpret_cast<PyTypeObject *>(error.type().ptr())->tp_name;
    py::object message = py::reinterpret_steal<py::object>(PyObject_Str(error.value().ptr()));
    py::object bytes = message ? py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(
                                     message.ptr(), "utf-8", "backslashreplace"))
                               : py::object();
    if (!bytes) {
        PyErr_Clear();
        return text;
    }
    return text + ": " +
           std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// "values" by the list rule (docs/ops.md, "Reading payload values"); empty when absent or None.
// A refused value fails the checkpoint with pybind11's cast message, an error raised while
// reading it (a generator that raises) with that error's text.
std::vector<double> values_from(const py::dict &payload) {
    const std::optional<py::object> value = pipeline::value_under(payload, {"values"});
    if (!value || value->is_none()) {
        return {};
    }
    const std::string refused =
        "duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: ";
    try {
        return py::cast<std::vector<double>>(*value);
    } catch (const py::error_already_set &e) {
        throw std::runtime_error(refused + python_error_text(e));
    } catch (const std::exception &e) {
        throw std::runtime_error(refused + e.what());
    }
}

// What json.dumps gives for the payload without "values", keys in the payload's order.
std::string json_without_values(const py::dict &payload) {
    auto copy = py::reinterpret_steal<py::dict>(PyDict_Copy(payload.ptr()));
    if (!copy) {
        throw py::error_already_set();
    }
    copy.attr("pop")("values", py::none());
    return py::cast<std::string>(py::module_::import("json").attr("dumps")(copy));
}

// Reads the payload in the order that decides which of several bad inputs is reported: a
// missing run_id, then run_id, step, duckdb_path, values, sample_id; then the JSON text.
checkpoint read_checkpoint(const py::dict &payload) {
    if (!payload.contains("run_id")) {
        throw std::runtime_error("duckdb_checkpoint_cpp requires payload['run_id']");
    }
    checkpoint cp;
    // The text settings by the string rule (docs/ops.md, "Reading payload values").
    cp.run_id = pipeline::text(payload["run_id"]);
    cp.step = pipeline::text_or(payload, {"step"}, "C");
    cp.duckdb_path = pipeline::text_or(payload, {"duckdb_path"}, "work.duckdb");
    // DuckDB would stop at the NUL and open another file than the one the payload names.
    if (cp.duckdb_path.find('\0') != std::string::npos) {
        throw std::invalid_argument(
            "duckdb_checkpoint_cpp: duckdb_path must not contain NUL characters");
    }
    cp.values = values_from(payload);
    cp.sample_id = payload.contains("sample_id") ? py::cast<std::int64_t>(payload["sample_id"]) : 0;
    cp.data_table = "data_" + sanitize_identifier(cp.run_id) + "_" + sanitize_identifier(cp.step);
    cp.payload_json = json_without_values(payload);
    return cp;
}

[[noreturn]] void fail(const std::string &duckdb_error) {
    throw std::runtime_error("duckdb_checkpoint_cpp failed: " + duckdb_error);
}

// Rows (idx, value, sample_id) through the appender, up to STANDARD_VECTOR_SIZE rows at a time:
// filling DuckDB's column vectors directly saves about 30 ms per million rows over appending
// value by value. The appender is opened and closed also for no values, so the data table must
// exist. A table of that name with incompatible columns or types makes the appender throw;
// compatible narrower types (INTEGER, FLOAT) take the rows, DuckDB narrowing each value.
void append_rows(duckdb::Connection &connection, const checkpoint &cp) {
    duckdb::Appender appender(connection, cp.data_table);
    duckdb::DataChunk chunk;
    chunk.Initialize(*connection.context, {duckdb::LogicalType::BIGINT, duckdb::LogicalType::DOUBLE,
                                           duckdb::LogicalType::BIGINT});
    const std::size_t n = cp.values.size();
    for (std::size_t start = 0; start < n; start += STANDARD_VECTOR_SIZE) {
        chunk.Reset();
        auto *idx = duckdb::FlatVector::GetData<std::int64_t>(chunk.data[0]);
        auto *value = duckdb::FlatVector::GetData<double>(chunk.data[1]);
        auto *sample_id = duckdb::FlatVector::GetData<std::int64_t>(chunk.data[2]);
        const std::size_t count = std::min<std::size_t>(STANDARD_VECTOR_SIZE, n - start);
        for (std::size_t i = 0; i < count; ++i) {
            idx[i] = static_cast<std::int64_t>(start + i);
            value[i] = cp.values[start + i];
            sample_id[i] = cp.sample_id;
        }
        chunk.SetCardinality(count);
        appender.AppendDataChunk(chunk);
    }
    appender.Close();
}

void insert_state_row(duckdb::Connection &connection, const checkpoint &cp) {
    std::unique_ptr<duckdb::PreparedStatement> insert = connection.Prepare(state_row_insert);
    if (insert->HasError()) {
        fail(insert->GetError());
    }
    std::unique_ptr<duckdb::QueryResult> result = insert->Execute(
        duckdb::Value(cp.run_id), duckdb::Value(cp.step), duckdb::Value(cp.duckdb_path),
        duckdb::Value(cp.data_table), duckdb::Value(cp.payload_json));
    if (result->HasError()) {
        fail(result->GetError());
    }
}

// Undoes the checkpoint's transaction when the checkpoint leaves before its commit. A rollback
// that fails as well (an invalidated database) is dropped: the error that ended the checkpoint
// is the one to report.
void roll_back_unless_committed(duckdb::Connection *connection) noexcept {
    try {
        if (connection->HasActiveTransaction()) {
            connection->Rollback();
        }
    } catch (...) {
    }
}

// One transaction: on any failure the database keeps nothing of the checkpoint, tables it
// created included. The data table and pipeline_state are created if missing; their CREATE
// results are not examined: a table that is still missing makes the appender or the INSERT fail.
void write_checkpoint(const checkpoint &cp) {
    duckdb::DuckDB database(cp.duckdb_path);
    duckdb::Connection connection(database);
    refuse_if_truncated("duckdb_checkpoint_cpp", cp.duckdb_path, connection);
    connection.BeginTransaction();
    const std::unique_ptr<duckdb::Connection, void (*)(duckdb::Connection *)> rollback_guard(
        &connection, roll_back_unless_committed);
    connection.Query("CREATE TABLE IF NOT EXISTS " + cp.data_table +
                     " (idx BIGINT, value DOUBLE, sample_id BIGINT);");
    append_rows(connection, cp);
    connection.Query(state_table_create);
    insert_state_row(connection, cp);
    connection.Commit();
}

}  // namespace

void duckdb_checkpoint_cpp(pipeline::Data &data) {
    py::dict payload = data.payload;
    const checkpoint cp = read_checkpoint(payload);
    py::str duckdb_path(cp.duckdb_path);
    py::str data_table(cp.data_table);
    refuse_if_open_in_this_process("duckdb_checkpoint_cpp", cp.duckdb_path);
    write_checkpoint(cp);
    if (payload.contains("values")) {
        payload.attr("pop")("values", py::none());
    }
    payload["duckdb_path"] = duckdb_path;
    payload["data_table"] = data_table;
}

}  // namespace velsarin
