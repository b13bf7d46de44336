// DuckLake stores: "ducklake:postgres:<libpq connection string>" (a catalog in PostgreSQL that
// many processes and machines share) or "ducklake:<file>.ducklake" (a catalog file on one
// machine), attached to an in-memory DuckDB instance under the name "lake".
#pragma once

#include <duckdb.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace velsarin {

// True for a "ducklake:" path.
bool is_lake(const std::string &path);

// The DuckDB settings every kept-open store opens with: no extension is ever downloaded, and
// extensions load only from the folder of the installed extension wheels (when found), with
// their signatures checked.
void configure(duckdb::DBConfig &config, const std::string &op, bool lake);

// Loads the extensions the lake needs, attaches it as "lake" with data_path (may be empty for
// a file lake; a relative one is taken from the current folder and stored absolute) and makes
// it the default catalog, creating its catalog and pipeline_state when new. Another process
// attaching or creating at the same moment is waited out. Returns the lake's data folder as its
// catalog holds it, made absolute. Throws std::runtime_error "<op> failed: ..." on failure.
std::string attach_lake(const std::string &op, duckdb::Connection &connection,
                        const std::string &path, const std::string &data_path);

// The data folder that the catalog of the lake at path holds (as it holds it), read without
// attaching the lake; nothing when there is no lake there yet (no catalog file, or a PostgreSQL
// database without DuckLake's tables). Throws std::invalid_argument for a path that is not a
// lake's, std::runtime_error "lake_data_path failed: ..." when the catalog cannot be read.
std::optional<std::string> held_lake_data_path(const std::string &path);

// Whether inserting that many rows in one transaction writes a data file (larger inserts are
// not kept in the catalog).
bool writes_data_file(std::size_t rows);

// Makes the data files written into folder (a lake's data folder) durable: syncs the file
// system that holds it. Nothing for a folder not made yet or not on this machine (a URL).
// Throws std::runtime_error "<op> failed: cannot sync the lake's data files in <folder>: ...".
void sync_data_files(const std::string &op, const std::string &folder);

// True for a DuckLake commit that lost to another writer's (a conflict on the catalog), after
// which the whole transaction may be tried again: it wrote nothing.
bool lost_a_conflict(const std::string &message);

// Whether a call that has lost attempt races with other writers since it began is tried again:
// twelve times at the least, and for as long as 30 seconds last.
bool try_again(int attempt, std::chrono::steady_clock::time_point began);

// Waits before the next attempt: 5 ms and a random part that grows with attempt, at most 165 ms
// in all, so that writers that met do not meet again.
void back_off(int attempt);

}  // namespace velsarin
