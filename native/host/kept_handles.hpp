// Handles an op module keeps open for the process (a database, a meter's session), in the order
// opened, each where it was made so that closing one never moves another: a handful per process,
// a list is enough. A Handle has the key it is found by (std::string key) and the process that
// opened it (pid_t opened_by). A handle is only ever used by the process that opened it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pipeline {

template <typename Handle>
using kept_list = std::vector<std::unique_ptr<Handle>>;

template <typename Handle>
typename kept_list<Handle>::iterator find_kept(kept_list<Handle> &open, const std::string &key) {
    return std::find_if(open.begin(), open.end(),
                        [&key](const auto &handle) { return handle->key == key; });
}

// A handle that came with fork() is the parent's: it shares the parent's connections, and used
// or closed here it would break the parent's work on them. Each is handed to leak, which must
// release what the handle owns without closing it (leaked on purpose), and dropped; the key
// opens afresh in this process when named again.
template <typename Handle, typename Leak>
void forget_inherited(kept_list<Handle> &open, Leak leak) {
    const pid_t self = getpid();
    for (auto it = open.begin(); it != open.end();) {
        if ((*it)->opened_by == self) {
            ++it;
            continue;
        }
        leak(**it);
        it = open.erase(it);
    }
}

// Closes every handle, newest first as they would unwind, through close(iterator), which
// erases it; returns how many were open.
template <typename Handle, typename Close>
std::size_t close_all_kept(kept_list<Handle> &open, Close close) {
    const std::size_t count = open.size();
    while (!open.empty()) {
        close(std::prev(open.end()));
    }
    return count;
}

// What name(handle) gives for each handle, in the order opened.
template <typename Handle, typename Name>
std::vector<std::string> kept_names(const kept_list<Handle> &open, Name name) {
    std::vector<std::string> names;
    for (const auto &handle : open) {
        names.push_back(name(*handle));
    }
    return names;
}

}  // namespace pipeline
