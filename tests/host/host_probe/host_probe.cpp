// Ops for tests of the flenmor host itself, registered through the real host's capsule:
// "host_probe_twice" is registered twice (the second function must win and keep the first
// place), and "host_probe_throw" throws the bytes of payload["what"] as a std::runtime_error,
// so that any text an op's exception may carry can reach the host; "store_probe_throw" throws it
// through the table store's wrapper, as its ops give DuckDB's errors to the host.
#include "host/module_init.hpp"
#include "host/payload.hpp"
#include "tablestore/readable_errors.hpp"

#include <stdexcept>

namespace py = pybind11;

namespace {

void first(pipeline::Data &data) {
    data.payload["ran"] = py::str("first");
}

void second(pipeline::Data &data) {
    data.payload["ran"] = py::str("second");
}

void throw_what(pipeline::Data &data) {
    throw std::runtime_error(pipeline::text(data.payload["what"]));
}

const pipeline::op_entry ops[] = {
    {"host_probe_twice", &first},
    {"host_probe_throw", &throw_what},
    {"host_probe_twice", &second},
    {"store_probe_throw", &velsarin::with_readable_errors<throw_what>},
};

}  // namespace

PYBIND11_MODULE(_host_probe, m) {
    pipeline::init_module(m, "ops that probe the flenmor host", ops);
}
