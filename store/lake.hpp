// DuckLake stores: "ducklake:postgres:<libpq connection string>" (a catalog in PostgreSQL that
// many processes and machines share) or "ducklake:<file>.ducklake" (a catalog file on one
// machine), attached to an in-memory DuckDB instance under the name "lake".
#pragma once

#include <duckdb.hpp>

#include <string>

namespace velsarin {

// True for a "ducklake:" path.
bool is_lake(const std::string &path);

// The DuckDB settings every kept-open store opens with: no extension is ever downloaded, and
// extensions load only from the folder of the installed extension wheels (when found), with
// their signatures checked.
void configure(duckdb::DBConfig &config, const std::string &op, bool lake);

// Loads the extensions the lake needs, attaches it as "lake" with data_path (may be empty for
// a file lake) and makes it the default catalog, creating its catalog and pipeline_state when
// new. Another process attaching or creating at the same moment is waited out. Throws
// std::runtime_error "<op> failed: ..." on failure.
void attach_lake(const std::string &op, duckdb::Connection &connection, const std::string &path,
                 const std::string &data_path);

// True for a DuckLake commit that lost to another writer's (a conflict on the catalog), after
// which the whole transaction may be tried again: it wrote nothing.
bool lost_a_conflict(const std::string &message);

}  // namespace velsarin
