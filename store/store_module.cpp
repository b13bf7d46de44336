// _store: the table store's checkpoints and SQL on databases kept open for the process (local
// DuckDB files and DuckLakes), and their closing.
#include "kept_open.hpp"
#include "module_init.hpp"
#include "store_ops.hpp"

#include <pybind11/stl.h>

namespace {

const pipeline::op_entry ops[] = {
    {"store_checkpoint", &velsarin::store_checkpoint},
    {"store_sql", &velsarin::store_sql},
    {"store_close", &velsarin::store_close},
};

}  // namespace

PYBIND11_MODULE(_store, m) {
    pipeline::init_module(
        m, "C++ DuckDB ops for velsarin on stores kept open (register_cpp_op via capsule)", ops);
    m.def("close_all", &velsarin::close_all_stores,
          "Closes every store this process holds open; returns how many were open.");
    m.def("open_stores", &velsarin::open_store_paths,
          "The duckdb_path of each store this process holds open, in the order opened.");
}
