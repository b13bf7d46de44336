#include "tablestore/database_file.hpp"

#include "tablestore/open_in_process.hpp"

#include <duckdb/main/attached_database.hpp>
#include <duckdb/main/database_manager.hpp>
#include <duckdb/storage/database_size.hpp>
#include <duckdb/storage/storage_manager.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>

namespace velsarin {

namespace {

// A DuckDB file begins with its main header and two database headers, 4 KiB each; the storage
// blocks follow. Free blocks at the end may be missing from the file, blocks in use may not, so
// a file shorter than the headers and its blocks in use has lost some of them.
constexpr duckdb::idx_t header_bytes = 3 * 4096;

}  // namespace

void refuse_if_truncated(const std::string &op, const std::string &path,
                         duckdb::Connection &connection) {
    duckdb::ClientContext &context = *connection.context;
    const duckdb::shared_ptr<duckdb::AttachedDatabase> database =
        duckdb::DatabaseManager::Get(context).GetDatabase(
            duckdb::DatabaseManager::GetDefaultDatabase(context));
    if (!database || database->GetStorageManager().InMemory()) {
        return;
    }
    const duckdb::DatabaseSize size = database->GetStorageManager().GetDatabaseSize();
    struct stat file{};
    // A path that does not name a local file (a prefix that DuckDB resolves) is left to DuckDB.
    if (stat(as_duckdb_expands(path).c_str(), &file) != 0) {
        return;
    }
    const auto needed =
        static_cast<std::int64_t>(header_bytes + size.block_size * size.used_blocks);
    if (file.st_size < needed) {
        throw std::runtime_error(op + " failed: database file \"" + path +
                                 "\" is truncated: it holds " + std::to_string(file.st_size) +
                                 " bytes, fewer than the " + std::to_string(needed) +
                                 " of the blocks it records in use");
    }
}

}  // namespace velsarin
