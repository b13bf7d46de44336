/*
 * Turns an SQL op's payload into a request before the database is opened, and records the output
 * table in the payload once the statement has run.
 */
#include "tablestore/sql_request.hpp"

#include "host/payload.hpp"
#include "tablestore/payload_strings.hpp"
#include "tablestore/placeholders.hpp"

#include <stdexcept>

namespace py = pybind11;

namespace velsarin {

sql_request read_sql_request(const std::string &op, const py::dict &payload) {
    // Checked before any value is read, so a missing key is reported ahead of a bad value.
    for (const char *key : {"duckdb_path", "data_table", "sql", "out_table"}) {
        if (!payload.contains(key)) {
            throw std::runtime_error(op + " requires payload['" + key + "']");
        }
    }
    sql_request request;
    // Each by the string rule (docs/ops.md, "Reading payload values").
    request.duckdb_path = pipeline::text(payload["duckdb_path"]);
    refuse_nul_in_path(op, request.duckdb_path);
    const std::string data_table = pipeline::text(payload["data_table"]);
    const std::string sql = pipeline::text(payload["sql"]);
    request.out_table = pipeline::text(payload["out_table"]);
    request.statement = fill_table_placeholders(sql, data_table, request.out_table);
    return request;
}

// The dict is passed by value, but the copy refers to the same Python object, so the caller's
// payload changes.
void finish_sql(py::dict payload, const sql_request &request) {
    payload["data_table"] = py::str(request.out_table);
}

}  // namespace velsarin
