// Databases kept open for the process: one DuckDB instance and connection per store, reused by
// every later call on the same store, until closed. A store is a local database file (keyed by
// the file its path named when it opened, however the path is spelled) or a DuckLake (keyed by
// its path as given). A store is only ever used by the process that opened it.
#pragma once

#include <duckdb.hpp>

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velsarin {

struct kept_store {
    std::string path;  // the "duckdb_path" it was opened for
    std::string key;   // what that path named then: see key_of
    bool lake = false;
    pid_t opened_by = 0;
    // The local database file it opened (file: there is one), which the path may stop naming.
    bool file = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string data_folder;  // a lake's data folder, absolute
    std::unique_ptr<duckdb::DuckDB> database;
    std::unique_ptr<duckdb::Connection> connection;
};

// The open store for path, opened on first use. lake_data_path is the DuckLake's data folder
// (empty: DuckLake's default beside a .ducklake file; a PostgreSQL lake needs one). Throws
// std::runtime_error "<op> failed: ..." when it cannot be opened; nothing is kept open then.
// A local store whose path no longer names the file it opened (removed, moved away, replaced)
// is closed first and the path opened afresh.
kept_store &open_store(const std::string &op, const std::string &path,
                       const std::string &lake_data_path);

// Opens the store for path as the store ops would, refusing what they refuse before they open,
// unless it is open; writes nothing. Throws as open_store does ("open_ahead" for the op).
void open_store_ahead(const std::string &path, const std::string &lake_data_path);
// After a call wrote into store: throws std::runtime_error "<op> failed: database file ... was
// removed or replaced while this call wrote to it ..." when its path no longer names the file
// it opened, closing it, so that nothing written into a removed file is reported stored.
void confirm_still_named(const std::string &op, const kept_store &store);

// Closes the store that path names, if open; true when one was. Closing a local file moves
// its committed rows into the file and frees it for other processes.
bool close_store(const std::string &path);

// Closes every open store; returns how many were open.
std::size_t close_all_stores();

// The paths of the open stores, in the order they were opened.
std::vector<std::string> open_store_paths();

// "duckdb_path must not hold a password ..." when path holds one, read as libpq reads it (a
// "password=" setting, a URI's user:password@, or a percent-encoded "password" query keyword):
// it is stored as given in every pipeline_state row. Empty when it holds none.
std::string password_problem(const std::string &path);

// Throws std::invalid_argument "<op>: " + password_problem(path) when that is not empty.
void refuse_password(const std::string &op, const std::string &path);

}  // namespace velsarin
