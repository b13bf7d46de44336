// A checkpoint of a step's values: what it reads from the payload, the transaction that writes
// it, and what it leaves in the payload. Shared by the ops that open their database for each
// call and by those that keep it open; each names itself (op) in its messages.
#pragma once

#include "host/pipeline.hpp"

#include <duckdb.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velsarin {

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

// CREATE TABLE IF NOT EXISTS pipeline_state: one row per checkpoint, its payload as JSON.
extern const char pipeline_state_create[];

// Reads the payload in the order that decides which of several bad inputs is reported: a
// missing run_id, then run_id, step, duckdb_path, values, sample_id; then the JSON text.
// Everything that can fail on the Python side fails here, before any database is opened.
checkpoint read_checkpoint(const std::string &op, const pybind11::dict &payload);

// How the data rows go in: through DuckDB's appender (a table of a DuckDB database file), or
// through one INSERT of the values as a list (a table of an attached catalog such as a
// DuckLake, which the appender does not take).
enum class row_writer { appender, insert };

// What a failed CREATE of the data table or pipeline_state does: ignored, the checkpoint goes
// on (a table still missing fails the rows' write), or raised as the checkpoint's failure with
// its own message (a lake, whose CREATE can lose a race over the catalog: the retry must see
// that error, not the aborted transaction's that follows it).
enum class create_failures { ignored, raised };

// One transaction on connection's default catalog: the data table and pipeline_state created
// if missing, the rows and the state row written, then before_commit called (when given) and
// the transaction committed. On any failure nothing of it is kept (tables it created included)
// and std::runtime_error "<op> failed: <DuckDB's message>" is thrown; an exception from
// before_commit passes through, the transaction rolled back.
void write_checkpoint(const std::string &op, duckdb::Connection &connection, const checkpoint &cp,
                      row_writer rows, create_failures creates = create_failures::ignored,
                      const std::function<void()> &before_commit = {});

// The texts a stored checkpoint leaves in the payload, made before anything is written so that
// nothing on the Python side can fail once the rows are stored.
struct checkpoint_texts {
    pybind11::str duckdb_path;
    pybind11::str data_table;
};
checkpoint_texts texts_of(const checkpoint &cp);

// The payload after a stored checkpoint: "values" removed, "duckdb_path" and "data_table" set.
void finish_checkpoint(pybind11::dict payload, const checkpoint_texts &texts);

}  // namespace velsarin
