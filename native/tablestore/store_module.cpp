// _store: the table store's checkpoints and SQL on databases kept open for the process (local
// DuckDB files and DuckLakes), and their closing.
#include "host/module_init.hpp"
#include "tablestore/kept_open.hpp"
#include "tablestore/lake.hpp"
#include "tablestore/readable_errors.hpp"
#include "tablestore/store_ops.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

// Each op is registered through its own with_readable_errors instance: the op is a template
// argument, so the result is still a plain function pointer that the table can hold. An op entered
// here without the wrapper would pass DuckDB's raw JSON text on to the host.
const pipeline::op_entry ops[] = {
    {"store_checkpoint", &velsarin::with_readable_errors<velsarin::store_checkpoint>},
    {"store_sql", &velsarin::with_readable_errors<velsarin::store_sql>},
    {"store_close", &velsarin::with_readable_errors<velsarin::store_close>},
};

}  // namespace

// The functions bound with m.def are called straight from Python and do not go through
// with_readable_errors.
PYBIND11_MODULE(_store, m) {
    pipeline::init_module(
        m, "C++ DuckDB ops for velsarin on stores kept open (register_cpp_op via capsule)", ops);
    m.def("close_all", &velsarin::close_all_stores,
          "Closes every store this process holds open; returns how many were open.");
    m.def("open_stores", &velsarin::open_store_paths,
          "The duckdb_path of each store this process holds open, in the order opened.");
    // The empty default matches what the ops use when the payload has no "lake_data_path".
    m.def("open_ahead", &velsarin::open_store_ahead, py::arg("duckdb_path"),
          py::arg("lake_data_path") = "",
          "Opens the store that store_checkpoint and store_sql would open for duckdb_path, unless "
          "open, without writing to it; raises as they would when it cannot be opened.");
    m.def(
        "password_problem",
        [](const std::string &path) -> std::optional<std::string> {
            // An empty string means no problem on the C++ side; it becomes None here, so that
            // Python callers can test for None.
            std::string problem = velsarin::password_problem(path);
            return problem.empty() ? std::nullopt : std::optional<std::string>(std::move(problem));
        },
        py::arg("path"),
        "Why the store ops would refuse path as holding a password (the message without the op's "
        "name), or None when it holds none.");
    m.def("lake_data_path", &velsarin::held_lake_data_path, py::arg("path"),
          "The data folder that the catalog of the DuckLake at path holds, as it holds it; None "
          "when there is no lake there yet.");
}
