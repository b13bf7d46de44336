// A database file cut short (a copy broken off, a restore that stopped) still opens in DuckDB
// when its headers and catalog survive, since DuckDB reads the other blocks only when it needs
// them. Rows checkpointed into it would be committed to the write-ahead log and never move into
// the file, and the table they join can no longer be read. The table store ops refuse it.
#pragma once

#include <duckdb.hpp>

#include <string>

namespace velsarin {

// Throws std::runtime_error "<op> failed: database file "<path>" is truncated: ..." when the
// file at path, opened as connection's default database, is too short to hold its three
// headers and the storage blocks that DuckDB records in use. Nothing for an in-memory
// database. Call it before anything is written.
void refuse_if_truncated(const std::string &op, const std::string &path,
                         duckdb::Connection &connection);

}  // namespace velsarin
