#include "lake.hpp"

#include "checkpoint.hpp"

#include <pybind11/pybind11.h>

#include <sys/stat.h>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace py = pybind11;

namespace velsarin {

namespace {

constexpr char lake_prefix[] = "ducklake:";
constexpr char postgres_prefix[] = "ducklake:postgres:";
constexpr char extra[] = "pip install 'velsarin[lake]'";

// Catalog races with other writers, each settled by trying again: two processes creating a new
// lake (a duplicate key in the catalog's tables), or a table, or committing at once.
constexpr int attempts = 12;

// DuckLake's own retries of a commit that meets another (its settings of these names), before
// a conflict reaches us; measured with four writers on one PostgreSQL catalog.
constexpr char retry_settings[] =
    "SET ducklake_max_retry_count = 20; SET ducklake_retry_wait_ms = 20; "
    "SET ducklake_retry_backoff = 1.5;";

// Checkpoints of up to this many rows are kept in the catalog itself rather than as a data
// file each: a day of one-row samples would otherwise leave 86,400 files.
constexpr int inlining_row_limit = 1000;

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

void wait_a_little(int attempt) {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> jitter(0, 10 * (1 << std::min(attempt, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + jitter(random)));
}

// sql, tried again while it loses a race with another process over the catalog.
void run_settling(const std::string &op, duckdb::Connection &connection, const std::string &sql) {
    for (int attempt = 1;; ++attempt) {
        const std::unique_ptr<duckdb::MaterializedQueryResult> result = connection.Query(sql);
        if (!result->HasError()) {
            return;
        }
        if (attempt >= attempts || !lost_a_conflict(result->GetError())) {
            fail(op, result->GetError());
        }
        wait_a_little(attempt);
    }
}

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

void attach_lake(const std::string &op, duckdb::Connection &connection, const std::string &path,
                 const std::string &data_path) {
    const std::string directory = connection.context->db->config.options.extension_directory;
    if (path.rfind(postgres_prefix, 0) == 0) {
        load(op, connection, directory, "postgres_scanner");
    }
    load(op, connection, directory, "ducklake");
    run(op, connection, retry_settings);
    std::string options = "DATA_INLINING_ROW_LIMIT " + std::to_string(inlining_row_limit);
    if (!data_path.empty()) {
        options += ", DATA_PATH " + literal(data_path);
    }
    run_settling(op, connection, "ATTACH " + literal(path) + " AS lake (" + options + ")");
    run(op, connection, "USE lake");
    run_settling(op, connection, pipeline_state_create);
}

bool lost_a_conflict(const std::string &message) {
    // PostgreSQL's words when two writers create the same catalog table, type or row at once
    // (a new lake, a first inlined checkpoint), and DuckLake's for a commit that lost.
    for (const char *sign : {"onflict", "duplicate key value", "could not serialize access",
                             "already exists", "Failed to commit DuckLake transaction"}) {
        if (message.find(sign) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace velsarin
