// store_checkpoint: duckdb_checkpoint_cpp's checkpoint (the same keys, tables, rows, checks and
// all-or-nothing transaction) into a store kept open for the process (kept_open.hpp): a local
// database file, or a DuckLake that many processes share.
#include "host/payload.hpp"
#include "tablestore/checkpoint.hpp"
#include "tablestore/kept_open.hpp"
#include "tablestore/lake.hpp"
#include "tablestore/store_ops.hpp"

#include <duckdb/common/error_data.hpp>
#include <duckdb/main/valid_checker.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace velsarin {

namespace {

// A checkpoint into a lake that lost to another writer's commit wrote nothing: it is tried again
// as the lake's own catalog calls are (try_again, back_off).
void write_to_lake(const std::string &op, kept_store &store, const checkpoint &cp) {
    // A data file that the catalog names must be on the disk before the catalog does: a crash
    // after the commit would otherwise leave the lake naming a file cut short or empty.
    std::function<void()> sync;
    if (writes_data_file(cp.values.size())) {
        sync = [&op, &store] { sync_data_files(op, store.data_folder); };
    }
    const auto began = std::chrono::steady_clock::now();
    for (int attempt = 1;; ++attempt) {
        try {
            write_checkpoint(op, *store.connection, cp, row_writer::insert, create_failures::raised,
                             sync);
            return;
        } catch (const std::exception &error) {
            if (!lost_a_conflict(duckdb::ErrorData(error).Message()) ||
                !try_again(attempt, began)) {
                throw;
            }
        }
        back_off(attempt);
    }
}

}  // namespace

void store_checkpoint(pipeline::Data &data) {
    const char op[] = "store_checkpoint";
    const checkpoint cp = read_checkpoint(op, data.payload);
    refuse_password(op, cp.duckdb_path);
    const std::string lake_data_path = pipeline::text_or(data.payload, {"lake_data_path"}, "");
    const checkpoint_texts texts = texts_of(cp);
    kept_store &store = open_store(op, cp.duckdb_path, lake_data_path);
    try {
        if (store.lake) {
            write_to_lake(op, store, cp);
        } else {
            write_checkpoint(op, *store.connection, cp, row_writer::appender);
        }
    } catch (...) {
        // A database that a failure invalidated (a full disk, for one) refuses every later
        // call, and a lake whose catalog connection broke (PostgreSQL restarted, the network
        // gone) does not reconnect: closed, the next call opens it afresh.
        if (store.lake || duckdb::ValidChecker::IsInvalidated(*store.database->instance)) {
            close_store(cp.duckdb_path);
        }
        throw;
    }
    if (!store.lake) {
        confirm_still_named(op, store);
    }
    finish_checkpoint(data.payload, texts);
}

}  // namespace velsarin
