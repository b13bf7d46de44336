// duckdb_sql_cpp: runs the payload's SQL, with "{in_table}" and "{out_table}" filled in, against
// the payload's DuckDB database and moves "data_table" on to the table the SQL produced.
#include "open_in_process.hpp"
#include "payload.hpp"
#include "tablestore_ops.hpp"

#include <duckdb.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace velsarin {

namespace {

// Replaces every occurrence of placeholder, left to right; text that a replacement inserts is
// not searched again, so a replacement holding its own placeholder is inserted once.
void fill_placeholder(std::string &text, const std::string &placeholder,
                      const std::string &replacement) {
    if (placeholder.empty()) {
        return;
    }
    std::size_t position = 0;
    while ((position = text.find(placeholder, position)) != std::string::npos) {
        text.replace(position, placeholder.size(), replacement);
        position += replacement.size();
    }
}

}  // namespace

void duckdb_sql_cpp(pipeline::Data &data) {
    py::dict payload = data.payload;
    for (const char *key : {"duckdb_path", "data_table", "sql", "out_table"}) {
        if (!payload.contains(key)) {
            throw std::runtime_error(std::string("duckdb_sql_cpp requires payload['") + key + "']");
        }
    }
    // Each by the string rule (docs/ops.md, "Reading payload values").
    const std::string duckdb_path = pipeline::text(payload["duckdb_path"]);
    // DuckDB would stop at the NUL and open another file than the one the payload names.
    if (duckdb_path.find('\0') != std::string::npos) {
        throw std::invalid_argument("duckdb_sql_cpp: duckdb_path must not contain NUL characters");
    }
    const std::string data_table = pipeline::text(payload["data_table"]);
    const std::string sql = pipeline::text(payload["sql"]);
    const std::string out_table = pipeline::text(payload["out_table"]);

    std::string statement = sql;
    fill_placeholder(statement, "{in_table}", data_table);
    fill_placeholder(statement, "{out_table}", out_table);

    refuse_if_open_in_this_process("duckdb_sql_cpp", duckdb_path);
    duckdb::DuckDB database(duckdb_path);
    duckdb::Connection connection(database);
    std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(statement);
    if (result->HasError()) {
        throw std::runtime_error("duckdb_sql_cpp failed: " + result->GetError());
    }
    payload["data_table"] = py::str(out_table);
}

}  // namespace velsarin
