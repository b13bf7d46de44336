#include "tablestore/open_in_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace velsarin {

namespace {

struct dir_closer {
    void operator()(DIR *dir) const noexcept {
        closedir(dir);
    }
};

}  // namespace

std::string as_duckdb_expands(const std::string &path) {
    if (path.empty() || path[0] != '~') {
        return path;
    }
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

std::vector<int> descriptors_on(dev_t device, ino_t inode) {
    std::vector<int> found;
    const std::unique_ptr<DIR, dir_closer> fds(opendir("/proc/self/fd"));
    if (!fds) {
        return found;  // no /proc: nothing to compare with, DuckDB's own locking still applies
    }
    // Every entry is a link to what the descriptor refers to; the directory's own descriptor
    // is listed as well, but a directory never matches a regular file.
    while (const dirent *entry = readdir(fds.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat held{};
        if (fstatat(dirfd(fds.get()), entry->d_name, &held, 0) == 0 && held.st_dev == device &&
            held.st_ino == inode) {
            found.push_back(std::atoi(entry->d_name));
        }
    }
    return found;
}

bool open_in_this_process(const std::string &path, const std::vector<int> &ignored) {
    if (path.empty() || path == ":memory:") {
        return false;
    }
    struct stat file{};
    // A file that is not there (or cannot be looked at) is left to DuckDB, which creates it
    // or reports why it cannot; only an existing regular file can be a database held open.
    if (stat(as_duckdb_expands(path).c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        return false;
    }
    const std::vector<int> held = descriptors_on(file.st_dev, file.st_ino);
    return std::any_of(held.begin(), held.end(), [&ignored](int fd) {
        return std::find(ignored.begin(), ignored.end(), fd) == ignored.end();
    });
}

void refuse_if_open_in_this_process(const std::string &op, const std::string &path,
                                    const std::vector<int> &ignored) {
    if (open_in_this_process(path, ignored)) {
        throw std::runtime_error(op + " failed: database file \"" + path +
                                 "\" is already open in this process (for example by a connection "
                                 "of the duckdb package); close it first");
    }
}

}  // namespace velsarin
