#include "tablestore/kept_open.hpp"

#include "host/kept_handles.hpp"
#include "tablestore/database_file.hpp"
#include "tablestore/lake.hpp"
#include "tablestore/open_in_process.hpp"
#include "tablestore/payload_strings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velsarin {

namespace {

using store_list = pipeline::kept_list<kept_store>;

store_list &stores() {
    static store_list open;
    return open;
}

// Descriptors on database files that this process inherited with its parent's stores: they
// are never closed here, and are not the "already open" that a new store is refused for.
std::vector<int> &inherited_descriptors() {
    static std::vector<int> held;
    return held;
}

// What tells two stores apart: the file a local path names (two spellings of one file would
// otherwise get two DuckDB instances on it, which lose each other's rows), a lake's path as is.
// Taken once, when a store opens: a relative path names another file after a change of the
// current folder.
std::string key_of(const std::string &path) {
    if (is_lake(path) || path.empty() || path == ":memory:") {
        return path;
    }
    std::error_code error;
    const std::filesystem::path file = std::filesystem::weakly_canonical(
        std::filesystem::absolute(as_duckdb_expands(path), error), error);
    return error ? path : file.string();
}

store_list::iterator find(const std::string &key) {
    return pipeline::find_kept(stores(), key);
}

// A store that came with fork() belongs to the parent: its DuckDB instance shares the parent's
// descriptors, catalog connections and locks, and its threads did not come along. Used here it
// would write beside the parent's (rows that either process's close then loses), closed here it
// would checkpoint the parent's file under it. DuckDB's own lock then refuses a file that the
// parent still holds, when it is named again.
void forget_inherited() {
    pipeline::forget_inherited(stores(), [](kept_store &store) {
        if (store.file) {
            const std::vector<int> held = descriptors_on(store.device, store.inode);
            inherited_descriptors().insert(inherited_descriptors().end(), held.begin(), held.end());
        }
        static_cast<void>(store.connection.release());
        static_cast<void>(store.database.release());
    });
}

// Whether the store's path still names the file it opened.
bool still_named(const kept_store &store) {
    struct stat now{};
    return !store.file || (stat(store.key.c_str(), &now) == 0 && now.st_dev == store.device &&
                           now.st_ino == store.inode);
}

// Closes the store at it. DuckDB's close checkpoints through its own descriptor, so a file that
// was moved away gets its last rows and a removed one takes them along; nothing is written at
// the path. It then deletes the write-ahead log beside the path, which is its own unless the
// file now at the path came with a log of its own (both restored together): then the store
// closes without that checkpoint and leaves the log to the file it belongs to.
void close_at(store_list::iterator it) {
    kept_store &store = **it;
    if (!still_named(store)) {
        const std::string wal = store.key + ".wal";
        struct stat log{};
        if (stat(wal.c_str(), &log) == 0 && !open_in_this_process(wal)) {
            static_cast<void>(store.connection->Query("PRAGMA disable_checkpoint_on_shutdown"));
        }
    }
    stores().erase(it);
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// libpq's keyword/value form: password=..., spaces allowed around "=".
bool keyword_value_password(const std::string &text) {
    for (std::size_t at = text.find("password"); at != std::string::npos;
         at = text.find("password", at + 1)) {
        std::size_t next = at + 8;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) {
            ++next;
        }
        if (next < text.size() && text[next] == '=') {
            return true;
        }
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// text with its %XX escapes decoded, as libpq decodes each part of a URI.
std::string percent_decoded(const std::string &text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// libpq's URI form, postgresql://[user[:password]@]host[/dbname][?keyword=value&...], read as
// libpq reads it: the user part may hold "?" and ends at an "@" before the first "/", the query's
// keywords are percent-decoded. Where parsers differ the text is read every way that finds a
// password: the user part up to the last "@" (libpq stops at the first), every "?" or "&" as the
// start of a keyword. Any "scheme://" counts, since libpq also expands a URI given as dbname.
bool uri_password(const std::string &text) {
    for (std::size_t scheme = text.find("://"); scheme != std::string::npos;
         scheme = text.find("://", scheme + 1)) {
        const std::size_t start = scheme + 3;
        const std::size_t slash = text.find('/', start);
        const std::size_t at = text.rfind('@', slash == std::string::npos ? slash : slash - 1);
        if (at != std::string::npos && at >= start) {
            const std::size_t colon = text.find(':', start);
            if (colon < at - 1) {
                return true;
            }
        }
        for (std::size_t mark = text.find_first_of("?&", start); mark != std::string::npos;
             mark = text.find_first_of("?&", mark + 1)) {
            const std::size_t equals = text.find('=', mark + 1);
            const std::size_t next = text.find_first_of("?&", mark + 1);
            if (equals != std::string::npos && equals < next &&
                lowered(percent_decoded(text.substr(mark + 1, equals - mark - 1))) == "password") {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

kept_store &open_store(const std::string &op, const std::string &path,
                       const std::string &lake_data_path) {
    forget_inherited();
    const std::string key = key_of(path);
    // ":memory:" is a new database for every instance: kept open, it is one per process.
    if (const auto found = find(key); found != stores().end()) {
        if (still_named(**found)) {
            return **found;
        }
        close_at(found);
    }
    auto store = std::make_unique<kept_store>();
    store->path = path;
    store->key = key;
    store->lake = is_lake(path);
    store->opened_by = getpid();
    if (!store->lake) {
        refuse_if_open_in_this_process(op, path, inherited_descriptors());
    }
    duckdb::DBConfig config;
    configure(config, op, store->lake);
    store->database =
        std::make_unique<duckdb::DuckDB>(store->lake ? nullptr : path.c_str(), &config);
    store->connection = std::make_unique<duckdb::Connection>(*store->database);
    if (store->lake) {
        store->data_folder = attach_lake(op, *store->connection, path, lake_data_path);
    } else {
        refuse_if_truncated(op, path, *store->connection);
        struct stat file{};
        if (stat(key.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
            store->file = true;
            store->device = file.st_dev;
            store->inode = file.st_ino;
        }
    }
    stores().push_back(std::move(store));
    return *stores().back();
}

void confirm_still_named(const std::string &op, const kept_store &store) {
    if (still_named(store)) {
        return;
    }
    const std::string path = store.path;
    close_at(find(store.key));
    throw std::runtime_error(op + " failed: database file \"" + path +
                             "\" was removed or replaced while this call wrote to it, and what "
                             "it wrote went with that file; call again to write it into the "
                             "file the path names now");
}

bool close_store(const std::string &path) {
    forget_inherited();
    const auto found = find(key_of(path));
    if (found == stores().end()) {
        return false;
    }
    close_at(found);
    return true;
}

std::size_t close_all_stores() {
    forget_inherited();
    return pipeline::close_all_kept(stores(), close_at);
}

std::vector<std::string> open_store_paths() {
    forget_inherited();
    return pipeline::kept_names(stores(), [](const kept_store &store) { return store.path; });
}

std::string password_problem(const std::string &path) {
    if (!keyword_value_password(lowered(path)) && !uri_password(path)) {
        return "";
    }
    return "duckdb_path must not hold a password: it is stored as given in every pipeline_state "
           "row; give the password through PGPASSWORD, a ~/.pgpass file (PGPASSFILE) or a "
           "service file (PGSERVICE)";
}

void refuse_password(const std::string &op, const std::string &path) {
    if (const std::string problem = password_problem(path); !problem.empty()) {
        throw std::invalid_argument(op + ": " + problem);
    }
}

void open_store_ahead(const std::string &path, const std::string &lake_data_path) {
    const std::string op = "open_ahead";
    refuse_nul_in_path(op, path);
    refuse_password(op, path);
    open_store(op, path, lake_data_path);
}

}  // namespace velsarin
