#include "host/module_init.hpp"

#include <stdexcept>

namespace py = pybind11;

namespace pipeline {

void init_module(py::module_ &module, const char *doc, const op_entry *ops, std::size_t count) {
    module.doc() = doc;
    py::object host = py::module_::import("flenmor");
    py::object capsule = host.attr("_register_op_capsule");
    // Sets a Python error when the object is not a capsule of that name; the runtime error
    // below replaces it.
    void *pointer = PyCapsule_GetPointer(capsule.ptr(), register_op_capsule_name);
    if (pointer == nullptr) {
        throw std::runtime_error("Failed to obtain register_op_c_api from flenmor capsule");
    }
    auto register_op = reinterpret_cast<register_op_fn>(pointer);
    for (std::size_t i = 0; i < count; ++i) {
        register_op(ops[i].name, ops[i].fn);
    }
}

}  // namespace pipeline
