// Whether a database file is already open in this process. DuckDB's file lock is held per
// process, so a second DuckDB instance on a file that this process already has open (through
// the duckdb package, say) is not refused by DuckDB: both instances then write the file, and
// whichever closes last overwrites the other's checkpoints. The table store ops refuse such a
// file instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velsarin {

// The file that DuckDB opens for path: a leading "~" is replaced by the home directory.
std::string as_duckdb_expands(const std::string &path);

// The descriptors of this process that refer to the file of that device and inode, as
// /proc/self/fd shows them (none without /proc).
std::vector<int> descriptors_on(dev_t device, ino_t inode);

// True when path names an existing regular file that one of this process's open descriptors
// refers to (same device and inode), other than the ignored ones. False for "", ":memory:" and
// a path that does not exist (yet). A leading "~" is expanded as DuckDB expands it.
bool open_in_this_process(const std::string &path, const std::vector<int> &ignored = {});

// Throws std::runtime_error "<op> failed: database file "<path>" is already open in this
// process ..." when open_in_this_process(path, ignored); call it before the database is opened.
void refuse_if_open_in_this_process(const std::string &op, const std::string &path,
                                    const std::vector<int> &ignored = {});

}  // namespace velsarin
