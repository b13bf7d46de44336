// store_sql: duckdb_sql_cpp's SQL (the same keys, placeholders and messages) on a store kept
// open for the process (kept_open.hpp).
#include "host/payload.hpp"
#include "tablestore/kept_open.hpp"
#include "tablestore/lake.hpp"
#include "tablestore/sql_request.hpp"
#include "tablestore/store_ops.hpp"

#include <duckdb.hpp>

#include <memory>
#include <stdexcept>

namespace velsarin {

void store_sql(pipeline::Data &data) {
    const char op[] = "store_sql";
    const sql_request request = read_sql_request(op, data.payload);
    refuse_password(op, request.duckdb_path);
    const std::string lake_data_path = pipeline::text_or(data.payload, {"lake_data_path"}, "");
    kept_store &store = open_store(op, request.duckdb_path, lake_data_path);
    const std::unique_ptr<duckdb::MaterializedQueryResult> result =
        store.connection->Query(request.statement);
    if (result->HasError()) {
        const std::string message = std::string(op) + " failed: " + result->GetError();
        // A lake's catalog connection that broke does not come back: the next call reattaches.
        if (store.lake) {
            close_store(request.duckdb_path);
        }
        throw std::runtime_error(message);
    }
    if (store.lake) {
        // The statement may have written data files (a flush of the rows kept in the catalog,
        // a merge, a large insert), and committed them already.
        sync_data_files(op, store.data_folder);
    } else {
        confirm_still_named(op, store);
    }
    finish_sql(data.payload, request);
}

}  // namespace velsarin
