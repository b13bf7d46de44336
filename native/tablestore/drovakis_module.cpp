// _drovakis: the DuckDB ops (checkpoints of payload values, SQL over the stored tables).
#include "host/module_init.hpp"
#include "tablestore/readable_errors.hpp"
#include "tablestore/tablestore_ops.hpp"

namespace {

const pipeline::op_entry ops[] = {
    {"duckdb_checkpoint_cpp", &velsarin::with_readable_errors<velsarin::duckdb_checkpoint_cpp>},
    {"duckdb_sql_cpp", &velsarin::with_readable_errors<velsarin::duckdb_sql_cpp>},
};

}  // namespace

PYBIND11_MODULE(_drovakis, m) {
    pipeline::init_module(m, "C++ DuckDB ops for velsarin (register_cpp_op via capsule)", ops);
}
