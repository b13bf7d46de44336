#include "tablestore/checkpoint.hpp"

#include "host/payload.hpp"
#include "tablestore/payload_strings.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace py = pybind11;

namespace velsarin {

const char pipeline_state_create[] =
    "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
    "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);";

namespace {

constexpr char state_row_insert[] =
    "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) "
    "VALUES (?, ?, ?, ?, ?);";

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
std::vector<double> values_from(const std::string &op, const py::dict &payload) {
    const std::optional<py::object> value = pipeline::value_under(payload, {"values"});
    if (!value || value->is_none()) {
        return {};
    }
    const std::string refused = op + ": payload['values'] must be a sequence of floats: ";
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

}  // namespace

checkpoint read_checkpoint(const std::string &op, const py::dict &payload) {
    if (!payload.contains("run_id")) {
        throw std::runtime_error(op + " requires payload['run_id']");
    }
    checkpoint cp;
    // The text settings by the string rule (docs/ops.md, "Reading payload values").
    cp.run_id = pipeline::text(payload["run_id"]);
    cp.step = pipeline::text_or(payload, {"step"}, "C");
    cp.duckdb_path = pipeline::text_or(payload, {"duckdb_path"}, "work.duckdb");
    refuse_nul_in_path(op, cp.duckdb_path);
    cp.values = values_from(op, payload);
    cp.sample_id = payload.contains("sample_id") ? py::cast<std::int64_t>(payload["sample_id"]) : 0;
    cp.data_table = "data_" + sanitize_identifier(cp.run_id) + "_" + sanitize_identifier(cp.step);
    cp.payload_json = json_without_values(payload);
    return cp;
}

namespace {

[[noreturn]] void fail(const std::string &op, const std::string &duckdb_error) {
    throw std::runtime_error(op + " failed: " + duckdb_error);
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

// Rows (idx, value, sample_id) by one INSERT that unnests the values, handed over as a list.
void insert_rows(const std::string &op, duckdb::Connection &connection, const checkpoint &cp) {
    std::unique_ptr<duckdb::PreparedStatement> insert = connection.Prepare(
        "INSERT INTO " + cp.data_table +
        " SELECT i - 1, v, $2 FROM unnest($1::DOUBLE[]) WITH ORDINALITY AS u(v, i);");
    if (insert->HasError()) {
        fail(op, insert->GetError());
    }
    duckdb::vector<duckdb::Value> values;
    values.reserve(cp.values.size());
    for (const double v : cp.values) {
        values.emplace_back(duckdb::Value::DOUBLE(v));
    }
    std::unique_ptr<duckdb::QueryResult> result =
        insert->Execute(duckdb::Value::LIST(duckdb::LogicalType::DOUBLE, std::move(values)),
                        duckdb::Value::BIGINT(cp.sample_id));
    if (result->HasError()) {
        fail(op, result->GetError());
    }
}

void insert_state_row(const std::string &op, duckdb::Connection &connection, const checkpoint &cp) {
    std::unique_ptr<duckdb::PreparedStatement> insert = connection.Prepare(state_row_insert);
    if (insert->HasError()) {
        fail(op, insert->GetError());
    }
    std::unique_ptr<duckdb::QueryResult> result = insert->Execute(
        duckdb::Value(cp.run_id), duckdb::Value(cp.step), duckdb::Value(cp.duckdb_path),
        duckdb::Value(cp.data_table), duckdb::Value(cp.payload_json));
    if (result->HasError()) {
        fail(op, result->GetError());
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

}  // namespace

void write_checkpoint(const std::string &op, duckdb::Connection &connection, const checkpoint &cp,
                      row_writer rows, create_failures creates,
                      const std::function<void()> &before_commit) {
    connection.BeginTransaction();
    const std::unique_ptr<duckdb::Connection, void (*)(duckdb::Connection *)> rollback_guard(
        &connection, roll_back_unless_committed);
    // Ignored, a CREATE's failure shows as the row writer's or the INSERT's: a table that is
    // still missing makes them fail.
    const auto create = [&](const std::string &sql) {
        const std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(sql);
        if (creates == create_failures::raised && result->HasError()) {
            fail(op, result->GetError());
        }
    };
    create("CREATE TABLE IF NOT EXISTS " + cp.data_table +
           " (idx BIGINT, value DOUBLE, sample_id BIGINT);");
    if (rows == row_writer::appender) {
        append_rows(connection, cp);
    } else {
        insert_rows(op, connection, cp);
    }
    create(pipeline_state_create);
    insert_state_row(op, connection, cp);
    if (before_commit) {
        before_commit();
    }
    connection.Commit();
}

checkpoint_texts texts_of(const checkpoint &cp) {
    return {py::str(cp.duckdb_path), py::str(cp.data_table)};
}

void finish_checkpoint(py::dict payload, const checkpoint_texts &texts) {
    if (payload.contains("values")) {
        payload.attr("pop")("values", py::none());
    }
    payload["duckdb_path"] = texts.duckdb_path;
    payload["data_table"] = texts.data_table;
}

}  // namespace velsarin
