// duckdb_sql_cpp: runs the payload's SQL, with "{in_table}" and "{out_table}" filled in, against
// the payload's DuckDB database and moves "data_table" on to the table the SQL produced.
#include "tablestore/database_file.hpp"
#include "tablestore/open_in_process.hpp"
#include "tablestore/sql_request.hpp"
#include "tablestore/tablestore_ops.hpp"

#include <duckdb.hpp>

#include <memory>
#include <stdexcept>

namespace velsarin {

void duckdb_sql_cpp(pipeline::Data &data) {
    const char op[] = "duckdb_sql_cpp";
    const sql_request request = read_sql_request(op, data.payload);
    refuse_if_open_in_this_process(op, request.duckdb_path);
    duckdb::DuckDB database(request.duckdb_path);
    duckdb::Connection connection(database);
    refuse_if_truncated(op, request.duckdb_path, connection);
    std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(request.statement);
    if (result->HasError()) {
        throw std::runtime_error(std::string(op) + " failed: " + result->GetError());
    }
    finish_sql(data.payload, request);
}

}  // namespace velsarin
