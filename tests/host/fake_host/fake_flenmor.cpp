// A flenmor stand-in for import tests. Its registration function records each call and throws
// std::runtime_error on the call numbered by throw_on(n) (counted from 1; 0 never throws).
#include "host/pipeline.hpp"

#include <pybind11/stl.h>
#include <stdexcept>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

std::vector<std::string> g_calls;
int g_throw_on = 0;

void register_op_c_api(const char *name, pipeline::op_fn) {
    g_calls.emplace_back(name);
    if (static_cast<int>(g_calls.size()) == g_throw_on) {
        throw std::runtime_error(std::string("fake host refuses ") + name);
    }
}

}  // namespace

PYBIND11_MODULE(flenmor, m) {
    m.attr("_register_op_capsule") = py::reinterpret_steal<py::capsule>(PyCapsule_New(
        reinterpret_cast<void *>(&register_op_c_api), pipeline::register_op_capsule_name, nullptr));
    m.def("throw_on", [](int n) { g_throw_on = n; });
    m.def("calls", [] { return g_calls; });
}
