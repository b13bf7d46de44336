#include "kept_open.hpp"

#include "database_file.hpp"
#include "lake.hpp"
#include "open_in_process.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velsarin {

namespace {

// In the order opened. A handful of stores per process: a list is enough.
std::vector<std::unique_ptr<kept_store>> &stores() {
    static std::vector<std::unique_ptr<kept_store>> open;
    return open;
}

// What tells two stores apart: the file a local path names (two spellings of one file would
// otherwise get two DuckDB instances on it, which lose each other's rows), a lake's path as is.
std::string key_of(const std::string &path) {
    if (is_lake(path) || path.empty() || path == ":memory:") {
        return path;
    }
    std::error_code error;
    const std::filesystem::path file =
        std::filesystem::weakly_canonical(as_duckdb_expands(path), error);
    return error ? path : file.string();
}

std::vector<std::unique_ptr<kept_store>>::iterator find(const std::string &key) {
    return std::find_if(stores().begin(), stores().end(),
                        [&key](const auto &store) { return key_of(store->path) == key; });
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

kept_store &open_store(const std::string &op, const std::string &path,
                       const std::string &lake_data_path) {
    const std::string key = key_of(path);
    // ":memory:" is a new database for every instance: kept open, it is one per process.
    if (const auto found = find(key); found != stores().end()) {
        return **found;
    }
    auto store = std::make_unique<kept_store>();
    store->path = path;
    store->lake = is_lake(path);
    if (!store->lake) {
        refuse_if_open_in_this_process(op, path);
    }
    duckdb::DBConfig config;
    configure(config, op, store->lake);
    store->database =
        std::make_unique<duckdb::DuckDB>(store->lake ? nullptr : path.c_str(), &config);
    store->connection = std::make_unique<duckdb::Connection>(*store->database);
    if (store->lake) {
        attach_lake(op, *store->connection, path, lake_data_path);
    } else {
        refuse_if_truncated(op, path, *store->connection);
    }
    stores().push_back(std::move(store));
    return *stores().back();
}

bool close_store(const std::string &path) {
    const auto found = find(key_of(path));
    if (found == stores().end()) {
        return false;
    }
    stores().erase(found);
    return true;
}

std::size_t close_all_stores() {
    const std::size_t count = stores().size();
    // Newest first, as they would unwind.
    while (!stores().empty()) {
        stores().pop_back();
    }
    return count;
}

std::vector<std::string> open_store_paths() {
    std::vector<std::string> paths;
    for (const auto &store : stores()) {
        paths.push_back(store->path);
    }
    return paths;
}

void refuse_password(const std::string &op, const std::string &path) {
    const std::string text = lowered(path);
    bool held = false;
    // libpq's keyword/value form: password=..., spaces allowed around "=".
    for (std::size_t at = text.find("password"); at != std::string::npos && !held;
         at = text.find("password", at + 1)) {
        std::size_t next = at + 8;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) {
            ++next;
        }
        held = next < text.size() && text[next] == '=';
    }
    // The URI form: postgresql://user:password@host/...
    if (const std::size_t scheme = text.find("://"); !held && scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t at = text.find('@', start);
        const std::size_t end = text.find_first_of("/?", start);
        held = at != std::string::npos && (end == std::string::npos || at < end) &&
               text.find(':', start) < at;
    }
    if (held) {
        throw std::invalid_argument(
            op +
            ": duckdb_path must not hold a password: it is stored as given in every "
            "pipeline_state row; give the password through PGPASSWORD, a ~/.pgpass file "
            "(PGPASSFILE) or a service file (PGSERVICE)");
    }
}

}  // namespace velsarin
