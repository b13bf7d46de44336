// What an SQL op reads from the payload, and what it leaves there. Shared by the op that opens
// its database for each call and the one that keeps it open; each names itself (op) in its
// messages.
#pragma once

#include "host/pipeline.hpp"

#include <string>

namespace velsarin {

struct sql_request {
    std::string duckdb_path;
    std::string statement;  // the SQL with its table placeholders filled in
    std::string out_table;
};

// Requires "duckdb_path", "data_table", "sql" and "out_table" (in that order), each read by
// the string rule, and fills "{in_table}" and "{out_table}" into the SQL.
sql_request read_sql_request(const std::string &op, const pybind11::dict &payload);

// The payload after the SQL ran: "data_table" moved on to the table it produced.
void finish_sql(pybind11::dict payload, const sql_request &request);

}  // namespace velsarin
