// Databases kept open for the process: one DuckDB instance and connection per store, reused by
// every later call on the same store, until closed. A store is a local database file (keyed by
// the file it names, however the path is spelled) or a DuckLake (keyed by its path as given).
#pragma once

#include <duckdb.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velsarin {

struct kept_store {
    std::string path;  // the "duckdb_path" it was opened for
    bool lake = false;
    std::unique_ptr<duckdb::DuckDB> database;
    std::unique_ptr<duckdb::Connection> connection;
};

// The open store for path, opened on first use. lake_data_path is the DuckLake's data folder
// (empty: DuckLake's default beside a .ducklake file; a PostgreSQL lake needs one). Throws
// std::runtime_error "<op> failed: ..." when it cannot be opened; nothing is kept open then.
kept_store &open_store(const std::string &op, const std::string &path,
                       const std::string &lake_data_path);

// Closes the store that path names, if open; true when one was. Closing a local file moves
// its committed rows into the file and frees it for other processes.
bool close_store(const std::string &path);

// Closes every open store; returns how many were open.
std::size_t close_all_stores();

// The paths of the open stores, in the order they were opened.
std::vector<std::string> open_store_paths();

// Throws std::invalid_argument "<op>: duckdb_path must not hold a password ..." when path
// holds one (a libpq "password=" setting, or a URI's user:password@): it is stored as given in
// every pipeline_state row.
void refuse_password(const std::string &op, const std::string &path);

}  // namespace velsarin
