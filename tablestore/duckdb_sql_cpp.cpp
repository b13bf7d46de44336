// duckdb_sql_cpp: runs the payload's SQL, with "{in_table}" and "{out_table}" filled in, against
// the payload's DuckDB database and moves "data_table" on to the table the SQL produced.
#include "database_file.hpp"
#include "open_in_process.hpp"
#include "payload.hpp"
#include "placeholders.hpp"
#include "tablestore_ops.hpp"

#include <duckdb.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace velsarin {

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

    const std::string statement = fill_table_placeholders(sql, data_table, out_table);

    refuse_if_open_in_this_process("duckdb_sql_cpp", duckdb_path);
    duckdb::DuckDB database(duckdb_path);
    duckdb::Connection connection(database);
    refuse_if_truncated("duckdb_sql_cpp", duckdb_path, connection);
    std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(statement);
    if (result->HasError()) {
        throw std::runtime_error("duckdb_sql_cpp failed: " + result->GetError());
    }
    payload["data_table"] = py::str(out_table);
}

}  // namespace velsarin
