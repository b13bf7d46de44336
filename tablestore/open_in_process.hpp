// Whether a database file is already open in this process. DuckDB's file lock is held per
// process, so a second DuckDB instance on a file that this process already has open (through
// the duckdb package, say) is not refused by DuckDB: both instances then write the file, and
// whichever closes last overwrites the other's checkpoints. The table store ops refuse such a
// file instead.
#pragma once

#include <string>

namespace velsarin {

// The file that DuckDB opens for path: a leading "~" is replaced by the home directory.
std::string as_duckdb_expands(const std::string &path);

// True when path names an existing regular file that one of this process's open descriptors
// refers to (same device and inode, as /proc/self/fd shows). False for "", ":memory:" and a
// path that does not exist (yet). A leading "~" is expanded as DuckDB expands it.
bool open_in_this_process(const std::string &path);

// Throws std::runtime_error "<op> failed: database file "<path>" is already open in this
// process ..." when open_in_this_process(path); call it before the database is opened.
void refuse_if_open_in_this_process(const std::string &op, const std::string &path);

}  // namespace velsarin
