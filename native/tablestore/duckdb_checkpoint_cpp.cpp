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
#include "tablestore/checkpoint.hpp"
#include "tablestore/database_file.hpp"
#include "tablestore/open_in_process.hpp"
#include "tablestore/tablestore_ops.hpp"

#include <duckdb.hpp>

namespace velsarin {

void duckdb_checkpoint_cpp(pipeline::Data &data) {
    const char op[] = "duckdb_checkpoint_cpp";
    const checkpoint cp = read_checkpoint(op, data.payload);
    const checkpoint_texts texts = texts_of(cp);
    refuse_if_open_in_this_process(op, cp.duckdb_path);
    {
        duckdb::DuckDB database(cp.duckdb_path);
        duckdb::Connection connection(database);
        refuse_if_truncated(op, cp.duckdb_path, connection);
        write_checkpoint(op, connection, cp, row_writer::appender);
    }  // closed before the payload says it is stored: closing moves the rows into the file
    finish_checkpoint(data.payload, texts);
}

}  // namespace velsarin
