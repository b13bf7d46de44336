#include "tablestore/lake.hpp"

#include "tablestore/checkpoint.hpp"

#include "tablestore/open_in_process.hpp"

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace py = pybind11;

namespace velsarin {

namespace {

constexpr char lake_prefix[] = "ducklake:";
constexpr char extra[] = "pip install 'velsarin[lake]'";

// Catalog races with other writers, each settled by trying again (two processes creating a new
// lake, a duplicate key in the catalog's tables, or a table, or committing at once): this many
// times at the least and for as long as conflict_patience lasts. A SQLite catalog gives a commit
// that meets another writer's no wait of its own, so several writers at full speed lose often;
// in time each wins.
constexpr int least_attempts = 12;
constexpr std::chrono::seconds conflict_patience{30};

// DuckLake's own retries of a commit that meets another (its settings of these names), before
// a conflict reaches us; measured with four writers on one PostgreSQL catalog.
constexpr char retry_settings[] =
    "SET ducklake_max_retry_count = 20; SET ducklake_retry_wait_ms = 20; "
    "SET ducklake_retry_backoff = 1.5;";

// Checkpoints of up to this many rows are kept in the catalog itself rather than as a data
// file each: a day of one-row samples would otherwise leave 86,400 files.
constexpr int inlining_row_limit = 1000;

// The catalog that a lake path names: the DuckDB type it attaches as (empty: a DuckDB file),
// the extension that type needs, and what is attached (a connection string, or a file).
struct lake_catalog {
    std::string type;
    std::string extension;
    std::string target;
};

lake_catalog catalog_of(const std::string &path) {
    const std::string rest = path.substr(std::strlen(lake_prefix));
    for (const lake_catalog &kind :
         {lake_catalog{"postgres", "postgres_scanner", ""},
          lake_catalog{"sqlite", "sqlite_scanner", ""}, lake_catalog{"", "", ""}}) {
        const std::string prefix = (kind.type.empty() ? "duckdb" : kind.type) + ":";
        if (rest.rfind(prefix, 0) == 0) {
            return {kind.type, kind.extension, rest.substr(prefix.size())};
        }
    }
    return {"", "", rest};
}

std::string literal(const std::string &text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c;
        if (c == '\'') {
            quoted += '\'';
        }
    }
    return quoted + "'";
}

bool is_file(const std::string &path) {
    struct stat status{};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string extension_subfolder() {
    return duckdb::DuckDB::LibraryVersion() + std::string("/") + duckdb::DuckDB::Platform();
}

// The "extensions" folder of the installed extension wheels (the namespace package
// duckdb_ext, which `pip install velsarin[lake]` brings, or the build tree's .deps/duckdb-ext on
// the import path) that holds ducklake for this DuckDB; empty when there is none.
std::string extension_directory() {
    const std::string wanted = "/" + extension_subfolder() + "/ducklake.duckdb_extension";
    py::object spec = py::module_::import("importlib.util").attr("find_spec")("duckdb_ext");
    if (spec.is_none()) {
        return "";
    }
    py::object locations = spec.attr("submodule_search_locations");
    if (locations.is_none()) {
        return "";
    }
    for (py::handle location : locations) {
        const std::string folder = py::str(location).cast<std::string>() + "/extensions";
        if (is_file(folder + wanted)) {
            return folder;
        }
    }
    return "";
}

[[noreturn]] void fail(const std::string &op, const std::string &message) {
    throw std::runtime_error(op + " failed: " + message);
}

void run(const std::string &op, duckdb::Connection &connection, const std::string &sql) {
    const std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(sql);
    if (result->HasError()) {
        fail(op, result->GetError());
    }
}

// Loads an extension from its file, naming the file when it is missing or refused (a file that
// is not the one signed, for one).
void load(const std::string &op, duckdb::Connection &connection, const std::string &directory,
          const std::string &name) {
    const std::string file =
        directory + "/" + extension_subfolder() + "/" + name + ".duckdb_extension";
    if (!is_file(file)) {
        fail(op, "extension file " + file + " is missing; reinstall it: " + extra);
    }
    const std::unique_ptr<duckdb::MaterializedQueryResult> result =
        connection.Query("LOAD " + literal(file));
    if (result->HasError()) {
        fail(op, "cannot load extension file " + file + ": " + result->GetError());
    }
}

// sql, tried again while it loses a race with another process over the catalog.
void run_settling(const std::string &op, duckdb::Connection &connection, const std::string &sql) {
    const auto began = std::chrono::steady_clock::now();
    for (int attempt = 1;; ++attempt) {
        const std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(sql);
        if (!result->HasError()) {
            return;
        }
        if (!lost_a_conflict(result->GetError()) || !try_again(attempt, began)) {
            fail(op, result->GetError());
        }
        back_off(attempt);
    }
}

// data_path as DuckLake is given it: a local folder absolute (DuckLake stores it as given, and
// resolves a relative one from the current folder of each reader), "~" expanded as DuckDB does;
// a URL or an empty path as is.
std::string absolute_folder(const std::string &data_path) {
    if (data_path.empty() || data_path.find("://") != std::string::npos) {
        return data_path;
    }
    std::error_code error;
    std::filesystem::path folder =
        std::filesystem::absolute(as_duckdb_expands(data_path), error).lexically_normal();
    if (error) {
        return data_path;
    }
    std::string text = folder.string();
    if (!text.empty() && text.back() != '/') {
        text += '/';
    }
    return text;
}

bool same_folder(const std::string &held, const std::string &given) {
    return !held.empty() && absolute_folder(held) == given;
}

// The data folder the attached lake's catalog holds.
std::string stored_data_path(const std::string &op, duckdb::Connection &connection) {
    const std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(
        "SELECT value FROM __ducklake_metadata_lake.ducklake_metadata WHERE key = 'data_path'");
    if (result->HasError()) {
        fail(op, result->GetError());
    }
    return result->RowCount() == 0 ? "" : result->GetValue(0, 0).ToString();
}

// The data folder an existing lake's catalog holds, attached by attach without one (and left
// attached).
std::string held_data_path(const std::string &op, duckdb::Connection &connection,
                           const std::string &attach) {
    run_settling(op, connection,
                 attach + "DATA_INLINING_ROW_LIMIT " + std::to_string(inlining_row_limit) + ")");
    return stored_data_path(op, connection);
}

// A descriptor, closed when it goes.
class descriptor {
   public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const {
        return fd_;
    }

   private:
    int fd_;
};

}  // namespace

bool is_lake(const std::string &path) {
    return path.rfind(lake_prefix, 0) == 0;
}

void configure(duckdb::DBConfig &config, const std::string &op, bool lake) {
    config.SetOptionByName("autoinstall_known_extensions", duckdb::Value::BOOLEAN(false));
    config.SetOptionByName("autoload_known_extensions", duckdb::Value::BOOLEAN(false));
    if (!lake) {
        return;
    }
    const std::string directory = extension_directory();
    if (directory.empty()) {
        fail(op, "a DuckLake store needs the DuckLake and PostgreSQL extensions of DuckDB " +
                     std::string(duckdb::DuckDB::LibraryVersion()) + ": " + extra);
    }
    config.SetOptionByName("extension_directory", duckdb::Value(directory));
}

std::string attach_lake(const std::string &op, duckdb::Connection &connection,
                        const std::string &path, const std::string &data_path) {
    const std::string directory = connection.context->db->config.options.extension_directory;
    const lake_catalog catalog = catalog_of(path);
    if (!catalog.extension.empty()) {
        load(op, connection, directory, catalog.extension);
    }
    load(op, connection, directory, "ducklake");
    run(op, connection, retry_settings);
    std::string options = "DATA_INLINING_ROW_LIMIT " + std::to_string(inlining_row_limit);
    // A SQLite catalog in write-ahead-log mode lets readers read while a writer commits, and a
    // writer commit while they read; in its default mode a reader that reads again and again
    // (a notebook on the plant) keeps the writers' commits locked out. The mode stays with the
    // file, so readers need not ask for it.
    if (catalog.type == "sqlite") {
        options += ", META_JOURNAL_MODE 'WAL'";
    }
    std::string folder = absolute_folder(data_path);
    // A new file lake's default folder, beside its catalog, is stored absolute like any other.
    if (folder.empty() && catalog.type.empty() && !is_file(as_duckdb_expands(catalog.target))) {
        folder = absolute_folder(catalog.target + ".files");
    }
    if (!folder.empty()) {
        options += ", DATA_PATH " + literal(folder);
    }
    const std::string attach = "ATTACH " + literal(path) + " AS lake (";
    try {
        run_settling(op, connection, attach + options + ")");
    } catch (const std::runtime_error &error) {
        // A lake made before data folders were stored absolute holds the folder as it was
        // given; the same folder, now given absolute, is still the lake's.
        if (std::string(error.what()).find("does not match existing data path") ==
                std::string::npos ||
            !same_folder(held_data_path(op, connection, attach), folder)) {
            throw;
        }
    }
    run(op, connection, "USE lake");
    run_settling(op, connection, pipeline_state_create);
    return absolute_folder(stored_data_path(op, connection));
}

std::optional<std::string> held_lake_data_path(const std::string &path) {
    const char op[] = "lake_data_path";
    if (!is_lake(path)) {
        throw std::invalid_argument(std::string(op) + ": " + path +
                                    " is not a DuckLake path (ducklake:...)");
    }
    const lake_catalog catalog = catalog_of(path);
    if (catalog.type != "postgres" && !is_file(as_duckdb_expands(catalog.target))) {
        return std::nullopt;
    }
    duckdb::DBConfig config;
    configure(config, op, true);
    duckdb::DuckDB database(nullptr, &config);
    duckdb::Connection connection(database);
    if (!catalog.extension.empty()) {
        load(op, connection, config.options.extension_directory, catalog.extension);
    }
    run(op, connection,
        "ATTACH " + literal(catalog.target) + " AS catalog (" +
            (catalog.type.empty() ? "" : "TYPE " + catalog.type + ", ") + "READ_ONLY)");
    const std::unique_ptr<duckdb::MaterializedQueryResult> tables = connection.Query(
        "SELECT schema_name FROM duckdb_tables() WHERE database_name = 'catalog' AND "
        "table_name = 'ducklake_metadata'");
    if (tables->HasError()) {
        fail(op, tables->GetError());
    }
    if (tables->RowCount() == 0) {
        return std::nullopt;
    }
    const std::string schema = tables->GetValue(0, 0).ToString();
    const std::unique_ptr<duckdb::MaterializedQueryResult> held = connection.Query(
        "SELECT value FROM catalog." + duckdb::KeywordHelper::WriteOptionallyQuoted(schema) +
        ".ducklake_metadata WHERE key = 'data_path'");
    if (held->HasError()) {
        fail(op, held->GetError());
    }
    if (held->RowCount() == 0) {
        return std::nullopt;
    }
    return held->GetValue(0, 0).ToString();
}

bool writes_data_file(std::size_t rows) {
    return rows > static_cast<std::size_t>(inlining_row_limit);
}

void sync_data_files(const std::string &op, const std::string &folder) {
    if (folder.empty() || folder.find("://") != std::string::npos) {
        return;
    }
    const descriptor held(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (held.get() < 0 && errno == ENOENT) {
        return;  // no data file was ever written
    }
    // One call for the whole file system: the new files, their folders and their names, without
    // listing what DuckLake wrote.
    if (held.get() < 0 || syncfs(held.get()) != 0) {
        fail(op, "cannot sync the lake's data files in " + folder + ": " + std::strerror(errno));
    }
}

bool lost_a_conflict(const std::string &message) {
    // PostgreSQL's words when two writers create the same catalog table, type or row at once
    // (a new lake, a first inlined checkpoint), DuckLake's for a commit that lost, and SQLite's
    // for a catalog file that another process is writing (it has no wait of its own here).
    for (const char *sign :
         {"onflict", "duplicate key value", "could not serialize access", "already exists",
          "Failed to commit DuckLake transaction", "database is locked"}) {
        if (message.find(sign) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool try_again(int attempt, std::chrono::steady_clock::time_point began) {
    return attempt < least_attempts || std::chrono::steady_clock::now() - began < conflict_patience;
}

void back_off(int attempt) {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> jitter(0, 10 << std::clamp(attempt, 0, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + jitter(random)));
}

}  // namespace velsarin
