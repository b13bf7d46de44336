// The initialisation shared by the op modules: set the doc string, find the host's
// registration function and register the module's ops in table order.
#pragma once

#include "host/pipeline.hpp"

#include <cstddef>

namespace pipeline {

// Runs inside the module's execution step (PYBIND11_MODULE), which pybind11 skips when the
// module is already in the interpreter's module cache. Throws on failure; pybind11 turns a
// Python error into ImportError "initialization failed" and any other exception into
// ImportError carrying its text.
void init_module(pybind11::module_ &module, const char *doc, const op_entry *ops,
                 std::size_t count);

template <std::size_t N>
void init_module(pybind11::module_ &module, const char *doc, const op_entry (&ops)[N]) {
    init_module(module, doc, ops, N);
}

}  // namespace pipeline
